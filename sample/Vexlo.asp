<%@ Language="VBScript" %>
<% Option Explicit %>
<!-- #include file="VexloVBS.inc" -->
<%
' Vexlo.asp - sample page of the Zorvik.Quennix product. It shows where the
' product was installed and which component class its pages use. The sample
' component Quenby.ocx registers its class but offers no objects, so this page
' does not create one; a page of the real product would do so with:
'   <object runat="server" id="Quenby" classid="clsid:0CEA6A30-343A-4F15-9D43-8735C10E8573"></object>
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
WriteRow "Time on the server", CStr(Now())
%>
</table>
</body>
</html>
