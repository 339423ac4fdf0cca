// Registering or unregistering a component in a child process: what the component's own code does
// there (a fault, an end of the process, a hang) cannot reach the run that asked. The undo of an
// installation registers this way: it calls into a new version that has just failed, and into an
// old one that this process may no longer load under its name (a version that faulted here stays
// loaded under that name until the process ends). The child is this program started again as
// "Setup.exe /register-child"; it reads "register<tab><path>" or "unregister<tab><path>" from its
// standard input, runs the registration as an installation does and writes its message.
#pragma once

#include "registration/regsvr.h"

#include <string>

// Runs the registration of `path` in a child started from `program`, waiting at most two minutes.
// True when it succeeded; false with what failed in `failure` (the registration's own message, or
// why the child did not answer).
bool RegisterInChild(const std::wstring& program, const std::string& path, TRegAction action, std::string& failure);

// The child side. Returns its exit code: 0 registered, 1 not.
int RunRegisterChild();
constexpr const char* RegisterChildSwitch = "/register-child";
