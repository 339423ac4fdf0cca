// The restart's list.
#include "install/RestartList.h"

#include "install/InstallUi.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"

#include <cstring>
#include <cwctype>

namespace {

const wchar_t* const SessionManagerKey = L"System\\CurrentControlSet\\Control\\Session Manager";
const wchar_t* const ValueName = L"PendingFileRenameOperations";

bool StartsWith(const std::wstring& text, const wchar_t* prefix)
{
    return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

// A path that can be looked up without risk: on a local drive. Windows carries out nothing on a
// network path at its restart, and looking one up may wait for a server that is gone.
bool OnLocalDrive(const std::wstring& path)
{
    if (path.size() < 3 || path[1] != L':' || path[2] != L'\\')
        return false;
    const wchar_t root[] = {path[0], L':', L'\\', L'\0'};
    const UINT type = GetDriveTypeW(root);
    return type != DRIVE_REMOTE && type != DRIVE_NO_ROOT_DIR && type != DRIVE_UNKNOWN;
}

// A name under which the setup program stages a file that replaces `target` at the restart:
// "~<7 hex digits>.new" in the target's folder, or "<target>~<16 hex digits>.new" as earlier releases
// named it.
bool StagedFor(const std::wstring& source, const std::wstring& target)
{
    const auto hex = [&source](std::size_t from, std::size_t count) {
        for (std::size_t i = from; i < from + count; ++i)
            if (!iswxdigit(source[i]))
                return false;
        return true;
    };
    const std::wstring::size_type slash = target.find_last_of(L'\\');
    if (slash != std::wstring::npos && source.size() == slash + 1 + 12 && SameText(source.substr(0, slash + 1), target.substr(0, slash + 1)) &&
        source[slash + 1] == L'~' && hex(slash + 2, 7) && SameText(source.substr(source.size() - 4), L".new"))
        return true;
    const std::size_t length = target.size() + 1 + 16 + 4;
    return source.size() == length && SameText(source.substr(0, target.size()), target) &&
           source[target.size()] == L'~' && SameText(source.substr(length - 4), L".new") && hex(target.size() + 1, 16);
}

std::wstring StoredName(const std::string& path)
{
    const std::string full = FullPath(path);
    if (full.rfind("\\\\", 0) == 0)
        return L"\\??\\UNC\\" + ToWide(full.substr(2));
    return L"\\??\\" + ToWide(full);
}

std::string Ansi(const std::wstring& text)
{
    return ToAnsi(text.c_str());
}

}  // namespace

RestartList::RestartList() = default;
RestartList::~RestartList() = default;

std::vector<RestartList::Operation> RestartList::Parse(const std::string& value)
{
    std::vector<Operation> operations;
    const std::size_t units = value.size() / 2;   // an odd last byte belongs to no string
    const auto unit = [&value](std::size_t i) {
        wchar_t c;
        std::memcpy(&c, value.data() + 2 * i, sizeof c);
        return c;
    };
    // One string from `at`: its text, and where the next one begins (past its terminator, or the
    // end when it has none).
    const auto next = [&](std::size_t at, std::wstring& text, bool& terminated) {
        text.clear();
        while (at < units && unit(at) != L'\0')
            text += unit(at++);
        terminated = at < units;
        return terminated ? at + 1 : at;
    };
    std::size_t at = 0;
    while (at < units) {
        Operation operation;
        bool terminated = false;
        const std::size_t source = at;
        at = next(at, operation.source, terminated);
        // The system stops at an empty source: what follows is the list's end.
        if (operation.source.empty() || !terminated || at >= units)
            break;
        at = next(at, operation.target, terminated);
        if (!terminated)
            break;   // a pair cut short is not ours to judge
        operation.begin = 2 * source;
        operation.end = 2 * at;
        operations.push_back(std::move(operation));
    }
    return operations;
}

std::string RestartList::Without(const std::string& value, const std::vector<Operation>& operations,
                                 const std::vector<std::size_t>& removed)
{
    std::string kept;
    kept.reserve(value.size());
    std::size_t at = 0;
    for (const std::size_t index : removed) {
        kept.append(value, at, operations[index].begin - at);
        at = operations[index].end;
    }
    kept.append(value, at, std::string::npos);
    // Nothing but terminators: no operation is left, and neither is the value.
    if (kept.find_first_not_of('\0') == std::string::npos)
        kept.clear();
    return kept;
}

std::wstring RestartList::Win32Path(const std::wstring& stored)
{
    std::wstring path = !stored.empty() && stored[0] == L'!' ? stored.substr(1) : stored;
    for (const wchar_t* prefix : {L"\\??\\", L"\\DosDevices\\", L"\\\\?\\"}) {
        if (StartsWith(path, prefix)) {
            path.erase(0, std::wcslen(prefix));
            if (StartsWith(path, L"UNC\\"))
                path.replace(0, 4, L"\\\\");
            break;
        }
    }
    return path;
}

LONG RestartList::Read(std::string& value, DWORD& type) const
{
    HKEY opened = nullptr;
    const LONG opening = RegOpenKeyExW(HKEY_LOCAL_MACHINE, SessionManagerKey, 0, KEY_QUERY_VALUE, &opened);
    if (opening != ERROR_SUCCESS)
        return opening;
    const UniqueRegKey key(opened);
    // Most lists are short: one call reads them, and one tells that there is none.
    value.resize(4096);
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = static_cast<DWORD>(value.size());
        const LONG status =
            RegQueryValueExW(key.Get(), ValueName, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size);
        if (status == ERROR_FILE_NOT_FOUND) {
            value.clear();
            return ERROR_SUCCESS;
        }
        if (status == ERROR_SUCCESS) {
            value.resize(size);
            return ERROR_SUCCESS;
        }
        if (status != ERROR_MORE_DATA)
            return status;
        value.resize(size);   // it may grow again before the next call
    }
    return ERROR_MORE_DATA;
}

void RestartList::Load()
{
    if (loaded_)
        return;
    loaded_ = true;
    std::string value;
    if (Read(value, type_) != ERROR_SUCCESS)
        value.clear();
    Set(std::move(value));
}

void RestartList::Set(std::string value)
{
    value_ = std::move(value);
    operations_ = Parse(value_);
    keys_.clear();
    keys_.resize(2 * operations_.size());
}

void RestartList::Add(std::wstring source, std::wstring target)
{
    if (!loaded_)
        return;   // read from the system when first needed, with this one
    operations_.push_back({0, 0, std::move(source), std::move(target)});
    keys_.resize(2 * operations_.size());
}

const PathKey& RestartList::KeyOf(std::size_t operation, bool target)
{
    std::unique_ptr<PathKey>& key = keys_[2 * operation + (target ? 1 : 0)];
    if (!key) {
        const Operation& stored = operations_[operation];
        const std::wstring path = Win32Path(target ? stored.target : stored.source);
        key = std::make_unique<PathKey>(path, OnLocalDrive(path));
    }
    return *key;
}

// Only an operation on a file of the same name, or of a short name, can be on that file: the
// others are passed over without a look at the disk (the list may hold hundreds of them).
bool RestartList::MayBe(std::size_t operation, bool target, const std::wstring& name) const
{
    const std::wstring& stored = target ? operations_[operation].target : operations_[operation].source;
    const std::wstring::size_type slash = stored.find_last_of(L"\\/");
    const std::wstring last = slash == std::wstring::npos ? stored : stored.substr(slash + 1);
    return !stored.empty() && (SameText(last, name) || last.find(L'~') != std::wstring::npos);
}

std::vector<std::size_t> RestartList::Touching(const std::string& path, std::unique_ptr<PathKey>& key, bool deletionsOnly)
{
    std::vector<std::size_t> found;
    const std::wstring full = ToWide(FullPath(path));
    const std::wstring name = full.substr(full.find_last_of(L'\\') + 1);
    for (std::size_t i = 0; i < operations_.size(); ++i) {
        if (deletionsOnly && !operations_[i].target.empty())
            continue;
        for (const bool target : {false, true}) {
            if (!MayBe(i, target, name))
                continue;
            if (!key)
                key = std::make_unique<PathKey>(full);
            if (KeyOf(i, target).SameAs(*key)) {
                found.push_back(i);
                break;
            }
        }
    }
    return found;
}

bool RestartList::ScheduleDeletion(const std::string& path)
{
    if (!MoveFileExW(ToWide(path).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
        return false;
    Add(StoredName(path), std::wstring());
    return true;
}

bool RestartList::ScheduleReplacement(const std::string& staged, const std::string& target)
{
    if (!MoveFileExW(ToWide(staged).c_str(), ToWide(target).c_str(),
                     MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING))
        return false;
    Add(StoredName(staged), L"!" + StoredName(target));
    return true;
}

bool RestartList::DeletionPending(const std::string& path)
{
    Load();
    std::unique_ptr<PathKey> key;
    return !operations_.empty() && !Touching(path, key, true).empty();
}

LONG RestartList::WriteWithout(const std::vector<std::size_t>& found)
{
    const std::string kept = Without(value_, operations_, found);
    HKEY opened = nullptr;
    LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, SessionManagerKey, 0, KEY_SET_VALUE, &opened);
    if (status == ERROR_SUCCESS) {
        const UniqueRegKey written(opened);
        status = kept.empty() ? RegDeleteValueW(written.Get(), ValueName)
                              : RegSetValueExW(written.Get(), ValueName, 0, type_,
                                               reinterpret_cast<const BYTE*>(kept.data()), static_cast<DWORD>(kept.size()));
    }
    return status;
}

bool RestartList::Withdraw(const std::string& staged, const std::string& target)
{
    // Always from a fresh read: what another program added meanwhile stays.
    std::string fresh;
    DWORD type = REG_MULTI_SZ;
    LONG status = Read(fresh, type);
    if (status != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(status));
        return false;
    }
    loaded_ = true;
    type_ = type;
    Set(std::move(fresh));
    const PathKey source(ToWide(FullPath(staged)), false);
    const PathKey into(ToWide(FullPath(target)), false);
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < operations_.size(); ++i) {
        const Operation& operation = operations_[i];
        if (operation.target.size() > 1 && operation.target[0] == L'!' &&
            PathKey(Win32Path(operation.source), false).SameAs(source) &&
            PathKey(Win32Path(operation.target), false).SameAs(into))
            found.push_back(i);
    }
    if (found.empty())
        return true;
    status = WriteWithout(found);
    if (status != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(status));
        return false;
    }
    Set(Without(value_, operations_, found));
    return true;
}

void RestartList::TakeOff(const std::string& path, const std::string& why, InstallUi& ui)
{
    Load();
    if (operations_.empty())
        return;
    std::unique_ptr<PathKey> key;
    std::vector<std::size_t> found = Touching(path, key, false);
    if (found.empty())
        return;

    // Changed from a fresh read, so that what another program added meanwhile stays.
    std::string fresh;
    DWORD type = REG_MULTI_SZ;
    LONG status = Read(fresh, type);
    if (status == ERROR_SUCCESS && fresh != value_) {
        type_ = type;
        Set(std::move(fresh));
        found = Touching(path, key, false);
        if (found.empty())
            return;
    }
    const std::string kept = Without(value_, operations_, found);
    if (status == ERROR_SUCCESS)
        status = WriteWithout(found);
    if (status != ERROR_SUCCESS)
        throw Exception(Concat({"Cannot take ", path, " off the list of operations due at the next restart: ",
                                SysErrorMessage(static_cast<DWORD>(status))}));

    std::vector<std::wstring> staged;
    for (const std::size_t index : found) {
        const Operation& operation = operations_[index];
        const std::string source = Ansi(Win32Path(operation.source));
        const std::string target = Ansi(Win32Path(operation.target));
        const std::string said = operation.target.empty()         ? "the deletion of " + source
                                 : KeyOf(index, true).SameAs(*key) ? "the replacement of " + target + " by " + source
                                                                  : "the move of " + source + " to " + target;
        ui.Progress(Concat({"Took off the restart's list: ", said, " (", why, ")"}));
        if (!operation.target.empty() && StagedFor(Win32Path(operation.source), Win32Path(operation.target)))
            staged.push_back(Win32Path(operation.source));
    }
    Set(kept);

    // Our staged copies would only be left over: they go now, or at the restart when in use.
    for (const std::wstring& copy : staged) {
        const std::string name = Ansi(copy);
        if (DeleteFileW(copy.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND) {
            ui.Progress("Deleted " + name + ", the copy that was to be moved into place at the restart");
        } else if (MoveFileExW(copy.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
            Add(L"\\??\\" + copy, std::wstring());
            ui.Progress(name + " is in use: it is deleted at the next restart");
        } else {
            ui.Progress(Concat({name, " could not be deleted (", SysErrorMessage(GetLastError()),
                                "): delete it once nothing uses it"}));
        }
    }
}
