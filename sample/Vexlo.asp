<%@ Language="VBScript" %>
<% Option Explicit %>
<!-- #include file="VexloVBS.inc" -->
<%
' Vexlo.asp - sample page of the Zorvik.Quennix product. It shows where the
' product was installed and which component class its pages use, and creates
' the component's scriptable object (ProgID Quenby.Vexlo), whose Name it shows.
%>
<html>
<head><title>Zorvik.Quennix sample page</title></head>
<body>
<h1>Zorvik.Quennix sample page</h1>
<table>
<%
WriteRow "Page", Request.ServerVariables("SCRIPT_NAME")
WriteRow "Folder", Server.MapPath(".")
WriteRow "Component class", QUENBY_CLSID
WriteRow "Component object", Server.CreateObject("Quenby.Vexlo").Name
WriteRow "Time on the server", CStr(Now())
%>
</table>
</body>
</html>
