// The journal of a run that changes an installation.
#include "install/Journal.h"

#include "platform/Paths.h"
#include "platform/SysUtils.h"

#include <sddl.h>

#include <cstring>
#include <memory>

namespace {

// Keeps the plan and the progress of an installation run on disk, as lines of tab-separated
// fields: a header, the plan, the line End, then stage lines. Begin writes the whole plan that
// JournalText builds, Mark adds a stage, Resume reopens an existing journal and Remove deletes it.
// ReadJournal and ParseJournal turn the text back into a plan and the furthest stage reached, so a
// change to the form of a line belongs in both JournalText and ParseJournal. RegistrySnapshot
// supplies the registry part: Take reads a key's values and Restore puts them back.
constexpr const char* Version = "1";

// UTF-8 on the disk: the run's ANSI code page may not be the next run's.
std::string Utf8(const std::wstring& text)
{
    // WideCharToMultiByte fails on a length of 0, so an empty text is answered here. The first
    // call below only measures; as the length is passed explicitly, the size has no terminator in
    // it.
    if (text.empty())
        return std::string();
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                         nullptr);
    std::string result(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr,
                            nullptr);
    return result;
}

// Returns false on bytes that are not valid UTF-8: MB_ERR_INVALID_CHARS makes the call fail where
// it would otherwise put replacement characters into a path. An empty text is valid and gives an
// empty result.
bool FromUtf8(const std::string& text, std::wstring& wide)
{
    wide.clear();
    if (text.empty())
        return true;
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
    if (size <= 0)
        return false;
    wide.resize(static_cast<std::size_t>(size));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return true;
}

// A path back in the ANSI code page; false when it cannot be spelled there exactly.
bool PathFromUtf8(const std::string& text, std::string& path)
{
    std::wstring wide;
    if (!FromUtf8(text, wide))
        return false;
    path = ToAnsi(wide.c_str());
    // A character missing from the code page comes back from ToAnsi as a substitute, and the path
    // would then name another file. Converting back and comparing finds that: a Cyrillic name read
    // under a Western code page gives false.
    return ToWide(path) == wide;
}

// Two lowercase digits per byte, high half first: 0xA7 becomes "a7". The loop takes the bytes as
// unsigned because a negative char would index before the digits.
std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// The reverse of Hex, and as strict: an odd length, a capital A to F or any other character gives
// false, with `bytes` possibly filled in part. "a7" gives 10 * 16 + 7 = 167.
bool FromHex(const std::string& text, std::string& bytes)
{
    if (text.size() % 2 != 0)
        return false;
    const auto nibble = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = nibble(text[i]), low = nibble(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes += static_cast<char>(high * 16 + low);
    }
    return true;
}

// The raw UTF-16 units in memory order, so L"A" becomes "4100". Registry names go this way rather
// than through Utf8 because they may hold unpaired surrogates, which UTF-8 conversion would
// replace.
std::string HexOf(const std::wstring& text)
{
    return Hex(std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t)));
}

// Takes back what HexOf wrote. A byte count that is not a whole number of wchar_t is refused: "41"
// alone is half a character.
bool WideFromHex(const std::string& text, std::wstring& wide)
{
    std::string bytes;
    if (!FromHex(text, bytes) || bytes.size() % sizeof(wchar_t) != 0)
        return false;
    wide.assign(bytes.size() / sizeof(wchar_t), L'\0');
    std::memcpy(wide.data(), bytes.data(), bytes.size());
    return true;
}

// Splits at each tab and keeps empty fields, so that ParseJournal can go by the count:
// "File\ta\t\t\tnow" gives five fields, two of them empty. The result has at least one field even
// for an empty line, which makes front() valid there.
std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    std::string::size_type at = 0;
    for (;;) {
        const std::string::size_type tab = line.find('\t', at);
        fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos)
            return fields;
        at = tab + 1;
    }
}

// These words are the file format: JournalStageLine writes them and ParseJournal compares with
// them. Renaming one makes journals already on a disk unreadable.
const char* StageName(JournalStage stage)
{
    switch (stage) {
    case JournalStage::Prepared: return "Prepared";
    case JournalStage::Changing: return "Changing";
    case JournalStage::Unregistering: return "Unregistering";
    case JournalStage::Complete: return "Complete";
    }
    return "";
}

// ParseJournal wants this line to match exactly, so a journal with another title or another
// Version is reported as damaged and its plan is not read.
std::string Header(const ProductFiles& product)
{
    return Concat({product.title, " Setup journal ", Version});
}

// Opens the key in the registry view (32-bit or 64-bit) that the snapshot names, since the view
// flag is part of the access mask. The caller owns the handle; on nullptr, `status` tells a
// missing key from one that cannot be read.
HKEY OpenSnapshotKey(const RegistrySnapshot& snapshot, REGSAM access, LONG& status)
{
    HKEY key = nullptr;
    status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, snapshot.key.c_str(), 0, access | snapshot.view, &key);
    return status == ERROR_SUCCESS ? key : nullptr;
}

}  // namespace

// Reads the values of one key under HKLM, not its subkeys. A missing key is a result, not an
// error: the snapshot comes back without values, and Restore deletes a key whose `existed` is
// false. Any other failure raises, so that no incomplete snapshot is returned.
RegistrySnapshot RegistrySnapshot::Take(const std::wstring& key, REGSAM view)
{
    RegistrySnapshot snapshot;
    snapshot.key = key;
    snapshot.view = view;
    LONG status = ERROR_SUCCESS;
    const UniqueRegKey opened(OpenSnapshotKey(snapshot, KEY_QUERY_VALUE, status));
    if (status == ERROR_FILE_NOT_FOUND)
        return snapshot;
    if (status != ERROR_SUCCESS)
        throw Exception(Concat({"Cannot read the registry key HKLM\\", ToAnsi(key.c_str()), ": ",
                                SysErrorMessage(static_cast<DWORD>(status))}));
    snapshot.existed = true;
    DWORD count = 0, longestName = 0, longestData = 0;
    status = RegQueryInfoKeyW(opened.Get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &longestName,
                              &longestData, nullptr, nullptr);
    for (DWORD i = 0; status == ERROR_SUCCESS && i < count; ++i) {
        // The longest name is reported without its terminator, but RegEnumValueW needs room for
        // it, hence the + 1. Both strings are then cut to the sizes that the call returned.
        std::wstring name(longestName + 1, L'\0');
        std::string data(longestData, '\0');
        DWORD nameSize = longestName + 1, dataSize = longestData, type = REG_NONE;
        status = RegEnumValueW(opened.Get(), i, name.data(), &nameSize, nullptr, &type,
                               reinterpret_cast<BYTE*>(data.data()), &dataSize);
        if (status == ERROR_SUCCESS) {
            name.resize(nameSize);
            data.resize(dataSize);
            snapshot.values.push_back({std::move(name), type, std::move(data)});
        }
    }
    // ERROR_NO_MORE_ITEMS means that a value disappeared after the count was taken; what was read
    // still stands.
    if (status != ERROR_SUCCESS && status != ERROR_NO_MORE_ITEMS)
        throw Exception(Concat({"Cannot read the registry key HKLM\\", ToAnsi(key.c_str()), ": ",
                                SysErrorMessage(static_cast<DWORD>(status))}));
    return snapshot;
}

// Returns a Windows status instead of raising, and stops at the first failure. It can be run again
// after that, since it empties the key before it writes the saved values.
LONG RegistrySnapshot::Restore() const
{
    if (!existed) {
        // RegDeleteKeyExW does not delete a key that has subkeys; its error is then returned. A
        // key that is already gone counts as restored.
        const LONG status = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), view, 0);
        return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
    }
    HKEY created = nullptr;
    LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_QUERY_VALUE | KEY_SET_VALUE | view, nullptr, &created, nullptr);
    if (status != ERROR_SUCCESS)
        return status;
    const UniqueRegKey opened(created);
    // The values the run added go; the old ones come back with their old types and bytes.
    for (;;) {
        // A value name has at most 16,383 characters, so with its terminator it fits. The index
        // stays 0 because each deletion moves the remaining values up; counting upwards would skip
        // some.
        wchar_t name[16384];
        DWORD size = 16384;
        status = RegEnumValueW(opened.Get(), 0, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (status != ERROR_SUCCESS)
            break;
        status = RegDeleteValueW(opened.Get(), name);
        if (status != ERROR_SUCCESS)
            return status;
    }
    if (status != ERROR_NO_MORE_ITEMS)
        return status;
    for (const Value& value : values) {
        status = RegSetValueExW(opened.Get(), value.name.c_str(), 0, value.type,
                                reinterpret_cast<const BYTE*>(value.data.data()), static_cast<DWORD>(value.data.size()));
        if (status != ERROR_SUCCESS)
            return status;
    }
    return ERROR_SUCCESS;
}

// The journal is named after the first file to register: Quenby.ocx gives Quenby.jnl in `folder`.
// `product.toRegister` must not be empty.
std::string JournalPath(const ProductFiles& product, const std::string& folder)
{
    return JoinPath(folder, ChangeFileExt(product.toRegister.front(), ".jnl"));
}

// The order carries meaning for ParseJournal: the header comes first, Value lines belong to the
// Key line before them, and End closes the plan. Without End the journal counts as cut short,
// which is how a half-written plan is recognised.
std::string JournalText(const ProductFiles& product, const JournalPlan& plan)
{
    const auto path = [](const std::string& text) { return Utf8(ToWide(text)); };
    std::string text = Header(product) + "\r\n";
    text += Concat({"Folder\t", path(plan.folder), "\r\n"});
    text += Concat({"Versions\t", plan.from, "\t", plan.to, "\r\n"});
    for (const std::string& folder : plan.madeFolders)
        text += Concat({"Made\t", path(folder), "\r\n"});
    for (const JournalFile& file : plan.files)
        text += Concat({"File\t", path(file.target), "\t", path(file.staged), "\t", path(file.aside), "\t",
                        file.atRestart ? "restart" : "now", "\r\n"});
    for (const std::string& component : plan.components)
        text += Concat({"Component\t", path(component), "\r\n"});
    text += Concat({"Reregister\t", plan.reregister ? "1" : "0", "\r\n"});
    for (const RegistrySnapshot& key : plan.keys) {
        text += Concat({"Key\t", HexOf(key.key), "\t", Format("%lu", static_cast<unsigned long>(key.view)), "\t",
                        key.existed ? "1" : "0", "\r\n"});
        for (const RegistrySnapshot::Value& value : key.values)
            text += Concat({"Value\t", HexOf(value.name), "\t", Format("%lu", static_cast<unsigned long>(value.type)),
                            "\t", Hex(value.data), "\r\n"});
    }
    return text + "End\r\n";
}

std::string JournalStageLine(JournalStage stage)
{
    return Concat({"Stage\t", StageName(stage), "\r\n"});
}

// Only a journal that passes all the checks gets Kind::Read. The kind is Damaged from the start,
// and a damaged result may carry a partly filled plan, so `kind` has to be looked at first.
JournalRead ParseJournal(const ProductFiles& product, const std::string& text)
{
    JournalRead read;
    read.kind = JournalRead::Kind::Damaged;
    std::vector<std::string> lines;
    for (std::string::size_type at = 0; at < text.size();) {
        const std::string::size_type end = text.find("\r\n", at);
        if (end == std::string::npos) {
            // A line cut short: a stage whose write was under way when the run ended. It changes
            // nothing that the disk does not tell anyway; any earlier line would be damage.
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    const auto damaged = [&read](const std::string& problem) {
        read.problem = problem;
        return read;
    };
    if (lines.empty() || lines.front() != Header(product))
        return damaged("it does not begin as a journal of this setup program does");
    bool ended = false;
    JournalPlan& plan = read.plan;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> f = Fields(lines[i]);
        const std::string& kind = f.front();
        const std::string where = "line " + std::to_string(i + 1);
        // After End only stage lines may follow; a second plan line there is damage.
        if (ended) {
            if (kind != "Stage" || f.size() != 2)
                return damaged(where + " is not a stage");
            bool known = false;
            for (const JournalStage stage : {JournalStage::Prepared, JournalStage::Changing,
                                             JournalStage::Unregistering, JournalStage::Complete})
                if (f[1] == StageName(stage)) {
                    known = true;
                    // A line can raise the stage but not lower it, whatever order the lines stand
                    // in. The comparison uses the order of the JournalStage enumerators, so they
                    // must stay in order of progress.
                    if (stage > read.stage)
                        read.stage = stage;
                }
            if (!known)
                return damaged(where + " names no stage");
            continue;
        }
        // Each branch tests the number of fields together with the word, so a known word with a
        // field too many or too few ends in the last branch, like an unknown word.
        bool ok = true;
        if (kind == "Folder" && f.size() == 2) {
            ok = PathFromUtf8(f[1], plan.folder);
        } else if (kind == "Versions" && f.size() == 3) {
            plan.from = f[1];
            plan.to = f[2];
        } else if (kind == "Made" && f.size() == 2) {
            plan.madeFolders.emplace_back();
            ok = PathFromUtf8(f[1], plan.madeFolders.back());
        } else if (kind == "File" && f.size() == 5 && (f[4] == "now" || f[4] == "restart")) {
            JournalFile file;
            // The target is required; the staged and the aside path may be empty.
            ok = PathFromUtf8(f[1], file.target) && PathFromUtf8(f[2], file.staged) && PathFromUtf8(f[3], file.aside) &&
                 !file.target.empty();
            file.atRestart = f[4] == "restart";
            plan.files.push_back(std::move(file));
        } else if (kind == "Component" && f.size() == 2) {
            plan.components.emplace_back();
            ok = PathFromUtf8(f[1], plan.components.back());
        } else if (kind == "Reregister" && f.size() == 2 && (f[1] == "0" || f[1] == "1")) {
            plan.reregister = f[1] == "1";
        } else if (kind == "Key" && f.size() == 4 && (f[3] == "0" || f[3] == "1")) {
            RegistrySnapshot key;
            key.view = static_cast<REGSAM>(std::strtoul(f[2].c_str(), nullptr, 10));
            key.existed = f[3] == "1";
            // An empty key name would mean HKLM itself, whose values Restore would then clear. The
            // view is limited to these three because it is combined with the access rights when
            // the key is opened, where another number would ask for other rights.
            ok = WideFromHex(f[1], key.key) && !key.key.empty() &&
                 (key.view == 0 || key.view == KEY_WOW64_32KEY || key.view == KEY_WOW64_64KEY);
            plan.keys.push_back(std::move(key));
        } else if (kind == "Value" && f.size() == 4 && !plan.keys.empty() && plan.keys.back().existed) {
            // A value is accepted only after a Key line that says the key existed; it goes to the
            // latest such key.
            RegistrySnapshot::Value value;
            value.type = static_cast<DWORD>(std::strtoul(f[2].c_str(), nullptr, 10));
            ok = WideFromHex(f[1], value.name) && FromHex(f[3], value.data);
            plan.keys.back().values.push_back(std::move(value));
        } else if (kind == "End" && f.size() == 1) {
            ended = true;
        } else {
            ok = false;
        }
        if (!ok)
            return damaged(where + " cannot be read");
    }
    if (!ended)
        return damaged("its plan is cut short");
    if (plan.folder.empty())
        return damaged("it names no installation folder");
    read.kind = JournalRead::Kind::Read;
    return read;
}

JournalRead ReadJournal(const ProductFiles& product, const std::string& path)
{
    std::string text;
    if (!ReadWholeFile(path, text)) {
        // Taken at once, before another call can replace it. Errors outside the list below, such
        // as a denied access, are reported as damage: taking them for "no journal" would hide an
        // unfinished run.
        const DWORD error = GetLastError();
        JournalRead read;
        // No journal: none there, or no folder that could hold one.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_FILENAME_EXCED_RANGE ||
            error == ERROR_INVALID_NAME || error == ERROR_BAD_PATHNAME || error == ERROR_INVALID_DRIVE ||
            error == ERROR_NOT_READY || error == ERROR_DIRECTORY)
            return read;
        read.kind = JournalRead::Kind::Damaged;
        read.problem = "it cannot be read: " + SysErrorMessage(error);
        return read;
    }
    return ParseJournal(product, text);
}

// The P keeps out entries inherited from the folder, which would otherwise add that folder's
// rights to the two given here. The result is empty on failure, and Begin tests for that.
UniqueLocal JournalSecurity()
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1,
                                                              &descriptor, nullptr))
        return UniqueLocal();
    return UniqueLocal(descriptor);
}

// Closes the file without deleting it. Unless Remove was called, the journal stays on the disk for
// ReadJournal to find.
InstallJournal::~InstallJournal()
{
    if (file_ != INVALID_HANDLE_VALUE)
        CloseHandle(file_);
}

bool InstallJournal::Begin(const std::string& path, const ProductFiles& product, const JournalPlan& plan)
{
    // Administrators and the system only: it names what the run replaces, and a journal changed by
    // someone else would have the next run move files where that one wants.
    const UniqueLocal descriptor = JournalSecurity();
    if (!descriptor)
        return false;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.Get(), FALSE};
    // CREATE_NEW fails when a journal is already there, so one left by an earlier run is not
    // overwritten. DELETE access is what Remove needs to delete through this handle, and the
    // sharing mode lets others read but not write while it is open.
    file_ = CreateFileW(ToWide(path).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, &attributes, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (file_ == INVALID_HANDLE_VALUE)
        return false;
    path_ = path;
    // The plan is flushed before Begin returns true, so the caller can start changing files
    // knowing that it is on the disk. On failure the incomplete file is removed, and the error is
    // saved first because Remove makes calls that overwrite it.
    if (Append(JournalText(product, plan)) && FlushFileBuffers(file_))
        return true;
    const DWORD error = GetLastError();
    Remove();
    SetLastError(error);
    return false;
}

bool InstallJournal::Resume(const std::string& path)
{
    file_ = CreateFileW(ToWide(path).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (file_ == INVALID_HANDLE_VALUE)
        return false;
    path_ = path;
    // A newly opened file is positioned at its start, where the first Mark would overwrite the
    // header. The largest 32-bit position looks the same as the failure value, so the last error
    // decides.
    return SetFilePointer(file_, 0, nullptr, FILE_END) != INVALID_SET_FILE_POINTER || GetLastError() == NO_ERROR;
}

// A short write counts as a failure too. The file is opened write-through, so a stage line has
// gone past the system's cache when this returns.
bool InstallJournal::Append(const std::string& text)
{
    DWORD written = 0;
    return WriteFile(file_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
}

// Returns false when no journal is open, so a call before Begin or Resume has succeeded is
// reported and not ignored.
bool InstallJournal::Mark(JournalStage stage)
{
    return file_ != INVALID_HANDLE_VALUE && Append(JournalStageLine(stage));
}

bool InstallJournal::Remove()
{
    if (file_ == INVALID_HANDLE_VALUE)
        return true;
    // Marked for deletion through our own handle, so that no one can take the name in between.
    FILE_DISPOSITION_INFO disposition{TRUE};
    const bool marked = SetFileInformationByHandle(file_, FileDispositionInfo, &disposition, sizeof disposition);
    // Saved before CloseHandle can change it. If the deletion by path below fails as well, this
    // first error is the one the caller sees.
    const DWORD error = GetLastError();
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    if (marked)
        return true;
    if (DeleteFileW(ToWide(path_).c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND)
        return true;
    SetLastError(error);
    return false;
}
