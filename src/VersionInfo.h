// The running program's version resource, read without the version library (not a known DLL, so
// loading it by name is what a planted copy beside a downloaded program waits for).
#pragma once

#include <string>

struct ProgramVersionInfo {
    std::string version;     // the product version numbers, "1.0.0.0"
    std::string publisher;   // the CompanyName text
};

// Empty texts when the program has no version resource (the test programs have none).
ProgramVersionInfo ReadProgramVersion();
