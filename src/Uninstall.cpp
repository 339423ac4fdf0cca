// The entry in the list of installed programs and the uninstall procedure.
#include "Uninstall.h"

#include "FilesInUse.h"
#include "VersionInfo.h"

#include "platform/FileCtrl.h"
#include "platform/SysUtils.h"
#include "regsvr.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The 32-bit view: the shipped program is 32-bit, and a 64-bit build must meet the same entry.
constexpr REGSAM RegView = KEY_WOW64_32KEY;

// Owns an open registry key.
struct RegKeyTraits {
    using Type = HKEY;
    static HKEY Empty() { return nullptr; }
    static void Close(HKEY key) { RegCloseKey(key); }
};
using UniqueRegKey = Unique<RegKeyTraits>;

// `directory` joined with a name; a drive's root keeps its single backslash.
std::string JoinPath(const std::string& directory, const std::string& name)
{
    if (!directory.empty() && LastDelimiter("\\", directory) == directory.size() - 1)
        return directory + name;
    return directory + "\\" + name;
}

// The absolute form of a path; the path itself when the system cannot make one.
std::string FullPath(const std::string& path)
{
    std::string full;
    return ExpandFullPath(path, full) ? full : path;
}

bool SamePath(const std::string& a, const std::string& b)
{
    return CompareStringA(LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE, a.c_str(), -1, b.c_str(), -1) == CSTR_EQUAL;
}

// The installed product files' size in KiB, rounded up; files that are missing count nothing.
DWORD InstalledKiB(const std::string& directory)
{
    std::uint64_t bytes = 0;
    for (int i = 0; i < FilesToCopyCount; ++i) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (GetFileAttributesExA(JoinPath(directory, FilesToCopy[i]).c_str(), GetFileExInfoStandard, &data))
            bytes += (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }
    return static_cast<DWORD>((bytes + 1023) / 1024);
}

void CheckEntryWrite(LONG status)
{
    if (status != ERROR_SUCCESS)
        throw Exception(std::string("Could not add ") + ProductTitle + " to the list of installed programs.\n" +
                        SysErrorMessage(static_cast<DWORD>(status)));
}

void SetText(HKEY key, const char* name, const std::string& text)
{
    CheckEntryWrite(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                   static_cast<DWORD>(text.size() + 1)));
}

void SetNumber(HKEY key, const char* name, DWORD number)
{
    CheckEntryWrite(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number));
}

// A text, or no value at all when the text is empty (so no stale value of an older build stays).
void SetTextOrNone(HKEY key, const char* name, const std::string& text)
{
    if (!text.empty())
        SetText(key, name, text);
    else
        RegDeleteValueA(key, name);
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
bool FolderHoldsOnlyPending(const std::string& directory)
{
    WIN32_FIND_DATAA found;
    const HANDLE find = FindFirstFileA(JoinPath(directory, "*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return false;
    const std::vector<std::string> pending = PendingDeletions();
    bool only = true;
    do {
        const std::string name = found.cFileName;
        if (name == "." || name == "..")
            continue;
        bool due = false;
        for (const std::string& path : pending)
            due = due || SamePath(path, JoinPath(directory, name));
        only = due;
    } while (only && FindNextFileA(find, &found));
    FindClose(find);
    return only;
}

// The installation record's InstallDir in a folder; empty when there is none or it cannot be read.
std::string RecordedFolder(const std::string& directory)
{
    TStringList record;
    try {
        record.LoadFromFile(JoinPath(directory, InstallRecordName()));
    } catch (const Exception&) {
        return "";
    }
    return record.Values("InstallDir");
}

// True when the folder is the installation its record names.
bool RecordNamesItsFolder(const std::string& directory)
{
    const std::string recorded = RecordedFolder(directory);
    return !recorded.empty() && SameFile(InstallationFolder(recorded), directory);
}

// How one file of the product went.
enum class Removal { Deleted, MovedAside, AtRestart, Stays };

// Deletes one of our files. One that is in use is moved aside to a name of its own and deleted
// at the next restart; one that cannot be moved is deleted at the restart in place. Says each
// step; `problem` gets what keeps a file that stays.
Removal RemoveProductFile(const std::string& path, bool running, InstallUi& ui, std::string& problem)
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
        if (DeleteAtRestart(aside)) {
            ui.Progress(Concat({inUse, ": moved aside to ", aside, ", which is deleted at the next restart"}));
            return Removal::MovedAside;
        }
        error = GetLastError();
        MoveFileExA(aside.c_str(), path.c_str(), 0);   // back under its own name: nothing unexplained is left
        problem = Concat({inUse, " and could not be scheduled for deletion: ", SysErrorMessage(error)});
        return Removal::Stays;
    }
    if (DeleteAtRestart(path)) {
        ui.Progress(inUse + " and cannot be moved: it is deleted at the next restart");
        return Removal::AtRestart;
    }
    problem = Concat({inUse, " and was not deleted: ", SysErrorMessage(GetLastError())});
    return Removal::Stays;
}

std::string UninstallFailedText(const std::vector<std::string>& problems)
{
    std::string text = std::string(ProductTitle) + " was not removed completely.\n";
    for (const std::string& problem : problems)
        text += "\n" + problem;
    return text + "\n\nMake sure that the IIS is stopped and then try again.";
}

}  // namespace

std::string UninstallKeyPath()
{
    return std::string("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + ProductTitle;
}

void WriteUninstallEntry(const std::string& directory)
{
    const std::string dir = FullPath(directory);
    const std::string setup = JoinPath(dir, "Setup.exe");
    const ProgramVersionInfo facts = ReadProgramVersion();

    HKEY created = nullptr;
    CheckEntryWrite(RegCreateKeyExA(HKEY_LOCAL_MACHINE, UninstallKeyPath().c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                    KEY_SET_VALUE | RegView, nullptr, &created, nullptr));
    const UniqueRegKey key(created);
    SetText(key.Get(), "DisplayName", ProductTitle);
    SetTextOrNone(key.Get(), "DisplayVersion", facts.version);
    SetTextOrNone(key.Get(), "Publisher", facts.publisher);
    SetText(key.Get(), "InstallLocation", dir);
    // ",0": the first icon of the file, so that a comma in the path is not read as an icon index.
    SetText(key.Get(), "DisplayIcon", setup + ",0");
    SetText(key.Get(), "UninstallString", "\"" + setup + "\" /uninstall");
    SetText(key.Get(), "QuietUninstallString", "\"" + setup + "\" /uninstall /quiet");
    SetNumber(key.Get(), "EstimatedSize", InstalledKiB(dir));
    SetNumber(key.Get(), "NoModify", 1);
    SetNumber(key.Get(), "NoRepair", 1);
}

std::string UninstallEntryLocation()
{
    HKEY opened = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, UninstallKeyPath().c_str(), 0, KEY_QUERY_VALUE | RegView, &opened) !=
        ERROR_SUCCESS)
        return "";
    const UniqueRegKey key(opened);
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExA(key.Get(), "InstallLocation", nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_SZ || size == 0)
        return "";
    std::string location(size, '\0');
    if (RegQueryValueExA(key.Get(), "InstallLocation", nullptr, nullptr, reinterpret_cast<BYTE*>(location.data()),
                         &size) != ERROR_SUCCESS)
        return "";
    location.resize(std::strlen(location.c_str()));
    return location;
}

std::string ConfirmUninstallText(const std::string& directory)
{
    return std::string("Remove ") + ProductTitle + " from " + directory + "?";
}

std::string UninstalledText(const InstallUi& ui)
{
    std::string text = std::string(ProductTitle) + " was removed.";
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

std::string InstallationFolder(const std::string& directoryText)
{
    std::string dir = NormalizeInstallDir(directoryText);
    if (dir.empty())
        return dir;
    // "C:" alone names the current directory of drive C; the removal means the drive's root.
    if (dir.size() == 2 && dir[1] == ':')
        dir += '\\';
    return FullPath(dir);
}

bool IsRootFolder(const std::string& fullPath)
{
    std::string path = fullPath;
    if (path.rfind("\\\\?\\UNC\\", 0) == 0)
        path = "\\\\" + path.substr(8);
    else if (path.rfind("\\\\?\\", 0) == 0)
        path = path.substr(4);
    while (path.size() > 3 && LastDelimiter("\\", path) == path.size() - 1)
        path.pop_back();
    if (path.size() <= 3 && path.size() >= 2 && path[1] == ':')
        return true;
    if (path.rfind("\\\\", 0) == 0) {
        // \\server\share: no backslash after the share's name.
        const std::string::size_type server = path.find('\\', 2);
        return server == std::string::npos || path.find('\\', server + 1) == std::string::npos;
    }
    return false;
}

std::string LocateInstallation(const std::string& dirSwitch, const std::string& runningProgram, std::string* note)
{
    if (!dirSwitch.empty())
        return dirSwitch;
    const std::string beside = ExtractFilePath(runningProgram);
    if (!beside.empty() && FileExists(beside + InstallRecordName())) {
        const std::string folder = InstallationFolder(beside);
        if (RecordNamesItsFolder(folder))
            return folder;
        if (note)
            *note = Concat({"The ", InstallRecordName(), " beside ", runningProgram, " names ", RecordedFolder(folder),
                            ", not its own folder: ", folder, " is not an installation"});
    }
    return UninstallEntryLocation();
}

void CheckInstallation(const std::string& directoryText)
{
    const std::string dir = InstallationFolder(directoryText);
    const std::string refusal = Concat({"There is no installation of ", ProductTitle, " in ",
                                        dir.empty() ? std::string_view("(no folder)") : std::string_view(dir), "."});
    // Only a folder with our record was installed by us, and only when the record was written for
    // that folder: a distribution folder keeps one that names the installation it pre-fills.
    if (dir.empty() || !DirectoryPresent(dir) || !FileExists(JoinPath(dir, InstallRecordName())))
        throw Exception(refusal);
    if (RecordNamesItsFolder(dir))
        return;
    const std::string location = UninstallEntryLocation();
    if (!location.empty() && SameFile(InstallationFolder(location), dir))
        return;
    throw Exception(Concat({refusal, "\nIts ", InstallRecordName(), " names ", RecordedFolder(dir), "."}));
}

bool RunUninstall(const std::string& directoryText, const std::string& runningProgram, InstallUi& ui)
{
    CheckInstallation(directoryText);   // before anything is touched
    const std::string dir = InstallationFolder(directoryText);

    ui.SetCursor(crHourGlass);
    ScopeExit restoreCursor([&ui] { ui.SetCursor(crDefault); });
    ui.Progress(Concat({"Removing ", ProductTitle, " from ", dir}));
    std::vector<std::string> problems;
    std::vector<std::string> keep;   // files that must not be deleted (their registration stays)

    // The entry and the registration belong to the installation the entry names. An entry whose
    // folder is gone names no installation any more.
    const std::string location = UninstallEntryLocation();
    const bool entryElsewhere = !location.empty() && DirectoryPresent(InstallationFolder(location)) &&
                                !SameFile(InstallationFolder(location), dir);
    if (entryElsewhere)
        ui.Progress(Concat({"Left the registration alone: it belongs to the installation in ", location,
                            ", which the list of installed programs names"}));

    for (int i = 0; i < FilesToRegisterCount && !entryElsewhere; ++i) {
        const std::string path = JoinPath(dir, FilesToRegister[i]);
        const std::string ext = ExtractFileExt(FilesToRegister[i]);
        if (!FileExists(path)) {
            ui.Progress("Not there, nothing to unregister: " + path);
            continue;
        }
        try {
            if (ext == ".ocx" || ext == ".dll")
                RegisterServerLibrary(path, raUnregister, true);
            if (ext == ".exe")
                RegisterServerExe(path, raUnregister, true);
            if (ext == ".tlb")
                RegisterTypeLibrary(path, raUnregister, true);
            ui.Progress("Unregistered " + path);
        } catch (const Exception& e) {
            // Deleting a file whose registration stays would leave the system pointing at nothing.
            problems.push_back(Concat({path, " was not unregistered and was kept: ", e.Message()}));
            keep.push_back(FilesToRegister[i]);
        }
    }

    // The installed Setup.exe goes last: it is what the entry runs to try again, so it stays as
    // long as anything else of the product does.
    const std::string installedSetup = JoinPath(dir, "Setup.exe");
    const auto remove = [&](const std::string& path, bool running) {
        std::string problem;
        const Removal result = RemoveProductFile(path, running, ui, problem);
        if (result == Removal::AtRestart)
            ui.restartPending.push_back(path);
        if (result == Removal::Stays) {
            problems.push_back(problem);
            ui.Progress(problem);
        }
        return result;
    };
    for (int i = 0; i < FilesToCopyCount; ++i) {
        const std::string name = FilesToCopy[i];
        const std::string path = JoinPath(dir, name);
        bool kept = false;
        for (const std::string& k : keep)
            kept = kept || k == name;
        if (kept || !FileExists(path) || SamePath(path, installedSetup))
            continue;
        remove(path, false);
    }

    const auto fail = [&] {
        // The record, the installed Setup.exe and the entry stay, so that the uninstall finds this
        // folder again.
        ui.Progress(Concat({"Kept ", JoinPath(dir, InstallRecordName()), ", ", installedSetup,
                            " and the entry in the list of installed programs"}));
        ui.ShowMessage(UninstallFailedText(problems));
        return false;
    };
    if (!problems.empty())
        return fail();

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
    }

    const std::string record = JoinPath(dir, InstallRecordName());
    if (FileExists(record) && remove(record, false) == Removal::Stays)
        return fail();

    // The folder goes only when nothing is left in it: whatever else is there is not ours. A
    // process cannot remove its own current directory, so it moves out first. When only files
    // due at the restart are left, the folder goes after them.
    if (IsRootFolder(dir)) {
        ui.Progress(Concat({"Kept the folder ", dir, ": it is the root of a drive"}));
    } else if (!setupLeft && FolderHoldsOnlyPending(dir)) {
        const std::string current = GetCurrentDir();
        if (!current.empty() && SameFile(current, dir))
            SetCurrentDirectoryA(ExtractFilePath(dir).c_str());
        if (RemoveDirectoryA(dir.c_str())) {
            ui.Progress("Removed the folder " + dir);
        } else if (DeleteAtRestart(dir)) {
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
    const LONG status = RegDeleteKeyExA(HKEY_LOCAL_MACHINE, UninstallKeyPath().c_str(), RegView, 0);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        problems.push_back("The entry in the list of installed programs could not be removed: " +
                           SysErrorMessage(static_cast<DWORD>(status)));
        ui.ShowMessage(UninstallFailedText(problems));
        return false;
    }
    ui.Progress("Removed the entry HKLM\\" + UninstallKeyPath());
    for (const std::string& file : ui.restartPending)
        ui.Progress(Concat({"Waits for the restart: ", file, " is deleted when Windows next starts"}));
    return true;
}
