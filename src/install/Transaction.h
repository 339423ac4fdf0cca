// What undoes an installation, and what finishes one: the one owner of the journal's steps. The
// all-or-nothing installation of runs with arguments undoes itself through UndoRun when any of its
// steps fails or is interrupted; a run that was killed before it could is undone by the next run
// that would change the installation (RecoverInterruptedRun: a quiet run, the wizard, the removal),
// from the journal it left.
//
// The undo reads off the disk what the run had done: a moved-aside old file that is there goes back
// under its name (the new one, which may be loaded, is taken away by renaming, never copied over),
// a new file where there was none goes, the staged copies go, the replacements left to the restart
// are taken back off its list, the new component unregisters itself and the old one registers
// again (each in a child process, out of harm's way), the registry keys get their old values and
// the folders the run made go. Run twice, it ends in the same state.
#pragma once

#include "install/Journal.h"
#include "install/ProductFiles.h"

#include <string>
#include <vector>

class InstallUi;

struct UndoReport {
    std::vector<std::string> problems;   // what could not be put back, each a sentence
    // New files that this very program still holds (a component whose registration faulted here):
    // renamed out of the way, to be deleted once this program has ended.
    std::vector<std::string> afterExit;
    bool Complete() const { return problems.empty(); }
};

// Undoes the run of `plan` as far as `stage` says it got. The journal's stages are written as the
// undo passes them; once everything is back the journal is removed and with it the folders the run
// made (when nothing else lies in them). What cannot be put back is in the report, and the journal
// stays for the next run to try again.
UndoReport UndoRun(const JournalPlan& plan, JournalStage stage, InstallJournal& journal, InstallUi& ui);

// After a complete run: the old files it moved aside deleted (one that a process still holds is
// deleted at the next restart, unless it lies on a network folder), then the journal.
void FinishRun(const JournalPlan& plan, InstallJournal& journal, InstallUi& ui);

// Before a run changes the installation in `folder`: what an interrupted run left there is
// finished first (its undo, or, when it had completed, its leftovers).
struct Recovery {
    enum class Kind {
        Nothing,      // no journal
        Undone,       // the interrupted run was undone
        Finished,     // it had completed; its leftovers are gone
        Incomplete,   // its undo could not be completed: `text` says what stays; the journal stays
        Damaged,      // the journal cannot be read: nothing was touched
    } kind = Kind::Nothing;
    std::string text;   // a sentence for the log and the user; empty for Nothing
    bool Blocks() const { return kind == Kind::Incomplete || kind == Kind::Damaged; }
};
Recovery RecoverInterruptedRun(const ProductFiles& product, const std::string& folder, InstallUi& ui);

// What /check says of a journal in `folder`: nothing when there is none; else a finding and its fix.
struct InterruptedRun {
    std::string text;
    std::string fix;
    bool Any() const { return !text.empty(); }
};
InterruptedRun FindInterruptedRun(const ProductFiles& product, const std::string& folder);
