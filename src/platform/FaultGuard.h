// Calling into a foreign module so that an access violation inside it comes back to us as a
// result instead of ending the process.
#pragma once

#include <windows.h>

// An entry point without arguments in the system's calling convention, as COM's self-registration
// entry points are.
using GuardedEntry = HRESULT(WINAPI*)();

// Calls `entry`, which lies in `module`, and puts its result into `result`. False when the call
// ended in an access violation at an address inside `module`: the call is abandoned at the point
// of the fault and this returns normally, so the caller can raise its error from ordinary code.
// Every other exception, and a fault anywhere outside `module`, is left to whoever handles it
// otherwise (the system ends the program, as without the guard).
bool CallGuarded(HMODULE module, GuardedEntry entry, HRESULT& result);
