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
// "<product> was removed.", and what waits for the restart or is left to delete by hand.
std::string UninstalledText(const InstallUi& ui);

// The folder a removal works on, as one full path: blanks and one trailing backslash dropped, a
// bare drive ("C:") taken as its root, made absolute. What the removal checks is this folder and
// what it works on is the same. Empty for an empty text.
std::string InstallationFolder(const std::string& directoryText);

// True for the root of a drive or of a network share: never removed as a folder.
bool IsRootFolder(const std::string& fullPath);

// The folder "/uninstall" works on: the /dir= text when one was given; else the folder of the
// running program when the installation record beside it names that very folder (a record in a
// distribution folder names the installation it pre-fills, not its own folder); else the entry's
// InstallLocation. Empty when none of them names a folder. `note`, when given, gets the reason a
// record beside the program was passed over.
std::string LocateInstallation(const std::string& dirSwitch, const std::string& runningProgram,
                               std::string* note = nullptr);

// Raises "There is no installation of <product> in <dir>." unless the folder is an installation:
// it holds our record, and the record's InstallDir or the entry's InstallLocation names that same
// folder (the same folder on the disk, however spelled).
void CheckInstallation(const std::string& directoryText);

// The removal, without a window. Unregisters the files to register (only when the entry in the
// list of installed programs names this folder, or there is no entry: otherwise the registration
// belongs to the newer installation the entry names), deletes the product's files and then the
// record, removes the folder when nothing else is left in it and removes the entry when it names
// this folder. A file in use is moved aside to a name of its own and deleted at the next restart;
// one that cannot even be moved is deleted at the restart in place (its path goes to
// ui.restartPending). A file that cannot be dealt with either way (or one whose unregistration
// failed) is kept and named; the installed Setup.exe, the record and the entry then stay too, so
// that the uninstall can run again, the failure is shown at the end and the result is false. The
// running program is moved aside and scheduled like any file in use; on a network folder, where
// nothing can be left to the restart, it stays and goes to ui.deleteByHand. Each step goes to
// ui.Progress. Raises, touching nothing, when the folder is not an installation.
bool RunUninstall(const std::string& directoryText, const std::string& runningProgram, InstallUi& ui);

struct SetupCommandLine;
class SetupLog;

// "Setup.exe /uninstall" with the log already started: finds the folder, asks (unless /quiet),
// removes and tells. Returns the process's exit code: ExitSuccess when everything went (files in
// use moved aside count as gone), ExitRestartRequired when a file is deleted only at the restart,
// ExitUserCancelled when the question was answered No, ExitInstallFailed otherwise.
int RunUninstallMode(const SetupCommandLine& arguments, SetupLog& log);
