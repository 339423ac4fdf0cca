// The entry in the list of installed programs and the uninstall procedure.
#include "Uninstall.h"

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
    std::string full(MAX_PATH, '\0');
    DWORD length = GetFullPathNameA(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length >= full.size()) {
        full.resize(length);
        length = GetFullPathNameA(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    if (length == 0 || length >= full.size())
        return path;
    full.resize(length);
    return full;
}

bool SamePath(const std::string& a, const std::string& b)
{
    return CompareStringA(LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE, a.c_str(), -1, b.c_str(), -1) == CSTR_EQUAL;
}

// What the list of installed programs shows from the version resource.
struct VersionFacts {
    std::string version;     // the product version numbers, "1.0.0.0"
    std::string publisher;   // the CompanyName text
};

std::string Narrow(const wchar_t* text, std::size_t maxChars)
{
    std::size_t length = 0;
    while (length < maxChars && text[length] != L'\0')
        ++length;
    if (length == 0)
        return "";
    const int wide = static_cast<int>(length);
    const int size = WideCharToMultiByte(CP_ACP, 0, text, wide, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_ACP, 0, text, wide, result.data(), size, nullptr, nullptr);
    return result;
}

// Walks one block of a VERSIONINFO resource and its children: a length, a value length, a type,
// a key text, the value and the children, each part aligned to 4 bytes from the resource's start.
// Collects the fixed numbers and the CompanyName text.
void WalkVersionBlock(const BYTE* base, std::size_t offset, std::size_t end, int depth, VersionFacts& facts)
{
    const auto align = [](std::size_t at) { return (at + 3) & ~static_cast<std::size_t>(3); };
    while (offset + 6 <= end) {
        WORD header[3];
        std::memcpy(header, base + offset, sizeof header);
        const std::size_t length = header[0];
        if (length < 6 || offset + length > end)
            return;
        const std::size_t blockEnd = offset + length;
        const auto* key = reinterpret_cast<const wchar_t*>(base + offset + 6);
        const std::size_t keyChars = (blockEnd - offset - 6) / sizeof(wchar_t);
        std::size_t keyLength = 0;
        while (keyLength < keyChars && key[keyLength] != L'\0')
            ++keyLength;
        const std::string name = Narrow(key, keyLength);
        std::size_t value = align(offset + 6 + (keyLength + 1) * sizeof(wchar_t));
        // A text value counts its length in characters, a binary one in bytes.
        const std::size_t valueBytes = header[2] == 1 ? header[1] * sizeof(wchar_t) : header[1];

        if (depth == 0 && header[1] >= sizeof(VS_FIXEDFILEINFO) && value + sizeof(VS_FIXEDFILEINFO) <= blockEnd) {
            VS_FIXEDFILEINFO fixed;
            std::memcpy(&fixed, base + value, sizeof fixed);
            if (fixed.dwSignature == 0xFEEF04BD)
                facts.version = Format("%lu.%lu.%lu.%lu", static_cast<unsigned long>(HIWORD(fixed.dwProductVersionMS)),
                                       static_cast<unsigned long>(LOWORD(fixed.dwProductVersionMS)),
                                       static_cast<unsigned long>(HIWORD(fixed.dwProductVersionLS)),
                                       static_cast<unsigned long>(LOWORD(fixed.dwProductVersionLS)));
        }
        if (depth == 3 && name == "CompanyName" && facts.publisher.empty() && value < blockEnd)
            facts.publisher = Narrow(reinterpret_cast<const wchar_t*>(base + value), (blockEnd - value) / sizeof(wchar_t));
        // The root's children follow its fixed numbers; StringFileInfo holds tables, tables hold texts.
        const std::size_t children = align(value + valueBytes);
        if (depth < 3 && (depth == 0 || name == "StringFileInfo" || depth == 2))
            WalkVersionBlock(base, children, blockEnd, depth + 1, facts);
        offset = align(blockEnd);
    }
}

// The running program's version numbers and publisher; empty texts when it has no version resource.
VersionFacts ReadVersionFacts()
{
    VersionFacts facts;
    const HMODULE module = GetModuleHandleA(nullptr);
    const HRSRC info = FindResourceA(module, MAKEINTRESOURCEA(VS_VERSION_INFO), MAKEINTRESOURCEA(16));   // RT_VERSION
    const HGLOBAL loaded = info ? LoadResource(module, info) : nullptr;
    const auto* data = loaded ? static_cast<const BYTE*>(LockResource(loaded)) : nullptr;
    if (data)
        WalkVersionBlock(data, 0, SizeofResource(module, info), 0, facts);
    return facts;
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
    const VersionFacts facts = ReadVersionFacts();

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
