// The system's own folders: the Windows folder and its system folders, as this program must name
// them to reach IIS's files.
//
// On a Remote Desktop Session Host, a program's plain question for the Windows folder may be
// answered with a folder of the user's own; the system's is asked for instead. A 32-bit program on
// 64-bit Windows that names System32 is sent to SysWOW64: it reaches the native system folder
// through Sysnative.
#pragma once

#include <string>

enum class SystemFolder {
    Windows,      // the system's Windows folder (C:\Windows), never a user's own
    Native,       // the native system folder: System32, through Sysnative for a 32-bit program on 64-bit Windows
    ThirtyTwoBit  // the 32-bit programs' system folder: SysWOW64 on 64-bit Windows, System32 on 32-bit Windows
};

// The folder, without a trailing backslash; empty when the system does not give its Windows folder.
std::wstring SystemFolderPath(SystemFolder folder);
std::string SystemFolderPathA(SystemFolder folder);

// The same from given facts: the Windows folder, whether this program runs under WOW64, and
// whether Windows is 64-bit.
std::wstring SystemFolderPath(SystemFolder folder, const std::wstring& windows, bool wow64, bool windows64);
