// Will the pages work? What keeps IIS from creating the component's objects, seen from the server
// before any page runs: the objects themselves, the application pools' bitness, Active Server
// Pages, and the web server's right to read the component. Reading only: nothing is changed.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

struct ReadinessFinding {
    std::string text;   // what keeps pages from working
    std::string fix;    // what to change (empty when there is nothing to run)
};

struct ReadinessReport {
    std::vector<std::string> lines;           // each check and what it saw, for the log
    std::vector<ReadinessFinding> findings;
    bool iisInstalled = false;                // IIS's configuration is there
    // "Ready for IIS: yes", or "Ready for IIS: no, <n> finding(s)".
    std::string Summary() const;
    // The findings with their fixes, one after the other, as a box or the console shows them.
    std::string FindingsText() const;
};

struct ReadinessTarget {
    std::string component;       // the installed component, full path
    std::string folder;          // the installation folder
    std::string probeProgram;    // the program started to create the objects (this Setup.exe)
    bool probeObjects = true;    // false: the objects are not created (the log says so)
};

class ReadinessProbe;

// All four checks. Never raises for what it finds on the server; each problem is a finding. The
// objects are created by the probe started early when there is one running, else by one of
// their own; either is ended when the check returns.
ReadinessReport CheckReadiness(const ReadinessTarget& target, ReadinessProbe* early = nullptr);

// "Quenby.ocx needs X.DLL, which is not on this computer" for each DLL that the component imports
// (or delay-imports, with `delayed`) and that is found neither in its folder nor in the system's,
// searched as the component is loaded. Empty when nothing is missing or the file is no image.
std::vector<std::string> MissingDependencies(const std::string& component, bool delayed = true);

// The machine of a Windows image from its PE header (IMAGE_FILE_MACHINE_*); 0 when it is none.
WORD ImageMachine(const std::string& file);

// Every registered class with an in-process server: its CLSID as text and the server's path as
// registered.
std::vector<std::pair<std::string, std::string>> InprocServers();
// The machine Windows itself runs on (IMAGE_FILE_MACHINE_AMD64 for 64-bit Windows on x64, ...).
WORD NativeMachine();

// Whether the worker processes of a pool load a component built for `component` on a system
// whose native machine is `native`: 64-bit Windows runs 64-bit workers unless the pool's
// enable32BitAppOnWin64 is true (x86 components on ARM64 follow the same attribute); 32-bit
// Windows runs 32-bit workers only.
bool PoolLoadsComponent(WORD component, WORD native, bool enable32BitAppOnWin64);

// What applicationHost.config says of the pools and who uses them.
struct IisPool {
    std::string name;
    bool enable32Bit = false;
    std::vector<std::string> users;   // "Default Web Site", "Default Web Site/shop"
};
struct IisConfig {
    std::vector<IisPool> pools;
    bool aspHandler = false;   // a handler for *.asp
};
// Reads the file with the system's XmlLite. False, with the reason ("not well-formed XML (line 3,
// column 7): ..."), when it cannot be read or parsed; a reader that stops advancing ends the
// reading as not well-formed.
bool ReadIisConfig(const std::string& file, IisConfig& config, std::string& error);

// The system's applicationHost.config and inetsrv folder of the native system (through Sysnative
// for a 32-bit program on 64-bit Windows), and the inetsrv folder whose asp.dll serves pools of
// the component's machine.
std::string IisConfigFile();
// Whether IIS is installed: its configuration file is there.
bool IisInstalled();
std::string AspLibrary(WORD componentMachine);

// The slow parts of the readiness check, started before the check wants them. The child that
// creates the component's objects, where a crash or a hang cannot reach Setup (the start of a
// process is the slowest part of all): it readies COM and waits for the word to create them; its
// owner going without that word (an installation that fails or stops) ends it, so nothing is left
// running. And the reading of IIS's configuration, on a thread of its own.
class ReadinessProbe {
public:
    ReadinessProbe() = default;
    ReadinessProbe(const ReadinessProbe&) = delete;
    ReadinessProbe& operator=(const ReadinessProbe&) = delete;
    ~ReadinessProbe();
    // Starts "<program> /probe-objects"; false, with the reason, when it cannot be started.
    bool Start(const std::string& program, std::string& failure);
    bool Running() const { return process_ != nullptr; }
    HANDLE Process() const { return process_; }

    // The word to create the objects of `component`: from now on the child has ten seconds. Once
    // only; nothing when the child is not running.
    void Create(const std::string& component);
    // After Create: reads what the child writes until the line `line` came (Seen), the child ended
    // (Ended: exit code 0; Crashed: any other, in ExitCode()) or its time ran out (TimedOut: it is
    // ended).
    enum class Status { Seen, Ended, Crashed, TimedOut };
    Status ReadUntil(const std::string& line);
    const std::string& Output() const { return output_; }
    DWORD ExitCode() const { return exitCode_; }
    // Done with the child: one that has not answered in full is ended here, and waited for.
    void End();

    // Reads `file` (IIS's configuration) with ReadIisConfig on a thread of its own. Once.
    void ReadConfig(const std::string& file);
    // What that reading gave, once it is done (this waits for it): false when there was none (the
    // check reads the file itself); else `read`, `config` and `error` as ReadIisConfig gave them.
    bool TakeConfig(IisConfig& config, bool& read, std::string& error);

private:
    static DWORD WINAPI ReadConfigThread(void* self);
    HANDLE process_ = nullptr, input_ = nullptr, reader_ = nullptr;
    std::string output_;
    std::size_t scanned_ = 0;
    DWORD created_ = 0, exitCode_ = 0;
    bool told_ = false, answered_ = false, ended_ = false;
    HANDLE reading_ = nullptr;
    std::string configFile_, configError_;
    IisConfig config_;
    bool configRead_ = false;
};

// The program that CheckAfterInstallation and /check start to create the objects: Setup.exe sets
// its own path at start. While none is set, the objects are not created (the log says so).
void SetObjectProbeProgram(const std::string& program);
const std::string& ObjectProbeProgram();

// The child side of the object probe: "Setup.exe /probe-objects". Readies COM, waits for
// "create<tab><component>" on its standard input (a closed input ends it), then creates each class
// of the component as a page would, writes one line per step to its standard output and "done",
// and returns 0.
int RunObjectProbe();
constexpr const char* ProbeObjectsSwitch = "/probe-objects";
