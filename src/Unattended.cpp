// Setup.exe started with arguments.
#include "Unattended.h"

#include "CheckMode.h"
#include "ConsoleInterrupt.h"
#include "ExitCodes.h"
#include "InstallFolder.h"
#include "InstallLock.h"
#include "InstallReadiness.h"
#include "OldCopies.h"
#include "RunReport.h"
#include "SetupLog.h"
#include "SetupWiz.h"
#include "UninstallMode.h"
#include "VersionInfo.h"
#include "iis/AppPools.h"
#include "platform/SysUtils.h"

#include <objbase.h>

#include <optional>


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

void UseProductFolder(SetupLog& log)
{
    const std::string current = GetCurrentDir();
    bool holdsAny = false;
    for (int i = 0; i < FilesToCopyCount && !holdsAny; ++i)
        holdsAny = FileExists(FilesToCopy[i]);
    const std::string own = ExtractFilePath(Application->ExeName());
    if (holdsAny || own.empty()) {
        log.Write("Product files from the current directory " + current);
        return;
    }
    // The program's own folder, without its separator (a drive's root keeps it), as a current
    // directory is spelled.
    const std::string folder = own.size() > 3 ? own.substr(0, own.size() - 1) : own;
    if (!SetCurrentDirectoryA(folder.c_str())) {
        log.Write("Product files from the current directory " + current + " (the program's folder " + folder +
                  " cannot be used: " + SysErrorMessage(GetLastError()) + ")");
        return;
    }
    log.Write("Product files from " + folder + ", the program's folder: the current directory " + current +
              " holds none of them");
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
    // A quiet run changes the machine from its start to its end: it runs alone or not at all. (The
    // wizard and the removal with boxes take the lock when their work starts, not while they wait
    // for the user.) The lock comes before the log: every run of a deployment may name the same
    // log, and one that finds another at work must not touch that run's. Declared first, it is
    // released after the log is closed.
    InstallLock lock(ProductTitle);
    SetupLog log;
    // A quiet run talks to the caller's console; so does the usage text when there is one. The
    // wizard talks through its boxes.
    if (arguments.quiet || arguments.check || arguments.help || !arguments.Valid())
        log.AttachConsole();
    const bool locking = arguments.Valid() && !arguments.help && (arguments.quiet || arguments.check);
    const InstallLock::Result locked = locking ? lock.TryAcquire() : InstallLock::Result::Acquired;
    const bool busy = locked == InstallLock::Result::Busy;

    // Before anything else is touched: a log that was asked for and cannot be had stops the run.
    // A run that stops for another one at work writes its lines after what the file holds, and
    // only when it can open the file at all: not the other run's log while that run writes it.
    if (arguments.hasLog && !busy && !log.OpenFile(arguments.logFile)) {
        const DWORD error = GetLastError();
        Tell(arguments, log, "Cannot create the log file " + arguments.logFile + ": " + LogOpenErrorText(error), true);
        log.Write("Exit code " + std::to_string(ExitBadCommandLine));
        return ExitBadCommandLine;
    }
    if (arguments.hasLog && busy)
        log.AppendToFile(arguments.logFile);
    // Someone who asked for the usage text, or mistyped, reads the usage and the error alone.
    const bool plain = arguments.help || !arguments.Valid();
    const auto entry = [&log, plain](const std::string& text) { plain ? log.Note(text) : log.Write(text); };
    entry("Command line: " + commandLine);
    entry(SetupTitle() + " version " + ProgramVersion());
    if (arguments.hasLog && arguments.logFile != arguments.logFileAsGiven)
        entry("Log file as given: \"" + arguments.logFileAsGiven + "\", as used: \"" + arguments.logFile + "\"");
    if (arguments.hasDir && arguments.dir != arguments.dirAsGiven)
        entry("Directory as given: \"" + arguments.dirAsGiven + "\", as used: \"" + arguments.dir + "\"");
    if (locking && !ReportLock(arguments, log, lock, locked)) {
        entry("Exit code " + std::to_string(ExitAlreadyRunning));
        return ExitAlreadyRunning;
    }

    // A quiet installation from a prompt ends at a step's end on Ctrl+C or when its console closes.
    std::optional<ConsoleInterrupt> interrupt;
    if (arguments.Valid() && !arguments.help && !arguments.uninstall && !arguments.check && arguments.quiet)
        interrupt.emplace(log);

    int code;
    if (!arguments.Valid())
        code = BadCommandLine(arguments, log);
    else if (arguments.help)
        code = Usage(arguments, log);
    else if (arguments.uninstall)
        code = RunUninstallMode(arguments, log);
    else if (arguments.check)
        code = RunCheckMode(arguments, log);
    else if (arguments.quiet)
        code = RunQuiet(arguments, log);
    else
        code = RunWizard(arguments, log);
    entry("Exit code " + std::to_string(code));
    if (interrupt)
        interrupt->Finished();
    if (log.FileOpen() && log.FileError() != 0)
        log.WriteConsoleText("The log " + arguments.logFile + " could not be written to the end: " +
                             SysErrorMessage(log.FileError()));
    return code;
}

int RunQuiet(const SetupCommandLine& arguments, SetupLog& log)
{
    // The readiness check's child starts first of all when the folder is given: its start takes
    // longer than most of the installation, which it overlaps. A run that fails or stops ends it.
    ReadinessProbe probe;
    if (arguments.hasDir)
        StartReadinessProbe(arguments.dir, probe);
    // COM for this thread, as the wizard has it, for the component's own registration code. No
    // application window: a quiet run makes no window at all.
    const bool com = SUCCEEDED(CoInitialize(nullptr));
    ScopeExit endCom([com] {
        if (com)
            CoUninitialize();
    });

    UseProductFolder(log);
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

    const std::string directory = arguments.hasDir ? arguments.dir : record.Values("InstallDir");
    if (directory.empty()) {
        Tell(arguments, log,
             "No installation directory: give one with /dir=<directory>, or run the Setup.exe of an installation "
             "(its " + InstallRecordName() + " names the directory).",
             true);
        WriteOutcome(log, "no directory");
        return ExitBadCommandLine;
    }
    QuietUi ui(log);
    // The wizard's length rule on the text as given, blanks counted.
    if (directory.size() <= 3) {
        ui.ShowMessage("You must specify the installation directory.");
        WriteOutcome(log, "directory refused");
        return ExitInstallFailed;
    }

    if (!probe.objects.Running())
        StartReadinessProbe(directory, probe);
    if (arguments.hasPools)
        record.SetValue(PoolsRecordName, JoinPools(arguments.pools));
    OldCopies oldCopies(!arguments.noRecycle);
    bool installed = false;
    try {
        installed = RunInstallation(directory, record, ui, &oldCopies);
    } catch (const InstallationInterrupted&) {
        WriteOutcome(log, "interrupted; the steps done so far stay, and running the installation again completes it");
        return ExitUserCancelled;
    } catch (...) {
        log.Write("Error: " + CurrentErrorText());
        WriteOutcome(log, "installation failed");
        return ExitInstallFailed;
    }
    if (!installed) {
        ui.ShowMessage(InstallFailedText());
        WriteOutcome(log, "installation failed");
        return ExitInstallFailed;
    }
    ui.ShowMessage(InstallCompleteText(ui.restartPending));
    const int code = ui.restartPending.empty() ? ExitSuccess : ExitRestartRequired;
    // Will the pages work? Logged only: the exit code stays the installation's, which is complete:
    // an interrupt from the console now stops only the check.
    const UniqueHandle cancel(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    ConsoleInterrupt::InstallationComplete(cancel.Get(), code);
    oldCopies.Finish(ui, cancel.Get());   // before the check, so that it sees the pools recycled
    CheckAfterInstallation(Product, NormalizeInstallDir(directory), ui, &probe, cancel.Get());
    const bool interrupted = cancel && WaitForSingleObject(cancel.Get(), 0) == WAIT_OBJECT_0;
    WriteOutcome(log, std::string(code == ExitRestartRequired ? "installed; a restart completes it" : "installed") +
                          (interrupted ? "; the readiness check was interrupted" : ""));
    return code;
}

int RunWizard(const SetupCommandLine& arguments, SetupLog& log)
{
    WizardSession session;
    session.log = log.FileOpen() ? &log : nullptr;
    session.recycle = !arguments.noRecycle;
    session.pools = arguments.pools;
    UseProductFolder(log);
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
