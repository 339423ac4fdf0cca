// The folder step of the installation: the installation directory made, with permissions that
// leave it to the administrators, or found and its permissions looked at.
#pragma once

#include <string>

class InstallUi;

// The longest installation directory, in characters, under which every file of the installation
// can still be named by the system's ANSI calls (MAX_PATH with the terminator).
std::size_t LongestInstallDir();

// Makes `dir` (already normalised) when it is not there, every missing parent with it, each new
// folder writable by SYSTEM and the Administrators only; each folder made goes to ui.Progress
// (and the permissions they got, when the parent's could not be read). A directory that was
// there keeps its permissions; when accounts other than administrators can write to it,
// ui.Progress names them. False after showing the message when the directory is too long or
// cannot be made; an empty directory raises "Unable to create directory", as MakeDirectoryPath
// does.
bool MakeInstallFolder(const std::string& dir, InstallUi& ui);
