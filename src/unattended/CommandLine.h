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

// One argument as the program reads it: its text in the ANSI code page, in which the program works,
// and whether that text is exactly what was typed. A character that the code page cannot hold
// shows as "<U+03A9>" in the text, never as a look-alike ("O") or a "?" that could name another
// folder.
struct CommandLineArgument {
    std::string text;
    bool exact = true;
};

// Splits a command line into arguments as the system's C run time does: blanks separate, double
// quotes group (and are dropped), 2n backslashes before a quote give n and the quote groups,
// 2n+1 give n and a literal quote, "" inside quotes is a literal quote, other backslashes stay.
// The first argument, the program name, ends at the first blank outside quotes and takes no
// escapes (a path cannot hold a quote). Only the plain ASCII quote groups: a full-width one
// (U+FF02) is a character of the value like any other.
std::vector<std::wstring> SplitCommandLine(const std::wstring& commandLine);
// The same for a text of the ANSI code page (the tests' and the log's).
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// The command line as the system holds it (UTF-16, GetCommandLineW), split there and each argument
// converted to the ANSI code page without a best fit.
std::vector<CommandLineArgument> ReadCommandLine(const std::wstring& commandLine);
// The command line for the log, as typed: a character that the code page cannot hold as "<U+03A9>".
std::string CommandLineText(const std::wstring& commandLine);

// Reads the arguments after the program name (the first element is skipped). A value of /dir=,
// /log= or /pools= that the code page cannot hold exactly, and a switch with a value given twice,
// are errors naming the switch.
SetupCommandLine ParseArguments(const std::vector<CommandLineArgument>& arguments);
SetupCommandLine ParseArguments(const std::vector<std::string>& arguments);

// The /dir= and /log= values as the run uses them: environment variables (%Name%) expanded, as
// deployment tools pass them literally, and a path that is not full (no drive and root, nor a
// network path) made full against the current directory, so that the record and the list entry
// never hold a relative path. A value naming a variable that is not set is an error of the command
// line (and a /log= with one is dropped: there is no file to write to). So is the /dir= of a quiet
// installation that can never name an installation folder (FolderNameProblem: too short, a device
// name, a character no name can hold, no such drive, too long); the wizard takes any text, as ever.
void ResolvePathSwitches(SetupCommandLine& arguments);

// The text shown for /? and after a command line that was not understood.
std::string UsageText();
