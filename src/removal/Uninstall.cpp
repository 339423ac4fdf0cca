// The uninstall procedure.
#include "removal/Uninstall.h"

#include "install/FilesInUse.h"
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
    return text + "\n\nMake sure that the IIS is stopped and then try again.";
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

bool RunUninstall(const ProductFiles& product, const std::string& directoryText, const std::string& runningProgram,
                  InstallUi& ui, bool recycle)
{
    CheckInstallation(product, directoryText);   // before anything is touched
    const std::string dir = InstallationFolder(directoryText);

    ui.SetCursor(crHourGlass);
    ScopeExit restoreCursor([&ui] { ui.SetCursor(crDefault); });
    ui.Progress(Concat({"Removing ", product.title, " from ", dir}));
    std::vector<std::string> problems;
    std::vector<std::string> keep;   // files that must not be deleted (their registration stays)

    // The entry and the registration belong to the installation the entry names. An entry whose
    // folder is gone names no installation any more.
    const std::string location = UninstallEntryLocation(product);
    const bool entryElsewhere = !location.empty() && DirectoryPresent(InstallationFolder(location)) &&
                                !SameFile(InstallationFolder(location), dir);
    if (entryElsewhere)
        ui.Progress(Concat({"Left the registration alone: it belongs to the installation in ", location,
                            ", which the list of installed programs names"}));
    // IIS's workers that hold the component: their pools are recycled once it is gone.
    OldCopies oldCopies(recycle);
    oldCopies.Find(product, dir, ui);

    for (std::size_t i = 0; i < product.toRegister.size() && !entryElsewhere; ++i) {
        const std::string path = JoinPath(dir, product.toRegister[i]);
        const Registration kind = RegistrationOf(product.toRegister[i]);
        if (!FileExists(path)) {
            ui.Progress("Not there, nothing to unregister: " + path);
            continue;
        }
        try {
            if (kind == Registration::Library)
                RegisterServerLibrary(path, raUnregister, true);
            if (kind == Registration::Program)
                RegisterServerExe(path, raUnregister, true);
            if (kind == Registration::TypeLibrary)
                RegisterTypeLibrary(path, raUnregister, true);
            ui.Progress("Unregistered " + path);
        } catch (const Exception& e) {
            // Deleting a file whose registration stays would leave the system pointing at nothing.
            problems.push_back(Concat({path, " was not unregistered and was kept: ", e.Message()}));
            keep.push_back(product.toRegister[i]);
        }
    }

    // The installed Setup.exe goes last: it is what the entry runs to try again, so it stays as
    // long as anything else of the product does.
    const std::string installedSetup = JoinPath(dir, "Setup.exe");
    // What an earlier run left to the restart for a file of ours (an upgrade's staged replacement)
    // comes off first: the restart must not put a product file back into a removed installation.
    RestartList restart;
    const auto forget = [&](const std::string& path) {
        restart.TakeOff(path, "the removal deletes that file", ui);
    };
    const auto remove = [&](const std::string& path, bool running) {
        forget(path);
        std::string problem;
        const Removal result = RemoveProductFile(path, running, restart, ui, problem);
        if (result == Removal::AtRestart)
            ui.restartPending.push_back(path);
        if (result == Removal::Stays) {
            problems.push_back(problem);
            ui.Progress(problem);
        }
        return result;
    };
    for (const char* file : product.toCopy) {
        const std::string name = file;
        const std::string path = JoinPath(dir, name);
        bool kept = false;
        for (const std::string& k : keep)
            kept = kept || k == name;
        if (kept || SamePath(path, installedSetup))
            continue;
        if (FileExists(path))
            remove(path, false);
        else
            forget(path);
    }

    const auto fail = [&] {
        // The record, the installed Setup.exe and the entry stay, so that the uninstall finds this
        // folder again.
        ui.Progress(Concat({"Kept ", JoinPath(dir, product.RecordName()), ", ", installedSetup,
                            " and the entry in the list of installed programs"}));
        ui.ShowMessage(UninstallFailedText(product, problems));
        return false;
    };
    if (!problems.empty())
        return fail();
    // Nothing of the component left to create objects from: the pools that ran it start afresh,
    // and the copies they held go now rather than at the restart.
    oldCopies.Finish(ui, nullptr, &restart);

    bool setupLeft = false;
    if (FileExists(installedSetup)) {
        const bool running = !runningProgram.empty() && SameFile(runningProgram, installedSetup);
        if (running && OnNetwork(installedSetup)) {
            // Nothing on another computer can be left to the restart: the rest goes, and the user
            // is told to delete the program once it has ended.
            ui.Progress(Concat({installedSetup, " is the running program and stays: Windows deletes nothing on a "
                                "network folder at its restart; delete it by hand once this program has ended"}));
            ui.deleteByHand.push_back(installedSetup);
            setupLeft = true;
        } else if (remove(installedSetup, running) == Removal::Stays) {
            return fail();
        }
    } else {
        forget(installedSetup);
    }

    const std::string record = JoinPath(dir, product.RecordName());
    if (!FileExists(record))
        forget(record);
    else if (remove(record, false) == Removal::Stays)
        return fail();

    // The folder goes only when nothing is left in it: whatever else is there is not ours. A
    // process cannot remove its own current directory, so it moves out first. When only files
    // due at the restart are left, the folder goes after them.
    if (IsRootFolder(dir)) {
        ui.Progress(Concat({"Kept the folder ", dir, ": it is the root of a drive"}));
    } else if (!setupLeft && FolderHoldsOnlyPending(restart, dir)) {
        const std::string current = GetCurrentDir();
        if (!current.empty() && SameFile(current, dir))
            SetCurrentDirectoryA(ExtractFilePath(dir).c_str());
        if (RemoveDirectoryA(dir.c_str())) {
            ui.Progress("Removed the folder " + dir);
        } else if (restart.ScheduleDeletion(dir)) {
            ui.Progress("Scheduled for removal at the next restart (empty once the files due then are gone): " + dir);
        } else {
            ui.Progress(Concat({"The folder ", dir, " could not be removed: ", SysErrorMessage(GetLastError())}));
        }
    } else {
        ui.Progress(Concat({"Kept the folder ", dir, ": it holds ",
                            setupLeft ? std::string_view(installedSetup) : "files that were not installed by this setup"}));
    }

    // The entry goes when it is this folder's; a later installation elsewhere keeps its own.
    if (entryElsewhere) {
        ui.Progress("Left the entry in the list of installed programs alone: it belongs to " + location);
        return true;
    }
    const LONG status = DeleteUninstallEntry(product);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        problems.push_back("The entry in the list of installed programs could not be removed: " +
                           SysErrorMessage(static_cast<DWORD>(status)));
        ui.ShowMessage(UninstallFailedText(product, problems));
        return false;
    }
    ui.Progress("Removed the entry " + UninstallKeyText(product));
    const LONG source = DeleteEventSource(product);
    if (source == ERROR_SUCCESS)
        ui.Progress(Concat({"Removed the event source \"", EventSourceName(product), "\""}));
    else if (source != ERROR_FILE_NOT_FOUND)
        ui.Progress(Concat({"The event source \"", EventSourceName(product), "\" could not be removed: ",
                            SysErrorMessage(static_cast<DWORD>(source))}));
    for (const std::string& file : ui.restartPending)
        ui.Progress(Concat({"Waits for the restart: ", file, " is deleted when Windows next starts"}));
    return true;
}
