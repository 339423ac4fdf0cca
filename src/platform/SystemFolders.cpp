// The system's own folders.
#include "platform/SystemFolders.h"

#include "platform/PeImage.h"
#include "platform/SysUtils.h"

#include <windows.h>

std::wstring SystemFolderPath(SystemFolder folder, const std::wstring& windows, bool wow64, bool windows64)
{
    if (windows.empty() || folder == SystemFolder::Windows)
        return windows;
    const bool thirtyTwo = folder == SystemFolder::ThirtyTwoBit;
    // A 32-bit program on 64-bit Windows gets SysWOW64 for ThirtyTwoBit and Sysnative for Native;
    // a 64-bit one gets System32 for Native.
    return windows + (thirtyTwo && windows64 ? L"\\SysWOW64" : !thirtyTwo && wow64 ? L"\\Sysnative" : L"\\System32");
}

std::wstring SystemFolderPath(SystemFolder folder)
{
    wchar_t windows[MAX_PATH];
    UINT length = GetSystemWindowsDirectoryW(windows, MAX_PATH);
    // A length of MAX_PATH or more is the size the call needed, so the buffer holds no path then.
    if (length == 0 || length >= MAX_PATH)
        return std::wstring();
    // Only a drive's root ends in a backslash, and the suffixes above bring their own.
    if (windows[length - 1] == L'\\')
        --length;
    BOOL wow64 = FALSE;
    IsWow64Process(GetCurrentProcess(), &wow64);
    return SystemFolderPath(folder, std::wstring(windows, length), wow64 != FALSE, Is64BitMachine(NativeMachine()));
}

std::string SystemFolderPathA(SystemFolder folder)
{
    return ToAnsi(SystemFolderPath(folder).c_str());
}
