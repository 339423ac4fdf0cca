// The uninstall procedure.
#include "removal/Uninstall.h"

#include "install/FilesInUse.h"
#include "install/InstallSteps.h"
#include "install/InstallFolder.h"
#include "install/OldCopies.h"
#include "install/RestartList.h"
#include "unattended/RunEvents.h"
#include "install/UninstallEntry.h"
#include "install/installrecord.h"
#include "platform/FileCtrl.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"
#include "registration/regsvr.h"

#include <vector>

namespace {

bool SamePath(const std::string& a, const std::string& b)
{
    return CompareStringA(LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE, a.c_str(), -1, b.c_str(), -1) == CSTR_EQUAL;
}

// Deletes one of our files. A read-only copy is made writable first (it is ours). False, with the
// system's error code, when the file stays.
bool DeleteOurFile(const std::string& path, DWORD& error)
{
    if (DeleteFileA(path.c_str()))
        return true;
    error = GetLastError();
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
        SetFileAttributesA(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
        if (DeleteFileA(path.c_str()))
            return true;
        error = GetLastError();
        SetFileAttributesA(path.c_str(), attributes);
    }
    return false;
}

bool InUse(DWORD error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED ||
           error == ERROR_USER_MAPPED_FILE;
}

// True when every entry of the folder is due for deletion at the next restart (an empty folder
// included).
bool FolderHoldsOnlyPending(RestartList& restart, const std::string& directory)
{
    WIN32_FIND_DATAA found;
    const HANDLE find = FindFirstFileA(JoinPath(directory, "*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return false;
    bool only = true;
    do {
        const std::string name = found.cFileName;
        if (name == "." || name == "..")
            continue;
        only = restart.DeletionPending(JoinPath(directory, name));
    } while (only && FindNextFileA(find, &found));
    FindClose(find);
    return only;
}

// The installation record's InstallDir in a folder; empty when there is none or it cannot be read.
std::string RecordedFolder(const ProductFiles& product, const std::string& directory)
{
    TStringList record;
    try {
        record.LoadFromFile(JoinPath(directory, product.RecordName()));
    } catch (const Exception&) {
        return "";
    }
    return record.Values("InstallDir");
}

// True when the folder is the installation its record names.
bool RecordNamesItsFolder(const ProductFiles& product, const std::string& directory)
{
    const std::string recorded = RecordedFolder(product, directory);
    return !recorded.empty() && SameFile(InstallationFolder(recorded), directory);
}

// How one file of the product went.
enum class Removal { Deleted, MovedAside, AtRestart, Stays };

// Deletes one of our files. One that is in use is moved aside to a name of its own and deleted
// at the next restart; one that cannot be moved is deleted at the restart in place. Says each
// step; `problem` gets what keeps a file that stays.
Removal RemoveProductFile(const std::string& path, bool running, RestartList& restart, InstallUi& ui,
                          std::string& problem)
{
    DWORD error = 0;
    if (DeleteOurFile(path, error)) {
        ui.Progress("Deleted " + path);
        return Removal::Deleted;
    }
    if (!InUse(error)) {
        problem = Concat({path, " was not deleted: ", SysErrorMessage(error)});
        return Removal::Stays;
    }
    const std::string holders = running ? std::string("this program") : HoldersText(path);
    const std::string inUse = Concat({path, " is in use by ", holders});
    if (OnNetwork(path)) {
        problem = inUse + " and was not deleted: Windows deletes nothing on a network folder at its restart.";
        return Removal::Stays;
    }
    const std::string aside = MoveAside(path);
    if (!aside.empty()) {
        if (restart.ScheduleDeletion(aside)) {
            ui.Progress(Concat({inUse, ": moved aside to ", aside, ", which is deleted at the next restart"}));
            // This program's own file goes sooner: once it has ended, by a copy of it.
            if (running)
                ui.afterExit.push_back(aside);
            return Removal::MovedAside;
        }
        error = GetLastError();
        MoveFileExA(aside.c_str(), path.c_str(), 0);   // back under its own name: nothing unexplained is left
        problem = Concat({inUse, " and could not be scheduled for deletion: ", SysErrorMessage(error)});
        return Removal::Stays;
    }
    if (restart.ScheduleDeletion(path)) {
        ui.Progress(inUse + " and cannot be moved: it is deleted at the next restart");
        return Removal::AtRestart;
    }
    problem = Concat({inUse, " and was not deleted: ", SysErrorMessage(GetLastError())});
    return Removal::Stays;
}

std::string UninstallFailedText(const ProductFiles& product, const std::vector<std::string>& problems)
{
    std::string text = std::string(product.title) + " was not removed completely.\n";
    for (const std::string& problem : problems)
        text += "\n" + problem;
    // No stopped web server is needed: files in use are moved aside. What is named above is the cause.
    return text + "\n\nSolve what is named above, then run the removal again.";
}

}  // namespace

std::string ConfirmUninstallText(const ProductFiles& product, const std::string& directory)
{
    return std::string("Remove ") + product.title + " from " + directory + "?";
}

std::string UninstalledText(const ProductFiles& product, const InstallUi& ui)
{
    std::string text = std::string(product.title) + " was removed.";
    if (!ui.restartPending.empty()) {
        text += "\n\nA restart completes the removal: Windows deletes these files when it next starts:";
        for (const std::string& file : ui.restartPending)
            text += "\n" + file;
    }
    for (const std::string& file : ui.deleteByHand)
        text += Concat({"\n\nDelete ", file,
                        " by hand once this program has ended: Windows deletes nothing on a network folder at its "
                        "restart."});
    return text;
}

std::string LocateInstallation(const ProductFiles& product, const std::string& dirSwitch, const std::string& runningProgram,
                               std::string* note)
{
    if (!dirSwitch.empty())
        return dirSwitch;
    const std::string beside = ExtractFilePath(runningProgram);
    if (!beside.empty() && FileExists(beside + product.RecordName())) {
        const std::string folder = InstallationFolder(beside);
        if (RecordNamesItsFolder(product, folder))
            return folder;
        if (note)
            *note = Concat({"The ", product.RecordName(), " beside ", runningProgram, " names ", RecordedFolder(product, folder),
                            ", not its own folder: ", folder, " is not an installation"});
    }
    return UninstallEntryLocation(product);
}

void CheckInstallation(const ProductFiles& product, const std::string& directoryText)
{
    const std::string dir = InstallationFolder(directoryText);
    const std::string refusal = Concat({"There is no installation of ", product.title, " in ",
                                        dir.empty() ? std::string_view("(no folder)") : std::string_view(dir), "."});
    // Only a folder with our record was installed by us, and only when the record was written for
    // that folder: a distribution folder keeps one that names the installation it pre-fills.
    if (dir.empty() || !DirectoryPresent(dir) || !FileExists(JoinPath(dir, product.RecordName())))
        throw Exception(refusal);
    if (RecordNamesItsFolder(product, dir))
        return;
    const std::string location = UninstallEntryLocation(product);
    if (!location.empty() && SameFile(InstallationFolder(location), dir))
        return;
    throw Exception(Concat({refusal, "\nIts ", product.RecordName(), " names ", RecordedFolder(product, dir), "."}));
}

namespace {

// One removal, step by step: each step says what it did, and what stays goes to `problems`.
class RemovalRun {
public:
    RemovalRun(const ProductFiles& product, std::string dir, InstallUi& ui)
        : product_(product), dir_(std::move(dir)), ui_(ui), installedSetup_(JoinPath(dir_, "Setup.exe"))
    {
        // The entry and the registration belong to the installation the entry names. An entry whose
        // folder is gone names no installation any more.
        location_ = UninstallEntryLocation(product_);
        entryElsewhere_ = !location_.empty() && DirectoryPresent(InstallationFolder(location_)) &&
                          !SameFile(InstallationFolder(location_), dir_);
        if (entryElsewhere_)
            ui_.Progress(Concat({"Left the registration alone: it belongs to the installation in ", location_,
                                 ", which the list of installed programs names"}));
    }

    // The components unregister themselves (unless the registration is another installation's). One
    // whose unregistration fails is kept: deleting it would leave the system pointing at nothing.
    void Unregister()
    {
        for (std::size_t i = 0; i < product_.toRegister.size() && !entryElsewhere_; ++i) {
            const std::string path = JoinPath(dir_, product_.toRegister[i]);
            if (!FileExists(path)) {
                ui_.Progress("Not there, nothing to unregister: " + path);
                continue;
            }
            try {
                RegisterByExtension(path, raUnregister);
                ui_.Progress("Unregistered " + path);
            } catch (const Exception& e) {
                problems_.push_back(Concat({path, " was not unregistered and was kept: ", e.Message(),
                                            e.Detail().empty() ? "" : " (", e.Detail(), e.Detail().empty() ? "" : ")"}));
                keep_.push_back(product_.toRegister[i]);
            }
        }
    }

    // The product's files but the installed Setup.exe, which goes last: it is what the entry runs to
    // try again, so it stays as long as anything else of the product does.
    void RemoveFiles()
    {
        for (const char* file : product_.toCopy) {
            const std::string name = file;
            const std::string path = JoinPath(dir_, name);
            bool kept = false;
            for (const std::string& k : keep_)
                kept = kept || k == name;
            if (kept || SamePath(path, installedSetup_))
                continue;
            if (FileExists(path))
                Remove(path, false);
            else
                Forget(path);
        }
    }

    // The installed Setup.exe and the record. False when one stays.
    bool RemoveProgramAndRecord(const std::string& runningProgram)
    {
        if (FileExists(installedSetup_)) {
            const bool running = !runningProgram.empty() && SameFile(runningProgram, installedSetup_);
            if (running && OnNetwork(installedSetup_)) {
                // Nothing on another computer can be left to the restart: the rest goes, and the user
                // is told to delete the program once it has ended.
                ui_.Progress(Concat({installedSetup_, " is the running program and stays: Windows deletes nothing on a "
                                     "network folder at its restart; delete it by hand once this program has ended"}));
                ui_.deleteByHand.push_back(installedSetup_);
                setupLeft_ = true;
            } else if (Remove(installedSetup_, running) == Removal::Stays) {
                return false;
            }
        } else {
            Forget(installedSetup_);
        }
        const std::string record = JoinPath(dir_, product_.RecordName());
        if (!FileExists(record))
            Forget(record);
        else if (Remove(record, false) == Removal::Stays)
            return false;
        return true;
    }

    // The folder goes only when nothing is left in it: whatever else is there is not ours. A process
    // cannot remove its own current directory, so it moves out first. When only files due at the
    // restart are left, the folder goes after them.
    void RemoveFolder()
    {
        if (IsRootFolder(dir_)) {
            ui_.Progress(Concat({"Kept the folder ", dir_, ": it is the root of a drive"}));
        } else if (!setupLeft_ && FolderHoldsOnlyPending(restart_, dir_)) {
            const std::string current = GetCurrentDir();
            if (!current.empty() && SameFile(current, dir_))
                SetCurrentDirectoryA(ExtractFilePath(dir_).c_str());
            if (RemoveDirectoryA(dir_.c_str())) {
                ui_.Progress("Removed the folder " + dir_);
            } else if (restart_.ScheduleDeletion(dir_)) {
                ui_.Progress("Scheduled for removal at the next restart (empty once the files due then are gone): " +
                             dir_);
                if (!ui_.afterExit.empty())
                    ui_.afterExit.push_back(dir_);
            } else {
                ui_.Progress(Concat({"The folder ", dir_, " could not be removed: ", SysErrorMessage(GetLastError())}));
            }
        } else {
            ui_.Progress(Concat({"Kept the folder ", dir_, ": it holds ",
                                 setupLeft_ ? std::string_view(installedSetup_)
                                            : "files that were not installed by this setup"}));
        }
    }

    // The entry, when it is this folder's (a later installation elsewhere keeps its own), and the
    // event source. False when the entry stays.
    bool RemoveEntries()
    {
        if (entryElsewhere_) {
            ui_.Progress("Left the entry in the list of installed programs alone: it belongs to " + location_);
            return true;
        }
        const LONG status = DeleteUninstallEntry(product_);
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
            problems_.push_back("The entry in the list of installed programs could not be removed: " +
                                SysErrorMessage(static_cast<DWORD>(status)));
            return false;
        }
        ui_.Progress("Removed the entry " + UninstallKeyText(product_));
        const LONG source = DeleteEventSource(product_);
        if (source == ERROR_SUCCESS)
            ui_.Progress(Concat({"Removed the event source \"", EventSourceName(product_), "\""}));
        else if (source != ERROR_FILE_NOT_FOUND)
            ui_.Progress(Concat({"The event source \"", EventSourceName(product_), "\" could not be removed: ",
                                 SysErrorMessage(static_cast<DWORD>(source))}));
        return true;
    }

    bool Failed() const { return !problems_.empty(); }

    // What stays, said once: the record, the installed Setup.exe and the entry stay too, so that the
    // removal finds this folder again.
    bool Fail(bool keptForAnotherTry)
    {
        if (keptForAnotherTry)
            ui_.Progress(Concat({"Kept ", JoinPath(dir_, product_.RecordName()), ", ", installedSetup_,
                                 " and the entry in the list of installed programs"}));
        ui_.ShowMessage(UninstallFailedText(product_, problems_));
        return false;
    }

private:
    // What an earlier run left to the restart for a file of ours (an upgrade's staged replacement)
    // comes off first: the restart must not put a product file back into a removed installation.
    void Forget(const std::string& path) { restart_.TakeOff(path, "the removal deletes that file", ui_); }

    Removal Remove(const std::string& path, bool running)
    {
        Forget(path);
        std::string problem;
        const Removal result = RemoveProductFile(path, running, restart_, ui_, problem);
        if (result == Removal::AtRestart)
            ui_.restartPending.push_back(path);
        if (result == Removal::Stays) {
            problems_.push_back(problem);
            ui_.Progress(problem);
        }
        return result;
    }

    const ProductFiles& product_;
    const std::string dir_;
    InstallUi& ui_;
    const std::string installedSetup_;
    std::string location_;
    bool entryElsewhere_ = false;
    bool setupLeft_ = false;
    RestartList restart_;
    std::vector<std::string> problems_;
    std::vector<std::string> keep_;   // files that must not be deleted (their registration stays)
};

}  // namespace

bool RunUninstall(const ProductFiles& product, const std::string& directoryText, const std::string& runningProgram,
                  InstallUi& ui, OldCopies& oldCopies)
{
    CheckInstallation(product, directoryText);   // before anything is touched
    const std::string dir = InstallationFolder(directoryText);

    ui.SetCursor(crHourGlass);
    ScopeExit restoreCursor([&ui] { ui.SetCursor(crDefault); });
    ui.Progress(Concat({"Removing ", product.title, " from ", dir}));
    RemovalRun removal(product, dir, ui);
    // IIS's workers that hold the component: their pools are recycled once the removal is complete.
    oldCopies.Find(product, dir, ui);

    removal.Unregister();
    removal.RemoveFiles();
    if (removal.Failed() || !removal.RemoveProgramAndRecord(runningProgram))
        return removal.Fail(true);
    removal.RemoveFolder();
    if (!removal.RemoveEntries())
        return removal.Fail(false);
    for (const std::string& file : ui.restartPending)
        ui.Progress(Concat({"Waits for the restart: ", file, " is deleted when Windows next starts"}));
    return true;
}

void TidyRemovedFolder(const std::string& directoryText, InstallUi& ui)
{
    const std::string dir = InstallationFolder(directoryText);
    if (dir.empty() || !DirectoryPresent(dir) || IsRootFolder(dir))
        return;
    RestartList restart;
    if (!restart.DeletionPending(dir))
        return;
    // The old copies that held the folder back are gone: it goes now, not at the restart.
    const std::string current = GetCurrentDir();
    if (!current.empty() && SameFile(current, dir))
        SetCurrentDirectoryA(ExtractFilePath(dir).c_str());
    if (!RemoveDirectoryA(dir.c_str()))
        return;
    ui.Progress("Removed the folder " + dir);
    try {
        restart.TakeOff(dir, "the folder is removed already", ui);
    } catch (const Exception& e) {
        ui.Progress("Its removal stays on the restart's list, where it does no harm: " + e.Message());
    }
}
