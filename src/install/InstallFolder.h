// The folder step of the installation: the installation directory made, with permissions that
// leave it to the administrators, or found and its permissions looked at.
#pragma once

#include "install/ProductFiles.h"
#include "platform/FolderSecurity.h"

#include <string>
#include <vector>

class InstallUi;

// The directory text as the installation takes it: blanks and control characters trimmed at both
// ends, one trailing backslash removed.
std::string NormalizeInstallDir(const std::string& directoryText);

// The folder a removal (or a look for an installation) works on, as one full path: blanks and one
// trailing backslash dropped, a bare drive ("C:") taken as its root, made absolute. Empty for an
// empty text.
std::string InstallationFolder(const std::string& directoryText);

// True for the root of a drive or of a network share: never removed as a folder.
bool IsRootFolder(const std::string& fullPath);

// The longest installation directory, in characters, under which every file of the installation
// can still be named by the system's ANSI calls (MAX_PATH with the terminator).
std::size_t LongestInstallDir(const ProductFiles& product);

// A folder above the installation folder, and who could swap what lies in it.
struct SwappableFolder {
    std::string folder;
    std::vector<FolderSwapper> swappers;
    // It holds nothing but the installation (the folders down to it, each holding only the next):
    // its permissions can be changed without taking anything from anyone else.
    bool onlyTheInstallation = false;
};

// The warning for an installation folder `dir` that others could take away through the folders
// `above` it (from the root down): why it matters, who may do what in which folder (accounts by
// name, by SID where they have none), and what to do: where each such folder holds nothing but
// the installation, the icacls commands that leave it to the administrators, each on a line of its
// own; where one holds more (a folder that other programs share), to choose an installation folder
// below one that only administrators can change, since locking that folder would lock out
// whatever else uses it.
std::string SwapWarning(const std::string& dir, const std::vector<SwappableFolder>& above);

// Makes `dir` (already normalised) when it is not there, every missing parent with it, each new
// folder writable by SYSTEM and the Administrators only; each folder made goes to ui.Progress
// (and the permissions they got, when the parent's could not be read). A directory that was
// there keeps its permissions; when accounts other than administrators can write to it, a
// warning names them. Either way, when such accounts could take the directory away through a
// folder above it that was there (FolderSwappers), a warning names them and the fix. False after
// showing the message when the directory is too long or cannot be made; an empty directory raises
// "Unable to create directory", as MakeDirectoryPath does. `made`, when given, tells whether this call made the directory itself (it was not there).
// `folders`, when given, gets each folder this call made, deepest first (also when it fails
// part-way).
bool MakeInstallFolder(const ProductFiles& product, const std::string& dir, InstallUi& ui, bool* made = nullptr,
                       std::vector<std::string>* folders = nullptr);
