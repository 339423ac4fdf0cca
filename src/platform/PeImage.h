// The headers of a Windows image (PE) file, read from its bytes with every offset and size checked
// against them: a file cut short or damaged anywhere in its headers is no image, never a read past
// its end. One reader for what the readiness check asks of the component (its machine, the DLLs it
// imports) and for comparing an image a worker process has loaded with the file.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string_view>
#include <vector>

struct PeHeaders {
    WORD machine = 0;                  // IMAGE_FILE_MACHINE_*
    bool wide = false;                 // PE32+ (a 64-bit image)
    unsigned long long imageBase = 0;  // the base it was linked for
    std::size_t imageBaseAt = 0;       // where that field lies in the file, and its size (4 or 8)
    std::size_t imageBaseSize = 0;
    std::size_t headersSize = 0;       // SizeOfHeaders: the bytes the loader maps as the headers
    std::vector<IMAGE_SECTION_HEADER> sections;
    std::vector<IMAGE_DATA_DIRECTORY> directories;   // as many as the header both claims and holds

    // The data directory (IMAGE_DIRECTORY_ENTRY_*); zeros where the image has none.
    IMAGE_DATA_DIRECTORY Directory(unsigned index) const;
    // The file offset of `length` bytes at address `rva` of the loaded image: inside one
    // section's raw data and inside a file of `fileSize` bytes. npos otherwise.
    std::size_t FileOffset(DWORD rva, std::size_t length, std::size_t fileSize) const;
};

// False when `bytes` are no image or their headers do not lie whole inside them.
bool ReadPeHeaders(std::string_view bytes, PeHeaders& headers);

// The machine Windows itself runs on (IMAGE_FILE_MACHINE_AMD64 for 64-bit Windows on x64, ...).
WORD NativeMachine();

// True for the machines of 64-bit Windows.
bool Is64BitMachine(WORD machine);
