// IIS's configuration as this program needs it: where it lies, whether IIS is installed with Active
// Server Pages, and what applicationHost.config says of the application pools and who uses them.
// Reading only.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// An application pool: its name, its bitness setting and the sites and applications that run in it.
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

// The system's applicationHost.config of the native system (through Sysnative for a 32-bit program
// on 64-bit Windows).
std::string IisConfigFile();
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

    // Reads `file` with ReadIisConfig on a thread of its own. Once.
    void Start(const std::string& file);
    // What that reading gave, once it is done (this waits for it): false when none was started
    // (the caller reads the file itself); else `read`, `config` and `error` as ReadIisConfig gave them.
    bool Take(IisConfig& config, bool& read, std::string& error);

private:
    static DWORD WINAPI Thread(void* self);
    HANDLE thread_ = nullptr;
    std::string file_, error_;
    IisConfig config_;
    bool read_ = false;
};
