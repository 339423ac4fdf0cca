// Ctrl+C, Ctrl+Break and closing the console while a run with arguments changes the machine.
#include "unattended/ConsoleInterrupt.h"

#include "unattended/ExitCodes.h"
#include "unattended/SetupLog.h"

#include <string>

namespace {

ConsoleInterrupt* volatile current = nullptr;
volatile LONG requests = 0;
volatile LONG afterRequests = 0;
volatile LONG inside = 0;   // calls of OnEvent under way

// The system ends a process 5 seconds after its console was closed, whatever the handler does.
constexpr DWORD CloseGraceMs = 4000;

}  // namespace

ConsoleInterrupt::ConsoleInterrupt(SetupLog& log, Work work)
    : log_(log), work_(work), finished_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      cancel_(CreateEventA(nullptr, TRUE, FALSE, nullptr))
{
    InterlockedExchange(&requests, 0);
    InterlockedExchange(&afterRequests, 0);
    current = this;
    SetConsoleCtrlHandler(&ConsoleInterrupt::OnEvent, TRUE);
}

ConsoleInterrupt::~ConsoleInterrupt()
{
    SetConsoleCtrlHandler(&ConsoleInterrupt::OnEvent, FALSE);
    current = nullptr;
    // A call that had already taken this object ends before its events go (a close waits for
    // Finished, which came before this).
    for (int waited = 0; inside != 0 && waited < 10000; ++waited)
        Sleep(1);
    if (finished_)
        CloseHandle(finished_);
    if (cancel_)
        CloseHandle(cancel_);
}

bool ConsoleInterrupt::Requested()
{
    return requests != 0;
}

void ConsoleInterrupt::Finished()
{
    if (finished_)
        SetEvent(finished_);
}

void ConsoleInterrupt::SetLastWords(std::function<void(int, const char*)> lastWords)
{
    lastWords_ = std::move(lastWords);
}

HANDLE ConsoleInterrupt::Cancel()
{
    ConsoleInterrupt* const self = current;
    return self ? self->cancel_ : nullptr;
}

HANDLE ConsoleInterrupt::InstallationComplete(int exitCode)
{
    ConsoleInterrupt* const self = current;
    if (!self)
        return nullptr;
    self->completeCode_ = exitCode;
    // Last: the handler's thread takes the second branch only once the code is there.
    InterlockedExchange(&self->complete_, 1);
    // An interrupt that came after the last step's end and before now stops what follows at once.
    if (requests != 0) {
        InterlockedIncrement(&afterRequests);
        SetEvent(self->cancel_);
    }
    return self->cancel_;
}

BOOL WINAPI ConsoleInterrupt::OnEvent(DWORD event)
{
    InterlockedIncrement(&inside);
    struct Leave {
        ~Leave() { InterlockedDecrement(&inside); }
    } leave;
    ConsoleInterrupt* const self = current;
    if (!self)
        return FALSE;
    const bool close = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    const char* what = close ? "The console was closed"
                             : event == CTRL_BREAK_EVENT ? "Ctrl+Break" : "Ctrl+C";
    const auto endNow = [self](const char* outcome, int code) {
        self->log_.SetOutcome(outcome);
        self->log_.Write(std::string("Outcome: ") + outcome);
        if (self->lastWords_)
            self->lastWords_(code, outcome);
        self->log_.Write("Exit code " + std::to_string(code));
        ExitProcess(static_cast<UINT>(code));
    };
    if (self->complete_) {
        // The work is complete: what stops is the work after it (the wait for recycled pools,
        // the readiness check), and the exit code stays.
        InterlockedIncrement(&requests);
        const bool removal = self->work_ == Work::Removal;
        if (InterlockedIncrement(&afterRequests) == 1) {
            self->log_.Write(std::string(what) +
                             (removal ? ": what follows the removal stops (the recycling of the application pools); "
                                        "the removal is complete."
                                      : ": what follows the installation stops (the recycling of the application "
                                        "pools, the readiness check); the installation is complete and stays."));
            SetEvent(self->cancel_);
        } else if (!close) {
            self->log_.Write(std::string(what) + (removal ? " again: Setup ends at once; the removal is complete."
                                                          : " again: Setup ends at once; the installation is complete."));
            endNow(removal ? "removed; the recycling of the application pools was interrupted"
                           : "installed; what followed the installation was interrupted",
                   self->completeCode_);
        }
        if (close && self->finished_)
            WaitForSingleObject(self->finished_, CloseGraceMs);
        return TRUE;
    }
    if (InterlockedIncrement(&requests) == 1) {
        // A wait within a step (the creation of an upgrade's objects) ends at once.
        if (self->work_ == Work::Installation)
            SetEvent(self->cancel_);
        self->log_.Write(std::string(what) +
                         (self->work_ == Work::Removal
                              ? ": the removal is completed first; what follows it (the recycling of the application "
                                "pools) stops."
                              : ": the installation stops once the current step is done, and what it did is undone."));
    } else if (!close) {
        // The step does not end (a registration that never returns): as the user insists, now.
        self->log_.Write(std::string(what) +
                         " again: Setup ends at once, in the middle of the current step; the next run of Setup "
                         "undoes what this one did.");
        endNow("interrupted; the next run of Setup undoes what this one did", ExitUserCancelled);
    }
    // After a close the process lives only as long as this handler: wait for the outcome.
    if (close && self->finished_)
        WaitForSingleObject(self->finished_, CloseGraceMs);
    return TRUE;
}
