// The installation of a run with arguments, all or nothing: it completes, or the machine is left
// as it was before the run (the folder's files byte for byte, the registration, the record, the
// entry, the event source, the restart's list, no pool recycled, nothing of the run's own left).
//
// What can fail before an installed file changes fails there: the new files are first copied
// beside the old ones under names of the run's own, so that a full disk or an unreadable source
// ends the run with nothing installed changed. Only then are the old files moved aside and the new
// ones put in their place, the component registered, the record saved and the entry and event
// source written; an upgrade then creates the new version's objects as a page would, and when that
// fails it is undone too (and made again only where the previous version's objects cannot be
// created either). Before
// its first change the run writes its journal into the folder (Journal.h), so that a run that is
// killed is undone by the next one.
#pragma once

#include "install/ProductFiles.h"
#include "readiness/ObjectProbe.h"

#include <optional>
#include <string>

class InstallUi;
class OldCopies;
class TStringList;

struct QuietInstallRequest {
    std::string directoryText;
    std::string from;                 // the installed version ("" for none), for the journal and the texts
    std::string to;                   // the version this run installs
    OldCopies* oldCopies = nullptr;   // told which workers hold the component before anything changes
    // Started before the run (StartSoon), to create the new version's objects once it is registered
    // over an installation: when they cannot be created, the run is undone, and it stands only
    // where the previous version's objects cannot be created either. Null: no such check.
    ObjectProbe* next = nullptr;
    HANDLE cancel = nullptr;          // set by an interrupt: ends the wait for the objects at once
};

struct QuietInstallResult {
    bool installed = false;
    bool interrupted = false;        // stopped from the console; undone
    std::string failure;             // what failed, as the step said it
    std::string undone;              // "Zorvik.Quennix 1.2.0.0 was restored ...", "Nothing of ... was left ..."
    bool undoComplete = true;        // false: what could not be put back is in `undone`; the journal stays
    std::optional<ObjectsCreated> created;   // the new version's objects, when an upgrade created them
};

// Runs the installation into the folder of the request's directory text (normalised as the wizard
// normalises it), with the product files of the current directory, the record's other lines
// carried over; the record gets InstallDir once the installation is complete. Every step goes to
// ui.Progress; an interrupt is honoured at each step's end (ui.StepDone raising
// InstallationInterrupted), and is then undone like a failure.
QuietInstallResult RunAllOrNothing(const ProductFiles& product, const QuietInstallRequest& request, TStringList& record,
                                   InstallUi& ui);

// Whether creating the objects worked: every class created, each scriptable. `reason` gets why
// not.
bool ObjectsWork(const ObjectsCreated& created, std::string* reason = nullptr);
