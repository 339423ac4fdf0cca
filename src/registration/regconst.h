// Message texts of the registration routines: ids of the program's string table (regconst.rc).
// Every program that links regsvr must also link the compiled string table (regconst_res).
#pragma once

#define IDS_CALL_SUCCESSFUL   2000  // "Call to %s was successful!"
#define IDS_PROC_NOT_FOUND    2001  // "%s procedure not found in "%s""
#define IDS_CALL_FAILED       2002  // "Call to %s failed in "%s""
#define IDS_LOAD_FAILED       2003  // "Failed to load "%s""
#define IDS_FILE_NOT_FOUND    2004  // "File "%s" not found"
#define IDS_TLB_NAME          2005  // "Type library name: %s"
#define IDS_TLB_GUID          2006  // "Type library GUID: %s"
#define IDS_TLB_SUCCESSFUL    2007  // "Type library successfully %s!"
#define IDS_NO_TLB_UNREGISTER 2008  // OLEAUT32.DLL cannot unregister type libraries
#define IDS_EXE_CALLED        2009  // "%s successfully called."
#define IDS_REGISTERED        2010  // "registered"
#define IDS_UNREGISTERED      2011  // "unregistered"
#define IDS_ACCESS_VIOLATION  2012  // "Access violation in %s of "%s". It is not called again ..."
#define IDS_COMPONENT_DAMAGED 2013  // ""%s" had an access violation earlier in this run ..."

#ifndef RC_INVOKED
#include <string>

// The string-table entry `id` of the program's own module, read at each use.
std::string LoadResString(unsigned id);
#endif
