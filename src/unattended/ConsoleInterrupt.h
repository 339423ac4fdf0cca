// Ctrl+C, Ctrl+Break and closing the console while a run with arguments changes the machine.
//
// Without a handler the system ends the process at once, in the middle of whatever step it is
// in and without the log's outcome. With one, a quiet installation finishes the step that runs,
// stops before the next and undoes what it did; the log says so and the process ends with
// ExitUserCancelled (1602). Asked a second time while a step still runs (a component whose
// registration does not return), the process ends at once, its log closed with the outcome and the
// run's event written; its journal stays, and the next run undoes it. Once the installation (or a
// removal) is complete, an interrupt stops only what follows it (the recycling of the application
// pools, the readiness check), and the run's exit code stands. Closing the console leaves the
// system's few seconds' grace: the handler holds the process until the outcome is in the log or
// the grace is nearly over.
#pragma once

#include <windows.h>

#include <functional>

class SetupLog;

class ConsoleInterrupt {
public:
    // What the run does until its work is complete: an installation stops at a step's end and is
    // undone; a removal is completed first.
    enum class Work { Installation, Removal };
    // Handles the console's control events from now on, writing to `log`.
    explicit ConsoleInterrupt(SetupLog& log, Work work = Work::Installation);
    // The system's handling again.
    ~ConsoleInterrupt();
    ConsoleInterrupt(const ConsoleInterrupt&) = delete;
    ConsoleInterrupt& operator=(const ConsoleInterrupt&) = delete;

    // True once an event came (from any thread).
    static bool Requested();
    // The outcome is in the log: a close that waits may let the process end now.
    void Finished();

    // What a second interrupt does before it ends the process: the run's event, with the exit code
    // and the outcome the log was given.
    void SetLastWords(std::function<void(int exitCode, const char* outcome)> lastWords);

    // The work that changes the machine is complete (an installation's files in place, registered,
    // its record saved; a removal done): an event from now on no longer stops it but what follows
    // it, by setting the returned event (owned by the handler, valid until it goes); one that came
    // already has set it. The exit code stays `exitCode`. Asked a second time meanwhile, the
    // process ends at once with that code, its log closed with the outcome. Null while no
    // ConsoleInterrupt is handling events.
    static HANDLE InstallationComplete(int exitCode);

    // The event that an interrupt sets, for waits that should end with it; null while no
    // ConsoleInterrupt is handling events.
    static HANDLE Cancel();

    // What the system calls on its own thread for each event; TRUE when handled. Public so that a
    // test can deliver an event as the system would.
    static BOOL WINAPI OnEvent(DWORD event);

private:
    SetupLog& log_;
    Work work_;
    HANDLE finished_;
    HANDLE cancel_;                   // set when what follows the complete work is to stop
    volatile LONG complete_ = 0;      // the work is complete: the handler takes the second branch
    int completeCode_ = 0;
    std::function<void(int, const char*)> lastWords_;
};

// Raised at a step's end, by the face of a quiet installation, once an interruption is requested.
struct InstallationInterrupted {};
