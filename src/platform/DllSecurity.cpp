#include "platform/DllSecurity.h"

#include <windows.h>

#include <string>

// A setup program is typically started from a download folder, which also holds whatever else was
// downloaded, and its current directory is where the user happened to be. A DLL there that bears a
// system DLL's name (one loaded on demand: by the shell, COM or the common dialogs) would run with
// the installer's rights. So the default search for libraries loaded by bare name is cut down to
// the system directory. The statically imported system DLLs are bound by the loader before any of
// our code runs; they are all known system DLLs. The component that is registered is loaded by
// full path, with its own folder searched for its dependencies (see regsvr).
void HardenDllSearch()
{
    // SetDefaultDllDirectories exists from Windows 8 on, and on Windows 7 with KB2533623: looked up
    // at run time so the program still starts without it.
    using SetDefaultDllDirectoriesProc = BOOL(WINAPI*)(DWORD);
    const HMODULE kernel = GetModuleHandleA("kernel32.dll");
    const FARPROC proc = kernel ? GetProcAddress(kernel, "SetDefaultDllDirectories") : nullptr;
    const auto setDefaultDllDirectories =
        reinterpret_cast<SetDefaultDllDirectoriesProc>(reinterpret_cast<void*>(proc));
    if (setDefaultDllDirectories && setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32))
        return;
    // Without it, at least take the current directory out of the search. The program's own folder
    // stays searched: nothing older can remove it.
    SetDllDirectoryA("");
}

HMODULE LoadSystemLibrary(const char* name)
{
    // The flag is understood where SetDefaultDllDirectories exists; older systems refuse it as an
    // invalid parameter, and there the full path of the system's copy is the way.
    if (HMODULE module = LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32))
        return module;
    if (GetLastError() != ERROR_INVALID_PARAMETER)
        return nullptr;   // understood: the system has no such library
    char folder[MAX_PATH];
    const UINT length = GetSystemDirectoryA(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return nullptr;
    std::string path(folder, length);
    path += '\\';
    path += name;
    return LoadLibraryExA(path.c_str(), nullptr, 0);
}
