// Creating the component's objects as a page would, in a child process: a crash or a hang of the
// component's own code cannot reach the run that asked. The child is this program started again
// as "Setup.exe /probe-objects"; it readies COM, waits for the word to create the objects of a
// component, and writes one line per step to its standard output.
#pragma once

#include "platform/ChildProcess.h"

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

class ObjectProbe {
public:
    ObjectProbe() = default;
    ObjectProbe(const ObjectProbe&) = delete;
    ObjectProbe& operator=(const ObjectProbe&) = delete;
    ~ObjectProbe() { End(); }

    // Starts "<program> /probe-objects" (a wide path: the program's own need not fit the ANSI code
    // page) in a job that ends it when this probe or this program ends, with nothing of ours but its
    // two pipe ends; false, with the reason, when it cannot be started.
    bool Start(const std::wstring& program, std::string& failure);
    // The same on a thread of its own: this returns at once (starting a process is slow on some
    // systems, and the caller has work to do meanwhile), and the probe's first use waits for it.
    void StartSoon(const std::wstring& program);
    bool Running() const
    {
        Started();
        return child_.Process() != nullptr;
    }
    HANDLE Process() const
    {
        Started();
        return child_.Process();
    }
    // An event that, once set, stops the waiting for the child's answer and ends the child (an
    // interrupt from the console); null for none.
    void SetCancel(HANDLE event) { cancel_ = event; }

    // The word to create the objects of `component`: from now on the child has ten seconds. Once
    // only; nothing when the child is not running.
    void Create(const std::string& component);
    // After Create: reads what the child writes until the line `line` came (Seen), the child ended
    // (Ended: exit code 0; Crashed: any other, in ExitCode()), its time ran out (TimedOut: it is
    // ended) or the cancel event was set (Cancelled: it is ended).
    enum class Status { Seen, Ended, Crashed, TimedOut, Cancelled };
    Status ReadUntil(const std::string& line);
    const std::string& Output() const { return output_; }
    DWORD ExitCode() const { return exitCode_; }
    // Done with the child: one that answered in full gets a moment to end by itself; then it is
    // ended, as is one that did not answer. Its owner going without the word (an installation
    // that fails or stops) ends a waiting child too.
    void End();

private:
    void Started() const;   // waits for a start on its own thread
    static DWORD WINAPI StartThread(void* probe);

    mutable HANDLE starting_ = nullptr;
    std::wstring program_;
    std::string startFailure_;
    ChildProcess child_;
    HANDLE input_ = nullptr, reader_ = nullptr, cancel_ = nullptr;
    std::string output_;
    std::size_t scanned_ = 0;
    DWORD created_ = 0, exitCode_ = 0;
    bool told_ = false, answered_ = false, ended_ = false, cancelled_ = false;
};

// What creating the objects gave: each class the child tried, with its results.
struct ProbedClass {
    std::string clsid;
    std::string progId;
    HRESULT created = E_PENDING;    // E_PENDING: creation never returned
    HRESULT dispatch = E_PENDING;
};
struct ObjectsCreated {
    std::vector<ProbedClass> classes;
    bool none = false;        // the component names no class that a script can create
    bool started = true;      // false: the child could not be started (`failure` says why)
    bool finished = false;    // the child answered in full
    bool cancelled = false;   // the cancel event stopped it
    std::string failure;      // why it did not: "crashed (exception 0xC0000005): ...", "did not finish ..."
};

// Has `early` create the objects of `component` when it is running, else a child of its own started
// from `program`; either is ended when this returns. `cancel`, when set, stops it early.
ObjectsCreated CreateObjectsOf(const std::string& component, const std::wstring& program, ObjectProbe* early,
                               HANDLE cancel = nullptr);

// The program started to create the objects (this Setup.exe): set at start. While none is set, the
// objects are not created (the log says so).
void SetObjectProbeProgram(const std::wstring& program);
const std::wstring& ObjectProbeProgram();

// The child side: "Setup.exe /probe-objects". Readies COM, waits for "create<tab><component>" on
// its standard input (a closed input ends it), then creates each class of the component as a page
// would, writes one line per step to its standard output and "done", and returns 0.
int RunObjectProbe();
constexpr const char* ProbeObjectsSwitch = "/probe-objects";

// Every registered class with an in-process server: its CLSID as text and the server's path as
// registered.
std::vector<std::pair<std::string, std::string>> InprocServers();
