#include "FileCtrl.h"

#include "SysUtils.h"

bool DirectoryPresent(const std::string& Path)
{
    const DWORD attributes = GetFileAttributesA(Path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool MakeDirectoryPath(const std::string& Path)
{
    if (Path.empty())
        throw Exception("Unable to create directory");
    std::string dir = Path;
    // One trailing backslash goes; the trail byte of a double-byte character is not one.
    if (LastDelimiter("\\", dir) == dir.size() - 1)
        dir.pop_back();
    if (dir.size() < 3 || DirectoryPresent(dir))
        return true;
    // A path that still ends in a colon or a backslash is its own parent: as far as we can go.
    // A relative path runs out into the empty parent, which raises unless a shorter part exists.
    const std::string parent = ExtractFilePath(dir);
    if (parent == dir)
        return true;
    return MakeDirectoryPath(parent) && CreateDirectoryA(dir.c_str(), nullptr);
}
