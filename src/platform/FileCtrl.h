// Directory helpers: the directory test, creating a directory path, and the folder browser.
#pragma once

#include <windows.h>

#include <string>

// True when Path names an existing directory (a file of that name does not count).
bool DirectoryPresent(const std::string& Path);

// Creates Path and every missing parent. Raises "Unable to create directory" for an empty path;
// false when the system refuses to create a directory.
bool MakeDirectoryPath(const std::string& Path);
// The same, each folder it makes created with these security attributes (nullptr: the parent's
// inherited permissions). It never recurses and keeps no copy of each parent, however many
// parts the path has.
bool MakeDirectoryPath(const std::string& Path, SECURITY_ATTRIBUTES* Security);

// The call that makes each folder (CreateDirectoryA). A test puts its own in place to see the
// permissions handed to the system; returns the one it replaces.
using DirectoryMaker = BOOL(WINAPI*)(LPCSTR Path, LPSECURITY_ATTRIBUTES Security);
DirectoryMaker SetDirectoryMaker(DirectoryMaker Maker);

// The shell's folder browser, file-system folders only, owned by Application->DialogOwner().
// True and the chosen folder in Directory when the user picks one; false on Cancel.
bool SelectDirectory(const std::string& Caption, const std::string& Root, std::string& Directory);
