// The trace every run that changes the machine leaves in the system's Application log: one event
// that says what happened (installed, upgraded from and to, removed, failed with its exit code) and
// where the run's log is, under the event source of the product's setup. Its texts are in
// Setup.exe's message table (SetupEvents.mc); the installation registers the source with the
// installed Setup.exe as its message file, and the removal takes the registration away.
#pragma once

#include "install/ProductFiles.h"
#include "install/VersionChange.h"

#include <windows.h>

#include <string>
#include <vector>

// What a run with arguments did, for its event: filled by the installation or the removal once
// it has succeeded.
struct RunTrace {
    bool installed = false;
    bool removed = false;
    bool restart = false;        // a restart completes it
    VersionChange change;        // of an installation
    std::string removedVersion;  // of a removal
    std::string folder;
};

struct SetupEvent {
    WORD type = EVENTLOG_INFORMATION_TYPE;   // EVENTLOG_INFORMATION_TYPE, _WARNING_TYPE or _ERROR_TYPE
    DWORD id = 0;                            // the message's id in the message table (MSG_*)
    std::vector<std::string> strings;        // its insertion strings, %1 first
};

// Where events go. The program's writer reports them to the Application log; a test puts its own in
// place (SetEventWriterForTests) and sees what would have been written.
class EventWriter {
public:
    virtual ~EventWriter() = default;
    // False, with the system's error as the last error, when the event could not be written.
    virtual bool Write(const std::string& source, const SetupEvent& event) = 0;
};
EventWriter* SetEventWriterForTests(EventWriter* writer);

// The event source of the product's setup: "<product> Setup".
std::string EventSourceName(const ProductFiles& product);

// The events of a run. `log` is the run's log file (empty: the run has none).
SetupEvent InstalledEvent(const ProductFiles& product, const VersionChange& change, const std::string& dir,
                          bool restart, const std::string& log);
SetupEvent RemovedEvent(const ProductFiles& product, const std::string& version, const std::string& dir, bool restart,
                        const std::string& log);
// A run with arguments that did not install or remove (1603 a failure, any other code a warning):
// its exit code and its outcome.
SetupEvent EndedEvent(const ProductFiles& product, int exitCode, const std::string& outcome, const std::string& log);
// A wizard's installation that failed (the wizard stays open): its folder and what it showed.
SetupEvent WizardFailedEvent(const ProductFiles& product, const std::string& dir, const std::string& message,
                             const std::string& log);

// Writes the event through the current writer. A failure is only a line for the log (`failure`
// gets it), never the run's.
void ReportRunEvent(const ProductFiles& product, const SetupEvent& event, std::string* failure = nullptr);

// The registration of the event source, under HKLM (EventSourceKeyPath: the Application log's
// key of the source), its EventMessageFile the Setup.exe in `dir`. Each returns the system's status
// (ERROR_FILE_NOT_FOUND from the removal when there was none).
std::string EventSourceKeyPath(const ProductFiles& product);
LONG WriteEventSource(const ProductFiles& product, const std::string& dir);
LONG DeleteEventSource(const ProductFiles& product);
