// What an installation changes on the machine, as one text that two moments can be compared by:
// the files of the installation folder (each name, size and a fingerprint of its bytes), the
// component's class registration, the entry in the list of installed programs, the event source
// and what the restart's list does in the folder. A failed or interrupted run must leave it exactly
// as it found it.
#pragma once

#include "FileTree.h"
#include "RegistryTraces.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace testutil {

// 64-bit FNV-1a of the bytes, in hex.
inline std::string Fingerprint(const std::string& bytes)
{
    std::uint64_t hash = 1469598103934665603ull;
    for (const unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    char text[17];
    for (int i = 15; i >= 0; --i, hash >>= 4)
        text[i] = "0123456789abcdef"[hash & 15];
    text[16] = '\0';
    return text;
}

// A key, its values (type and bytes) and its subkeys, sorted; "(absent)" when it is not there.
inline void DumpKey(HKEY root, const std::string& path, REGSAM view, std::string& out, int depth = 0)
{
    out += std::string(2 * depth, ' ') + "[" + path + "]";
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) {
        out += " (absent)\n";
        return;
    }
    out += "\n";
    std::vector<std::string> values, subkeys;
    for (DWORD i = 0;; ++i) {
        char name[512];
        DWORD nameSize = sizeof name, type = 0, dataSize = 8192;
        std::string data(dataSize, '\0');
        if (RegEnumValueA(key, i, name, &nameSize, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &dataSize) !=
            ERROR_SUCCESS)
            break;
        data.resize(dataSize);
        values.push_back(std::string(2 * depth + 2, ' ') + "\"" + name + "\" type " + std::to_string(type) + " = " +
                         (type == REG_SZ || type == REG_EXPAND_SZ ? data.substr(0, data.find('\0')) : Fingerprint(data)));
    }
    for (DWORD i = 0;; ++i) {
        char name[512];
        DWORD nameSize = sizeof name;
        if (RegEnumKeyExA(key, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        subkeys.push_back(name);
    }
    RegCloseKey(key);
    std::sort(values.begin(), values.end());
    std::sort(subkeys.begin(), subkeys.end());
    for (const std::string& value : values)
        out += value + "\n";
    for (const std::string& subkey : subkeys)
        DumpKey(root, path + "\\" + subkey, view, out, depth + 1);
}

inline std::string MachineState(const std::string& folder)
{
    std::string state = "folder " + folder + ":";
    const DWORD attributes = GetFileAttributesA(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        state += " (absent)\n";
    } else {
        state += "\n";
        for (const std::string& name : FolderContents(folder)) {
            const std::string bytes = ReadBytes(folder + "\\" + name);
            state += "  " + name + " " + std::to_string(bytes.size()) + " bytes " + Fingerprint(bytes) + "\n";
        }
    }
    DumpKey(HKEY_CLASSES_ROOT, std::string("CLSID\\") + FIXTURE_SERVER_CLSID, 0, state);
    DumpKey(HKEY_CLASSES_ROOT, FIXTURE_PROGID, 0, state);
    DumpKey(HKEY_LOCAL_MACHINE, kEntryKey, KEY_WOW64_32KEY, state);
    DumpKey(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, state);
    // What the restart's list does in the folder (other programs', and other tests', are theirs).
    state += "restart's list:\n";
    const auto inFolder = [&folder](const std::string& stored) {
        const std::string path = stored.rfind("!", 0) == 0 ? stored.substr(1) : stored;
        return path.size() >= 4 + folder.size() && _strnicmp(path.c_str() + 4, folder.c_str(), folder.size()) == 0;
    };
    for (const auto& [source, target] : PendingRenames())
        if (inFolder(source) || inFolder(target))
            state += "  " + source + " -> " + (target.empty() ? "(deleted)" : target) + "\n";
    return state;
}

}  // namespace testutil
