// Registering and unregistering COM servers: in-process libraries, local server executables and
// type libraries. Every routine returns true or raises; the quiet flag only silences the
// informational messages.
#pragma once

#include <cstdint>
#include <string>

enum TRegAction : std::uint8_t {
    raRegister = 0,
    raUnregister = 1,
};

void ShowRegResult(const std::string& Msg, bool Quiet);
bool RegisterServerLibrary(const std::string& FileName, TRegAction Action, bool Quiet);
bool RegisterTypeLibrary(const std::string& FileName, TRegAction Action, bool Quiet);
bool RegisterServerExe(const std::string& FileName, TRegAction Action, bool Quiet);

// How the installation registers a file of its register list: by its extension, compared exactly,
// letter case included (".ocx" or ".dll": a library; ".exe": a program; ".tlb": a type library);
// a file with any other extension is not registered. The removal unregisters by the same rule, and
// what is registered as a library is what IIS's worker processes load and hold.
enum class Registration { None, Library, Program, TypeLibrary };
Registration RegistrationOf(const std::string& name);
