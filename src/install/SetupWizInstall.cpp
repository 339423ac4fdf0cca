// The installation procedure that the wizard's Finish button runs.
#include "wizard/SetupWiz.h"

#include "install/FilesInUse.h"
#include "install/FmxUtils.h"
#include "install/InstallFolder.h"
#include "readiness/InstallReadiness.h"
#include "readiness/ImageFile.h"
#include "install/OldCopies.h"
#include "install/RestartList.h"
#include "unattended/RunEvents.h"
#include "iis/AppPools.h"
#include "platform/FileCtrl.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"
#include "registration/regsvr.h"
#include "install/UninstallEntry.h"

#include <algorithm>
#include <new>
#include <vector>

namespace {

// A copied file's size for the log, as the copy counted it.
std::string SizeText(std::uint64_t bytes)
{
    return std::to_string(bytes) + " bytes";
}

// A destination that another program holds, found before anything is copied.
struct FileInUse {
    std::string name;      // the entry of FilesToCopy
    std::string target;    // where it goes
    bool movable;          // it can be renamed (a loaded library, a running program)
    std::string holders;   // "w3wp.exe (process 1234)", or "another program"
    bool registered;       // an entry of FilesToRegister too
};

bool ToRegister(const std::string& name)
{
    return std::find(Product.toRegister.begin(), Product.toRegister.end(), name) != Product.toRegister.end();
}

// A file to register that cannot be renamed cannot be replaced now, and one replaced at the
// restart would arrive unregistered (the old one registered again now, the new bytes never):
// Setup changes nothing then, and says who holds it.
std::string HeldOpenText(const FileInUse& file)
{
    return Concat({file.name, " is held open by ", file.holders,
                   " and can be replaced neither now nor at the restart: close that program, then run Setup again"});
}

// A library that this very program holds: a component that faulted while it registered, kept
// loaded and never called again. No other program uses it, and replacing it would not help (the
// system hands the loaded module back for its path): Setup must be started again. The running
// Setup.exe itself is not one of these; it is replaced like any running program.
bool LoadedByThisProgram(const std::string& path)
{
    const HMODULE module = GetModuleHandleA(path.c_str());
    return module && module != GetModuleHandleA(nullptr);
}

// The destinations that cannot be replaced the way the copy opens them. A destination that is
// its own source (the current directory under another spelling), or a library this program holds
// itself, is not in use: the copy meets it as ever.
std::vector<FileInUse> FindFilesInUse(const std::string& dir)
{
    std::vector<FileInUse> inUse;
    for (int i = 0; i < FilesToCopyCount; ++i) {
        const std::string target = dir + "\\" + FilesToCopy[i];
        const Destination state = ProbeDestination(target);
        if ((state == Destination::InUse || state == Destination::Held) && !SameFile(FilesToCopy[i], target) &&
            !LoadedByThisProgram(target))
            inUse.push_back(
                {FilesToCopy[i], target, state == Destination::InUse, HoldersText(target), ToRegister(FilesToCopy[i])});
    }
    return inUse;
}

// Raises, before anything is changed, when a file held open can be replaced neither now nor at
// the restart: a file to register, or any file on a network folder, where Windows carries out
// nothing at its restart.
void RefuseHeldFilesToRegister(const std::vector<FileInUse>& inUse)
{
    std::string text;
    for (const FileInUse& file : inUse) {
        if (file.movable)
            continue;
        if (file.registered)
            text += (text.empty() ? "" : "\n") + HeldOpenText(file);
        else if (OnNetwork(file.target))
            text += Concat({text.empty() ? "" : "\n", file.name, " is held open by ", file.holders,
                            " on a network folder, where Windows replaces nothing at its restart: close that "
                            "program, then run Setup again"});
    }
    if (!text.empty())
        throw Exception(text);
}

// "PoolA", "PoolA and Pool C", "PoolA, Pool B and Pool C".
std::string JoinAnd(const std::vector<std::string>& items)
{
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return text;
}

// The question before replacing files in use: each file and its holders, and what Yes does (with
// the application pools it recycles).
std::string FilesInUseQuestion(const std::vector<FileInUse>& inUse, const std::vector<std::string>& pools)
{
    std::string text;
    bool now = false;
    bool later = false;
    for (const FileInUse& file : inUse) {
        text += Concat({text.empty() ? "" : "\n", file.name, " is in use by ", file.holders, ".",
                        file.movable ? "" : " It is held open and can only be replaced when Windows restarts."});
        (file.movable ? now : later) = true;
    }
    const std::string_view it = inUse.size() == 1 ? "it" : "them";
    const std::string recycled =
        pools.size() == 1 ? "the application pool " + pools.front() +
                                " will be recycled: its pages move to the new version at once, requests in progress finish."
                          : "the application pools " + JoinAnd(pools) +
                                " will be recycled: their pages move to the new version at once, requests in progress "
                                "finish.";
    if (now)
        text += Concat({"\n\nReplace ", it, " now? Programs that are using ", it, " keep the old version until they restart; ",
                        pools.empty() ? std::string_view("the web server, until its application pools recycle.")
                                      : std::string_view(recycled),
                        later ? " A file that is held open is replaced when Windows restarts." : ""});
    else
        text += Concat({"\n\nReplace ", it, " at the restart?"});
    return text;
}

// Copies a product file over a destination in use. A file that can be renamed is moved aside to
// a name of its own, the new one copied into place and the old one deleted at the next restart:
// programs that hold it keep it, new ones get the new file. One that cannot be renamed gets the
// new file beside it under a name of its own, which replaces it at the restart (the path goes to
// ui.restartPending). What cannot be done either way raises the copy's own error.
void ReplaceFileInUse(const std::string& source, const FileInUse& file, RestartList& restart, InstallUi& ui)
{
    ui.Progress(Concat({file.target, " is in use by ", file.holders}));
    if (file.movable) {
        const std::string aside = MoveAside(file.target);
        if (!aside.empty()) {
            ui.Progress(Concat({"Moved ", file.target, " aside to ", aside}));
            std::uint64_t copied = 0;
            try {
                copied = CopyFileToPath(source, file.target);
            } catch (...) {
                // The old file goes back: never a mix that nobody was told about.
                if (MoveFileExA(aside.c_str(), file.target.c_str(), 0))
                    ui.Progress(Concat({"Moved ", aside, " back to ", file.target}));
                throw;
            }
            ui.Progress(Concat({"Copied ", file.name, " to ", file.target, " (", SizeText(copied), ")"}));
            // Windows carries out nothing on a network folder at its restart: the old copy stays.
            const bool network = OnNetwork(aside);
            if (!network && restart.ScheduleDeletion(aside))
                ui.Progress("Scheduled for deletion at the next restart: " + aside);
            else
                ui.Progress(Concat({"The old copy ", aside, " could not be scheduled for deletion (",
                                    network ? std::string("Windows deletes nothing on a network folder at its restart")
                                            : SysErrorMessage(GetLastError()),
                                    "): delete it once nothing uses it"}));
            return;
        }
        ui.Progress(Concat({file.target, " could not be moved aside: ", SysErrorMessage(GetLastError())}));
        if (file.registered)
            throw Exception(HeldOpenText(file));
    }
    const std::string staged = UniqueSibling(file.target, ".new");
    CopyFileToPath(source, staged);
    if (!restart.ScheduleReplacement(staged, file.target)) {
        const DWORD error = GetLastError();
        DeleteFileA(staged.c_str());
        ui.Progress(Concat({file.target, " could not be scheduled for replacement: ", SysErrorMessage(error)}));
        throw EFCreateError(file.target);
    }
    ui.Progress(Concat({"Copied ", file.name, " to ", staged, ", which replaces ", file.target, " at the next restart"}));
    ui.restartPending.push_back(file.target);
}

}  // namespace

bool RunInstallation(const std::string& directoryText, TStringList& record, InstallUi& ui, OldCopies* oldCopies)
{
    bool result = true;
    ui.SetCursor(crHourGlass);
    // Whichever way we leave, errors passing out included, the normal cursor comes back.
    ScopeExit restoreCursor([&ui] { ui.SetCursor(crDefault); });

    const std::string dir = NormalizeInstallDir(directoryText);

    ui.Progress("Installation directory: \"" + directoryText + "\", normalised: \"" + dir + "\"");

    // An empty directory makes MakeDirectoryPath raise; that error passes out.
    bool made = false;
    if (!MakeInstallFolder(Product, dir, ui, &made))
        return false;
    ui.StepDone();

    // Whatever an earlier run left to the restart in this folder (a removal's deletions, an
    // upgrade's staged replacements) is taken off before this run writes there: the restart must
    // not undo what is installed now.
    RestartList restart;
    // The same folder however it is spelled (letter case, a short name, another drive letter): the
    // files are where they belong, and copying one onto itself would fail. A folder made just now
    // is neither that nor holds anything.
    const bool copying = made || !SameFile(GetCurrentDir(), dir);
    // The record's new bytes go to the disk meanwhile (the flush is the slowest step of all); they
    // take the record's place only after the registration, as ever, and are gone again when the
    // installation ends before that.
    TStringList saved = record;
    saved.SetValue("InstallDir", dir);
    // The pools named for the component's pages stay with the installation until others are named.
    if (!made && saved.Values(PoolsRecordName).empty())
        saved.SetValue(PoolsRecordName, JoinPools(RecordedPools(Product, dir)));
    const std::string recordFile = dir + "\\" + InstallRecordName();
    RecordSave recordSave(saved, recordFile);
    // Files that other programs hold are found before anything changes, and replaced only when the
    // user agrees (a quiet run does); otherwise the copy meets them as ever. A file to register
    // that is held open stops the installation here.
    std::vector<FileInUse> inUse;
    if (copying && !made) {
        inUse = FindFilesInUse(dir);
        RefuseHeldFilesToRegister(inUse);
        // IIS's workers that hold the component: their pools are recycled once it is replaced.
        if (oldCopies)
            oldCopies->Find(Product, dir, ui);
        if (!inUse.empty() &&
            !ui.ReplaceFilesInUse(FilesInUseQuestion(inUse, oldCopies ? oldCopies->PoolsToRecycle()
                                                                      : std::vector<std::string>())))
            inUse.clear();
    }

    // A failed copy is reported here and stops the copying, but registration and the record
    // still follow. Run from the installation directory itself, there is nothing to copy.
    try {
        restart.TakeOff(dir, "this installation puts its files into that folder", ui);
        if (copying) {
            for (int i = 0; i < FilesToCopyCount; ++i) {
                const std::string target = dir + "\\" + FilesToCopy[i];
                restart.TakeOff(target, "this installation puts its own file there", ui);
                const auto held = std::find_if(inUse.begin(), inUse.end(),
                                               [i](const FileInUse& file) { return file.name == FilesToCopy[i]; });
                if (held != inUse.end()) {
                    ReplaceFileInUse(FilesToCopy[i], *held, restart, ui);
                    ui.StepDone();
                    continue;
                }
                const std::uint64_t copied = CopyFileToPath(FilesToCopy[i], target);
                ui.Progress("Copied " + std::string(FilesToCopy[i]) + " to " + target + " (" + SizeText(copied) + ")");
                ui.StepDone();
            }
        } else {
            ui.Progress("Nothing to copy: the current directory is the installation directory");
        }
    } catch (const Exception& e) {
        ui.ShowMessage(e.Message());
        ui.SetCursor(crDefault);
        result = false;
    } catch (const std::bad_alloc&) {
        ui.ShowMessage(EOutOfMemory().Message());
        ui.SetCursor(crDefault);
        result = false;
    }

    // The registration routine goes by the exact extension; any other is passed over. Their
    // errors are not ours to handle.
    for (int i = 0; i < FilesToRegisterCount; ++i) {
        const std::string path = dir + "\\" + FilesToRegister[i];
        const Registration kind = RegistrationOf(FilesToRegister[i]);
        bool registered = true;
        ui.Progress("Registering " + path);
        if (kind == Registration::Library) {
            try {
                registered = RegisterServerLibrary(path, raRegister, true);
            } catch (...) {
                // The message stays the registration's; the log names what the component lacks.
                for (const std::string& missing : MissingDependencies(path))
                    ui.Progress(missing);
                throw;
            }
        }
        if (kind == Registration::Program)
            registered = RegisterServerExe(path, raRegister, true);
        if (kind == Registration::TypeLibrary)
            registered = RegisterTypeLibrary(path, raRegister, true);
        if (!registered) {
            ui.Progress("Registration of " + path + " failed");
            return false;
        }
        ui.Progress("Registered " + path);
        ui.StepDone();
    }

    record.SetValue("InstallDir", dir);
    record.SetValue(PoolsRecordName, saved.Values(PoolsRecordName));
    restart.TakeOff(recordFile, "this installation writes its record there", ui);
    recordSave.Commit();
    ui.Progress("Saved the installation record " + recordFile);
    ui.StepDone();
    // Only a complete installation is offered for removal in the list of installed programs. A
    // failure to write the entry passes out like the record's.
    if (result) {
        WriteUninstallEntry(Product, dir);
        ui.Progress("Wrote the entry " + UninstallKeyText(Product) + " in the list of installed programs");
        // The source of the events in the Application log, its messages in the installed Setup.exe.
        // Without it the event viewer shows the events' words without their text: a warning.
        const LONG source = WriteEventSource(Product, dir);
        if (source == ERROR_SUCCESS)
            ui.Progress(Concat({"Registered the event source \"", EventSourceName(Product), "\" (HKLM\\",
                                EventSourceKeyPath(Product), ")"}));
        else
            ui.Progress(Concat({"Warning: the event source \"", EventSourceName(Product), "\" could not be registered (",
                                SysErrorMessage(static_cast<DWORD>(source)),
                                "): the event viewer shows this product's events without their text"}));
    }
    return result;
}
