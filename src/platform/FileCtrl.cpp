#include "FileCtrl.h"

#include "SysUtils.h"

#include <vector>

bool DirectoryPresent(const std::string& Path)
{
    const DWORD attributes = GetFileAttributesA(Path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

namespace {
DirectoryMaker directoryMaker = CreateDirectoryA;
}

DirectoryMaker SetDirectoryMaker(DirectoryMaker Maker)
{
    const DirectoryMaker previous = directoryMaker;
    directoryMaker = Maker ? Maker : CreateDirectoryA;
    return previous;
}

bool MakeDirectoryPath(const std::string& Path)
{
    return MakeDirectoryPath(Path, nullptr);
}

// The rule is recursive (a path is made once its parent is), but a path of thousands of short
// parts must neither recurse thousands deep nor hold a copy of every parent at once. Every path
// the rule visits is a prefix of Path, so the walk up keeps only lengths, reads each prefix
// through one buffer cut short with a terminator, and the folders are then made from the top.
bool MakeDirectoryPath(const std::string& Path, SECURITY_ATTRIBUTES* Security)
{
    if (Path.empty())
        throw Exception("Unable to create directory");

    // The delimiters of the whole path in one pass; a prefix has the same ones below its end.
    // The trail byte of a double-byte character is not one.
    std::vector<std::string::size_type> delimiters;
    for (std::string::size_type i = 0; i < Path.size(); ++i) {
        const char c = Path[i];
        if (c == '\\' || c == ':')
            delimiters.push_back(i);
        else if (IsDBCSLeadByte(static_cast<BYTE>(c)) && i + 1 < Path.size())
            ++i;
    }

    std::string buffer = Path;
    // The prefix of `length` bytes as a C string; the byte under the terminator is put back after.
    const auto present = [&buffer](std::string::size_type length) {
        const char kept = buffer[length];
        buffer[length] = '\0';
        const DWORD attributes = GetFileAttributesA(buffer.c_str());
        const bool result = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        buffer[length] = kept;
        return result;
    };
    std::vector<std::string::size_type> missing;   // lengths, deepest first
    std::string::size_type length = Path.size();
    std::size_t below = delimiters.size();         // delimiters[0, below) lie inside the prefix
    for (;;) {
        if (length == 0)
            throw Exception("Unable to create directory");   // a relative path ran out
        while (below > 0 && delimiters[below - 1] >= length)
            --below;
        // One trailing backslash goes.
        if (below > 0 && delimiters[below - 1] == length - 1 && Path[length - 1] == '\\') {
            --length;
            --below;
        }
        if (length < 3 || present(length))
            break;
        // The parent: up to and including the last backslash or colon. A path that still ends in
        // one is its own parent: as far as we can go.
        const std::string::size_type parent = below > 0 ? delimiters[below - 1] + 1 : 0;
        if (parent == length)
            break;
        missing.push_back(length);
        length = parent;
    }

    for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
        buffer[*made] = '\0';
        const bool created = directoryMaker(buffer.c_str(), Security);
        buffer[*made] = Path[*made];
        if (!created)
            return false;
    }
    return true;
}
