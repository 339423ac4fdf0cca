// What this program holds and so cannot delete while it runs: its own program file, when a removal
// runs from the installation it removes, and a component that stays loaded in it. A copy of the
// program, in the temporary folder, waits for this one to end, deletes them (a folder only when it
// is empty) and takes their deletions off the restart's list; nothing waits for the restart then.
// The copy is opened to be deleted once nothing holds it, so it goes itself when it has ended. It
// is the one child that outlives its parent, by design, for a moment: it inherits nothing but its
// input pipe, waits at most two minutes for the parent to end, and then only deletes.
#pragma once

#include <string>
#include <vector>

// Hands `paths` to such a copy. False, with why in `failure`, when it could not be started (the
// caller keeps whatever it arranged otherwise, such as the restart's list).
bool DeleteAfterExit(const std::vector<std::string>& paths, std::string& failure);

// The copy's side: "Setup.exe /delete-after-exit". Returns its exit code.
int RunDeleteAfterExit();
constexpr const char* DeleteAfterExitSwitch = "/delete-after-exit";
