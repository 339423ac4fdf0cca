// IIS's worker processes: which run (w3wp.exe started from the system's inetsrv folder, for a pool
// that IIS has, under that pool's account), the application pool each serves, and which copies of
// a component each has loaded. Reading only.
//
// Any account may start IIS's worker program itself, name any pool on its command line and load
// the component: such a process is no worker of IIS's. A process counts only when the pool it
// names is one of IIS's configuration and its token is that pool's: the pool's own account
// (IIS APPPOOL\<pool>, which IIS also puts among the groups of a worker that runs as another
// account, and which only IIS can give a process), or the account the pool is set to run as. Any
// other such process is named, and nothing is done to it.
//
// A worker keeps the library it loaded until it ends, also after the file was renamed: its module
// list still names the path it was loaded from, which by then may name another file (the new
// version put in its place). So a module is matched to a file by the file's identity where the
// system tells which file a module maps (Windows), and by the loaded image's bytes against the
// file's where it does not (Wine, and a 64-bit worker seen by the 32-bit program).
#pragma once

#include "iis/IisConfig.h"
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
    // Why it could not be looked into; "" when it could. `opened` false: it could not even be
    // opened (this program lacks the right); true: its memory did not read as it should, again
    // and again (a worker that is just starting, or whose modules change meanwhile).
    std::string problem;
    bool opened = true;
    unsigned shutdownSeconds = 90;    // how long IIS lets it finish its requests (its pool's shutdownTimeLimit)
    UniqueHandle process;             // to wait for its end (SYNCHRONIZE), when it could be opened

    // The pool as text for the log and the commands (the ANSI code page's spelling).
    std::string PoolName() const;
    bool HoldsOldCopy() const;        // a copy other than the file now at the component's path
    // "IIS's worker process 4711 (application pool "Shop Pool")", as every message names it (without
    // the pool where it could not be read).
    std::string Who() const;
};

// A process of IIS's worker program that is not one of IIS's workers, and why.
struct StrayWorker {
    DWORD pid = 0;
    std::wstring pool;    // the pool its command line names; empty when none
    std::string reason;   // "it runs as ..., not as ..."
    // "Process 4711 (w3wp.exe, application pool "Other" on its command line) is not taken for one
    // of IIS's worker processes: <reason>; nothing is done to it"
    std::string Text() const;
};

struct WorkerSearch {
    bool listed = false;              // the system's list of processes could be had
    std::string failure;              // why it could not
    std::vector<Worker> workers;      // IIS's workers, each with what it holds of the component
    std::vector<StrayWorker> strays;  // processes of IIS's worker program that are none of IIS's
};

// The workers running now, each with what it has loaded of `component` (a full path). Workers that
// hold nothing of the component are listed too (with no copies), so that their pools are known.
// `config` is IIS's configuration as the caller read it; null: read here, when there is any
// process to judge. A worker whose memory does not read as it should is read again a few times
// over a fifth of a second before it is given up as unreadable.
WorkerSearch FindWorkers(const std::string& component, const ServerIisConfig* config = nullptr);

// The system's query for its list of processes (NtQuerySystemInformation's type); replaced by the
// tests, which cannot make the system's fail. Null puts the system's own back. Returns the last.
using ProcessListQuery = LONG(WINAPI*)(int, void*, ULONG, ULONG*);
ProcessListQuery SetProcessListQueryForTests(ProcessListQuery query);

// The pool a worker's command line names: the argument after "-ap", split as the C run time
// splits (quotes group, backslashes before a quote escape it). Empty when there is none.
std::wstring PoolOfCommandLine(const std::wstring& commandLine);

// True when `file` lies in the system's inetsrv folder (System32's or SysWOW64's), where IIS keeps
// its worker program, and is called w3wp.exe.
bool IsWorkerProgram(const std::wstring& file);

// The SID ("S-1-5-82-...") of a pool's own account, IIS APPPOOL\<pool>: S-1-5-82 and the SHA-1 of
// the pool's name in lower case (UTF-16) as five 32-bit numbers.
std::string PoolAccountSid(const std::wstring& pool);

// The accounts of a process's token, as SID texts; `user` empty when the token cannot be read
// (`error` says why), and the session the process runs in.
struct TokenAccounts {
    std::string user;
    std::vector<std::string> groups;
    DWORD session = 0;
    std::string error = {};
};

// Why a process of IIS's worker program whose command line names `pool` and whose token holds
// `token` is not one of that pool's workers; "" when it is. `configured` is the pool as IIS's
// configuration has it, null when IIS has no pool of that name. A token that even an administrator
// may not read is none of an ordinary user's: such a process counts when it runs in session 0, as
// the services do and IIS's workers with them.
std::string WorkerRefusal(const std::wstring& pool, const IisPool* configured, const TokenAccounts& token);
