// The undo and the end of an installation's run, and the recovery of an interrupted one.
#include "install/Transaction.h"

#include "install/FilesInUse.h"
#include "install/InstallSteps.h"
#include "install/InstallUi.h"
#include "install/RestartList.h"
#include "platform/Forms.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"
#include "readiness/ObjectProbe.h"
#include "registration/RegisterChild.h"

#include <algorithm>

namespace {

// Rolls an installation back, tidies up after a completed one, and on a later run chooses between
// the two from the journal left behind. RecoverInterruptedRun reads that journal and hands its
// plan to FinishRun when the stage is Complete, otherwise to UndoRun. UndoRun depends on its
// order: new components unregister while their files are still in place, then files go back, then
// old components register, then registry keys are restored. How far each file got is judged by
// which of its staged, aside and target paths exist. UndoReport gathers the failures, and a single
// one keeps the journal for another attempt. FindInterruptedRun reads the same journal but just
// words a finding.
bool Exists(const std::string& path)
{
    // A folder counts as existing too, and a path whose attributes cannot be read for whatever
    // reason counts as absent.
    return !path.empty() && GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The match ignores case, as Windows file names do. The result points into `plan`, so it must not
// outlive it; null means the run had no entry for that path.
const JournalFile* EntryOf(const JournalPlan& plan, const std::string& target)
{
    for (const JournalFile& file : plan.files)
        if (lstrcmpiA(file.target.c_str(), target.c_str()) == 0)
            return &file;
    return nullptr;
}

// Whether the file at `target` is the run's new one.
bool NewFileAt(const JournalPlan& plan, const std::string& target)
{
    // Works from the traces the file moves leave on disk, so it has to be asked before RestoreFile
    // changes them.
    const JournalFile* file = EntryOf(plan, target);
    if (!file || file->staged.empty())
        return Exists(target);   // not copied: the run registered the file that lay there
    // The replacement is still waiting for the restart, so what lies at the target is the old
    // file.
    if (file->atRestart)
        return false;
    // An old file was to be moved aside. Both paths present means it was moved and the new one
    // took its name; the aside copy alone means the run stopped between the two moves.
    if (!file->aside.empty())
        return Exists(file->aside) && Exists(target);
    // There was no old file to move. The staged copy disappears when it is renamed to the target,
    // so staged gone and target present means the new file arrived.
    return !Exists(file->staged) && Exists(target);
}

// Takes a new file away from where the old one goes back. One that a process holds (loaded, or
// running) can still be renamed: it goes out of the way, and is deleted once nothing holds it.
bool TakeAwayNew(const std::string& target, UndoReport& report, InstallUi& ui)
{
    if (DeleteFileA(target.c_str())) {
        ui.Progress("Deleted the new " + target);
        return true;
    }
    // Kept at once, because MoveAside makes system calls of its own that can overwrite the last
    // error.
    const DWORD error = GetLastError();
    const std::string aside = MoveAside(target);
    if (aside.empty()) {
        report.problems.push_back(Concat({"The new ", target, " can be neither deleted (", SysErrorMessage(error),
                                          ") nor moved out of the way (", SysErrorMessage(GetLastError()), ")"}));
        return false;
    }
    ui.Progress(Concat({"The new ", target, " is in use (", SysErrorMessage(error), "): moved out of the way to ", aside}));
    report.afterExit.push_back(aside);
    return true;
}

// Undoes one file according to how far it got. With an aside path that exists, the old file goes
// back; with no aside path, a vanished staged copy and a present target, the new file goes. If
// neither holds, the target is left alone, which also makes a second pass over a restored file
// harmless.
void RestoreFile(const JournalFile& file, RestartList& restart, UndoReport& report, InstallUi& ui)
{
    // The target was never replaced here, so there is nothing to move back: the pending
    // replacement is withdrawn, and the staged copy is deleted further down.
    if (file.atRestart) {
        if (!restart.Withdraw(file.staged, file.target))
            report.problems.push_back(Concat({"The replacement of ", file.target, " by ", file.staged,
                                              " cannot be taken off the restart's list: ",
                                              SysErrorMessage(GetLastError())}));
        else
            ui.Progress(Concat({"Took the replacement of ", file.target, " off the restart's list"}));
    } else if (!file.aside.empty() && Exists(file.aside)) {
        // The old file can go back only to a free name. If the new one cannot be moved,
        // TakeAwayNew has already recorded the problem, and the aside copy stays where a later
        // undo will find it.
        if (Exists(file.target) && !TakeAwayNew(file.target, report, ui))
            return;
        // Without MOVEFILE_REPLACE_EXISTING the move fails if the target exists, so nothing is
        // overwritten. Write-through makes the call wait until the move has reached the disk.
        if (MoveFileExA(file.aside.c_str(), file.target.c_str(), MOVEFILE_WRITE_THROUGH))
            ui.Progress(Concat({"Moved ", file.aside, " back to ", file.target}));
        else
            report.problems.push_back(Concat({"The previous ", file.target, " cannot be moved back from ", file.aside,
                                              ": ", SysErrorMessage(GetLastError())}));
    } else if (file.aside.empty() && !file.staged.empty() && !Exists(file.staged) && Exists(file.target)) {
        // A new file where there was none.
        TakeAwayNew(file.target, report, ui);
    }
    // Reached from the branches above as well: a run stopped after moving the old file aside but
    // before renaming the staged copy leaves both, and the old file is back by now.
    if (!file.staged.empty() && Exists(file.staged)) {
        if (DeleteFileA(file.staged.c_str()))
            ui.Progress("Deleted the staged copy " + file.staged);
        else
            report.problems.push_back(Concat({"The staged copy ", file.staged, " cannot be deleted: ",
                                              SysErrorMessage(GetLastError())}));
    }
}

// The folders the run made, deepest first. One that still holds a new file this program holds goes
// with that file once the program has ended; one that holds anything else stays.
void RemoveMadeFolders(const JournalPlan& plan, UndoReport& report, InstallUi& ui)
{
    // The order lets a parent become empty before its turn. Once one folder has to stay, its
    // parents cannot be empty either, so the loop ends there instead of trying them.
    for (std::size_t i = 0; i < plan.madeFolders.size(); ++i) {
        const std::string& folder = plan.madeFolders[i];
        if (RemoveDirectoryA(folder.c_str())) {
            ui.Progress("Removed the folder " + folder + ", which this run had made");
            continue;
        }
        // A folder that is already gone, or was never made, is no obstacle: its parents are still
        // tried.
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            continue;
        // The remaining folders are appended behind the files already listed. With C:\A\B and C:\A
        // made and a renamed file left in B, the list becomes the file, C:\A\B, C:\A, an order in
        // which each can be deleted.
        if (error == ERROR_DIR_NOT_EMPTY && !report.afterExit.empty()) {
            ui.Progress(Concat({"The folder ", folder, ", which this run had made, is removed once this program has "
                                "ended, with what it holds of the run"}));
            report.afterExit.insert(report.afterExit.end(), plan.madeFolders.begin() + static_cast<std::ptrdiff_t>(i),
                                    plan.madeFolders.end());
            return;
        }
        // A folder that stays is reported as progress and not as a problem, so it does not make
        // the undo incomplete.
        ui.Progress(Concat({"Kept the folder ", folder, ", which this run had made: ", SysErrorMessage(error)}));
        return;
    }
}

}  // namespace

// Can be repeated with the same plan: each step looks at the present state, and `stage` tells it
// which steps an earlier attempt had begun.
UndoReport UndoRun(const JournalPlan& plan, JournalStage stage, InstallJournal& journal, InstallUi& ui)
{
    UndoReport report;
    RestartList restart;
    const std::wstring& program = ObjectProbeProgram();
    // Both ways give true or false with the reason in `failure`. Exceptions are caught here so
    // that a failing component cannot break off the undo with files half restored.
    const auto registration = [&](const std::string& path, TRegAction action, std::string& failure) {
        if (!program.empty())
            return RegisterInChild(program, path, action, failure);
        // No program to start (a test that runs the installation in its own process): here.
        try {
            if (RegisterByExtension(path, action))
                return true;
            failure = "the registration routine reported failure";
        } catch (...) {
            failure = CurrentErrorText();
        }
        return false;
    };
    if (stage >= JournalStage::Changing) {
        // The new component's own unregistration first: what it registered that the old version
        // does not would stay otherwise. Once only: it may be what ended the last attempt.
        if (stage < JournalStage::Unregistering) {
            // Written before the first component is called. If that call brings the process down,
            // the next run reads Unregistering and goes straight on to the files.
            journal.Mark(JournalStage::Unregistering);
            for (const std::string& component : plan.components) {
                // A component still at its old file is skipped; unregistering it here would run
                // the old version's code instead of the new one's.
                if (!NewFileAt(plan, component))
                    continue;
                std::string failure;
                if (registration(component, raUnregister, failure))
                    ui.Progress("Unregistered the new " + component);
                else
                    ui.Progress(Concat({"The new ", component, " could not be unregistered (", failure,
                                        "); the previous version's registration takes its place"}));
            }
        } else {
            ui.Progress("The new component's unregistration was begun by an earlier attempt and is not tried again");
        }
        // Files go back in the reverse of the plan's order, the last one first.
        for (auto file = plan.files.rbegin(); file != plan.files.rend(); ++file)
            RestoreFile(*file, restart, report, ui);
        // Comes after the files, since registering runs the code that lies at the component's
        // path, which must be the old version again. Unlike a failed unregistration, a failure
        // here is a problem and keeps the journal.
        if (plan.reregister) {
            for (const std::string& component : plan.components) {
                std::string failure;
                if (registration(component, raRegister, failure))
                    ui.Progress("Registered the previous " + component + " again");
                else
                    report.problems.push_back(Concat({"The previous ", component, " cannot be registered again: ", failure}));
            }
        } else {
            for (const std::string& component : plan.components)
                if (Exists(component) && !EntryOf(plan, component))
                    ui.Progress(component + " was not registered before this run and is not now");
        }
        // Keys come last so that the saved values have the final word over whatever the
        // registration routines wrote. Restore hands back its status directly, so GetLastError is
        // not consulted.
        for (const RegistrySnapshot& key : plan.keys) {
            const LONG status = key.Restore();
            const std::string name = "HKLM\\" + ToAnsi(key.key.c_str());
            if (status == ERROR_SUCCESS)
                ui.Progress(key.existed ? "Put back the values of " + name : "Removed " + name + ", which this run had made");
            else
                report.problems.push_back(Concat({"The registry key ", name, " cannot be put back: ",
                                                  SysErrorMessage(static_cast<DWORD>(status))}));
        }
    } else {
        // The run had not begun to change anything, so staged copies are all it can have left
        // among the files.
        for (const JournalFile& file : plan.files)
            if (!file.staged.empty() && Exists(file.staged) && !DeleteFileA(file.staged.c_str()))
                report.problems.push_back(Concat({"The staged copy ", file.staged, " cannot be deleted: ",
                                                  SysErrorMessage(GetLastError())}));
    }
    // With the replacements withdrawn, the run no longer has a reason to ask for a restart.
    ui.restartPending.clear();
    // The journal is deleted only when everything is back, and the folders only after the journal.
    // A journal that cannot be deleted becomes a problem itself, so the caller then sees an
    // incomplete undo.
    if (report.Complete()) {
        if (!journal.Remove())
            report.problems.push_back(Concat({"The journal ", journal.Path(), " cannot be deleted: ",
                                              SysErrorMessage(GetLastError())}));
        else
            RemoveMadeFolders(plan, report, ui);
    }
    // Handed over even when the undo is incomplete, because files already renamed out of the way
    // still have to be deleted.
    ui.afterExit.insert(ui.afterExit.end(), report.afterExit.begin(), report.afterExit.end());
    return report;
}

// Nothing here is fatal: failures are only reported through `ui`, as the new version is already in
// place.
void FinishRun(const JournalPlan& plan, InstallJournal& journal, InstallUi& ui)
{
    RestartList restart;
    for (const JournalFile& file : plan.files) {
        // An aside copy that is already gone is passed over, so the function can be run again
        // after an interruption.
        if (file.aside.empty() || !Exists(file.aside))
            continue;
        if (DeleteFileA(file.aside.c_str())) {
            ui.Progress("Deleted the previous " + ExtractFileName(file.target) + " (" + file.aside + ")");
            continue;
        }
        // Still loaded by a process that started before the run: it goes at the next restart, or
        // sooner once the pools that hold it have recycled.
        const DWORD error = GetLastError();
        // Tested before scheduling, so that no deletion is listed for a path where the restart
        // would not carry it out.
        if (OnNetwork(file.aside))
            ui.Progress(Concat({"The previous ", file.target, " stays as ", file.aside, " (", SysErrorMessage(error),
                                "): Windows deletes nothing on a network folder at its restart; delete it once nothing "
                                "uses it"}));
        else if (restart.ScheduleDeletion(file.aside))
            ui.Progress(Concat({"The previous ", file.target, " is in use (", SysErrorMessage(error),
                                "). Scheduled for deletion at the next restart: ", file.aside}));
        else
            ui.Progress(Concat({"The previous ", file.target, " stays as ", file.aside, " (",
                                SysErrorMessage(GetLastError()), "): delete it once nothing uses it"}));
    }
    // Deleted last: if the process ends during the loop above, the journal is still there to lead
    // the next run back to the remaining copies.
    if (!journal.Remove())
        ui.Progress(Concat({"The journal ", journal.Path(), " could not be deleted: ", SysErrorMessage(GetLastError()),
                            "; the next run deletes it"}));
}

// Callers go by Blocks() on the result: Nothing, Undone and Finished let the new run proceed,
// Incomplete and Damaged stop it.
Recovery RecoverInterruptedRun(const ProductFiles& product, const std::string& folder, InstallUi& ui)
{
    Recovery recovery;
    const std::string path = JournalPath(product, folder);
    const JournalRead read = ReadJournal(product, path);
    if (read.kind == JournalRead::Kind::None)
        return recovery;
    // The undo acts on the paths in the plan, so a journal that names another folder is refused
    // before it can touch files there. The kind is tested first, so a damaged journal's plan is
    // not looked at.
    if (read.kind == JournalRead::Kind::Damaged || !SameFile(read.plan.folder, folder)) {
        recovery.kind = Recovery::Kind::Damaged;
        recovery.text = Concat({"The journal ", path, " of an interrupted run cannot be read (",
                                read.kind == JournalRead::Kind::Damaged ? read.problem
                                                                        : "it names another folder, " + read.plan.folder,
                                "), so nothing was changed. Make sure the files in ", folder,
                                " are those of one version, delete the journal, then run Setup again."});
        ui.Progress(recovery.text);
        return recovery;
    }
    const JournalPlan& plan = read.plan;
    // An empty `from` means there was no earlier version: to "2.0" alone reads "the installation
    // of 2.0", and with from "1.0" it reads "the change from 1.0 to 2.0".
    const std::string what = plan.from.empty() ? "the installation of " + plan.to
                                               : Concat({"the change from ", plan.from, " to ", plan.to});
    InstallJournal journal;
    // The journal must be open before the undo starts, since UndoRun marks its progress in it and
    // removes it at the end.
    if (!journal.Resume(path)) {
        recovery.kind = Recovery::Kind::Incomplete;
        recovery.text = Concat({"An earlier run (", what, ") was interrupted in ", folder, ", and its journal ", path,
                                " cannot be opened: ", SysErrorMessage(GetLastError()), ". Nothing was changed."});
        ui.Progress(recovery.text);
        return recovery;
    }
    // A completed run is carried forward, not undone: the new version stays and the old copies are
    // cleared away.
    if (read.stage == JournalStage::Complete) {
        ui.Progress(Concat({"An earlier run (", what, ") in ", folder, " had completed; what it left is deleted first"}));
        FinishRun(plan, journal, ui);
        recovery.kind = Recovery::Kind::Finished;
        recovery.text = Concat({"An earlier run (", what, ") had completed; its leftovers were deleted"});
        return recovery;
    }
    ui.Progress(Concat({"An earlier run (", what, ") was interrupted in ", folder, ": it is undone first"}));
    // The stage read from the journal goes along, so an unregistration begun earlier is not
    // repeated.
    const UndoReport undo = UndoRun(plan, read.stage, journal, ui);
    if (undo.Complete()) {
        recovery.kind = Recovery::Kind::Undone;
        recovery.text = Concat({"An earlier run (", what, ") was interrupted; it was undone",
                                plan.from.empty() ? std::string_view(", and nothing of it was left")
                                                  : std::string_view(", and " + plan.from + " restored")});
        ui.Progress(recovery.text);
        return recovery;
    }
    recovery.kind = Recovery::Kind::Incomplete;
    recovery.text = Concat({"An earlier run (", what, ") was interrupted in ", folder,
                            ", and its undo could not be completed:"});
    // Each problem gets a line of its own under the heading sentence.
    for (const std::string& problem : undo.problems)
        recovery.text += "\n" + problem;
    recovery.text += "\nNothing else was changed; run Setup again once that is mended.";
    ui.Progress(recovery.text);
    return recovery;
}

// Looks without changing: it neither resumes the journal nor touches a file, so it can be called
// at a time when nothing is to be installed.
InterruptedRun FindInterruptedRun(const ProductFiles& product, const std::string& folder)
{
    InterruptedRun found;
    const std::string path = JournalPath(product, folder);
    const JournalRead read = ReadJournal(product, path);
    if (read.kind == JournalRead::Kind::None)
        return found;
    if (read.kind == JournalRead::Kind::Damaged) {
        found.text = Concat({"An installation in ", folder, " was interrupted, and its journal ", path,
                             " cannot be read (", read.problem, ")."});
        found.fix = Concat({"make sure the files in ", folder, " are those of one version, delete ", path,
                            ", then run Setup again"});
        return found;
    }
    const JournalPlan& plan = read.plan;
    const std::string what = plan.from.empty() ? "installing " + plan.to : Concat({"from ", plan.from, " to ", plan.to});
    // After completion only leftovers remain, whereas at an earlier stage the files themselves may
    // be mixed, so the two findings are worded apart.
    found.text = read.stage == JournalStage::Complete
                     ? Concat({"An installation in ", folder, " was interrupted as it finished (", what,
                               "): its old copies and its journal stay until Setup runs again."})
                     : Concat({"An installation in ", folder, " was interrupted (", what,
                               "): until Setup runs again, the folder may hold files of both versions."});
    found.fix = Concat({"run Setup again (Setup.exe /quiet /dir=\"", folder,
                        "\" from the product's distribution folder): it first undoes the interrupted run"});
    return found;
}
