// Ctrl+C, Ctrl+Break and closing the console while a quiet installation runs from a prompt.
#include "unattended/ConsoleInterrupt.h"

#include "unattended/ExitCodes.h"
#include "unattended/SetupLog.h"

#include <string>

namespace {

ConsoleInterrupt* volatile current = nullptr;
volatile LONG requests = 0;
volatile LONG checkRequests = 0;

// The system ends a process 5 seconds after its console was closed, whatever the handler does.
constexpr DWORD CloseGraceMs = 4000;

}  // namespace

ConsoleInterrupt::ConsoleInterrupt(SetupLog& log) : log_(log), finished_(CreateEventA(nullptr, TRUE, FALSE, nullptr))
{
    InterlockedExchange(&requests, 0);
    current = this;
    SetConsoleCtrlHandler(&ConsoleInterrupt::OnEvent, TRUE);
}

ConsoleInterrupt::~ConsoleInterrupt()
{
    SetConsoleCtrlHandler(&ConsoleInterrupt::OnEvent, FALSE);
    current = nullptr;
    if (finished_)
        CloseHandle(finished_);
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

void ConsoleInterrupt::InstallationComplete(HANDLE cancel, int exitCode)
{
    ConsoleInterrupt* const self = current;
    if (!self)
        return;
    self->completeCode_ = exitCode;
    InterlockedExchange(&checkRequests, 0);
    // Last: the handler's thread takes the check's branch only once the code is there.
    InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&self->checkCancel_), cancel);
}

BOOL WINAPI ConsoleInterrupt::OnEvent(DWORD event)
{
    ConsoleInterrupt* const self = current;
    if (!self)
        return FALSE;
    const bool close = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    const char* what = close ? "The console was closed"
                             : event == CTRL_BREAK_EVENT ? "Ctrl+Break" : "Ctrl+C";
    if (const HANDLE cancel = self->checkCancel_) {
        // The installation is complete: what stops is the work after it (the wait for recycled
        // pools, the readiness check), and the exit code stays.
        const std::string code = std::to_string(self->completeCode_);
        if (InterlockedIncrement(&checkRequests) == 1) {
            self->log_.Write(std::string(what) +
                             ": what follows the installation stops (the recycling of the application pools, the "
                             "readiness check); the installation is complete and stays.");
            SetEvent(cancel);
        } else if (!close) {
            self->log_.Write(std::string(what) + " again: Setup ends at once; the installation is complete.");
            self->log_.Write("Outcome: installed; the readiness check was interrupted");
            self->log_.Write("Exit code " + code);
            ExitProcess(static_cast<UINT>(self->completeCode_));
        }
        if (close && self->finished_)
            WaitForSingleObject(self->finished_, CloseGraceMs);
        return TRUE;
    }
    if (InterlockedIncrement(&requests) == 1) {
        self->log_.Write(std::string(what) +
                         ": the installation stops once the current step is done; what is done stays.");
    } else if (!close) {
        // The step does not end (a registration that never returns): as the user insists, now.
        self->log_.Write(std::string(what) + " again: Setup ends at once, in the middle of the current step.");
        self->log_.Write("Outcome: interrupted");
        self->log_.Write("Exit code " + std::to_string(ExitUserCancelled));
        ExitProcess(ExitUserCancelled);
    }
    // After a close the process lives only as long as this handler: wait for the outcome.
    if (close && self->finished_)
        WaitForSingleObject(self->finished_, CloseGraceMs);
    return TRUE;
}
