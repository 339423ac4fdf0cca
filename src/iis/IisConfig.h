// IIS's configuration as this program needs it: where it lies, whether IIS is installed with Active
// Server Pages, and what applicationHost.config says of the application pools and who uses them.
// Reading only.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// An application pool: its name, its bitness setting, how long IIS lets an old worker finish its
// requests, the account its workers run as, and the sites and applications that run in it.
struct IisPool {
    std::string name;
    bool enable32Bit = false;
    unsigned shutdownSeconds = 90;    // processModel's shutdownTimeLimit
    std::vector<std::string> users;   // "Default Web Site", "Default Web Site/shop"
    // processModel's identityType: ApplicationPoolIdentity (the pool's own account, IIS's
    // default), NetworkService, LocalService, LocalSystem or SpecificUser (userName's account).
    std::string identityType = "ApplicationPoolIdentity";
    std::string userName;
};

struct IisConfig {
    std::vector<IisPool> pools;
    bool aspHandler = false;   // a handler for *.asp
};

// Reads the file with the system's XmlLite. False, with the reason ("not well-formed XML (line 3,
// column 7): ..."), when it cannot be read or parsed; a reader that stops advancing ends the
// reading as not well-formed.
bool ReadIisConfig(const std::string& file, IisConfig& config, std::string& error);

// The system's applicationHost.config of the native system (through Sysnative for a 32-bit program
// on 64-bit Windows).
std::string IisConfigFile();

// IIS's configuration as IIS itself reads it. On the servers of a web farm that share one
// configuration, redirection.config (beside applicationHost.config) is enabled and names the
// shared folder: IIS then reads that folder's applicationHost.config, and the local one is stale.
struct ServerIisConfig {
    bool read = false;
    IisConfig config;
    std::string file;      // the file read, or that could not be read
    bool shared = false;   // `file` is the shared configuration that redirection.config names
    std::string error;     // why it could not be read
    bool late = false;     // the share did not answer within the time limit
};
// The shared configuration is read within a time limit, 10 seconds: a share that does not answer
// is an error like one that refuses.
ServerIisConfig ReadServerIisConfig();

// How the shared configuration's file is read, and the time limit: for the tests, which have no
// share that does not answer. A null reader puts ReadWholeFile back.
using SharedFileReader = bool (*)(const std::string& file, std::string& data);
void SetSharedConfigReaderForTests(SharedFileReader reader, DWORD limitMs);

// What redirection.config says: whether it is enabled and the folder it names (environment
// variables expanded). False, with the reason, when it cannot be read; an absent file is no
// redirection.
bool ReadIisRedirection(const std::string& file, bool& enabled, std::string& folder, std::string& error);

// "00:01:30" (and "1.00:00:00" with days, ".5" fractions dropped) in seconds; false when it is none.
bool ParseTimeSpan(const std::wstring& text, unsigned& seconds);
// Whether IIS is installed: its configuration file is there.
bool IisInstalled();
// The asp.dll that serves pools of the component's machine (SysWOW64's for 32-bit pools on 64-bit
// Windows).
std::string AspLibrary(WORD componentMachine);

// IIS's configuration read on a thread of its own, started before the caller needs it (reading a
// farm's file takes tens of milliseconds, which an installation's copying can cover).
class IisConfigReading {
public:
    IisConfigReading() = default;
    IisConfigReading(const IisConfigReading&) = delete;
    IisConfigReading& operator=(const IisConfigReading&) = delete;
    ~IisConfigReading();   // waits for the thread

    // Reads the configuration with ReadServerIisConfig on a thread of its own. Once.
    void Start();
    // What that reading gave, once it is done (this waits for it): false when none was started
    // (the caller reads it itself).
    bool Take(ServerIisConfig& config);

private:
    static DWORD WINAPI Thread(void* self);
    HANDLE thread_ = nullptr;
    ServerIisConfig config_;
};
