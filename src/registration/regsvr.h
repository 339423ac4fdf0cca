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
