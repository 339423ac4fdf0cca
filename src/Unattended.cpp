// Setup.exe started with arguments.
#include "Unattended.h"

#include "ExitCodes.h"
#include "SetupLog.h"
#include "SetupWiz.h"
#include "Uninstall.h"
#include "VersionInfo.h"
#include "platform/SysUtils.h"

#include <objbase.h>


namespace {

void WriteOutcome(SetupLog& log, const std::string& outcome)
{
    log.Write("Outcome: " + outcome);
}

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

std::string ProgramVersion()
{
    const std::string version = ReadProgramVersion().version;
    return version.empty() ? "unknown" : version;
}

void Tell(const SetupCommandLine& arguments, SetupLog& log, const std::string& text, bool error)
{
    log.Write((error ? "Error: " : "Message: ") + text);
    if (!arguments.quiet && !log.ConsoleAttached())
        MessageBoxA(nullptr, text.c_str(), SetupTitle().c_str(), MB_OK | (error ? MB_ICONERROR : 0u));
}

int RunWithArguments(const SetupCommandLine& arguments, const std::string& commandLine)
{
    SetupLog log;
    // A quiet run talks to the caller's console; so does the usage text when there is one. The
    // wizard talks through its boxes.
    if (arguments.quiet || arguments.help || !arguments.Valid())
        log.AttachConsole();

    // Before anything else is touched: a log that was asked for and cannot be had stops the run.
    if (arguments.hasLog && !log.OpenFile(arguments.logFile)) {
        const DWORD error = GetLastError();
        Tell(arguments, log, "Cannot create the log file " + arguments.logFile + ": " + SysErrorMessage(error), true);
        log.Write("Exit code " + std::to_string(ExitBadCommandLine));
        return ExitBadCommandLine;
    }
    // Someone who asked for the usage text, or mistyped, reads the usage and the error alone.
    const bool plain = arguments.help || !arguments.Valid();
    const auto entry = [&log, plain](const std::string& text) { plain ? log.Note(text) : log.Write(text); };
    entry("Command line: " + commandLine);
    entry(SetupTitle() + " version " + ProgramVersion());

    int code;
    if (!arguments.Valid())
        code = BadCommandLine(arguments, log);
    else if (arguments.help)
        code = Usage(arguments, log);
    else if (arguments.uninstall)
        code = RunUninstallMode(arguments, log);
    else if (arguments.quiet)
        code = RunQuiet(arguments, log);
    else
        code = RunWizard(arguments, log);
    entry("Exit code " + std::to_string(code));
    if (log.FileOpen() && log.FileError() != 0)
        log.WriteConsoleText("The log " + arguments.logFile + " could not be written to the end: " +
                             SysErrorMessage(log.FileError()));
    return code;
}

int RunQuiet(const SetupCommandLine& arguments, SetupLog& log)
{
    // COM for this thread, as the wizard has it, for the component's own registration code. No
    // application window: a quiet run makes no window at all.
    const bool com = SUCCEEDED(CoInitialize(nullptr));
    ScopeExit endCom([com] {
        if (com)
            CoUninitialize();
    });

    // The record beside the program, as the wizard reads it.
    TStringList record;
    const std::string recordFile = ExtractFilePath(Application->ExeName()) + InstallRecordName();
    if (FileExists(recordFile)) {
        try {
            record.LoadFromFile(recordFile);
            log.Write("Installation record " + recordFile + ": InstallDir=" + record.Values("InstallDir"));
        } catch (...) {
            log.Write("Error: " + CurrentErrorText());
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
    LogUi ui(log);
    // The wizard's length rule on the text as given, blanks counted.
    if (directory.size() <= 3) {
        ui.ShowMessage("You must specify the installation directory.");
        WriteOutcome(log, "directory refused");
        return ExitInstallFailed;
    }

    bool installed = false;
    try {
        installed = RunInstallation(directory, record, ui);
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
    if (!ui.restartPending.empty()) {
        WriteOutcome(log, "installed; a restart completes it");
        return ExitRestartRequired;
    }
    WriteOutcome(log, "installed");
    return ExitSuccess;
}

int RunWizard(const SetupCommandLine& arguments, SetupLog& log)
{
    WizardSession session;
    session.log = log.FileOpen() ? &log : nullptr;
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
    Application->Run();
    if (session.installed) {
        WriteOutcome(log, session.restartPending ? "installed; a restart completes it" : "installed");
        return session.restartPending ? ExitRestartRequired : ExitSuccess;
    }
    WriteOutcome(log, session.failed ? "installation failed, then the wizard was closed"
                                     : "the wizard was closed without installing");
    return session.failed ? ExitInstallFailed : ExitUserCancelled;
}
