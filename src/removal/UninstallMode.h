// "Setup.exe /uninstall": the question, the removal under the busy cursor and the result, as
// boxes or, with /quiet, in the log only.
#pragma once

struct SetupCommandLine;
class SetupLog;
struct RunTrace;

// With the log already started (and, for a quiet run, the lock taken): finds the folder, asks
// (unless /quiet), removes and tells. Returns the process's exit code: ExitSuccess when
// everything went (files in use moved aside count as gone), ExitRestartRequired when a file is
// deleted only at the restart, ExitUserCancelled when the question was answered No,
// ExitNotInstalled when nothing is installed (no entry in the list of installed programs, and no
// /dir= or one naming a folder without the installation record), ExitInstallFailed otherwise (a
// folder whose record belongs to another installation among them).
// `trace`, when given, gets what was removed once it is.
int RunUninstallMode(const SetupCommandLine& arguments, SetupLog& log, RunTrace* trace = nullptr);
