#include "install/FmxUtils.h"

#include "platform/SysUtils.h"

#include <memory>
#include <new>

bool HasAttribute(const std::string& Path, std::uint16_t AttrMask)
{
    DWORD attributes = GetFileAttributesA(Path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        attributes = 0;
    return (attributes & AttrMask) == AttrMask;
}

namespace {

// The full path of `target`, however long: the system says how much room it needs, and a path it
// accepts is never refused or cut short here (creating the file decides whether it can be had).
std::string ExpandDestination(const std::string& target)
{
    std::string full;
    // No expansion at all (or a path that grew between the calls): nothing is written anywhere.
    if (!ExpandFullPath(target, full) && !target.empty())
        throw EFCreateError(target);
    return full;
}

// The source, for reading; others may read it meanwhile, nobody may write it.
UniqueFile OpenSource(const std::string& SourcePath)
{
    return UniqueFile(CreateFileA(SourcePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

unsigned long SourceOpenError(const std::string& SourcePath)
{
    return OpenSource(SourcePath) ? ERROR_SUCCESS : GetLastError();
}

std::uint64_t CopyFileToPath(const std::string& SourcePath, const std::string& TargetPath)
{
    std::string destination = ExpandDestination(TargetPath);
    if (HasAttribute(destination, FILE_ATTRIBUTE_DIRECTORY)) {
        // The trail byte of a double-byte character ("\x83\x5C") is no separator: the name
        // would be glued onto the folder's and land beside it.
        if (destination.empty() || LastDelimiter("\\", destination) != destination.size() - 1)
            destination += '\\';
        destination += ExtractFileName(SourcePath);
    }

    // Declared in reverse order of release: the destination closes first, the buffer goes last.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[CopyBlockSize]);
    if (!buffer)
        throw EOutOfMemory();

    UniqueFile source = OpenSource(SourcePath);
    if (!source)
        throw EFOpenError(SourcePath);

    // A file that is there is written over and cut to the new length at the end, not emptied
    // first: a file system that sees a file emptied and written again may write it out at once
    // when it is closed (ext4 does: about a millisecond and a half per file under Wine).
    UniqueFile target(CreateFileA(destination.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!target)
        throw EFCreateError(destination);
    // A copy that does not complete leaves no file at all rather than a cut-off or mixed one that
    // a web server would go on serving.
    bool complete = false;
    ScopeExit removeIncomplete([&] {
        if (!complete) {
            target.Reset();
            DeleteFileA(destination.c_str());
        }
    });

    std::uint64_t copied = 0;
    DWORD read = 0;
    do {
        if (!ReadFile(source.Get(), buffer.get(), CopyBlockSize, &read, nullptr))
            throw EStreamError("Cannot read file " + SourcePath);
        if (read > 0) {
            DWORD written = 0;
            // A full disk shows as a failed call or as fewer bytes written than given.
            if (!WriteFile(target.Get(), buffer.get(), read, &written, nullptr) || written != read)
                throw EStreamError("Cannot write file " + destination);
            copied += read;
        }
    } while (read == static_cast<DWORD>(CopyBlockSize));
    if (!SetEndOfFile(target.Get()))
        throw EStreamError("Cannot write file " + destination);

    // Closing can still report a write that failed late (a network drive writes behind).
    if (!CloseHandle(target.Release()))
        throw EStreamError("Cannot write file " + destination);
    complete = true;
    return copied;
}
