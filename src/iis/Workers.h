// IIS's worker processes: which run (w3wp.exe started from the system's inetsrv folder), the
// application pool each serves, and which copies of a component each has loaded. Reading only.
//
// A worker keeps the library it loaded until it ends, also after the file was renamed: its module
// list still names the path it was loaded from, which by then may name another file (the new
// version put in its place). So a module is matched to a file by the file's identity where the
// system tells which file a module maps (Windows), and by the loaded image's bytes against the
// file's where it does not (Wine, and a 64-bit worker seen by the 32-bit program).
#pragma once

#include "platform/SysUtils.h"

#include <windows.h>

#include <string>
#include <vector>

// A copy of the component that a worker has loaded: a module loaded from the component's folder
// under the component's file name.
struct LoadedCopy {
    std::string loadedAs;   // the path it was loaded from, as the worker's module list keeps it
    bool isFile = false;    // it is the file now at the component's path (false: an earlier copy)
};

struct Worker {
    DWORD pid = 0;
    std::wstring pool;                // from "-ap "<pool>"" on its command line; empty when it has none
    std::vector<LoadedCopy> copies;   // what it has loaded of the component
    std::string problem;              // why its command line or modules could not be read; "" when they could
    UniqueHandle process;             // to wait for its end (SYNCHRONIZE), when it could be opened

    // The pool as text for the log and the commands (the ANSI code page's spelling).
    std::string PoolName() const;
    bool HoldsOldCopy() const;        // a copy other than the file now at the component's path
};

// The workers running now, each with what it has loaded of `component` (a full path), read in the
// layout of their own bitness (WorkerMemory). Workers that hold nothing of the component are
// listed too (with no copies), so that their pools are known.
std::vector<Worker> FindWorkers(const std::string& component);

// The pool a worker's command line names: the argument after "-ap", split as the C run time
// splits (quotes group, backslashes before a quote escape it). Empty when there is none.
std::wstring PoolOfCommandLine(const std::wstring& commandLine);

// True when `file` lies in the system's inetsrv folder (System32's or SysWOW64's), where IIS keeps
// its worker program, and is called w3wp.exe.
bool IsWorkerProgram(const std::wstring& file);
