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

class InstallUi;
// The readiness check after a successful installation into `dir`: each check and the summary
// ("Ready for IIS: ...") to the log. Returns the findings' text for the wizard's box, empty when
// nothing was found or IIS is not installed at all.
std::string CheckAfterInstallation(const std::string& dir, InstallUi& ui);
