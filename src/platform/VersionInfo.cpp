#include "platform/VersionInfo.h"

#include "platform/PeImage.h"
#include "platform/SysUtils.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace {

std::string Narrow(const wchar_t* text, std::size_t maxChars)
{
    std::size_t length = 0;
    while (length < maxChars && text[length] != L'\0')
        ++length;
    if (length == 0)
        return "";
    const int wide = static_cast<int>(length);
    const int size = WideCharToMultiByte(CP_ACP, 0, text, wide, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_ACP, 0, text, wide, result.data(), size, nullptr, nullptr);
    return result;
}

// Walks one block of a VERSIONINFO resource and its children: a length, a value length, a type,
// a key text, the value and the children, each part aligned to 4 bytes from the resource's start.
// Collects the fixed numbers and the CompanyName text.
void WalkVersionBlock(const BYTE* base, std::size_t offset, std::size_t end, int depth, ProgramVersionInfo& facts)
{
    const auto align = [](std::size_t at) { return (at + 3) & ~static_cast<std::size_t>(3); };
    while (offset + 6 <= end) {
        WORD header[3];
        std::memcpy(header, base + offset, sizeof header);
        const std::size_t length = header[0];
        if (length < 6 || offset + length > end)
            return;
        const std::size_t blockEnd = offset + length;
        const auto* key = reinterpret_cast<const wchar_t*>(base + offset + 6);
        const std::size_t keyChars = (blockEnd - offset - 6) / sizeof(wchar_t);
        std::size_t keyLength = 0;
        while (keyLength < keyChars && key[keyLength] != L'\0')
            ++keyLength;
        const std::string name = Narrow(key, keyLength);
        std::size_t value = align(offset + 6 + (keyLength + 1) * sizeof(wchar_t));
        // A text value counts its length in characters, a binary one in bytes.
        const std::size_t valueBytes = header[2] == 1 ? header[1] * sizeof(wchar_t) : header[1];

        if (depth == 0 && header[1] >= sizeof(VS_FIXEDFILEINFO) && value + sizeof(VS_FIXEDFILEINFO) <= blockEnd) {
            VS_FIXEDFILEINFO fixed;
            std::memcpy(&fixed, base + value, sizeof fixed);
            if (fixed.dwSignature == 0xFEEF04BD) {
                facts.version = Format("%lu.%lu.%lu.%lu", static_cast<unsigned long>(HIWORD(fixed.dwProductVersionMS)),
                                       static_cast<unsigned long>(LOWORD(fixed.dwProductVersionMS)),
                                       static_cast<unsigned long>(HIWORD(fixed.dwProductVersionLS)),
                                       static_cast<unsigned long>(LOWORD(fixed.dwProductVersionLS)));
                facts.fileVersion = Format("%lu.%lu.%lu.%lu", static_cast<unsigned long>(HIWORD(fixed.dwFileVersionMS)),
                                           static_cast<unsigned long>(LOWORD(fixed.dwFileVersionMS)),
                                           static_cast<unsigned long>(HIWORD(fixed.dwFileVersionLS)),
                                           static_cast<unsigned long>(LOWORD(fixed.dwFileVersionLS)));
            }
        }
        if (depth == 3 && name == "CompanyName" && facts.publisher.empty() && value < blockEnd)
            facts.publisher = Narrow(reinterpret_cast<const wchar_t*>(base + value), (blockEnd - value) / sizeof(wchar_t));
        // The root's children follow its fixed numbers; StringFileInfo holds tables, tables hold texts.
        const std::size_t children = align(value + valueBytes);
        if (depth < 3 && (depth == 0 || name == "StringFileInfo" || depth == 2))
            WalkVersionBlock(base, children, blockEnd, depth + 1, facts);
        offset = align(blockEnd);
    }
}

}  // namespace

namespace {

ProgramVersionInfo ReadVersionOf(HMODULE module)
{
    ProgramVersionInfo facts;
    const HRSRC info = FindResourceA(module, MAKEINTRESOURCEA(VS_VERSION_INFO), MAKEINTRESOURCEA(16));   // RT_VERSION
    const HGLOBAL loaded = info ? LoadResource(module, info) : nullptr;
    const auto* data = loaded ? static_cast<const BYTE*>(LockResource(loaded)) : nullptr;
    if (data)
        WalkVersionBlock(data, 0, SizeofResource(module, info), 0, facts);
    if (facts.version.empty())
        facts.error = ERROR_RESOURCE_TYPE_NOT_FOUND;
    return facts;
}

}  // namespace

ProgramVersionInfo ReadProgramVersion()
{
    return ReadVersionOf(GetModuleHandleA(nullptr));
}

namespace {

// The section that holds the resource tree, or null.
const IMAGE_SECTION_HEADER* ResourceSection(const PeHeaders& headers)
{
    const DWORD tree = headers.Directory(IMAGE_DIRECTORY_ENTRY_RESOURCE).VirtualAddress;
    for (const IMAGE_SECTION_HEADER& section : headers.sections)
        if (tree && tree >= section.VirtualAddress && tree - section.VirtualAddress < section.SizeOfRawData)
            return &section;
    return nullptr;
}

// The version resource in the resources' section, whose bytes as the file holds them (cut where
// the file ends) are `raw`. The tree: type, then name, then language, each a directory of entries
// whose offsets count from the tree's start; the version is type 16, name 1, in its first
// language.
ProgramVersionInfo VersionInSection(const PeHeaders& headers, const IMAGE_SECTION_HEADER& section, std::string_view raw)
{
    ProgramVersionInfo facts;
    const DWORD tree = headers.Directory(IMAGE_DIRECTORY_ENTRY_RESOURCE).VirtualAddress;
    // `length` bytes at address `rva`, when the section's bytes hold them whole.
    const auto at = [&](DWORD rva, std::size_t length) -> const BYTE* {
        if (rva < section.VirtualAddress)
            return nullptr;
        const std::size_t within = rva - section.VirtualAddress;
        if (within > raw.size() || length > raw.size() - within)
            return nullptr;
        return reinterpret_cast<const BYTE*>(raw.data()) + within;
    };
    // The entry of `id` in the directory at `offset` (any entry when id is 0): the offset it leads
    // to, with the high bit telling a directory. 0 when there is none.
    const auto find = [&](DWORD offset, WORD id) -> DWORD {
        const BYTE* directory = at(tree + offset, sizeof(IMAGE_RESOURCE_DIRECTORY));
        if (!directory)
            return 0;
        IMAGE_RESOURCE_DIRECTORY head;
        std::memcpy(&head, directory, sizeof head);
        const DWORD count = DWORD(head.NumberOfNamedEntries) + head.NumberOfIdEntries;
        for (DWORD i = 0; i < count; ++i) {
            const BYTE* entry = at(tree + offset + sizeof head + i * 8, 8);
            if (!entry)
                return 0;
            DWORD name = 0, target = 0;
            std::memcpy(&name, entry, 4);
            std::memcpy(&target, entry + 4, 4);
            if (id == 0 || (!(name & 0x80000000) && name == id))
                return target;
        }
        return 0;
    };
    const DWORD names = find(0, 16);   // RT_VERSION
    const DWORD languages = names & 0x80000000 ? find(names & 0x7FFFFFFF, VS_VERSION_INFO) : 0;
    const DWORD leaf = languages & 0x80000000 ? find(languages & 0x7FFFFFFF, 0) : 0;
    const BYTE* entry = leaf && !(leaf & 0x80000000) ? at(tree + leaf, sizeof(IMAGE_RESOURCE_DATA_ENTRY)) : nullptr;
    if (entry) {
        IMAGE_RESOURCE_DATA_ENTRY where;
        std::memcpy(&where, entry, sizeof where);
        if (const BYTE* data = at(where.OffsetToData, where.Size))
            WalkVersionBlock(data, 0, where.Size, 0, facts);
    }
    if (facts.version.empty())
        facts.error = ERROR_RESOURCE_TYPE_NOT_FOUND;
    return facts;
}

ProgramVersionInfo NoVersion(DWORD error)
{
    ProgramVersionInfo none;
    none.error = error;
    return none;
}

}  // namespace

ProgramVersionInfo VersionOfImage(std::string_view bytes)
{
    PeHeaders headers;
    if (!ReadPeHeaders(bytes, headers))
        return NoVersion(ERROR_BAD_EXE_FORMAT);
    const IMAGE_SECTION_HEADER* section = ResourceSection(headers);
    if (!section)
        return NoVersion(ERROR_RESOURCE_TYPE_NOT_FOUND);
    const std::string_view raw =
        section->PointerToRawData < bytes.size() ? bytes.substr(section->PointerToRawData, section->SizeOfRawData) : "";
    return VersionInSection(headers, *section, raw);
}

ProgramVersionInfo ReadFileVersion(const std::string& file)
{
    // From its bytes: none of its code runs, nothing it imports is loaded, a program of the other
    // bitness reads as well, and no image is mapped for it (milliseconds under Wine). Only its
    // headers and its resources are read.
    UniqueFile opened(CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size{};
    if (!opened || !GetFileSizeEx(opened.Get(), &size))
        return NoVersion(GetLastError());
    // `length` bytes from `offset`, as many as the file holds; false when reading fails.
    const auto read = [&](std::uint64_t offset, std::size_t length, std::string& bytes) {
        const std::uint64_t end = static_cast<std::uint64_t>(size.QuadPart);
        bytes.resize(offset < end ? static_cast<std::size_t>(std::min<std::uint64_t>(length, end - offset)) : 0);
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(offset);
        where.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        return bytes.empty() ||
               (ReadFile(opened.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, &where) && got == bytes.size());
    };
    std::string head;
    if (!read(0, 64 * 1024, head))
        return NoVersion(GetLastError());
    PeHeaders headers;
    if (!ReadPeHeaders(head, headers))
        return NoVersion(ERROR_BAD_EXE_FORMAT);
    const IMAGE_SECTION_HEADER* section = ResourceSection(headers);
    if (!section)
        return NoVersion(ERROR_RESOURCE_TYPE_NOT_FOUND);
    std::string raw;
    if (!read(section->PointerToRawData, std::min<DWORD>(section->SizeOfRawData, 16 * 1024 * 1024), raw))
        return NoVersion(GetLastError());
    return VersionInSection(headers, *section, raw);
}

int CompareVersions(const std::string& a, const std::string& b)
{
    // Four numbers each; a part that is missing counts as 0.
    const auto parts = [](const std::string& text) {
        unsigned long numbers[4] = {};
        std::size_t at = 0;
        for (unsigned long& number : numbers) {
            while (at < text.size() && text[at] >= '0' && text[at] <= '9')
                number = number * 10 + static_cast<unsigned long>(text[at++] - '0');
            if (at < text.size() && text[at] == '.')
                ++at;
        }
        return std::to_array(numbers);
    };
    const auto left = parts(a), right = parts(b);
    return left < right ? -1 : right < left ? 1 : 0;
}
