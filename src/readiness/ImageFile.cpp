// What a Windows image file says of itself: its PE header and import tables, read from the file.
#include "readiness/ImageFile.h"

#include "platform/Paths.h"
#include "platform/PeImage.h"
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
    PeHeaders headers;
    if (!ReadWholeFile(file, image) || !ReadPeHeaders(image, headers))
        return false;
    result.machine = headers.machine;
    // A name: inside the file, up to its terminator or the file's end.
    const auto name = [&](DWORD rva, std::string& text) {
        const std::size_t offset = headers.FileOffset(rva, 1, image.size());
        if (offset == std::string::npos)
            return false;
        const std::size_t end = image.find('\0', offset);
        text = image.substr(offset, end == std::string::npos ? std::string::npos : end - offset);
        return !text.empty();
    };
    const auto directory = [&](unsigned index, std::size_t entrySize, std::size_t nameField, std::vector<std::string>& into) {
        const IMAGE_DATA_DIRECTORY entry = headers.Directory(index);
        if (entry.VirtualAddress == 0)
            return;
        // The table ends with an entry of zeros; a damaged one ends where its entries leave the
        // section or the file.
        for (DWORD at = entry.VirtualAddress;; at += static_cast<DWORD>(entrySize)) {
            const std::size_t offset = headers.FileOffset(at, entrySize, image.size());
            if (offset == std::string::npos)
                break;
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

WORD ImageMachine(const std::string& file)
{
    ImageImports imports;
    return ReadImports(file, imports) ? imports.machine : 0;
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

