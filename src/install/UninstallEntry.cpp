// The entry in the list of installed programs.
#include "install/UninstallEntry.h"

#include "install/VersionChange.h"
#include "unattended/RunEvents.h"
#include "platform/VersionInfo.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The 32-bit view: the shipped program is 32-bit, and a 64-bit build must meet the same entry.
constexpr REGSAM RegView = KEY_WOW64_32KEY;

// The installed product files' size in KiB, rounded up; files that are missing count nothing.
DWORD InstalledKiB(const ProductFiles& product, const std::string& directory)
{
    // The sum is kept in 64 bits and narrowed to a DWORD only after the division, so file sizes
    // that together pass 4 GiB do not wrap.
    std::uint64_t bytes = 0;
    for (const char* file : product.toCopy) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        // The size comes from the file's attributes, so no file is opened for it. A file that is
        // missing fails the call and adds nothing.
        if (GetFileAttributesExA(JoinPath(directory, file).c_str(), GetFileExInfoStandard, &data))
            bytes += (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }
    // Adding 1023 first makes the division round up: 1 and 1024 bytes both give 1, 1025 bytes give
    // 2, and 0 stays 0.
    return static_cast<DWORD>((bytes + 1023) / 1024);
}

// Registry calls return their error code instead of leaving it in GetLastError, so the status is
// passed in. It is a free function because creating the key needs the check before there is an
// EntryWriter.
void CheckEntryWrite(const ProductFiles& product, LONG status)
{
    if (status != ERROR_SUCCESS)
        throw Exception(Concat({"Could not add ", product.title, " to the list of installed programs.\n",
                                SysErrorMessage(static_cast<DWORD>(status))}));
}

// Writes the values of an open entry; each failure raises.
class EntryWriter {
public:
    // Borrows both the product and the key; the caller keeps them alive and closes the key.
    EntryWriter(const ProductFiles& product, HKEY key) : product_(product), key_(key) {}

    void Check(LONG status) const { CheckEntryWrite(product_, status); }
    void Text(const char* name, const std::string& text) const
    {
        // The size of a REG_SZ value counts the terminating NUL: "1.2" is stored as 4 bytes.
        Check(RegSetValueExA(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>(text.size() + 1)));
    }
    void Number(const char* name, DWORD number) const
    {
        Check(RegSetValueExA(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number));
    }
    // A text, or no value at all when the text is empty (so no stale value of an older build stays).
    void TextOrNone(const char* name, const std::string& text) const
    {
        if (!text.empty())
            Text(name, text);
        else
            RegDeleteValueA(key_, name);
    }

private:
    const ProductFiles& product_;
    HKEY key_;
};

}  // namespace

std::string UninstallKeyPath(const ProductFiles& product)
{
    // The path names no registry view, so whoever opens, creates or deletes this key must pass
    // RegView as well.
    return std::string("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + product.title;
}

std::string UninstallKeyText(const ProductFiles& product)
{
    BOOL wow64 = FALSE;
    // A 64-bit build runs only on 64-bit Windows, so its pointer size settles the question; a
    // 32-bit build has to ask whether it runs under WOW64.
    const bool windows64 = sizeof(void*) == 8 || (IsWow64Process(GetCurrentProcess(), &wow64) && wow64);
    if (!windows64)
        return "HKLM\\" + UninstallKeyPath(product);
    // WOW6432Node belongs between "Software\" and the rest, so that prefix is cut off and written
    // anew. The text is for people to read; the code reaches the key through RegView.
    return "HKLM\\Software\\WOW6432Node\\" + UninstallKeyPath(product).substr(std::strlen("Software\\")) +
           " (the 32-bit view of the registry)";
}

void WriteUninstallEntry(const ProductFiles& product, const std::string& directory)
{
    // Made absolute because the entry is read later by processes with another current directory.
    const std::string dir = FullPath(directory);
    const std::string setup = JoinPath(dir, "Setup.exe");
    // The installed Setup.exe's own version and publisher: what the list shows is what is installed,
    // whichever program ran the installation.
    const ProgramVersionInfo facts = ReadFileVersion(setup);

    HKEY created = nullptr;
    // Opens the entry when it exists and creates it otherwise, so a reinstallation updates the
    // values in place. KEY_SET_VALUE covers both writing values and deleting them.
    CheckEntryWrite(product, RegCreateKeyExA(HKEY_LOCAL_MACHINE, UninstallKeyPath(product).c_str(), 0, nullptr,
                                             REG_OPTION_NON_VOLATILE, KEY_SET_VALUE | RegView, nullptr, &created,
                                             nullptr));
    const UniqueRegKey key(created);
    const EntryWriter entry(product, key.Get());
    entry.Text("DisplayName", product.title);
    entry.TextOrNone("DisplayVersion", facts.version);
    entry.TextOrNone("Publisher", facts.publisher);
    entry.Text("InstallLocation", dir);
    // ",0": the first icon of the file, so that a comma in the path is not read as an icon index.
    entry.Text("DisplayIcon", setup + ",0");
    // The quotes keep a path with blanks, such as one below "Program Files", together as the
    // program's name, apart from the switches.
    entry.Text("UninstallString", "\"" + setup + "\" /uninstall");
    entry.Text("QuietUninstallString", "\"" + setup + "\" /uninstall /quiet");
    // Measured in the installed folder, so the product files must have been copied before the
    // entry is written.
    entry.Number("EstimatedSize", InstalledKiB(product, dir));
    // The day of this installation (the list's own yyyymmdd), and the component's own version, which
    // the product's does not tell.
    SYSTEMTIME today;
    GetLocalTime(&today);
    // Zero padding keeps the text at eight digits: day 5 of month 3 ends in "0305".
    entry.Text("InstallDate", Format("%04u%02u%02u", today.wYear, today.wMonth, today.wDay));
    // Needs at least one file in toRegister; front() of an empty list is undefined.
    const std::string component = ComponentVersion(JoinPath(dir, product.toRegister.front()));
    // An empty version is passed on as it is, so that TextOrNone removes Comments instead of
    // leaving a file name alone there.
    entry.TextOrNone("Comments", component.empty() ? component : Concat({product.toRegister.front(), " ", component}));
    // With these two values set, the list offers no change or repair, only the removal.
    entry.Number("NoModify", 1);
    entry.Number("NoRepair", 1);
}

std::string UninstallEntryText(const ProductFiles& product, const char* name)
{
    HKEY opened = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, UninstallKeyPath(product).c_str(), 0, KEY_QUERY_VALUE | RegView, &opened) !=
        ERROR_SUCCESS)
        return "";
    const UniqueRegKey key(opened);
    DWORD type = 0;
    DWORD size = 0;
    // The first query passes no buffer and learns only type and size. Values of another type are
    // treated like missing ones.
    if (RegQueryValueExA(key.Get(), name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ ||
        size == 0)
        return "";
    std::string text(size, '\0');
    // Should the value have grown since the first query, the buffer is too small, the call fails
    // and the result is empty.
    if (RegQueryValueExA(key.Get(), name, nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()), &size) !=
        ERROR_SUCCESS)
        return "";
    // The stored size usually counts the NUL, but the registry does not guarantee one. Cutting at
    // the first NUL handles both: "1.2" read as 4 bytes becomes 3 characters.
    text.resize(std::strlen(text.c_str()));
    return text;
}

std::string UninstallEntryLocation(const ProductFiles& product)
{
    return UninstallEntryText(product, "InstallLocation");
}

InstalledProduct FindInstalledProduct(const ProductFiles& product)
{
    InstalledProduct installed;
    installed.location = UninstallEntryLocation(product);
    installed.present = !installed.location.empty() && FileExists(JoinPath(installed.location, product.RecordName()));
    return installed;
}

LONG DeleteUninstallEntry(const ProductFiles& product)
{
    // Returns the status instead of raising, so that the caller decides whether a missing entry
    // matters.
    return RegDeleteKeyExA(HKEY_LOCAL_MACHINE, UninstallKeyPath(product).c_str(), RegView, 0);
}

namespace {

// The subkeys' names of an open key.
std::vector<std::string> Subkeys(HKEY key)
{
    // The names are collected before the caller deletes anything: deleting during the enumeration
    // would shift the indexes and skip keys.
    std::vector<std::string> names;
    char name[256];
    for (DWORD i = 0;; ++i) {
        // Set again on each pass, because the call overwrites it with the length of the name
        // found.
        DWORD size = sizeof name;
        const LONG status = RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status == ERROR_SUCCESS)
            names.emplace_back(name, size);
    }
    return names;
}

// The default text of a key below `root`; empty when there is none.
std::string DefaultText(HKEY root, const std::string& path)
{
    char text[MAX_PATH * 2] = "";
    DWORD size = sizeof text;
    // RRF_NOEXPAND leaves variables such as %SystemRoot% as they are written. A text too long for
    // the buffer fails the call and counts as none.
    if (RegGetValueA(root, path.c_str(), nullptr, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, text,
                     &size) != ERROR_SUCCESS)
        return "";
    return text;
}

// True when `path` names a file directly in `folder` (as texts: the folder is gone).
bool LiesIn(std::string path, const std::string& folder)
{
    if (path.size() > 1 && path.front() == '"')
        path = path.substr(1, path.find('"', 1) - 1);
    std::string parent = ExtractFilePath(path);
    if (!parent.empty() && parent.back() == '\\')
        parent.pop_back();
    // Only the direct parent counts: a file in C:\App\Sub does not lie in C:\App. `folder` must
    // come without a trailing backslash, since the parent has lost its own.
    return !parent.empty() && SameText(ToWide(parent), ToWide(folder));
}

// Reports a failure without raising, so that one key that cannot be removed does not stop the
// removal of the others.
void Removed(InstallUi& ui, LONG status, const std::string& what)
{
    ui.Progress(status == ERROR_SUCCESS
                    ? "Removed " + what
                    : Concat({what, " could not be removed: ", SysErrorMessage(static_cast<DWORD>(status))}));
}

// The classes served from a file in `folder`, the ProgIDs that name them, and the versions of type
// libraries whose file lies there.
void RemoveRegistrationsFrom(const std::string& folder, InstallUi& ui)
{
    HKEY opened = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, &opened) == ERROR_SUCCESS) {
        const UniqueRegKey classes(opened);
        for (const std::string& clsid : Subkeys(classes.Get())) {
            const std::string server = DefaultText(classes.Get(), clsid + "\\InprocServer32");
            if (server.empty() || !LiesIn(server, folder))
                continue;
            for (const char* name : {"\\ProgID", "\\VersionIndependentProgID"}) {
                const std::string progId = DefaultText(classes.Get(), clsid + name);
                // A ProgID goes only when its own CLSID points back to this class; another class
                // may have taken the name over. This has to happen before the class is deleted,
                // since the ProgIDs are read from below it.
                if (!progId.empty() && SameText(ToWide(DefaultText(HKEY_CLASSES_ROOT, progId + "\\CLSID")), ToWide(clsid)))
                    Removed(ui, RegDeleteTreeA(HKEY_CLASSES_ROOT, progId.c_str()), "the ProgID " + progId);
            }
            Removed(ui, RegDeleteTreeA(classes.Get(), clsid.c_str()),
                    Concat({"the class ", clsid, " (", server, ")"}));
        }
    }
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "TypeLib", 0, KEY_READ, &opened) != ERROR_SUCCESS)
        return;
    const UniqueRegKey libraries(opened);
    for (const std::string& library : Subkeys(libraries.Get())) {
        HKEY versions = nullptr;
        if (RegOpenKeyExA(libraries.Get(), library.c_str(), 0, KEY_READ | KEY_WRITE, &versions) != ERROR_SUCCESS)
            continue;
        const UniqueRegKey owner(versions);
        bool kept = false;
        for (const std::string& version : Subkeys(versions)) {
            bool here = false;
            HKEY locales = nullptr;
            if (RegOpenKeyExA(versions, version.c_str(), 0, KEY_READ, &locales) == ERROR_SUCCESS) {
                // Closes the key at the end of this block, before the version's tree is deleted.
                const UniqueRegKey localesOwner(locales);
                for (const std::string& locale : Subkeys(locales))
                    for (const char* platform : {"\\win32", "\\win64"})
                        here = here || LiesIn(DefaultText(locales, locale + platform), folder);
            }
            if (here)
                Removed(ui, RegDeleteTreeA(versions, version.c_str()), Concat({"the type library ", library, " ", version}));
            else
                kept = true;
        }
        // `kept` spares a library that has a version elsewhere; listing the versions again spares
        // one whose version could not be deleted.
        if (!kept && Subkeys(versions).empty())
            RegDeleteKeyA(libraries.Get(), library.c_str());
    }
}

}  // namespace

bool RemoveOrphanedEntry(const ProductFiles& product, const std::string& folder, InstallUi& ui)
{
    ui.Progress(Concat({"Removing the entry of ", product.title, ": ", folder, " no longer holds an installation"}));
    // The entry is removed last because it is what names the folder: if the run breaks off
    // earlier, a later one can still find the orphaned installation.
    RemoveRegistrationsFrom(folder, ui);
    char messages[MAX_PATH * 2] = "";
    DWORD size = sizeof messages;
    // The event source goes only when its message file lay in this folder; one that points
    // elsewhere is left alone.
    if (RegGetValueA(HKEY_LOCAL_MACHINE, EventSourceKeyPath(product).c_str(), "EventMessageFile",
                     RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, messages, &size) == ERROR_SUCCESS &&
        LiesIn(messages, folder))
        Removed(ui, DeleteEventSource(product), Concat({"the event source \"", EventSourceName(product), "\""}));
    const LONG status = DeleteUninstallEntry(product);
    // An entry that is already gone counts as removed. Only this status decides the result;
    // failures of the earlier steps are just reported.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        ui.ShowMessage(Concat({"The entry in the list of installed programs could not be removed: ",
                               SysErrorMessage(static_cast<DWORD>(status))}));
        return false;
    }
    ui.Progress("Removed the entry " + UninstallKeyText(product));
    return true;
}
