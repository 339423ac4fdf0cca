// The process's exit codes when it is started with arguments. They are the ones that deployment
// tools already read from the system's own installer, so a fleet tool judges our run without
// being taught anything. Started without arguments the program keeps its old code, 0 on every
// way out.
#pragma once

constexpr int ExitSuccess = 0;              // installed (or the usage text was asked for)
constexpr int ExitUserCancelled = 1602;     // the wizard was closed before anything was installed, or the removal declined
constexpr int ExitInstallFailed = 1603;     // the installation failed, or the directory was refused
constexpr int ExitRestartRequired = 3010;   // done; files in use are replaced or deleted when Windows next starts
constexpr int ExitBadCommandLine = 1639;    // unknown switch, missing value, no directory, log not creatable
