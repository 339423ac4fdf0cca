// Reaching the Unix side under Wine, for what a test cannot make from Windows there: Wine 8
// makes no symbolic links (CreateSymbolicLinkA reports success and does nothing) and keeps a
// file's permissions as its Unix mode, always cut by the umask. Under Windows neither is needed
// and both helpers answer "cannot".
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace wineunix {

// The Unix name of a Windows path; empty when not under Wine.
inline std::string UnixName(const std::string& path)
{
    using UnixNameProc = char*(CDECL*)(const WCHAR*);
    const auto unixName = reinterpret_cast<UnixNameProc>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    if (!unixName)
        return std::string();
    const std::wstring wide(path.begin(), path.end());
    char* name = unixName(wide.c_str());
    if (!name)
        return std::string();
    std::string result = name;
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

// Starts a Unix program (Wine runs one given by its absolute Unix path) and waits, up to five
// seconds, until `done` holds: Wine's handle of a Unix process says nothing of its end.
inline bool RunUnix(std::string commandLine, const std::function<bool()>& done)
{
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    for (int tries = 0; tries < 500; ++tries) {
        if (done())
            return true;
        Sleep(10);
    }
    return false;
}

}  // namespace wineunix
