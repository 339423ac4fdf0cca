// How a run with arguments tells its user what happened: the log, the console when there is one,
// else a box unless the run is quiet; and what it tells of the lock of runs that change the machine.
#pragma once

#include "install/InstallLock.h"

#include <string>

class SetupLog;
struct SetupCommandLine;

// Tells the user outside the wizard: the log, and the console when there is one; else a message
// box unless the run is quiet.
void Tell(const SetupCommandLine& arguments, SetupLog& log, const std::string& text, bool error);

// "Outcome: <text>" in the log.
void WriteOutcome(SetupLog& log, const std::string& outcome);

// Tells what taking the lock of runs that change the machine gave. False when another run holds
// it: the user is told (log, console, box unless quiet) and the outcome is logged. A lock that
// could not be had, or was tampered with, is a warning in the log: the run goes on.
bool ReportLock(const SetupCommandLine& arguments, SetupLog& log, const InstallLock& lock, InstallLock::Result result);
// Takes the lock and tells what that gave, as ReportLock.
bool TakeLock(const SetupCommandLine& arguments, SetupLog& log, InstallLock& lock);
