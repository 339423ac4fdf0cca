// Ctrl+C, Ctrl+Break and closing the console while a quiet installation runs from a prompt.
//
// Without a handler the system ends the process at once, in the middle of whatever step it is
// in and without the log's outcome. With one, the step that runs is finished, the installation
// stops before the next, the log says so and the process ends with ExitUserCancelled (1602).
// What was done stays (files copied, a registration made); running the installation again
// completes it. Asked a second time while a step still runs (a component whose registration does
// not return), the process ends at once, its log closed with the outcome. Once the installation is
// complete, an interrupt stops only what follows it (the recycling, the readiness check), and the
// installation's exit code stands. Closing the console
// leaves the system's few seconds' grace: the handler holds the process until the outcome is in
// the log or the grace is nearly over.
#pragma once

#include <windows.h>

class SetupLog;

class ConsoleInterrupt {
public:
    // Handles the console's control events from now on, writing to `log`.
    explicit ConsoleInterrupt(SetupLog& log);
    // The system's handling again.
    ~ConsoleInterrupt();
    ConsoleInterrupt(const ConsoleInterrupt&) = delete;
    ConsoleInterrupt& operator=(const ConsoleInterrupt&) = delete;

    // True once an event came (from any thread).
    static bool Requested();
    // The outcome is in the log: a close that waits may let the process end now.
    void Finished();

    // The installation is complete (its files in place, registered, its record saved): an event
    // from now on no longer stops it but what follows it (the wait for recycled application pools,
    // the readiness check), by setting `cancel`;
    // the exit code stays `exitCode`, the installation's. Asked a second time while the check
    // still runs, the process ends at once with that code, its log closed with the outcome. Does
    // nothing while no ConsoleInterrupt is handling events.
    static void InstallationComplete(HANDLE cancel, int exitCode);

    // What the system calls on its own thread for each event; TRUE when handled. Public so that a
    // test can deliver an event as the system would.
    static BOOL WINAPI OnEvent(DWORD event);

private:
    SetupLog& log_;
    HANDLE finished_;
    HANDLE checkCancel_ = nullptr;   // set once the installation is complete
    int completeCode_ = 0;
};

// Raised at a step's end, by the face of a quiet installation, once an interruption is requested.
struct InstallationInterrupted {};
