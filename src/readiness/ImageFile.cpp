// What a Windows image file says of itself: its PE header and import tables, read from the file.
#include "readiness/ImageFile.h"

#include "platform/Paths.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

std::string Lower(std::string text)
{
    CharLowerBuffA(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

// The names of the DLLs an image imports (or delay-imports), from its import tables.
struct ImageImports {
    WORD machine = 0;
    std::vector<std::string> imports;
    std::vector<std::string> delayImports;
};

bool ReadImports(const std::string& file, ImageImports& result)
{
    std::string image;
    if (!ReadWholeFile(file, image))
        return false;
    const auto in = [&image](std::size_t offset, std::size_t length) {
        return offset <= image.size() && length <= image.size() - offset;
    };
    IMAGE_DOS_HEADER dos;
    if (!in(0, sizeof dos))
        return false;
    std::memcpy(&dos, image.data(), sizeof dos);
    const std::size_t nt = static_cast<std::size_t>(dos.e_lfanew);
    if (dos.e_magic != IMAGE_DOS_SIGNATURE || !in(nt, 4 + sizeof(IMAGE_FILE_HEADER) + 2))
        return false;
    DWORD signature;
    std::memcpy(&signature, image.data() + nt, 4);
    IMAGE_FILE_HEADER header;
    std::memcpy(&header, image.data() + nt + 4, sizeof header);
    if (signature != IMAGE_NT_SIGNATURE)
        return false;
    result.machine = header.Machine;
    const std::size_t optional = nt + 4 + sizeof header;
    WORD magic;
    std::memcpy(&magic, image.data() + optional, 2);
    // The data directories lie at another place in the 32-bit and the 64-bit optional header.
    const std::size_t directories =
        optional + (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC ? offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory)
                                                            : offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory));
    const std::size_t sections = optional + header.SizeOfOptionalHeader;
    const auto fileOffset = [&](DWORD rva, std::size_t& offset) {
        for (WORD i = 0; i < header.NumberOfSections; ++i) {
            IMAGE_SECTION_HEADER section;
            if (!in(sections + i * sizeof section, sizeof section))
                return false;
            std::memcpy(&section, image.data() + sections + i * sizeof section, sizeof section);
            const DWORD size = std::max(section.Misc.VirtualSize, section.SizeOfRawData);
            if (rva >= section.VirtualAddress && rva - section.VirtualAddress < size) {
                offset = section.PointerToRawData + (rva - section.VirtualAddress);
                return true;
            }
        }
        return false;
    };
    const auto name = [&](DWORD rva, std::string& text) {
        std::size_t offset;
        if (!fileOffset(rva, offset) || offset >= image.size())
            return false;
        const std::size_t end = image.find('\0', offset);
        text = image.substr(offset, end == std::string::npos ? std::string::npos : end - offset);
        return !text.empty();
    };
    const auto directory = [&](int index, std::size_t entrySize, std::size_t nameField, std::vector<std::string>& into) {
        IMAGE_DATA_DIRECTORY entry;
        const std::size_t at = directories + index * sizeof entry;
        if (at + sizeof entry > sections || !in(at, sizeof entry))
            return;
        std::memcpy(&entry, image.data() + at, sizeof entry);
        std::size_t offset;
        if (entry.VirtualAddress == 0 || !fileOffset(entry.VirtualAddress, offset))
            return;
        // The table ends with an entry of zeros; a damaged one ends at the file's end.
        for (; in(offset, entrySize); offset += entrySize) {
            DWORD nameRva;
            std::memcpy(&nameRva, image.data() + offset + nameField, sizeof nameRva);
            std::string dll;
            if (nameRva == 0 || !name(nameRva, dll))
                break;
            into.push_back(dll);
        }
    };
    directory(IMAGE_DIRECTORY_ENTRY_IMPORT, sizeof(IMAGE_IMPORT_DESCRIPTOR), offsetof(IMAGE_IMPORT_DESCRIPTOR, Name),
              result.imports);
    directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT, sizeof(IMAGE_DELAYLOAD_DESCRIPTOR),
              offsetof(IMAGE_DELAYLOAD_DESCRIPTOR, DllNameRVA), result.delayImports);
    return true;
}

// Whether a DLL that the component names is found as the component is loaded: beside it, or in
// the system folder (for a 32-bit program on 64-bit Windows, the 32-bit one). API sets are the
// loader's own.
bool DependencyFound(const std::string& folder, const std::string& dll)
{
    const std::string lower = Lower(dll);
    if (lower.rfind("api-ms-", 0) == 0 || lower.rfind("ext-ms-", 0) == 0)
        return true;
    if (GetModuleHandleA(dll.c_str()))
        return true;
    if (FileExists(JoinPath(folder, dll)))
        return true;
    char system[MAX_PATH];
    const UINT length = GetSystemDirectoryA(system, MAX_PATH);
    if (length > 0 && length < MAX_PATH && FileExists(JoinPath(std::string(system, length), dll)))
        return true;
    // What the system knows by other means (a known DLL, a library Wine provides built in): asked
    // without running any of its code.
    const HMODULE data = LoadLibraryExA(dll.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (data) {
        FreeLibrary(data);
        return true;
    }
    return false;
}

}  // namespace

std::string MachineName(WORD machine)
{
    switch (machine) {
    case IMAGE_FILE_MACHINE_I386: return "32-bit (x86)";
    case IMAGE_FILE_MACHINE_AMD64: return "64-bit (x64)";
    case IMAGE_FILE_MACHINE_ARM64: return "64-bit (ARM64)";
    case 0: return "not a Windows image";
    default: return "for machine " + Format("0x%04X", machine);
    }
}

bool Is64BitMachine(WORD machine)
{
    return machine == IMAGE_FILE_MACHINE_AMD64 || machine == IMAGE_FILE_MACHINE_ARM64;
}

WORD ImageMachine(const std::string& file)
{
    ImageImports imports;
    return ReadImports(file, imports) ? imports.machine : 0;
}

WORD NativeMachine()
{
    using IsWow64Process2Proc = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
    IsWow64Process2Proc isWow64Process2 = nullptr;
    USHORT process = 0, native = 0;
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

std::vector<std::string> MissingDependencies(const std::string& component, bool delayed)
{
    std::vector<std::string> missing;
    ImageImports imports;
    if (!ReadImports(component, imports))
        return missing;
    const std::string folder = ExtractFilePath(component);
    std::vector<std::string> names = imports.imports;
    if (delayed)
        names.insert(names.end(), imports.delayImports.begin(), imports.delayImports.end());
    for (const std::string& dll : names)
        if (!DependencyFound(folder, dll))
            missing.push_back(ExtractFileName(component) + " needs " + dll + ", which is not on this computer");
    return missing;
}

