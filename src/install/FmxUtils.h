// Copying one file, block by block, to a file path or into a directory.
#pragma once

#include <cstdint>
#include <string>

// The size of the copy buffer and of every read.
constexpr std::int32_t CopyBlockSize = 8192;

// Copies SourcePath to TargetPath. TargetPath names the target file, or an existing directory
// that receives the file under its own name. Returns the number of bytes copied, only after the
// whole source was written;
// raises EFOpenError, EFCreateError, EOutOfMemory or (read, write or close failing part-way)
// EStreamError, and then no file is left at the destination.
std::uint64_t CopyFileToPath(const std::string& SourcePath, const std::string& TargetPath);

// Opens SourcePath as CopyFileToPath opens its source, and closes it again: ERROR_SUCCESS when the
// copy could read it, else the system's error (the copy would raise EFOpenError for it).
unsigned long SourceOpenError(const std::string& SourcePath);

// True when every bit of AttrMask is set in the attributes of Path (none when Path does not exist).
bool HasAttribute(const std::string& Path, std::uint16_t AttrMask);
