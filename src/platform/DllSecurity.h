// Protection against DLLs planted beside the setup program or in the current directory.
#pragma once

#include <windows.h>

// Restricts the process's search for DLLs loaded by bare name to the system directory. Call it
// first thing in the program, before anything loads a library on demand.
void HardenDllSearch();

// A system DLL, loaded from the system directory only (and its own dependencies from there too
// where the system can restrict them), whatever the search order in force: for libraries the
// program loads on demand instead of importing them. nullptr when the system has none.
HMODULE LoadSystemLibrary(const char* name);
