// Removing the product again: its entry in the system's list of installed programs (written after
// every successful installation) and the uninstall procedure behind "Setup.exe /uninstall".
#pragma once

#include "SetupWiz.h"

#include <string>

// The entry's key under HKEY_LOCAL_MACHINE. The shipped program is 32-bit, so the entry always
// lives in the 32-bit view of the registry, also when a 64-bit build writes or reads it.
std::string UninstallKeyPath();

// Writes or updates the entry for an installation in `directory` (made absolute): the product's
// name, version and publisher (from the running program's version resource, when it has one),
// the folder, Setup.exe there as icon and uninstall command, the size of the installed files.
// Raises an Exception naming the system's reason when the entry cannot be written.
void WriteUninstallEntry(const std::string& directory);

// The entry's InstallLocation; empty when there is no entry.
std::string UninstallEntryLocation();

// Texts of the uninstall.
std::string ConfirmUninstallText(const std::string& directory);   // "Remove <product> from <dir>?"
std::string UninstalledText();                                     // "<product> was removed."

// The folder "/uninstall" works on: the /dir= text when one was given; else the folder of the
// running program when the installation record lies beside it; else the entry's InstallLocation.
// Empty when none of them names a folder.
std::string LocateInstallation(const std::string& dirSwitch, const std::string& runningProgram);

// Raises "There is no installation of <product> in <dir>." unless the folder holds our record.
void CheckInstallation(const std::string& directoryText);

// The removal, without a window. Unregisters the files to register, deletes the product's files
// and then the record, removes the folder when nothing else is left in it, and removes the entry
// once everything went. A file that cannot be deleted (in use) is kept and named; the others are
// still removed, the record and the entry stay so that the uninstall can run again, the failure
// is shown at the end and the result is false. `runningProgram` is never deleted: when it is our
// Setup.exe in that folder, it (and then the empty folder) is scheduled for deletion at the next
// restart once everything else went, and the log says so. Each step goes to ui.Progress.
// Raises, touching nothing, when the folder holds no record.
bool RunUninstall(const std::string& directoryText, const std::string& runningProgram, InstallUi& ui);

struct SetupCommandLine;
class SetupLog;

// "Setup.exe /uninstall" with the log already started: finds the folder, asks (unless /quiet),
// removes and tells. Returns the process's exit code: ExitSuccess when everything went,
// ExitUserCancelled when the question was answered No, ExitInstallFailed otherwise.
int RunUninstallMode(const SetupCommandLine& arguments, SetupLog& log);

