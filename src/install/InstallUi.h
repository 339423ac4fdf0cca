// What the installation and the removal show the user, and what they hand back for the final word.
// The wizard passes the real message box and the application-wide cursor; tests pass stand-ins that
// record what the user would have seen; a run with arguments passes one that writes to its log.
#pragma once

#include "platform/Cursor.h"

#include <string>
#include <vector>

class InstallUi {
public:
    virtual ~InstallUi() = default;
    virtual void ShowMessage(const std::string& text) = 0;
    virtual void SetCursor(TCursor cursor) = 0;
    // One step done or begun, for a log ("Copied Quenby.ocx to ..."); nobody sees it in the
    // wizard.
    virtual void Progress(const std::string& /*line*/) {}
    // A step is complete (a folder made, a file in place, a registration, the record): the one
    // place where the installation may be stopped from outside (Ctrl+C in a quiet run), which the
    // face does by raising. Never inside a step: a file moved aside always gets its successor.
    virtual void StepDone() {}
    // Destination files in use were found before the copy; the question names them, their holders
    // and what replacing them does. True: replace them anyway (moved aside, or at the restart);
    // false: the plain copy, which fails on them. Without a person to ask, they are replaced.
    virtual bool ReplaceFilesInUse(const std::string& /*question*/) { return true; }

    // Filled by the installation and the removal for the caller's final word: files that are
    // replaced or deleted only when Windows next starts (a run with arguments then ends 3010),
    // and files on a network folder that the user must delete by hand.
    std::vector<std::string> restartPending;
    std::vector<std::string> deleteByHand;
    // Files and folders that this program itself holds (its own program file, a component that
    // stays loaded in it): deleted by a copy of the program once it has ended (AfterExit.h).
    std::vector<std::string> afterExit;
    // What the user should know although the run went on (a folder that others can write to), as
    // sentences; each is in the log already. The wizard shows them in a box after the installation.
    std::vector<std::string> warnings;
};
