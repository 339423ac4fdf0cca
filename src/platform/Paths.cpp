#include "Paths.h"

#include "SysUtils.h"

namespace {

bool IdentityOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info)
{
    const bool known = handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &info);
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    return known;
}

// Attributes only: such an open meets no sharing rule, so a file another program holds
// exclusively is still recognised. Backup semantics open folders as well.
constexpr DWORD AnyShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool IdentityOf(const std::string& path, BY_HANDLE_FILE_INFORMATION& info)
{
    return IdentityOf(CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, AnyShare, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr),
                      info);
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

bool SameFile(const std::string& a, const std::string& b)
{
    BY_HANDLE_FILE_INFORMATION first;
    BY_HANDLE_FILE_INFORMATION second;
    return IdentityOf(a, first) && IdentityOf(b, second) && first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}
