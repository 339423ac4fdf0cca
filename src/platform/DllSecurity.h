// Protection against DLLs planted beside the setup program or in the current directory.
#pragma once

// Restricts the process's search for DLLs loaded by bare name to the system directory. Call it
// first thing in the program, before anything loads a library on demand.
void HardenDllSearch();
