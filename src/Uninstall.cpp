// The entry in the list of installed programs and the uninstall procedure.
#include "Uninstall.h"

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

// True when the folder holds no entry other than `except` (a bare name; empty for none).
bool FolderHoldsOnly(const std::string& directory, const std::string& except)
{
    WIN32_FIND_DATAA found;
    const HANDLE find = FindFirstFileA(JoinPath(directory, "*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return false;
    bool only = true;
    do {
        const std::string name = found.cFileName;
        if (name != "." && name != ".." && !(!except.empty() && SamePath(name, except)))
            only = false;
    } while (only && FindNextFileA(find, &found));
    FindClose(find);
    return only;
}

// Schedules a file or an empty folder for deletion when Windows next starts.
bool DeleteAtRestart(const std::string& path)
{
    return MoveFileExA(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != 0;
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
    SetText(key.Get(), "DisplayIcon", setup);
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

std::string UninstalledText()
{
    return std::string(ProductTitle) + " was removed.";
}

std::string LocateInstallation(const std::string& dirSwitch, const std::string& runningProgram)
{
    if (!dirSwitch.empty())
        return dirSwitch;
    const std::string beside = ExtractFilePath(runningProgram);
    if (!beside.empty() && FileExists(beside + InstallRecordName()))
        return NormalizeInstallDir(beside);
    return UninstallEntryLocation();
}

void CheckInstallation(const std::string& directoryText)
{
    // Only a folder with our record was installed by us.
    const std::string normalized = NormalizeInstallDir(directoryText);
    if (normalized.empty() || !DirectoryPresent(normalized) || !FileExists(JoinPath(normalized, InstallRecordName())))
        throw Exception("There is no installation of " + std::string(ProductTitle) + " in " +
                        (normalized.empty() ? std::string("(no folder)") : normalized) + ".");
}

bool RunUninstall(const std::string& directoryText, const std::string& runningProgram, InstallUi& ui)
{
    CheckInstallation(directoryText);   // before anything is touched
    const std::string dir = FullPath(NormalizeInstallDir(directoryText));
    const std::string self = runningProgram.empty() ? std::string() : FullPath(runningProgram);

    ui.SetCursor(crHourGlass);
    ScopeExit restoreCursor([&ui] { ui.SetCursor(crDefault); });
    ui.Progress("Removing " + std::string(ProductTitle) + " from " + dir);
    std::vector<std::string> problems;
    std::vector<std::string> keep;   // files that must not be deleted (their registration stays)

    for (int i = 0; i < FilesToRegisterCount; ++i) {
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
            problems.push_back(path + " was not unregistered and was kept: " + e.Message());
            keep.push_back(FilesToRegister[i]);
        }
    }

    bool selfInFolder = false;
    for (int i = 0; i < FilesToCopyCount; ++i) {
        const std::string name = FilesToCopy[i];
        const std::string path = JoinPath(dir, name);
        bool kept = false;
        for (const std::string& k : keep)
            kept = kept || k == name;
        if (kept || !FileExists(path))
            continue;
        // A running program file cannot be deleted: it goes when Windows next starts, once the
        // rest went (until then it is what the entry runs to try again).
        if (!self.empty() && SamePath(path, self)) {
            selfInFolder = true;
            continue;
        }
        DWORD error = 0;
        if (DeleteOurFile(path, error)) {
            ui.Progress("Deleted " + path);
        } else if (InUse(error)) {
            problems.push_back(path + " is in use and was not deleted.");
            ui.Progress(problems.back());
        } else {
            problems.push_back(path + " was not deleted: " + SysErrorMessage(error));
            ui.Progress(problems.back());
        }
    }

    if (!problems.empty()) {
        // The record and the entry stay, so that the uninstall finds this folder again.
        ui.Progress("Kept " + JoinPath(dir, InstallRecordName()) + " and the entry in the list of installed programs");
        ui.ShowMessage(UninstallFailedText(problems));
        return false;
    }

    if (selfInFolder) {
        if (!DeleteAtRestart(self)) {
            problems.push_back(self + " is running and could not be scheduled for deletion: " +
                               SysErrorMessage(GetLastError()));
            ui.Progress(problems.back());
            ui.ShowMessage(UninstallFailedText(problems));
            return false;
        }
        ui.Progress("Scheduled for deletion at the next restart (it is the running program): " + self);
    }

    const std::string record = JoinPath(dir, InstallRecordName());
    DWORD error = 0;
    if (!DeleteOurFile(record, error)) {
        problems.push_back(record + " was not deleted: " + SysErrorMessage(error));
        ui.Progress(problems.back());
        ui.ShowMessage(UninstallFailedText(problems));
        return false;
    }
    ui.Progress("Deleted " + record);

    // The folder goes only when nothing is left in it: whatever else is there is not ours. A
    // process cannot remove its own current directory, so it moves out first.
    if (FolderHoldsOnly(dir, selfInFolder ? ExtractFileName(self) : std::string())) {
        const std::string current = GetCurrentDir();
        if (!current.empty() && SamePath(FullPath(current), dir))
            SetCurrentDirectoryA(ExtractFilePath(dir).c_str());
        if (!selfInFolder && RemoveDirectoryA(dir.c_str())) {
            ui.Progress("Removed the folder " + dir);
        } else if (DeleteAtRestart(dir)) {
            ui.Progress("Scheduled for removal at the next restart (empty once the program is gone): " + dir);
        } else {
            ui.Progress("The folder " + dir + " could not be removed: " + SysErrorMessage(GetLastError()));
        }
    } else {
        ui.Progress("Kept the folder " + dir + ": it holds files that were not installed by this setup");
    }

    // The entry goes when it is this folder's; a later installation elsewhere keeps its own.
    const std::string location = UninstallEntryLocation();
    if (!location.empty() && !SamePath(FullPath(location), dir)) {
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
    return true;
}
