// The all-or-nothing installation of runs with arguments.
#include "install/QuietInstallation.h"

#include "install/FilesInUse.h"
#include "install/FmxUtils.h"
#include "install/InstallFolder.h"
#include "install/InstallSteps.h"
#include "install/InstallUi.h"
#include "install/OldCopies.h"
#include "install/RestartList.h"
#include "install/Transaction.h"
#include "install/UninstallEntry.h"
#include "install/installrecord.h"
#include "iis/AppPools.h"
#include "platform/FileCtrl.h"
#include "platform/Forms.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"
#include "readiness/ImageFile.h"
#include "readiness/InstallReadiness.h"
#include "unattended/ConsoleInterrupt.h"
#include "unattended/RunEvents.h"

#include <algorithm>
#include <new>

namespace {

// A staged or moved-aside name that neither the folder nor this run's plan has taken yet.
std::string FreshName(const std::string& target, const char* suffix, const JournalPlan& plan)
{
    for (;;) {
        const std::string name = UniqueSibling(target, suffix);
        bool taken = GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES;
        for (const JournalFile& file : plan.files)
            taken = taken || lstrcmpiA(file.staged.c_str(), name.c_str()) == 0 ||
                    lstrcmpiA(file.aside.c_str(), name.c_str()) == 0;
        if (!taken)
            return name;
    }
}

// A file of the installation that the run replaces by renaming: never a folder of that name, and
// never one marked read-only, which the copy would not overwrite either.
void CheckReplaceable(const std::string& target)
{
    const DWORD attributes = GetFileAttributesA(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0)
        throw EFCreateError(target);
}

// Puts a staged file in its target's place: the old one moved aside first, when there is one.
void PutInPlace(const JournalFile& file, InstallUi& ui)
{
    if (!file.aside.empty()) {
        if (!MoveFileExA(file.target.c_str(), file.aside.c_str(), 0))
            throw Exception(Concat({file.target, " cannot be moved aside: ", SysErrorMessage(GetLastError())}));
        ui.Progress(Concat({"Moved ", file.target, " aside to ", file.aside}));
    }
    if (!MoveFileExA(file.staged.c_str(), file.target.c_str(), MOVEFILE_WRITE_THROUGH))
        throw Exception(Concat({file.staged, " cannot be put in place of ", file.target, ": ",
                                SysErrorMessage(GetLastError())}));
    ui.Progress(Concat({"Moved ", file.staged, " into place as ", file.target}));
}

bool ObjectsKnown(const ObjectsCreated& created)
{
    return created.started && !created.cancelled;
}

// The sentence that says what the undo left: the previous version, or nothing.
std::string UndoneText(const ProductFiles& product, const JournalPlan& plan, JournalStage stage, bool folderExisted)
{
    const std::string version = plan.to.empty() ? std::string() : " " + plan.to;
    if (stage == JournalStage::Prepared) {
        if (!plan.from.empty())
            return Concat({"Nothing was changed: ", product.title, " ", plan.from, " stays installed in ", plan.folder, "."});
        return plan.madeFolders.empty() ? std::string("Nothing was changed.")
                                        : std::string("Nothing was left: the folders this run made are gone.");
    }
    if (!plan.from.empty())
        return Concat({product.title, " ", plan.from, " was restored in ", plan.folder, "."});
    if (folderExisted)
        return Concat({"Nothing of ", product.title, version, " was left in ", plan.folder,
                       ": it holds what it held before."});
    return Concat({"Nothing of ", product.title, version, " was left: the folders this run made are gone."});
}

}  // namespace

bool ObjectsWork(const ObjectsCreated& created, std::string* reason)
{
    std::string why;
    if (!created.started)
        why = created.failure;
    else if (created.cancelled)
        why = "their creation was interrupted";
    else if (created.classes.empty())
        why = created.none ? "the component registers no class that a script can create"
                           : "looking for its classes " + created.failure;
    for (const ProbedClass& probed : created.classes) {
        if (!why.empty())
            break;
        const std::string name = probed.progId.empty() ? probed.clsid : probed.progId;
        if (probed.created == E_PENDING)
            why = "creating " + name + " " + (created.failure.empty() ? "ended without an answer" : created.failure);
        else if (FAILED(probed.created))
            why = name + " cannot be created: " + ResultText(probed.created);
        else if (FAILED(probed.dispatch))
            why = name + " has no IDispatch: " + ResultText(probed.dispatch);
    }
    if (reason)
        *reason = why;
    return why.empty();
}

QuietInstallResult RunAllOrNothing(const ProductFiles& product, const QuietInstallRequest& request, TStringList& record,
                                   InstallUi& ui)
{
    QuietInstallResult result;
    const std::string dir = NormalizeInstallDir(request.directoryText);
    ui.Progress("Installation directory: \"" + request.directoryText + "\", normalised: \"" + dir + "\"");

    JournalPlan plan;
    plan.folder = dir;
    plan.from = request.from;
    plan.to = request.to;
    InstallJournal journal;
    JournalStage stage = JournalStage::Prepared;
    bool existed = true;
    bool shown = false;
    bool objectsFailed = false;
    TStringList saved = record;
    try {
        bool made = false;
        if (!MakeInstallFolder(product, dir, ui, &made, &plan.madeFolders)) {
            shown = true;   // the folder step said why
            throw Exception("the installation folder " + dir + " could not be made");
        }
        existed = !made;
        ui.StepDone();

        // The same folder however it is spelled: the files are where they belong already.
        const bool copying = made || !SameFile(GetCurrentDir(), dir);
        std::vector<FileInUse> inUse;
        if (copying && existed) {
            inUse = FindFilesInUse(product, dir);
            RefuseHeldFilesToRegister(inUse);
        }
        // IIS's workers that hold the component, and old copies that earlier runs left.
        if (request.oldCopies && existed)
            request.oldCopies->Find(product, dir, ui);
        if (!inUse.empty())
            ui.ReplaceFilesInUse(FilesInUseQuestion(
                inUse, request.oldCopies ? request.oldCopies->PoolsToRecycle() : std::vector<std::string>()));

        // The plan: every name the run will use, before it uses any.
        for (const char* name : copying ? product.toCopy : std::span<const char* const>()) {
            JournalFile file{JoinPath(dir, name), "", "", false};
            CheckReplaceable(file.target);
            const auto held = std::find_if(inUse.begin(), inUse.end(),
                                           [name](const FileInUse& in) { return in.name == name; });
            if (held != inUse.end())
                ui.Progress(Concat({file.target, " is in use by ", held->holders}));
            if (held != inUse.end() && !held->movable) {
                // New bytes that are the installed ones already change nothing: no restart for them.
                if (SameContents(name, file.target)) {
                    ui.Progress(Concat({file.target, " is held open and already holds the new bytes: it stays as it is"}));
                } else {
                    file.staged = FreshName(file.target, ".new", plan);
                    file.atRestart = true;
                }
            } else {
                file.staged = FreshName(file.target, ".new", plan);
                if (FileExists(file.target))
                    file.aside = FreshName(file.target, ".old", plan);
            }
            plan.files.push_back(std::move(file));
        }
        if (!copying)
            ui.Progress("Nothing to copy: the current directory is the installation directory");
        const std::string recordFile = JoinPath(dir, product.RecordName());
        CheckReplaceable(recordFile);
        JournalFile recordEntry{recordFile, FreshName(recordFile, ".new", plan), "", false};
        if (FileExists(recordFile))
            recordEntry.aside = FreshName(recordFile, ".old", plan);
        plan.files.push_back(recordEntry);
        bool componentsThere = true;
        for (const char* name : product.toRegister)
            if (Registrable(name)) {
                plan.components.push_back(JoinPath(dir, name));
                componentsThere = componentsThere && FileExists(plan.components.back());
            }
        // The previous version was registered from here: an installation lay in the folder.
        plan.reregister = existed && FileExists(recordFile) && componentsThere;
        plan.keys.push_back(RegistrySnapshot::Take(ToWide(UninstallKeyPath(product)), KEY_WOW64_32KEY));
        plan.keys.push_back(RegistrySnapshot::Take(ToWide(EventSourceKeyPath(product)), 0));

        const std::string journalFile = JournalPath(product, dir);
        if (!journal.Begin(journalFile, product, plan))
            throw Exception(Concat({"The journal ", journalFile, " cannot be written: ", SysErrorMessage(GetLastError())}));
        ui.Progress("Wrote the journal " + journalFile + ": what this run changes, for its undo");

        // Staged: the new files beside the old ones. Nothing installed has changed yet.
        saved.SetValue("InstallDir", dir);
        if (existed && saved.Values(PoolsRecordName).empty())
            saved.SetValue(PoolsRecordName, JoinPools(RecordedPools(product, dir)));
        {
            RecordSave recordSave(saved, recordFile, recordEntry.staged);
            for (const JournalFile& file : plan.files) {
                if (file.staged.empty() || &file == &plan.files.back())
                    continue;
                const std::string name = ExtractFileName(file.target);
                const std::uint64_t copied = CopyFileToPath(name, file.staged);
                ui.Progress(Concat({"Copied ", name, " to ", file.staged, " (", SizeText(copied), ")"}));
                ui.StepDone();
            }
            recordSave.Hand();
        }
        // From here on the installation changes.
        if (!journal.Mark(JournalStage::Changing))
            throw Exception(Concat({"The journal ", journalFile, " cannot be written: ", SysErrorMessage(GetLastError())}));
        stage = JournalStage::Changing;
        for (const JournalFile& file : plan.files) {
            if (file.staged.empty() || file.atRestart || &file == &plan.files.back())
                continue;
            PutInPlace(file, ui);
            ui.StepDone();
        }
        for (const std::string& component : plan.components) {
            ui.Progress("Registering " + component);
            bool registered = false;
            try {
                registered = RegisterByExtension(component, raRegister);
            } catch (...) {
                for (const std::string& missing : MissingDependencies(component))
                    ui.Progress(missing);
                throw;
            }
            if (!registered)
                throw Exception("Registration of " + component + " failed");
            ui.Progress("Registered " + component);
            ui.StepDone();
        }
        PutInPlace(recordEntry, ui);
        ui.Progress("Saved the installation record " + recordFile);
        ui.StepDone();
        WriteInstalledEntries(product, dir, ui);
        ui.StepDone();

        // An upgrade whose objects cannot be created is undone before any page sees it.
        if (request.next && plan.reregister && !plan.components.empty()) {
            const ObjectsCreated created =
                CreateObjectsOf(plan.components.front(), ObjectProbeProgram(), request.next, request.cancel);
            ui.StepDone();
            std::string reason;
            if (ObjectsWork(created, &reason)) {
                ui.Progress("The objects of the new version can be created, as a page creates them");
                result.created = created;
            } else if (ObjectsKnown(created)) {
                objectsFailed = true;
                throw Exception(Concat({"The objects of ", product.title, " ", plan.to, " cannot be created: ", reason}));
            } else {
                ui.Progress("The objects of the new version could not be created to see whether they work: " + reason);
            }
        }

        // What an earlier run left to the restart for these files would undo this one.
        RestartList restart;
        restart.TakeOff(dir, "this installation puts its files into that folder", ui);
        for (const JournalFile& file : plan.files)
            restart.TakeOff(file.target, "this installation puts its own file there", ui);
        ui.StepDone();
        // Files held open get their new bytes at the restart: left to it last of all, so that a
        // run killed before it is complete leaves the restart nothing to do.
        for (const JournalFile& file : plan.files) {
            if (!file.atRestart)
                continue;
            if (!restart.ScheduleReplacement(file.staged, file.target)) {
                ui.Progress(Concat({file.target, " could not be scheduled for replacement: ",
                                    SysErrorMessage(GetLastError())}));
                throw EFCreateError(file.target);
            }
            ui.restartPending.push_back(file.target);
            ui.Progress(Concat({file.staged, " replaces ", file.target, " at the next restart"}));
        }
        if (!journal.Mark(JournalStage::Complete))
            throw Exception(Concat({"The journal ", journalFile, " cannot be written: ", SysErrorMessage(GetLastError())}));
        stage = JournalStage::Complete;
    } catch (...) {
        std::string detail;   // what lies behind the message (the system's code and text)
        try {
            throw;
        } catch (const InstallationInterrupted&) {
            result.interrupted = true;
            result.failure = "interrupted";
        } catch (const std::bad_alloc&) {
            result.failure = EOutOfMemory().Message();
        } catch (...) {
            result.failure = CurrentErrorText();
            detail = CurrentErrorDetail();
        }
        if (!result.interrupted && !shown)
            ui.ShowMessage(result.failure);
        if (!detail.empty())
            ui.Progress(detail);
        ui.Progress(stage == JournalStage::Prepared ? "Nothing installed has changed; what this run made goes again"
                                                    : "Undoing this run");
        const UndoReport undo = UndoRun(plan, stage, journal, ui);
        result.undoComplete = undo.Complete();
        if (undo.Complete()) {
            result.undone = UndoneText(product, plan, stage, existed);
        } else {
            result.undone = "The previous state could not be restored completely:";
            for (const std::string& problem : undo.problems)
                result.undone += "\n" + problem;
            result.undone += Concat({"\nThe journal ", journal.Path(),
                                     " stays: run Setup again to finish undoing this run."});
        }
        ui.Progress(result.undone);
        // The upgrade's objects could not be created: it stays undone where the previous version's
        // can be, and is made again where they cannot either (it is then no worse than what it
        // replaces).
        if (objectsFailed && undo.Complete()) {
            const ObjectsCreated previous =
                CreateObjectsOf(plan.components.front(), ObjectProbeProgram(), nullptr, request.cancel);
            std::string reason;
            if (!ObjectsKnown(previous)) {
                ui.Progress("The objects of the restored version could not be created to compare (" + reason +
                            "): it stays");
            } else if (ObjectsWork(previous, &reason)) {
                ui.Progress("The objects of the restored version can be created: it stays");
            } else {
                ui.Progress(Concat({"The objects of the restored version cannot be created either (", reason,
                                    "): the installation is made again, and stands"}));
                QuietInstallRequest again = request;
                again.next = nullptr;
                return RunAllOrNothing(product, again, record, ui);
            }
        }
        return result;
    }
    FinishRun(plan, journal, ui);
    record = saved;
    result.installed = true;
    return result;
}

