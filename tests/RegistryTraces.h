// What an installation leaves in the registry, read back by the tests: the component's class
// registration and the entry in the list of installed programs (32-bit view, as the shipped program).
#pragma once

#include "fixtures/fixture_ids.h"

#include <windows.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testutil {

inline const std::string kEntryKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zorvik.Quennix";

// The component's registration, as its self-registration leaves it: the server path, or "" when absent.
inline std::string RegisteredServerPath()
{
    const std::string key = std::string("CLSID\\") + FIXTURE_SERVER_CLSID + "\\InprocServer32";
    char value[MAX_PATH * 2] = "";
    LONG size = sizeof value;
    if (RegQueryValueA(HKEY_CLASSES_ROOT, key.c_str(), value, &size) != ERROR_SUCCESS)
        return "";
    return value;
}

// Undoes a registration through the component's own entry point (what a test left registered).
inline void UnregisterThrough(const std::string& component)
{
    HMODULE module = LoadLibraryA(component.c_str());
    if (!module)
        return;
    using Entry = HRESULT(__stdcall*)();
    if (auto unregister = reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(module, "DllUnregisterServer"))))
        unregister();
    FreeLibrary(module);
}

// The values of the entry in one view of the registry: texts as they are, numbers in decimal.
inline std::map<std::string, std::string> EntryValues(REGSAM view = KEY_WOW64_32KEY)
{
    std::map<std::string, std::string> values;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kEntryKey.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS)
        return values;
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD nameSize = sizeof name;
        BYTE data[2048];
        DWORD dataSize = sizeof data;
        DWORD type = 0;
        if (RegEnumValueA(key, i, name, &nameSize, nullptr, &type, data, &dataSize) != ERROR_SUCCESS)
            break;
        if (type == REG_DWORD) {
            DWORD number;
            std::memcpy(&number, data, sizeof number);
            values[name] = std::to_string(number);
        } else {
            values[name] = std::string(reinterpret_cast<char*>(data), strnlen(reinterpret_cast<char*>(data), dataSize));
        }
    }
    RegCloseKey(key);
    return values;
}

// The restart's list as the system stores it: PendingFileRenameOperations, NUL-ended strings in
// pairs (empty when there is none).
inline std::string PendingRenamesRaw()
{
    std::string data;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return data;
    DWORD size = 0;
    if (RegQueryValueExA(key, "PendingFileRenameOperations", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
        data.resize(size);
        RegQueryValueExA(key, "PendingFileRenameOperations", nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()),
                         &size);
    }
    RegCloseKey(key);
    return data;
}

// What is due at the next restart: the pairs of PendingFileRenameOperations, source and target as
// the system lists them ("\\??\\C:\\dir\\file"; an empty target is a deletion, a target that
// begins with "!" replaces an existing file).
inline std::vector<std::pair<std::string, std::string>> PendingRenames()
{
    std::vector<std::pair<std::string, std::string>> pairs;
    const std::string data = PendingRenamesRaw();
    std::vector<std::string> strings;
    for (std::size_t at = 0; at < data.size();) {
        std::size_t end = data.find('\0', at);
        if (end == std::string::npos)
            end = data.size();
        strings.push_back(data.substr(at, end - at));
        at = end + 1;
    }
    for (std::size_t i = 0; i + 1 < strings.size(); i += 2)
        if (!strings[i].empty())
            pairs.emplace_back(strings[i], strings[i + 1]);
    return pairs;
}

// Takes out of PendingFileRenameOperations the pairs whose source lies under `folder` (what a test
// left for the restart), and leaves the others.
inline void ForgetPendingRenamesUnder(const std::string& folder)
{
    std::string kept;
    bool dropped = false;
    for (const auto& [source, target] : PendingRenames()) {
        if (source.rfind("\\??\\" + folder, 0) == 0) {
            dropped = true;
            continue;
        }
        kept += source + '\0' + target + '\0';
    }
    if (!dropped)
        return;
    const char* const key = "System\\CurrentControlSet\\Control\\Session Manager";
    if (kept.empty()) {
        RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, key, "PendingFileRenameOperations");
        return;
    }
    kept += '\0';
    RegSetKeyValueA(HKEY_LOCAL_MACHINE, key, "PendingFileRenameOperations", REG_MULTI_SZ, kept.data(),
                    static_cast<DWORD>(kept.size()));
}

// Removes the entry that a successful installation wrote.
inline void DeleteEntry()
{
    RegDeleteKeyExA(HKEY_LOCAL_MACHINE, kEntryKey.c_str(), KEY_WOW64_32KEY, 0);
}

}  // namespace testutil
