// Paths as the system resolves them: joined, made full, and compared as the files they name.
#pragma once

#include <windows.h>

#include <string>

// `directory` joined with a name; a drive's root keeps its single backslash.
std::string JoinPath(const std::string& directory, const std::string& name);

// The absolute form of a path; the path itself when the system cannot make one.
std::string FullPath(const std::string& path);

// True when both paths name one existing file or folder (the same volume and file index), however
// each is spelled; false when either cannot be opened.
bool SameFile(const std::string& a, const std::string& b);
