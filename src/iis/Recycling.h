// Recycling an application pool through IIS's own command, appcmd: IIS starts a new worker process
// for the pool's new requests while the old one finishes those it has (an overlapped recycle), so
// no request is lost and no other pool notices. Never iisreset, never a stop.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// What one "appcmd recycle apppool" gave.
struct RecycleResult {
    bool ran = false;      // appcmd was started and ended
    DWORD exitCode = 0;
    std::string output;    // what appcmd wrote, for the log
    std::string failure;   // why it did not run or end ("" when it did)
    bool Succeeded() const { return ran && exitCode == 0; }
};

// %windir%\System32\inetsrv\appcmd.exe, through Sysnative for a 32-bit program on 64-bit Windows
// (the 32-bit appcmd would see only the 32-bit view of IIS's configuration).
std::wstring AppcmdProgram();

// Runs appcmd with RecyclePoolArguments (the same text as the command shown to run by hand) in a
// job of its own that ends it with us, in its own folder, with nothing of ours but its output pipe,
// and waits for its end: at most `limitMs`, or until `cancel` (when given) is set.
RecycleResult RecyclePool(const std::wstring& pool, DWORD limitMs, HANDLE cancel);

// Waits until each process has ended: at most `limitMs`, or until `cancel` (when given) is set.
// Returns the indexes of those still running.
std::vector<std::size_t> WaitForEnds(const std::vector<HANDLE>& processes, DWORD limitMs, HANDLE cancel);
