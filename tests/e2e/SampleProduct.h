// The seven files of the sample product, as a person checking an installation would list them.
// Written out here rather than taken from the program, so that a file the program forgets to copy
// shows up in the end-to-end tests.
#pragma once

#include <string>
#include <vector>

namespace e2e {

inline const std::vector<std::string> kProductFiles = {"Quenby.ocx", "Setup.exe",    "Quennix.hlp", "Quennix.cnt",
                                                       "Vexlo.asp",  "VexloVBS.inc", "License.txt"};

}  // namespace e2e
