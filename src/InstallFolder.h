// The folder step of the installation: the installation directory made, with permissions that
// leave it to the administrators, or found and its permissions looked at.
#pragma once

#include "ProductFiles.h"

#include <string>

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

// Makes `dir` (already normalised) when it is not there, every missing parent with it, each new
// folder writable by SYSTEM and the Administrators only; each folder made goes to ui.Progress
// (and the permissions they got, when the parent's could not be read). A directory that was
// there keeps its permissions; when accounts other than administrators can write to it,
// ui.Progress names them. False after showing the message when the directory is too long or
// cannot be made; an empty directory raises "Unable to create directory", as MakeDirectoryPath
// does. `made`, when given, tells whether this call made the directory itself (it was not there).
bool MakeInstallFolder(const ProductFiles& product, const std::string& dir, InstallUi& ui, bool* made = nullptr);
