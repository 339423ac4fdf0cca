// What a Windows image file says of itself without being loaded: the machine it is built for and the
// libraries it needs. Reading only; none of its code runs.
#pragma once

#include "platform/PeImage.h"

#include <windows.h>

#include <string>
#include <vector>

// The machine of a Windows image from its PE header (IMAGE_FILE_MACHINE_*); 0 when it is none.
WORD ImageMachine(const std::string& file);

// "32-bit (x86)", "64-bit (x64)", "64-bit (ARM64)", "not a Windows image", "for machine 0x01C4".
std::string MachineName(WORD machine);

// "Quenby.ocx needs X.DLL, which is not on this computer" for each DLL that the component imports
// (or delay-imports, with `delayed`) and that is found neither in its folder nor in the system's,
// searched as the component is loaded. Empty when nothing is missing or the file is no image.
std::vector<std::string> MissingDependencies(const std::string& component, bool delayed = true);
