// The product's entry in the system's list of installed programs (Apps & features): written after
// every successful installation, read to find the installation, removed with it.
#pragma once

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
// has one),
// the folder, Setup.exe there as icon and uninstall command, the size of the installed files.
// Raises an Exception naming the system's reason when the entry cannot be written.
void WriteUninstallEntry(const ProductFiles& product, const std::string& directory);

// The entry's InstallLocation; empty when there is no entry.
std::string UninstallEntryLocation(const ProductFiles& product);

// Removes the entry; the system's status (ERROR_FILE_NOT_FOUND when there was none).
LONG DeleteUninstallEntry(const ProductFiles& product);
