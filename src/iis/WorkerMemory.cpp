// Another process's command line and modules, read from its memory in the layout of its bitness.
#include "iis/WorkerMemory.h"

#include "platform/PeImage.h"
#include "platform/SysUtils.h"

#include <winternl.h>

#include <cstring>

namespace {

// Where the fields this program reads lie in the structures of either bitness.
struct Layout {
    unsigned pointer;          // 4 or 8
    unsigned pebLoader;        // PEB.Ldr
    unsigned pebParameters;    // PEB.ProcessParameters
    unsigned commandLine;      // RTL_USER_PROCESS_PARAMETERS.CommandLine
    unsigned loaderList;       // PEB_LDR_DATA.InMemoryOrderModuleList
    unsigned entryLinks;       // LDR_DATA_TABLE_ENTRY.InMemoryOrderLinks
    unsigned entryBase;        // LDR_DATA_TABLE_ENTRY.DllBase
    unsigned entryName;        // LDR_DATA_TABLE_ENTRY.FullDllName
    unsigned stringSize;       // UNICODE_STRING: Length, MaximumLength, (padding,) Buffer
};
constexpr Layout Layout32{4, 0x0C, 0x10, 0x40, 0x14, 0x08, 0x18, 0x24, 8};
constexpr Layout Layout64{8, 0x18, 0x20, 0x70, 0x20, 0x10, 0x30, 0x48, 16};

// This program's own layout is the system's headers': the table above is checked against them.
#ifdef _WIN64
constexpr const Layout& Native = Layout64;
#else
constexpr const Layout& Native = Layout32;
#endif
static_assert(offsetof(PEB, Ldr) == Native.pebLoader && offsetof(PEB, ProcessParameters) == Native.pebParameters);
static_assert(offsetof(RTL_USER_PROCESS_PARAMETERS, CommandLine) == Native.commandLine);
static_assert(offsetof(PEB_LDR_DATA, InMemoryOrderModuleList) == Native.loaderList);
static_assert(offsetof(LDR_DATA_TABLE_ENTRY, InMemoryOrderLinks) == Native.entryLinks &&
              offsetof(LDR_DATA_TABLE_ENTRY, DllBase) == Native.entryBase &&
              offsetof(LDR_DATA_TABLE_ENTRY, FullDllName) == Native.entryName);
static_assert(sizeof(UNICODE_STRING) == Native.stringSize && offsetof(UNICODE_STRING, Buffer) == Native.pointer);
// An entry is read from its links to the end of its name at once.
static_assert(Layout64.entryName + Layout64.stringSize - Layout64.entryLinks <= 0x58 &&
              Layout32.entryName + Layout32.stringSize - Layout32.entryLinks <= 0x58);

std::string Hex(unsigned long long address)
{
    return Format("0x%llX", address);
}

// Reads the process's memory and says what failed, in words.
class Reader {
public:
    Reader(const ProcessMemory& memory, const Layout& layout, std::string& problem)
        : memory_(memory), layout_(layout), problem_(problem)
    {
    }
    bool Bytes(unsigned long long address, void* into, std::size_t size)
    {
        DWORD error = 0;
        if (memory_.Read(address, into, size, error))
            return true;
        problem_ = "its memory at " + Hex(address) + " cannot be read: " +
                   (error ? SysErrorMessage(error) : std::string("fewer bytes came than were asked for"));
        return false;
    }
    bool Pointer(unsigned long long address, unsigned long long& value)
    {
        value = 0;   // little-endian: a 4-byte pointer fills the low half
        return Bytes(address, &value, layout_.pointer);
    }
    // A pointer at `offset` of bytes already read.
    unsigned long long PointerIn(const unsigned char* bytes, unsigned offset) const
    {
        unsigned long long value = 0;
        std::memcpy(&value, bytes + offset, layout_.pointer);
        return value;
    }
    // A UNICODE_STRING at `address` and its text; false when it cannot be read or is damaged.
    bool String(unsigned long long address, std::wstring& text)
    {
        unsigned char header[16];
        return Bytes(address, header, layout_.stringSize) && StringOf(address, header, text);
    }
    // The text of the UNICODE_STRING `header` (read from `address`).
    bool StringOf(unsigned long long address, const unsigned char* header, std::wstring& text)
    {
        unsigned long long buffer = 0;
        USHORT length, maximum;
        std::memcpy(&length, header, 2);
        std::memcpy(&maximum, header + 2, 2);
        std::memcpy(&buffer, header + layout_.pointer, layout_.pointer);
        text.clear();
        if (length == 0)
            return true;
        if (length % 2 != 0 || length > maximum || buffer == 0) {
            problem_ = "a text at " + Hex(address) + " is damaged (it changed while it was read)";
            return false;
        }
        text.resize(length / 2);
        return Bytes(buffer, text.data(), length);
    }
    const Layout& layout() const { return layout_; }

private:
    const ProcessMemory& memory_;
    const Layout& layout_;
    std::string& problem_;
};

}  // namespace

bool NativeProcessMemory::Read(unsigned long long address, void* into, std::size_t size, DWORD& error) const
{
    SIZE_T read = 0;
    if (address > static_cast<ULONG_PTR>(-1) - size) {
        error = ERROR_INVALID_ADDRESS;   // beyond what this program can name
        return false;
    }
    if (ReadProcessMemory(process_, reinterpret_cast<const void*>(static_cast<ULONG_PTR>(address)), into, size, &read) &&
        read == size)
        return true;
    error = GetLastError();
    if (error == ERROR_SUCCESS)
        error = ERROR_PARTIAL_COPY;
    return false;
}

bool ReadCommandLine(const ProcessMemory& memory, bool wide, unsigned long long peb, std::wstring& commandLine,
                     std::string& problem)
{
    Reader reader(memory, wide ? Layout64 : Layout32, problem);
    unsigned long long parameters = 0;
    if (!reader.Pointer(peb + reader.layout().pebParameters, parameters))
        return false;
    if (parameters == 0) {
        problem = "it has no process parameters yet";
        return false;
    }
    return reader.String(parameters + reader.layout().commandLine, commandLine);
}

bool ReadModules(const ProcessMemory& memory, bool wide, unsigned long long peb, std::vector<LoadedModule>& modules,
                 std::string& problem)
{
    modules.clear();
    Reader reader(memory, wide ? Layout64 : Layout32, problem);
    const Layout& layout = reader.layout();
    unsigned long long loader = 0, link = 0;
    if (!reader.Pointer(peb + layout.pebLoader, loader))
        return false;
    if (loader == 0) {
        problem = "its loader has not started yet (it has no module list)";
        return false;
    }
    const unsigned long long head = loader + layout.loaderList;
    if (!reader.Pointer(head, link))
        return false;
    // Bounded: a list that changes while it is read must not keep us going round.
    for (int count = 0; link != head; ++count) {
        if (link == 0 || count == 4096) {
            problem = link == 0 ? "its module list changed while it was read (a link leads nowhere)"
                                : "its module list changed while it was read (it does not lead back to its start)";
            return false;
        }
        // The entry from its links to its name in one read (each read is a call into the system).
        const unsigned long long entry = link - layout.entryLinks;
        unsigned char bytes[0x58];   // the largest, the 64-bit entry's
        const unsigned size = layout.entryName + layout.stringSize - layout.entryLinks;
        LoadedModule module;
        if (!reader.Bytes(link, bytes, size))
            return false;
        module.base = reader.PointerIn(bytes, layout.entryBase - layout.entryLinks);
        if (!reader.StringOf(entry + layout.entryName, bytes + layout.entryName - layout.entryLinks, module.path))
            return false;
        link = reader.PointerIn(bytes, 0);
        if (module.base != 0)
            modules.push_back(std::move(module));
    }
    return true;
}

bool CommandLineFromAnswer(const void* answer, std::size_t size, std::wstring& commandLine)
{
    UNICODE_STRING text;
    if (size < sizeof text)
        return false;
    std::memcpy(&text, answer, sizeof text);
    // The text lies in the answer, after the string's own header: an address anywhere else is a
    // layout this program did not expect.
    const auto begin = reinterpret_cast<ULONG_PTR>(answer);
    const auto at = reinterpret_cast<ULONG_PTR>(text.Buffer);
    if (text.Length % 2 != 0 || at < begin + sizeof text || at - begin > size || text.Length > size - (at - begin))
        return false;
    commandLine.assign(text.Buffer, text.Length / sizeof(wchar_t));
    return true;
}

namespace {

// The section's bytes as the loader leaves them at a base `delta` from the linked one: the file's
// raw data with each relocation that falls inside applied; `skip` marks the bytes not to compare
// (a relocation that straddles the section's end, the import address table).
void Relocate(const std::string& bytes, const PeHeaders& headers, const IMAGE_SECTION_HEADER& section,
              std::size_t length, unsigned long long delta, std::string& expected, std::vector<bool>& skip)
{
    const DWORD start = section.VirtualAddress;
    const auto mark = [&](DWORD rva, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i)
            if (rva + i >= start && rva + i - start < length)
                skip[rva + i - start] = true;
    };
    const IMAGE_DATA_DIRECTORY importAddresses = headers.Directory(IMAGE_DIRECTORY_ENTRY_IAT);
    const IMAGE_DATA_DIRECTORY relocations = headers.Directory(IMAGE_DIRECTORY_ENTRY_BASERELOC);
    if (importAddresses.Size != 0)
        mark(importAddresses.VirtualAddress, importAddresses.Size);
    if (delta == 0 || relocations.Size == 0)
        return;
    DWORD rvaOfBlock = relocations.VirtualAddress;
    std::size_t left = relocations.Size;
    while (left >= sizeof(IMAGE_BASE_RELOCATION)) {
        const std::size_t at = headers.FileOffset(rvaOfBlock, sizeof(IMAGE_BASE_RELOCATION), bytes.size());
        if (at == std::string::npos)
            break;
        IMAGE_BASE_RELOCATION block;
        std::memcpy(&block, bytes.data() + at, sizeof block);
        if (block.SizeOfBlock < sizeof block || block.SizeOfBlock > left ||
            headers.FileOffset(rvaOfBlock, block.SizeOfBlock, bytes.size()) == std::string::npos)
            break;
        const std::size_t entries = (block.SizeOfBlock - sizeof block) / sizeof(WORD);
        for (std::size_t i = 0; i < entries; ++i) {
            WORD entry;
            std::memcpy(&entry, bytes.data() + at + sizeof block + i * sizeof(WORD), sizeof entry);
            const int type = entry >> 12;
            const DWORD rva = block.VirtualAddress + (entry & 0x0FFF);
            const std::size_t size = type == IMAGE_REL_BASED_DIR64 ? 8 : type == IMAGE_REL_BASED_HIGHLOW ? 4 : 0;
            if (size == 0 || rva < start || rva - start >= length)
                continue;
            const std::size_t offset = rva - start;
            if (offset + size > length) {
                mark(rva, size);
                continue;
            }
            if (size == 8) {
                unsigned long long value;
                std::memcpy(&value, expected.data() + offset, 8);
                value += delta;
                std::memcpy(expected.data() + offset, &value, 8);
            } else {
                DWORD value;
                std::memcpy(&value, expected.data() + offset, 4);
                value += static_cast<DWORD>(delta);
                std::memcpy(expected.data() + offset, &value, 4);
            }
        }
        rvaOfBlock += block.SizeOfBlock;
        left -= block.SizeOfBlock;
    }
}

}  // namespace

bool LoadedImageIs(const ProcessMemory& memory, unsigned long long base, const std::string& bytes)
{
    PeHeaders headers;
    if (!ReadPeHeaders(bytes, headers))
        return false;
    DWORD error = 0;
    std::string loaded(headers.headersSize, '\0');
    if (!memory.Read(base, loaded.data(), loaded.size(), error))
        return false;
    // The loader may write the base it chose into the headers: that field is not compared.
    std::string expected = bytes.substr(0, headers.headersSize);
    if (headers.imageBaseAt + headers.imageBaseSize <= headers.headersSize) {
        std::memset(expected.data() + headers.imageBaseAt, 0, headers.imageBaseSize);
        std::memset(loaded.data() + headers.imageBaseAt, 0, headers.imageBaseSize);
    }
    if (loaded != expected)
        return false;
    const unsigned long long delta = base - headers.imageBase;
    for (const IMAGE_SECTION_HEADER& section : headers.sections) {
        // Writable sections change as the library runs; the others hold its code and constants.
        if ((section.Characteristics & IMAGE_SCN_MEM_WRITE) || section.SizeOfRawData == 0)
            continue;
        std::size_t length = section.SizeOfRawData;
        if (section.Misc.VirtualSize != 0 && section.Misc.VirtualSize < length)
            length = section.Misc.VirtualSize;
        if (section.PointerToRawData > bytes.size() || length > bytes.size() - section.PointerToRawData)
            return false;
        expected.assign(bytes, section.PointerToRawData, length);
        std::vector<bool> skip(length, false);
        Relocate(bytes, headers, section, length, delta, expected, skip);
        loaded.assign(length, '\0');
        if (!memory.Read(base + section.VirtualAddress, loaded.data(), length, error))
            return false;
        for (std::size_t at = 0; at < length; ++at)
            if (!skip[at] && loaded[at] != expected[at])
                return false;
    }
    return true;
}
