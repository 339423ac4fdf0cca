// IIS as the tests lay it out in the Wine prefix: the inetsrv folder that the stand-ins for IIS's
// worker process and appcmd go into.
#pragma once

#include <windows.h>

#include <string>

namespace testutil {

// The prefix's %windir%\system32\inetsrv.
inline std::string Inetsrv()
{
    char windows[MAX_PATH];
    GetSystemWindowsDirectoryA(windows, MAX_PATH);
    return std::string(windows) + "\\system32\\inetsrv";
}

}  // namespace testutil
