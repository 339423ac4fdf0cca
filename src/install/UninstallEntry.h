// The product's entry in the system's list of installed programs (Apps & features): written after
// every successful installation, read to find the installation, removed with it.
#pragma once

#include "install/InstallUi.h"
#include "install/ProductFiles.h"

#include <windows.h>

#include <string>

// The entry's key under HKEY_LOCAL_MACHINE. The shipped program is 32-bit, so the entry always
// lives in the 32-bit view of the registry, also when a 64-bit build writes or reads it.
std::string UninstallKeyPath(const ProductFiles& product);
// The same as a person finds it in the registry editor: on 64-bit Windows the 32-bit view is
// HKLM\Software\WOW6432Node\..., which the text names.
std::string UninstallKeyText(const ProductFiles& product);

// Writes or updates the entry for an installation in `directory` (made absolute): the product's
// name, version and publisher (from the version resource of the Setup.exe installed there, when it
// has one), the folder, Setup.exe there as icon and uninstall command, the size of the installed
// files, the day of the installation (InstallDate, yyyymmdd) and the component's own version
// (Comments: "Quenby.ocx 3.2.0.0", or its SHA-256 where the file has no version).
// Raises an Exception naming the system's reason when the entry cannot be written.
void WriteUninstallEntry(const ProductFiles& product, const std::string& directory);

// The entry's InstallLocation; empty when there is no entry.
std::string UninstallEntryLocation(const ProductFiles& product);
// One of the entry's texts (DisplayVersion, say); empty when there is no entry or no such text.
std::string UninstallEntryText(const ProductFiles& product, const char* name);

// The installation of the machine, as the list of installed programs and the folder it names say:
// the component's registration is machine-wide, so there is one.
struct InstalledProduct {
    std::string location;    // the entry's InstallLocation; empty without an entry
    bool present = false;    // that folder holds the installation record: the product is installed there
    // An entry whose folder no longer holds an installation (deleted by hand): it names nothing.
    bool Orphaned() const { return !location.empty() && !present; }
};
InstalledProduct FindInstalledProduct(const ProductFiles& product);

// What an entry whose folder no longer holds an installation still leaves on the machine, removed
// without the component's own code (its file is gone): the classes registered from a file in
// `folder` (their CLSID keys and the ProgIDs that name them), the type libraries whose file lies
// there, the event source whose messages were there, and the entry. Each step goes to
// ui.Progress. False, after showing why, when the entry stays.
bool RemoveOrphanedEntry(const ProductFiles& product, const std::string& folder, InstallUi& ui);

// Removes the entry; the system's status (ERROR_FILE_NOT_FOUND when there was none).
LONG DeleteUninstallEntry(const ProductFiles& product);
