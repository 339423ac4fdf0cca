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
class ReadinessProbe;
// The readiness check's slow parts, started as an installation into the folder `directoryText`
// begins: the child that creates the objects, and the reading of IIS's configuration. Nothing is
// started where IIS is not installed, or where the running program is the one in that folder
// (the installation may replace it, and would find the child holding it).
void StartReadinessProbe(const std::string& directoryText, ReadinessProbe& probe);
// The readiness check after a successful installation into `dir`: each check and the summary
// ("Ready for IIS: ...") to the log. Returns the findings' text for the wizard's box, empty when
// nothing was found or IIS is not installed at all. Uses the probe started early, if any.
std::string CheckAfterInstallation(const std::string& dir, InstallUi& ui, ReadinessProbe* early = nullptr);
