// The headers of a Windows image file, bounds-checked.
#include "platform/PeImage.h"

#include "platform/SysUtils.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace {

// `size` bytes at `offset` lie inside `bytes`; no sum that could wrap around.
bool Inside(std::string_view bytes, std::size_t offset, std::size_t size)
{
    // The subtraction comes after the test that `offset` is within the size, so it cannot go below
    // zero. With 100 bytes, 8 at offset 96 fail because 4 are left, and none at offset 100 pass.
    return offset <= bytes.size() && size <= bytes.size() - offset;
}

// The first `size` bytes of `into` (all of it by default) from `offset`.
template <class T>
bool Copy(std::string_view bytes, std::size_t offset, T& into, std::size_t size = sizeof(T))
{
    if (!Inside(bytes, offset, size))
        return false;
    // The bytes of `into` past `size` keep what they held, so a caller that copies less than the
    // whole type clears it first.
    std::memcpy(&into, bytes.data() + offset, size);
    return true;
}

}  // namespace

IMAGE_DATA_DIRECTORY PeHeaders::Directory(unsigned index) const
{
    return index < directories.size() ? directories[index] : IMAGE_DATA_DIRECTORY{};
}

std::size_t PeHeaders::FileOffset(DWORD rva, std::size_t length, std::size_t fileSize) const
{
    for (const IMAGE_SECTION_HEADER& section : sections) {
        // The order matters: the first test keeps the unsigned difference from wrapping. The range
        // is measured by the raw size, so an address in the part of a section that the file does
        // not store is not found.
        if (rva < section.VirtualAddress || rva - section.VirtualAddress >= section.SizeOfRawData)
            continue;
        const std::size_t within = rva - section.VirtualAddress;
        // A section at 0x1000 with 0x200 raw bytes stored at 0x400 puts address 0x1010 at 0x10
        // within it, thus at file offset 0x410, with room for 0x1F0 bytes.
        if (length > section.SizeOfRawData - within)
            return std::string::npos;
        const std::size_t offset = static_cast<std::size_t>(section.PointerToRawData) + within;
        // ReadPeHeaders checks where the section table lies, not where its entries point, so the
        // raw data has to be tested against the file here.
        return offset <= fileSize && length <= fileSize - offset ? offset : std::string::npos;
    }
    return std::string::npos;
}

bool ReadPeHeaders(std::string_view bytes, PeHeaders& headers)
{
    // Nothing of an earlier image survives in a reused object. A false return can still leave some
    // fields set, such as the machine, so the result counts only on true.
    headers = PeHeaders{};
    IMAGE_DOS_HEADER dos;
    // The field is signed: a negative value would turn into a huge offset in the cast below.
    if (!Copy(bytes, 0, dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0)
        return false;
    const std::size_t nt = static_cast<std::size_t>(dos.e_lfanew);
    DWORD signature = 0;
    IMAGE_FILE_HEADER file;
    WORD magic = 0;
    // The optional header follows a 4-byte signature and a 20-byte file header: with e_lfanew 0x80
    // it starts at 0x98.
    const std::size_t optional = nt + sizeof signature + sizeof file;
    // The magic is read by itself first, since it decides which of the two layouts the rest has.
    if (!Copy(bytes, nt, signature) || signature != IMAGE_NT_SIGNATURE || !Copy(bytes, nt + sizeof signature, file) ||
        !Copy(bytes, optional, magic))
        return false;
    headers.machine = file.Machine;
    // The fields this program reads, from the optional header of either kind; the header must
    // hold them as its own size says, and lie whole inside the file.
    std::size_t directoriesAt = 0;
    DWORD directoryCount = 0;
    if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        IMAGE_OPTIONAL_HEADER64 header{};
        // The part before the directory array, 112 bytes here and 96 in the 32-bit form. Copying
        // no more lets a header with fewer than 16 directories pass.
        constexpr std::size_t fixed = offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory);
        if (file.SizeOfOptionalHeader < fixed || !Copy(bytes, optional, header, fixed))
            return false;
        headers.wide = true;
        headers.imageBase = header.ImageBase;
        headers.imageBaseAt = optional + offsetof(IMAGE_OPTIONAL_HEADER64, ImageBase);
        headers.imageBaseSize = 8;
        headers.headersSize = header.SizeOfHeaders;
        directoriesAt = optional + offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory);
        directoryCount = header.NumberOfRvaAndSizes;
    } else if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
        IMAGE_OPTIONAL_HEADER32 header{};
        constexpr std::size_t fixed = offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory);
        if (file.SizeOfOptionalHeader < fixed || !Copy(bytes, optional, header, fixed))
            return false;
        headers.imageBase = header.ImageBase;
        headers.imageBaseAt = optional + offsetof(IMAGE_OPTIONAL_HEADER32, ImageBase);
        headers.imageBaseSize = 4;
        headers.headersSize = header.SizeOfHeaders;
        directoriesAt = optional + offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory);
        directoryCount = header.NumberOfRvaAndSizes;
    } else {
        return false;
    }
    // The directories the header claims, as far as the optional header's own size holds them.
    const std::size_t sectionsAt = optional + file.SizeOfOptionalHeader;
    // Cannot wrap, as both branches refused an optional header smaller than its fixed part. A
    // 64-bit header of 240 bytes has room for (240 - 112) / 8 = 16 entries.
    const std::size_t room = (sectionsAt - directoriesAt) / sizeof(IMAGE_DATA_DIRECTORY);
    const std::size_t count = std::min<std::size_t>({directoryCount, room, IMAGE_NUMBEROF_DIRECTORY_ENTRIES});
    headers.directories.resize(count);
    if (count && !Inside(bytes, directoriesAt, count * sizeof(IMAGE_DATA_DIRECTORY)))
        return false;
    // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
    if (count)
        std::memcpy(headers.directories.data(), bytes.data() + directoriesAt, count * sizeof(IMAGE_DATA_DIRECTORY));
    // The section table, whole inside the file and inside the headers the loader maps.
    const std::size_t tableSize = file.NumberOfSections * sizeof(IMAGE_SECTION_HEADER);
    if (!Inside(bytes, sectionsAt, tableSize) || headers.headersSize > bytes.size() ||
        headers.headersSize < sectionsAt + tableSize)
        return false;
    headers.sections.resize(file.NumberOfSections);
    if (tableSize)
        std::memcpy(headers.sections.data(), bytes.data() + sectionsAt, tableSize);
    return true;
}

bool Is64BitMachine(WORD machine)
{
    return machine == IMAGE_FILE_MACHINE_AMD64 || machine == IMAGE_FILE_MACHINE_ARM64;
}

WORD NativeMachine()
{
    using IsWow64Process2Proc = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
    IsWow64Process2Proc isWow64Process2 = nullptr;
    USHORT process = 0, native = 0;
    // Looked up at run time, because an import would keep the program from starting on systems
    // whose kernel32 lacks it. A missing export, a failed call or a zero answer leads to the older
    // query below.
    if (BindExport(GetModuleHandleA("kernel32.dll"), "IsWow64Process2", isWow64Process2) &&
        isWow64Process2(GetCurrentProcess(), &process, &native) && native != 0)
        return native;
    SYSTEM_INFO info;
    GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: return IMAGE_FILE_MACHINE_AMD64;
    case PROCESSOR_ARCHITECTURE_ARM64: return IMAGE_FILE_MACHINE_ARM64;
    default: return IMAGE_FILE_MACHINE_I386;
    }
}
