// The entry in the list of installed programs.
#include "install/UninstallEntry.h"

#include "platform/VersionInfo.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"

#include <cstdint>
#include <cstring>

namespace {

// The 32-bit view: the shipped program is 32-bit, and a 64-bit build must meet the same entry.
constexpr REGSAM RegView = KEY_WOW64_32KEY;

// The installed product files' size in KiB, rounded up; files that are missing count nothing.
DWORD InstalledKiB(const ProductFiles& product, const std::string& directory)
{
    std::uint64_t bytes = 0;
    for (const char* file : product.toCopy) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (GetFileAttributesExA(JoinPath(directory, file).c_str(), GetFileExInfoStandard, &data))
            bytes += (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }
    return static_cast<DWORD>((bytes + 1023) / 1024);
}

void CheckEntryWrite(const ProductFiles& product, LONG status)
{
    if (status != ERROR_SUCCESS)
        throw Exception(Concat({"Could not add ", product.title, " to the list of installed programs.\n",
                                SysErrorMessage(static_cast<DWORD>(status))}));
}

// Writes the values of an open entry; each failure raises.
class EntryWriter {
public:
    EntryWriter(const ProductFiles& product, HKEY key) : product_(product), key_(key) {}

    void Check(LONG status) const { CheckEntryWrite(product_, status); }
    void Text(const char* name, const std::string& text) const
    {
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
    return std::string("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + product.title;
}

std::string UninstallKeyText(const ProductFiles& product)
{
    BOOL wow64 = FALSE;
    const bool windows64 = sizeof(void*) == 8 || (IsWow64Process(GetCurrentProcess(), &wow64) && wow64);
    if (!windows64)
        return "HKLM\\" + UninstallKeyPath(product);
    return "HKLM\\Software\\WOW6432Node\\" + UninstallKeyPath(product).substr(std::strlen("Software\\")) +
           " (the 32-bit view of the registry)";
}

void WriteUninstallEntry(const ProductFiles& product, const std::string& directory)
{
    const std::string dir = FullPath(directory);
    const std::string setup = JoinPath(dir, "Setup.exe");
    // The installed Setup.exe's own version and publisher: what the list shows is what is installed,
    // whichever program ran the installation.
    const ProgramVersionInfo facts = ReadFileVersion(setup);

    HKEY created = nullptr;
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
    entry.Text("UninstallString", "\"" + setup + "\" /uninstall");
    entry.Text("QuietUninstallString", "\"" + setup + "\" /uninstall /quiet");
    entry.Number("EstimatedSize", InstalledKiB(product, dir));
    entry.Number("NoModify", 1);
    entry.Number("NoRepair", 1);
}

std::string UninstallEntryLocation(const ProductFiles& product)
{
    HKEY opened = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, UninstallKeyPath(product).c_str(), 0, KEY_QUERY_VALUE | RegView, &opened) !=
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

LONG DeleteUninstallEntry(const ProductFiles& product)
{
    return RegDeleteKeyExA(HKEY_LOCAL_MACHINE, UninstallKeyPath(product).c_str(), RegView, 0);
}
