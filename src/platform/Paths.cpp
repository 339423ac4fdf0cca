#include "Paths.h"

#include "SysUtils.h"

#include <cstring>

namespace {

// FILE_ID_INFO and its class, which the headers declare for Windows 8 and later only; older
// systems refuse the class.
struct FileIdInfo128 {
    ULONGLONG volumeSerialNumber;
    BYTE fileId[16];
};
constexpr auto FileIdInfoClass = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);

// Attributes only: such an open meets no sharing rule, so a file another program holds
// exclusively is still recognised. Backup semantics open folders as well.
constexpr DWORD AnyShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

FileIdentity IdentityOfPath(const std::wstring& path)
{
    const UniqueFile file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, AnyShare, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return file ? IdentityOf(file.Get()) : FileIdentity();
}

std::wstring FullPathW(const std::wstring& path)
{
    std::wstring full(MAX_PATH, L'\0');
    DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length >= full.size()) {
        full.resize(length);
        length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    if (length == 0 || length >= full.size())
        return path;
    full.resize(length);
    return full;
}

// The long form of a path that is there; empty when the system has none.
std::wstring LongPathW(const std::wstring& path)
{
    std::wstring longer(MAX_PATH, L'\0');
    DWORD length = GetLongPathNameW(path.c_str(), longer.data(), static_cast<DWORD>(longer.size()));
    if (length >= longer.size()) {
        longer.resize(length);
        length = GetLongPathNameW(path.c_str(), longer.data(), static_cast<DWORD>(longer.size()));
    }
    if (length == 0 || length >= longer.size())
        return std::wstring();
    longer.resize(length);
    return longer;
}

}  // namespace

std::string JoinPath(const std::string& directory, const std::string& name)
{
    if (!directory.empty() && LastDelimiter("\\", directory) == directory.size() - 1)
        return directory + name;
    return directory + "\\" + name;
}

std::string FullPath(const std::string& path)
{
    std::string full;
    return ExpandFullPath(path, full) ? full : path;
}

namespace {

// The file's index on its volume alone. The full identity costs a question about the volume
// besides (under Wine over half a millisecond each time), which two different files need not be
// asked: their indexes differ. Zero when the system does not say.
unsigned long long FileIndexOf(HANDLE handle)
{
    struct StatusBlock {
        union {
            LONG status;
            void* pointer;
        };
        ULONG_PTR information;
    };
    using QueryFile = LONG(WINAPI*)(HANDLE, StatusBlock*, void*, ULONG, int);
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    const auto query = ntdll ? reinterpret_cast<QueryFile>(
                                   reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationFile")))
                             : nullptr;
    constexpr int FileInternalInformation = 6;
    StatusBlock status{};
    LARGE_INTEGER index{};
    if (!query || query(handle, &status, &index, sizeof index, FileInternalInformation) < 0)
        return 0;
    return static_cast<unsigned long long>(index.QuadPart);
}

HANDLE OpenForIdentity(const std::string& path)
{
    return CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, AnyShare, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                       nullptr);
}

}  // namespace

bool FileIdentity::operator==(const FileIdentity& other) const
{
    return known && other.known && wide == other.wide && volume == other.volume &&
           std::memcmp(id, other.id, sizeof id) == 0;
}

FileIdentity IdentityFrom(const void* wide, const BY_HANDLE_FILE_INFORMATION* narrow)
{
    FileIdentity identity;
    static const BYTE none[16] = {};
    const auto* info = static_cast<const FileIdInfo128*>(wide);
    if (info && std::memcmp(info->fileId, none, sizeof none) != 0) {
        identity.known = identity.wide = true;
        identity.volume = info->volumeSerialNumber;
        std::memcpy(identity.id, info->fileId, sizeof identity.id);
    } else if (narrow) {
        identity.known = true;
        identity.volume = narrow->dwVolumeSerialNumber;
        const unsigned long long index =
            (static_cast<unsigned long long>(narrow->nFileIndexHigh) << 32) | narrow->nFileIndexLow;
        std::memcpy(identity.id, &index, sizeof index);
    }
    return identity;
}

FileIdentity IdentityOf(HANDLE file)
{
    FileIdInfo128 wide{};
    const bool gaveWide = GetFileInformationByHandleEx(file, FileIdInfoClass, &wide, sizeof wide) != FALSE;
    const FileIdentity identity = IdentityFrom(gaveWide ? &wide : nullptr, nullptr);
    if (identity.known)
        return identity;
    BY_HANDLE_FILE_INFORMATION narrow;
    return IdentityFrom(nullptr, GetFileInformationByHandle(file, &narrow) ? &narrow : nullptr);
}

bool SameFile(const std::string& a, const std::string& b)
{
    const UniqueFile first(OpenForIdentity(a));
    if (!first)
        return false;
    const UniqueFile second(OpenForIdentity(b));
    if (!second)
        return false;
    const unsigned long long firstIndex = FileIndexOf(first.Get());
    const unsigned long long secondIndex = FileIndexOf(second.Get());
    // The 64-bit index may be shared by two files (on ReFS), but one file always gives the same:
    // different indexes are different files.
    if (firstIndex != 0 && secondIndex != 0 && firstIndex != secondIndex)
        return false;
    // The same index (or none known): the full identity decides.
    return IdentityOf(first.Get()) == IdentityOf(second.Get());
}

PathKey::PathKey(const std::wstring& path, bool onDisk)
{
    full_ = onDisk ? FullPathW(path) : path;
    while (full_.size() > 3 && full_.back() == L'\\')
        full_.pop_back();
    const std::wstring::size_type slash = full_.find_last_of(L'\\');
    const std::wstring folder = slash == std::wstring::npos ? std::wstring() : full_.substr(0, slash == 2 ? 3 : slash);
    name_ = slash == std::wstring::npos ? full_ : full_.substr(slash + 1);
    if (!onDisk)
        return;

    file_ = IdentityOfPath(full_);
    if (file_.known) {
        const std::wstring longer = LongPathW(full_);
        if (!longer.empty())
            full_ = longer;
        return;
    }
    // Not there: its folder's long name and identity, and its own name as it is spelled (a name
    // that is not there has no short form to undo).
    if (!folder.empty())
        folder_ = IdentityOfPath(folder);
    if (folder_.known) {
        const std::wstring longer = LongPathW(folder);
        if (!longer.empty())
            full_ = longer + (longer.back() == L'\\' ? L"" : L"\\") + name_;
    }
}

bool PathKey::SameAs(const PathKey& other) const
{
    if (CompareStringOrdinal(full_.c_str(), static_cast<int>(full_.size()), other.full_.c_str(),
                             static_cast<int>(other.full_.size()), TRUE) == CSTR_EQUAL)
        return true;
    if (file_.known || other.file_.known)
        return file_ == other.file_;
    return folder_ == other.folder_ &&
           CompareStringOrdinal(name_.c_str(), static_cast<int>(name_.size()), other.name_.c_str(),
                                static_cast<int>(other.name_.size()), TRUE) == CSTR_EQUAL;
}
