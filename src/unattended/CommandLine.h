// The setup program's command line: the switches of an unattended run.
#pragma once

#include <string>
#include <vector>

// What the command line asked for. Switches are case-insensitive, begin with "/" or "-", and take
// a value after "=" or ":".
struct SetupCommandLine {
    bool hasArguments = false;   // anything after the program name; without it the wizard runs as ever
    bool quiet = false;          // /quiet, /q, /s, /silent: no window, no box
    bool help = false;           // /?, /help
    bool uninstall = false;      // /uninstall
    bool check = false;          // /check: will the pages work? Changes nothing
    bool json = false;           // /json, with /check: one JSON object on standard output, nothing else
    bool allowDowngrade = false; // /allowdowngrade: a quiet run may install over a newer version
    bool hasDir = false;         // /dir=<path>
    std::string dir;
    std::string dirAsGiven;      // before ResolvePathSwitches
    bool hasLog = false;         // /log=<file>
    std::string logFile;
    std::string logFileAsGiven;
    bool noRecycle = false;      // /norecycle: no application pool is recycled after an upgrade or removal
    bool hasPools = false;       // /pools="PoolA;Pool C": the pools of the component's pages
    std::vector<std::string> pools;
    // Empty when everything was understood; otherwise what was not, one line per argument.
    std::vector<std::string> errors;

    bool Valid() const { return errors.empty(); }
};

// Splits a command line into arguments as the system's C run time does: blanks separate, double
// quotes group (and are dropped), 2n backslashes before a quote give n and the quote groups,
// 2n+1 give n and a literal quote, "" inside quotes is a literal quote, other backslashes stay.
// The first argument, the program name, ends at the first blank outside quotes and takes no
// escapes (a path cannot hold a quote).
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// Reads the arguments after the program name (the first element is skipped).
SetupCommandLine ParseArguments(const std::vector<std::string>& arguments);

// The /dir= and /log= values as the run uses them: environment variables (%Name%) expanded, as
// deployment tools pass them literally, and a path that is not full (no drive and root, nor a
// network path) made full against the current directory, so that the record and the list entry
// never hold a relative path. A value naming a variable that is not set is an error of the command
// line (and a /log= with one is dropped: there is no file to write to).
void ResolvePathSwitches(SetupCommandLine& arguments);

// The text shown for /? and after a command line that was not understood.
std::string UsageText();
