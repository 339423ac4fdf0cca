// Ctrl+C, Ctrl+Break and closing the console while a quiet installation runs from a prompt.
//
// Without a handler the system ends the process at once, in the middle of whatever step it is
// in and without the log's outcome. With one, the step that runs is finished, the installation
// stops before the next, the log says so and the process ends with ExitUserCancelled (1602).
// What was done stays (files copied, a registration made); running the installation again
// completes it. Asked a second time while a step still runs (a component whose registration does
// not return), the process ends at once, its log closed with the outcome. Closing the console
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

    // What the system calls on its own thread for each event; TRUE when handled. Public so that a
    // test can deliver an event as the system would.
    static BOOL WINAPI OnEvent(DWORD event);

private:
    SetupLog& log_;
    HANDLE finished_;
};

// Raised at a step's end, by the face of a quiet installation, once an interruption is requested.
struct InstallationInterrupted {};
