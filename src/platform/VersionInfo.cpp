#include "platform/VersionInfo.h"

#include "platform/SysUtils.h"

#include <windows.h>

#include <array>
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

ProgramVersionInfo ReadFileVersion(const std::string& file)
{
    // Its resources only, mapped as data: none of its code runs, nothing it imports is loaded,
    // and a program of the other bitness reads as well.
    const UniqueModule module(
        LoadLibraryExA(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    if (!module) {
        ProgramVersionInfo none;
        none.error = GetLastError();
        return none;
    }
    return ReadVersionOf(module.Get());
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
