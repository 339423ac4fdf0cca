// Removing the product again: the uninstall procedure behind "Setup.exe /uninstall", and how it
// finds the installation it works on.
#pragma once

#include "install/InstallUi.h"
#include "install/ProductFiles.h"

#include <string>

class OldCopies;

// Texts of the uninstall.
std::string ConfirmUninstallText(const ProductFiles& product, const std::string& directory);   // "Remove <product> from <dir>?"
// "<product> was removed.", and what waits for the restart or is left to delete by hand.
std::string UninstalledText(const ProductFiles& product, const InstallUi& ui);

// The folder "/uninstall" works on: the /dir= text when one was given; else the folder of the
// running program when the installation record beside it names that very folder (a record in a
// distribution folder names the installation it pre-fills, not its own folder); else the entry's
// InstallLocation. Empty when none of them names a folder. `note`, when given, gets the reason a
// record beside the program was passed over.
std::string LocateInstallation(const ProductFiles& product, const std::string& dirSwitch,
                               const std::string& runningProgram, std::string* note = nullptr);

// Raises "There is no installation of <product> in <dir>." unless the folder is an installation:
// it holds our record, and the record's InstallDir or the entry's InstallLocation names that same
// folder (the same folder on the disk, however spelled).
void CheckInstallation(const ProductFiles& product, const std::string& directoryText);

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
// ui.Progress. Raises, touching nothing, when the folder is not an installation. `oldCopies` learns
// which IIS workers hold the component before anything is removed; the caller recycles their pools
// once the removal is complete (OldCopies' Finish, then TidyRemovedFolder), so that no copy stays
// loaded and nothing is left for the restart.
bool RunUninstall(const ProductFiles& product, const std::string& directoryText, const std::string& runningProgram,
                  InstallUi& ui, OldCopies& oldCopies);

// After a complete removal and the recycling of the pools that held the component (OldCopies'
// Finish): a folder that was left to the restart because old copies held it goes now, and its
// removal comes off the restart's list.
void TidyRemovedFolder(const std::string& directoryText, InstallUi& ui);
