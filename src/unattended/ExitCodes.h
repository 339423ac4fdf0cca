// The process's exit codes when it is started with arguments. They are the ones that deployment
// tools already read from the system's own installer, so a fleet tool judges our run without
// being taught anything. Started without arguments the program keeps its old code, 0 on every
// way out.
#pragma once

constexpr int ExitSuccess = 0;              // installed (or the usage text was asked for)
constexpr int ExitNotReady = 1;             // /check: something keeps pages from working, or the installation
                                            // is incomplete
constexpr int ExitReadyWithWarnings = 4;    // /check: pages work, but something needs a look (a pool that still
                                            // runs the old copy after /norecycle). Not 2 or 3: monitoring agents
                                            // that run /check without a wrapper read those as CRITICAL and
                                            // UNKNOWN; not an installer's code either
constexpr int ExitUserCancelled = 1602;     // the wizard was closed before anything was installed, the removal
                                            // declined, or a quiet installation interrupted from its console
constexpr int ExitInstallFailed = 1603;     // the installation failed, the directory was refused, the record
                                            // could not be read, or the wizard's window could not be made
constexpr int ExitNotInstalled = 1605;      // /uninstall found nothing installed (no entry in the list of installed
                                            // programs, no installation record in /dir=): nothing to remove
constexpr int ExitAlreadyRunning = 1618;    // another run is changing the machine: nothing was touched, try again later
constexpr int ExitNewerInstalled = 1638;    // a newer version is installed: a quiet run changes nothing unless
                                            // /allowdowngrade
constexpr int ExitInstalledElsewhere = 1638;  // the product is installed in another folder than /dir= names: a
                                              // quiet run changes nothing (one installation a computer); msiexec
                                              // says "another version of this product is already installed"
constexpr int ExitRestartRequired = 3010;   // done; files in use are replaced or deleted when Windows next starts
constexpr int ExitBadCommandLine = 1639;    // unknown switch, missing value, a quote in a value, no directory,
                                            // log not creatable or a link
