// "Setup.exe /check": will the pages work? The installation as the removal finds it, its files,
// its registration, its record and list entry, and the readiness checks. Changes nothing.
#pragma once

#include "readiness/Readiness.h"

#include <string>
#include <vector>

struct SetupCommandLine;
class SetupLog;

// What a check found, for its summary line and its JSON.
struct CheckResult {
    bool ran = false;                          // false: no check was made (no installation found,
                                               // another run at work, a bad command line)
    std::string reason, fix;                   // why not, and what to do, when it did not run
    std::string folder;                        // the installation checked
    std::string version;                       // its Setup.exe's version; empty when unknown
    std::vector<ReadinessFinding> findings;    // what keeps pages from working
    std::vector<ReadinessFinding> warnings;    // what pages survive but someone should know
    int exitCode = 0;                          // the process's
};

// With the log started and no run at work. Each finding goes to the log and the console. Returns
// ExitSuccess when nothing was found, ExitNotReady when something keeps pages from working or the
// installation is incomplete, ExitReadyWithWarnings when only warnings were found,
// ExitInstallFailed when no installation was found; `result` gets what the summary and the JSON
// tell (but the exit code).
int RunCheckMode(const SetupCommandLine& arguments, SetupLog& log, CheckResult& result);

// The one line a monitoring system shows as its status, at most SummaryLimit characters (the
// rest shortened at a word with "..."), so that an agent that cuts lines never cuts it mid-word:
// "OK: <product> <version> in <folder>: ready for IIS", "CRITICAL: <n> findings: <the first>",
// "WARNING: <n> warnings: <the first>", or "UNKNOWN: <why no check was made>". The details follow
// it on lines of their own.
constexpr std::size_t SummaryLimit = 200;
std::string CheckSummary(const CheckResult& result);

// The same as one JSON object (UTF-8, no byte-order mark, no line break inside): product, version
// (null when unknown), folder (null without an installation), ready, summary, findings and
// warnings (text and fix each), exitCode. docs/check.schema.json describes it.
std::string CheckJson(const CheckResult& result);
