// Setup.exe started with arguments.
#include "unattended/Unattended.h"

#include "readiness/CheckMode.h"
#include "unattended/ConsoleInterrupt.h"
#include "unattended/ExitCodes.h"
#include "install/AfterExit.h"
#include "install/FilesInUse.h"
#include "install/FmxUtils.h"
#include "install/InstallFolder.h"
#include "install/InstallLock.h"
#include "install/InstallTarget.h"
#include "readiness/InstallReadiness.h"
#include "install/OldCopies.h"
#include "install/QuietInstallation.h"
#include "install/Transaction.h"
#include "unattended/RunEvents.h"
#include "unattended/RunReport.h"
#include "unattended/SetupLog.h"
#include "wizard/SetupWiz.h"
#include "removal/UninstallMode.h"
#include "install/VersionChange.h"
#include "platform/VersionInfo.h"
#include "iis/AppPools.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"

#include <objbase.h>

#include <iterator>
#include <optional>
#include <vector>


namespace {

// The face of a quiet installation: its log, and a stop at the end of a step once the console
// asked for one.
class QuietUi : public LogUi {
public:
    using LogUi::LogUi;
    void StepDone() override
    {
        if (ConsoleInterrupt::Requested())
            throw InstallationInterrupted();
    }
};

int BadCommandLine(const SetupCommandLine& arguments, SetupLog& log)
{
    std::string text;
    for (const std::string& error : arguments.errors)
        text += error + "\r\n";
    log.Write(text.substr(0, text.size() - 2));
    log.WriteConsoleText("\r\n" + UsageText());
    if (!arguments.quiet && !log.ConsoleAttached())
        MessageBoxA(nullptr, (text + "\r\n" + UsageText()).c_str(), SetupTitle().c_str(), MB_OK | MB_ICONERROR);
    log.Note("Outcome: bad command line");
    return ExitBadCommandLine;
}

int Usage(const SetupCommandLine& arguments, SetupLog& log)
{
    log.WriteConsoleText(UsageText());
    if (!arguments.quiet && !log.ConsoleAttached())
        MessageBoxA(nullptr, UsageText().c_str(), SetupTitle().c_str(), MB_OK);
    log.Note("Outcome: usage text shown");
    return ExitSuccess;
}

}  // namespace

namespace {

// What keeps a folder from giving the product files: each one the copy could not open there, with
// the copy's own message and the system's reason. Empty when the folder holds them all.
struct MissingSource {
    std::string name;
    std::string text;   // "Cannot open file License.txt (<reason>)"
    bool absent;        // not there at all
};
std::vector<MissingSource> MissingSources(const std::string& folder)
{
    std::vector<MissingSource> missing;
    for (const char* file : FilesToCopy) {
        const DWORD error = SourceOpenError(JoinPath(folder, file));
        if (error != ERROR_SUCCESS)
            missing.push_back({file, Concat({EFOpenError(file).Message(), " (", SysErrorMessage(error), ")"}),
                               error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND});
    }
    return missing;
}

// "holds none of them", "lacks Vexlo.asp", "cannot give License.txt" (held by another program,
// say), or both.
std::string Shortfall(const std::vector<MissingSource>& missing)
{
    if (missing.size() == std::size(FilesToCopy))
        return "holds none of them";
    std::string absent, unreadable;
    for (const MissingSource& file : missing) {
        std::string& list = file.absent ? absent : unreadable;
        list += Concat({list.empty() ? "" : ", ", file.name});
    }
    return Concat({absent.empty() ? "" : "lacks ", absent, !absent.empty() && !unreadable.empty() ? " and " : "",
                   unreadable.empty() ? "" : "cannot give ", unreadable});
}

std::string Listed(const std::vector<MissingSource>& missing)
{
    std::string text;
    for (const MissingSource& file : missing)
        text += "\n" + file.text;
    return text;
}

// The program's own folder, without its separator (a drive's root keeps it), as a current
// directory is spelled; empty when the ANSI code page cannot spell it.
std::string ProgramFolder()
{
    const std::string own = ExtractFilePath(Application->ExeName());
    return own.size() > 3 ? own.substr(0, own.size() - 1) : own;
}

// The folder UseProductFolder takes the product files from; empty when neither holds them all.
std::string ProductSourceFolder()
{
    const std::string current = GetCurrentDir();
    if (MissingSources(current).empty())
        return current;
    const std::string folder = ProgramFolder();
    return !folder.empty() && MissingSources(folder).empty() ? folder : std::string();
}

}  // namespace

bool UseProductFolder(SetupLog& log, bool quiet)
{
    const std::string current = GetCurrentDir();
    const std::vector<MissingSource> inCurrent = MissingSources(current);
    const std::string all = "all " + std::to_string(std::size(FilesToCopy));
    if (inCurrent.empty()) {
        log.Write(Concat({"Product files from the current directory ", current, ", which holds ", all, " of them"}));
        return true;
    }
    const std::string folder = ProgramFolder();
    const bool elsewhere = !folder.empty() && !SameFile(folder, current);
    std::vector<MissingSource> inOwn;
    if (elsewhere) {
        inOwn = MissingSources(folder);
        if (inOwn.empty()) {
            if (SetCurrentDirectoryA(folder.c_str())) {
                log.Write(Concat({"Product files from ", folder, ", the program's folder, which holds ", all,
                                  " of them: the current directory ", current, " ", Shortfall(inCurrent)}));
                return true;
            }
            inOwn.push_back({"", Concat({"The folder cannot be made the current directory: ",
                                         SysErrorMessage(GetLastError())}), false});
        }
    }
    // The wizard copies from the current directory, as it always has, and shows what the copy meets.
    if (!quiet) {
        log.Write(Concat({"Product files from the current directory ", current, ", which ", Shortfall(inCurrent)}));
        return true;
    }
    const bool same = !elsewhere && !folder.empty();
    log.Write(Concat({"Error: The product files cannot all be read, so nothing was changed. In the current directory ",
                      current, same ? std::string_view(", the program's folder:") : std::string_view(":"),
                      Listed(inCurrent),
                      elsewhere ? Concat({"\nIn the program's folder ", folder, ":", Listed(inOwn)}) : std::string(),
                      folder.empty() ? "\n(The program's own folder cannot be had in the ANSI code page.)" : ""}));
    return false;
}

std::string ProgramVersion()
{
    const std::string version = ReadProgramVersion().version;
    return version.empty() ? "unknown" : version;
}

int RunWithArguments(const SetupCommandLine& given, const std::string& commandLine)
{
    SetupCommandLine arguments = given;
    ResolvePathSwitches(arguments);
    // /check is for monitoring systems and scripts: it never waits for a person, not even when it
    // has no console (a scheduled task), so it shows no box.
    const bool checking = arguments.check && !arguments.help;
    if (checking)
        arguments.quiet = true;
    // A quiet run changes the machine from its start to its end: it runs alone or not at all. (The
    // wizard and the removal with boxes take the lock when their work starts, not while they wait
    // for the user.) /check only reads: it looks whether a run is at work, and never takes the
    // lock itself, so that an installation starting while a check runs goes ahead. The lock comes
    // before the log: every run of a deployment may name the same log, and one that finds another
    // at work must not touch that run's. Declared first, it is released after the log is closed.
    InstallLock lock(ProductTitle);
    SetupLog log;
    // A quiet run talks to the caller's console; so does the usage text when there is one. The
    // wizard talks through its boxes. A check's first line is its summary: what it says before
    // that is kept back until the summary is known.
    if (arguments.quiet || arguments.check || arguments.help || !arguments.Valid())
        log.AttachConsole();
    if (checking)
        log.HoldConsole();
    CheckResult check;
    // The run's one event in the Application log: what it installed or removed, or its exit code.
    // (The wizard writes its own, when its work is done.)
    const bool traced =
        arguments.Valid() && !arguments.help && !arguments.check && (arguments.quiet || arguments.uninstall);
    RunTrace trace;
    const auto reportEvent = [&](int code) {
        if (!traced)
            return;
        const SetupEvent event = trace.installed ? InstalledEvent(Product, trace.change, trace.folder, trace.restart,
                                                                  log.FilePath())
                                 : trace.removed ? RemovedEvent(Product, trace.removedVersion, trace.folder,
                                                                trace.restart, log.FilePath())
                                                 : EndedEvent(Product, code, log.Outcome(), log.FilePath());
        std::string failure;
        ReportRunEvent(Product, event, &failure);
        if (!failure.empty())
            log.Write(failure);
    };
    const int code = [&]() -> int {
        const bool locking = arguments.Valid() && !arguments.help && (arguments.quiet || arguments.check);
        const InstallLock::Result locked = !locking        ? InstallLock::Result::Acquired
                                           : arguments.check ? lock.Peek()
                                                             : lock.TryAcquire();
        const bool busy = locked == InstallLock::Result::Busy;

        // Before anything else is touched: a log that was asked for and cannot be had stops the
        // run. A run that stops for another one at work writes its lines after what the file
        // holds, and only when it can open the file at all: not the other run's log while that run
        // writes it.
        if (arguments.hasLog && !busy && !log.OpenFile(arguments.logFile)) {
            const DWORD error = GetLastError();
            check.reason = "Cannot create the log file " + arguments.logFile + ": " + LogOpenErrorText(error);
            check.fix = "name a log file in a folder that exists, or leave /log= out";
            Tell(arguments, log, check.reason, true);
            WriteOutcome(log, "the log file cannot be created; nothing was changed");
            reportEvent(ExitBadCommandLine);
            log.Write("Exit code " + std::to_string(ExitBadCommandLine));
            return ExitBadCommandLine;
        }
        if (arguments.hasLog && busy)
            log.AppendToFile(arguments.logFile);
        // Every run that changes the machine leaves a trace: without /log=, a log of its own in
        // %TEMP%. (The wizard gets one when its work starts: one merely opened and closed changes
        // nothing.)
        const bool changing = arguments.Valid() && !arguments.help && !arguments.check;
        std::string noLog;
        if (changing && !arguments.hasLog) {
            if (arguments.quiet || arguments.uninstall) {
                if (!OpenDefaultLog(log, SetupTitle()))
                    noLog = "No log file: none can be made in the temporary folder (" +
                            SysErrorMessage(GetLastError()) + ")";
            } else {
                log.KeepUntilOpened();
            }
        }
        // Someone who asked for the usage text, or mistyped, reads the usage and the error alone.
        const bool plain = arguments.help || !arguments.Valid();
        const auto entry = [&log, plain](const std::string& text) { plain ? log.Note(text) : log.Write(text); };
        entry("Command line: " + commandLine);
        entry(SetupTitle() + " version " + ProgramVersion());
        // Where it runs, in the log only: the console's reader knows.
        for (const std::string& line : RunHeader())
            log.Note(line);
        if (arguments.hasLog && arguments.logFile != arguments.logFileAsGiven)
            entry("Log file as given: \"" + arguments.logFileAsGiven + "\", as used: \"" + arguments.logFile + "\"");
        if (arguments.hasDir && arguments.dir != arguments.dirAsGiven)
            entry("Directory as given: \"" + arguments.dirAsGiven + "\", as used: \"" + arguments.dir + "\"");
        if (!arguments.hasLog && log.FileOpen())
            entry("Log file: " + log.FilePath());
        if (!noLog.empty())
            entry(noLog);
        if (locking && !ReportLock(arguments, log, lock, locked)) {
            check.reason = InstallInProgressText();
            check.fix = "run the check again once that run has finished";
            reportEvent(ExitAlreadyRunning);
            entry("Exit code " + std::to_string(ExitAlreadyRunning));
            return ExitAlreadyRunning;
        }

        // A quiet installation from a prompt ends at a step's end on Ctrl+C or when its console
        // closes, and is undone; a quiet removal is completed first. Either way what follows the
        // work (the recycling, the readiness check) stops, and a second interrupt ends Setup at
        // once, with the run's event.
        std::optional<ConsoleInterrupt> interrupt;
        if (arguments.Valid() && !arguments.help && !arguments.check && arguments.quiet) {
            interrupt.emplace(log, arguments.uninstall ? ConsoleInterrupt::Work::Removal
                                                       : ConsoleInterrupt::Work::Installation);
            interrupt->SetLastWords([&reportEvent](int exitCode, const char*) { reportEvent(exitCode); });
        }

        int code;
        if (!arguments.Valid()) {
            code = BadCommandLine(arguments, log);
            for (const std::string& error : arguments.errors)
                check.reason += (check.reason.empty() ? "" : "; ") + error;
            check.fix = "correct the command line: Setup.exe /check [/json] [/dir=<folder>] [/log=<file>]";
        } else if (arguments.help) {
            code = Usage(arguments, log);
        } else if (arguments.uninstall) {
            code = RunUninstallMode(arguments, log, &trace);
        } else if (arguments.check) {
            code = RunCheckMode(arguments, log, check);
        } else if (arguments.quiet) {
            code = RunQuiet(arguments, log, &trace);
        } else {
            code = RunWizard(arguments, log);
        }
        reportEvent(code);
        entry("Exit code " + std::to_string(code));
        if (interrupt)
            interrupt->Finished();
        if (log.FileOpen() && log.FileError() != 0)
            log.WriteConsoleText("The log " + log.FilePath() + " could not be written to the end: " +
                                 SysErrorMessage(log.FileError()));
        return code;
    }();
    if (checking) {
        check.exitCode = code;
        const std::string summary = CheckSummary(check);
        log.Note("Summary: " + summary);
        if (arguments.json) {
            log.DropConsole();
            log.WriteConsoleUtf8(CheckJson(check) + "\r\n");
        } else {
            log.ReleaseConsole(summary);
        }
    }
    return code;
}

void HandOverAfterExit(InstallUi& ui, SetupLog& log)
{
    if (ui.afterExit.empty())
        return;
    std::string failure;
    std::string listed;
    for (const std::string& path : ui.afterExit)
        listed += "\n" + path;
    if (DeleteAfterExit(ui.afterExit, failure))
        log.Write("Deleted once this program has ended, by a copy of it in the temporary folder:" + listed);
    else
        log.Write("Not deleted (" + failure + "); delete them once this program has ended:" + listed);
    ui.afterExit.clear();
}

int RunQuiet(const SetupCommandLine& arguments, SetupLog& log, RunTrace* trace)
{
    // The readiness check's child starts first of all when the folder is given: its start takes
    // longer than most of the installation, which it overlaps. A run that fails or stops ends it.
    // Where IIS is not there to start it, an installation over another starts one of its own, to
    // create the new version's objects once it is registered. Not where the component's bytes
    // are the installed ones (a reinstall, a repair): they create the objects the installed ones
    // do, so no answer could undo the run.
    ReadinessProbe probe;
    ObjectProbe next;
    bool checking = false, verifying = false;
    const auto startProbes = [&](const std::string& directory) {
        checking = StartReadinessProbe(directory, probe);
        const std::string folder = NormalizeInstallDir(directory);
        const std::string component = Product.toRegister.front();
        const bool installed = !folder.empty() && FileExists(JoinPath(folder, InstallRecordName()));
        const std::string source = installed ? ProductSourceFolder() : std::string();
        const bool sameComponent =
            !source.empty() && SameContents(JoinPath(source, component), JoinPath(folder, component));
        verifying = installed && !sameComponent;
        if (verifying && !checking && !ObjectProbeProgram().empty())
            next.StartSoon(ObjectProbeProgram());
    };
    if (arguments.hasDir)
        startProbes(arguments.dir);
    // COM for this thread, as the wizard has it, for the component's own registration code. No
    // application window: a quiet run makes no window at all.
    const bool com = SUCCEEDED(CoInitialize(nullptr));
    ScopeExit endCom([com] {
        if (com)
            CoUninitialize();
    });
    // The product files come from a folder that holds them all, before anything is changed: a
    // file that is missing or cannot be read stops the run here, not half-way through the copies.
    if (!UseProductFolder(log, true)) {
        WriteOutcome(log, "installation failed: the product files cannot all be read; nothing was changed");
        return ExitInstallFailed;
    }
    // The record beside the program, as the wizard reads it: beside the running program only,
    // never in the current directory. Without the program's own path (one the ANSI code page
    // cannot spell), no record is read at all.
    TStringList record;
    const std::string exeName = Application->ExeName();
    const std::string recordFile = exeName.empty() ? std::string() : ExtractFilePath(exeName) + InstallRecordName();
    if (exeName.empty()) {
        log.Write("No installation record read: the path of the running program cannot be had in the ANSI code page");
    } else if (FileExists(recordFile)) {
        try {
            record.LoadFromFile(recordFile);
            log.Write("Installation record " + recordFile + ": InstallDir=" + record.Values("InstallDir"));
        } catch (...) {
            log.Write("Error: " + CurrentErrorText());
            // A record that is there but cannot be read leaves the directory unknown: without a
            // directory of its own, that is a failed installation, not a bad command line.
            if (!arguments.hasDir) {
                Tell(arguments, log,
                     "The installation record " + recordFile + " cannot be read, and no /dir= was given.", true);
                WriteOutcome(log, "installation failed");
                return ExitInstallFailed;
            }
        }
    } else {
        log.Write("No installation record beside the program (" + recordFile + ")");
    }

    // Where it goes, before anything changes: the installed folder without /dir=, and never a second
    // installation beside the one the machine has.
    const QuietTarget target =
        DecideQuietTarget(Product, arguments.hasDir, arguments.hasDir ? arguments.dir : record.Values("InstallDir"),
                          recordFile);
    for (const std::string& note : target.notes)
        log.Write(note);
    if (target.exitCode != ExitSuccess) {
        Tell(arguments, log, target.refusal, true);
        WriteOutcome(log, target.outcome);
        return target.exitCode;
    }
    const std::string& directory = target.folder;
    QuietUi ui(log);
    // What this very process holds of the installation (a component that stays loaded in it) goes
    // once it has ended.
    ScopeExit afterExit([&ui, &log] { HandOverAfterExit(ui, log); });

    const std::string folder = NormalizeInstallDir(directory);
    // What an interrupted run left in the folder is finished first: its undo, before this run
    // looks at what is installed. A journal that cannot be read stops the run with nothing changed.
    const Recovery recovery = RecoverInterruptedRun(Product, folder, ui);
    if (recovery.Blocks()) {
        Tell(arguments, log, recovery.text, true);
        WriteOutcome(log, "an interrupted run's undo could not be finished; nothing was changed");
        return ExitInstallFailed;
    }

    // What this run replaces, and no older version over a newer one unless asked for.
    const VersionChange change = PlanVersionChange(Product, folder);
    if (change.Downgrade() && !arguments.allowDowngrade) {
        Tell(arguments, log,
             change.NewerText(Product, folder) +
                 " Nothing was changed; to install the older version, run Setup again with /allowdowngrade.",
             true);
        WriteOutcome(log, "a newer version is installed; nothing was changed");
        return ExitNewerInstalled;
    }
    log.Write(change.Text());

    if (!arguments.hasDir)
        startProbes(directory);
    if (arguments.hasPools)
        record.SetValue(PoolsRecordName, JoinPools(arguments.pools));
    record.SetValue(RecycleRecordName, arguments.noRecycle ? "no" : "");
    OldCopies oldCopies(!arguments.noRecycle);
    QuietInstallRequest request;
    request.directoryText = directory;
    request.from = change.installed;
    request.to = change.incoming;
    request.oldCopies = &oldCopies;
    // An installation over another creates the new version's objects once it is registered, and is
    // undone when they cannot be created. IIS need not be there for that.
    request.next = !verifying                      ? nullptr
                   : checking                      ? &probe.objects
                   : ObjectProbeProgram().empty() ? nullptr
                                                   : &next;
    request.cancel = ConsoleInterrupt::Cancel();
    const QuietInstallResult result = RunAllOrNothing(Product, request, record, ui);
    if (!result.installed) {
        // For the outcome (and the run's event, whose message ends the sentence itself).
        std::string left = result.undoComplete ? result.undone : "the previous state could not be restored completely";
        if (!left.empty() && left.back() == '.')
            left.pop_back();
        ui.ShowMessage("Installation Failed.\n" + result.undone);
        if (result.interrupted) {
            WriteOutcome(log, "interrupted; " + std::string(result.undoComplete ? "undone: " : "") + left);
            return ExitUserCancelled;
        }
        std::string failure = result.failure;
        if (!failure.empty() && failure.back() == '.')
            failure.pop_back();
        WriteOutcome(log, "installation failed: " + failure + "; " + left);
        return ExitInstallFailed;
    }
    probe.created = result.created;
    ui.ShowMessage(InstallCompleteText(ui.restartPending));
    const int code = ui.restartPending.empty() ? ExitSuccess : ExitRestartRequired;
    if (trace) {
        trace->installed = true;
        trace->restart = code == ExitRestartRequired;
        trace->change = change;
        trace->folder = folder;
    }
    // Will the pages work? Logged only: the exit code stays the installation's, which is complete:
    // an interrupt from the console now stops only what follows it.
    const HANDLE cancel = ConsoleInterrupt::InstallationComplete(code);
    oldCopies.Finish(ui, cancel);   // before the check, so that it sees the pools recycled
    CheckAfterInstallation(Product, folder, ui, &probe, cancel);
    const bool interrupted = cancel && WaitForSingleObject(cancel, 0) == WAIT_OBJECT_0;
    WriteOutcome(log, std::string(code == ExitRestartRequired ? "installed; a restart completes it" : "installed") +
                          (interrupted ? "; what followed the installation was interrupted" : ""));
    return code;
}

void RunPlainWizard(const std::string& commandLine)
{
    SetupLog log;
    log.KeepUntilOpened();
    log.Write("Command line: " + commandLine);
    log.Write(SetupTitle() + " version " + ProgramVersion());
    for (const std::string& line : RunHeader())
        log.Write(line);
    WizardSession session;
    session.pending = &log;
    Application->Initialize();
    try {
        Application->CreateForm(frmSetupWizard);
        frmSetupWizard->Session = &session;
    } catch (...) {
        Application->HandleException(Application);   // no window: Run ends at once
    }
    Application->Run();
}

int RunWizard(const SetupCommandLine& arguments, SetupLog& log)
{
    WizardSession session;
    session.log = log.FileOpen() ? &log : nullptr;
    session.pending = log.FileOpen() ? nullptr : &log;
    session.allowDowngrade = arguments.allowDowngrade;
    session.recycle = !arguments.noRecycle;
    session.pools = arguments.pools;
    UseProductFolder(log, false);
    Application->Initialize();
    try {
        Application->CreateForm(frmSetupWizard);
        frmSetupWizard->Session = &session;
        // Over whatever the record beside the program put there.
        if (arguments.hasDir)
            frmSetupWizard->edtInstallDir.SetText(arguments.dir);
        log.Write("Wizard opened, directory field: \"" + frmSetupWizard->edtInstallDir.Text() + "\"");
    } catch (...) {
        log.Write("Error: " + CurrentErrorText());
        Application->HandleException(Application);
    }
    const bool windowMade = Application->MainForm() && Application->MainForm()->Handle();
    Application->Run();
    // Nobody could have cancelled a wizard that never came up: the run failed.
    if (!windowMade) {
        WriteOutcome(log, "the wizard window could not be created");
        return ExitInstallFailed;
    }
    if (session.installed) {
        WriteOutcome(log, session.restartPending ? "installed; a restart completes it" : "installed");
        return session.restartPending ? ExitRestartRequired : ExitSuccess;
    }
    WriteOutcome(log, session.failed ? "installation failed, then the wizard was closed"
                                     : "the wizard was closed without installing");
    return session.failed ? ExitInstallFailed : ExitUserCancelled;
}
