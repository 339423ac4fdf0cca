// Setup.exe started with arguments: the usage text, the wizard with a log and a given directory,
// or an installation without any window for deployment tools.
#pragma once

#include "unattended/CommandLine.h"

#include <string>

class SetupLog;
struct RunTrace;

// Runs the program as its command line asks and returns the process's exit code (ExitCodes.h).
// `commandLine` is the whole text as the system gave it, for the log.
int RunWithArguments(const SetupCommandLine& arguments, const std::string& commandLine);

// The wizard started without arguments, as it always was; only its work (from Finish) leaves a log,
// in %TEMP%, which then begins with `commandLine` and the version.
void RunPlainWizard(const std::string& commandLine);

// The two faces an argument list can ask for, each with the log already started.
// A quiet installation fills `trace`, when given, once it has installed.
int RunQuiet(const SetupCommandLine& arguments, SetupLog& log, RunTrace* trace = nullptr);
int RunWizard(const SetupCommandLine& arguments, SetupLog& log);

// Started with arguments, the product files come from the current directory when it holds all of
// them (each one opened as the copy opens it), else from the program's own folder when that holds
// them all, which then becomes the current directory (a deployment tool may start
// \\server\dist\Setup.exe from anywhere). The log says which folder and why. When neither holds
// them all, a quiet run (`quiet`) gets false, and the log names each file that cannot be opened
// in each folder; the wizard goes on in the current directory, as it always has.
bool UseProductFolder(SetupLog& log, bool quiet);

class InstallUi;
// Hands what this process holds of the product (ui.afterExit) to a copy of the program that deletes
// it once this one has ended, and says so in the log.
void HandOverAfterExit(InstallUi& ui, SetupLog& log);

// The version of the running program from its version resource, "1.2.3.4"; "unknown" without one.
std::string ProgramVersion();
