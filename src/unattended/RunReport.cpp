// How a run with arguments tells its user what happened.
#include "unattended/RunReport.h"

#include "unattended/CommandLine.h"
#include "install/InstallLock.h"
#include "unattended/SetupLog.h"
#include "wizard/SetupWiz.h"
#include "platform/SysUtils.h"

void Tell(const SetupCommandLine& arguments, SetupLog& log, const std::string& text, bool error)
{
    log.Write((error ? "Error: " : "Message: ") + text);
    if (!arguments.quiet && !log.ConsoleAttached())
        MessageBoxA(nullptr, text.c_str(), SetupTitle().c_str(), MB_OK | (error ? MB_ICONERROR : 0u));
}

void WriteOutcome(SetupLog& log, const std::string& outcome)
{
    log.SetOutcome(outcome);
    log.Write("Outcome: " + outcome);
}

bool ReportLock(const SetupCommandLine& arguments, SetupLog& log, const InstallLock& lock, InstallLock::Result result)
{
    switch (result) {
    case InstallLock::Result::Acquired:
    case InstallLock::Result::Free:
        return true;
    case InstallLock::Result::Abandoned:
        log.Write("An earlier run ended without finishing its work (it was ended or crashed); this run goes on");
        return true;
    case InstallLock::Result::Busy:
        Tell(arguments, log, InstallInProgressText(), true);
        WriteOutcome(log, "another installation is in progress; nothing was changed");
        return false;
    case InstallLock::Result::Unavailable:
        log.Write("Warning: other runs cannot be kept out (" + lock.Problem() + "); this run goes on");
        return true;
    case InstallLock::Result::Tampered:
        log.Write("Warning: someone has tampered with the lock that keeps other runs out: " + lock.Problem() +
                  ". This run goes on without it; find out who made that object.");
        return true;
    }
    return true;
}

bool TakeLock(const SetupCommandLine& arguments, SetupLog& log, InstallLock& lock)
{
    return ReportLock(arguments, log, lock, lock.TryAcquire());
}
