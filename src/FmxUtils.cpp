#include "FmxUtils.h"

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

// The full path of `target`. The expansion works in a MAX_PATH buffer; a path that does not fit
// is refused rather than cut short, so nothing is ever written to a path nobody asked for.
std::string ExpandDestination(const std::string& target)
{
    char full[MAX_PATH];
    const DWORD length = GetFullPathNameA(target.c_str(), MAX_PATH, full, nullptr);
    if (length >= MAX_PATH || (length == 0 && !target.empty()))
        throw EFCreateError(target);
    return std::string(full, length);
}

}  // namespace

void CopyFileToPath(const std::string& SourcePath, const std::string& TargetPath)
{
    std::string destination = ExpandDestination(TargetPath);
    if (HasAttribute(destination, FILE_ATTRIBUTE_DIRECTORY)) {
        if (destination.empty() || destination.back() != '\\')
            destination += '\\';
        destination += ExtractFileName(SourcePath);
    }

    // Declared in reverse order of release: the destination closes first, the buffer goes last.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[CopyBlockSize]);
    if (!buffer)
        throw EOutOfMemory();

    UniqueFile source(CreateFileA(SourcePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!source)
        throw EFOpenError(SourcePath);

    UniqueFile target(CreateFileA(destination.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!target)
        throw EFCreateError(destination);

    DWORD read = 0;
    do {
        if (!ReadFile(source.Get(), buffer.get(), CopyBlockSize, &read, nullptr))
            throw EStreamError("Cannot read file " + SourcePath);
        if (read > 0) {
            DWORD written = 0;
            // A full disk shows as a failed call or as fewer bytes written than given.
            if (!WriteFile(target.Get(), buffer.get(), read, &written, nullptr) || written != read)
                throw EStreamError("Cannot write file " + destination);
        }
    } while (read == static_cast<DWORD>(CopyBlockSize));
}
