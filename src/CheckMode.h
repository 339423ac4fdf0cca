// "Setup.exe /check": will the pages work? The installation as the removal finds it, its files,
// its registration, its record and list entry, and the readiness checks. Changes nothing.
#pragma once

#include <string>

struct SetupCommandLine;
class SetupLog;

// With the log started and the lock taken. Each finding goes to the log and the console. Returns
// ExitSuccess when nothing was found, ExitNotReady when something keeps pages from working or the
// installation is incomplete, ExitInstallFailed when no installation was found.
int RunCheckMode(const SetupCommandLine& arguments, SetupLog& log);
