// The running program's version resource, read without the version library (not a known DLL, so
// loading it by name is what a planted copy beside a downloaded program waits for).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

struct ProgramVersionInfo {
    std::string version;       // the product version numbers, "1.0.0.0"
    std::string fileVersion;   // the file version numbers
    std::string publisher;     // the CompanyName text
    DWORD error = 0;           // why there is no version: the system's error, ERROR_RESOURCE_TYPE_NOT_FOUND without one
};

// Empty texts when the program has no version resource (the test programs have none).
ProgramVersionInfo ReadProgramVersion();
// The same of a program file (an installed Setup.exe), read from its bytes; empty texts when it
// cannot be read (error: the system's), is no program (ERROR_BAD_EXE_FORMAT) or has none.
ProgramVersionInfo ReadFileVersion(const std::string& file);
// The same of a program's bytes.
ProgramVersionInfo VersionOfImage(std::string_view bytes);

// -1, 0 or 1 as version `a` ("1.2.0.0") is lower than, equal to or higher than `b`, number by number.
int CompareVersions(const std::string& a, const std::string& b);
