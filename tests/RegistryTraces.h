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

// The restart's list as the system stores it: the bytes of PendingFileRenameOperations, UTF-16
// strings each ended by a NUL, in pairs (empty when there is none).
inline std::string PendingRenamesRaw()
{
    std::string data;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return data;
    DWORD size = 0;
    if (RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
        data.resize(size);
        RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()),
                         &size);
        data.resize(size);
    }
    RegCloseKey(key);
    return data;
}

// Text of the ASCII range as the list stores it: each character (the terminating NULs among them)
// one UTF-16 code unit.
inline std::string AsStored(const std::string& ascii)
{
    std::string bytes;
    for (const char c : ascii) {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

// What is due at the next restart: the pairs of PendingFileRenameOperations, source and target as
// the system lists them, in the ANSI code page ("\\??\\C:\\dir\\file"; an empty target is a
// deletion, a target that begins with "!" replaces an existing file).
inline std::vector<std::pair<std::string, std::string>> PendingRenames()
{
    std::vector<std::pair<std::string, std::string>> pairs;
    const std::string data = PendingRenamesRaw();
    std::wstring text(data.size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
    std::vector<std::string> strings;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find(L'\0', at);
        if (end == std::wstring::npos)
            end = text.size();
        const std::wstring wide = text.substr(at, end - at);
        std::string ansi(wide.size() * 2, '\0');
        const int length = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), ansi.data(),
                                               static_cast<int>(ansi.size()), nullptr, nullptr);
        ansi.resize(static_cast<std::size_t>(length > 0 ? length : 0));
        strings.push_back(ansi);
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
    const std::string data = PendingRenamesRaw();
    std::wstring text(data.size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
    const std::wstring under = L"\\??\\" + std::wstring(folder.begin(), folder.end());
    std::wstring kept;
    bool dropped = false;
    for (std::size_t at = 0; at < text.size() && text[at] != L'\0';) {
        const std::size_t sourceEnd = text.find(L'\0', at);
        if (sourceEnd == std::wstring::npos || sourceEnd + 1 >= text.size())
            break;
        std::size_t targetEnd = text.find(L'\0', sourceEnd + 1);
        if (targetEnd == std::wstring::npos)
            targetEnd = text.size();
        if (text.compare(at, under.size(), under) == 0)
            dropped = true;
        else
            kept += text.substr(at, targetEnd + 1 - at);
        at = targetEnd + 1;
    }
    if (!dropped)
        return;
    const wchar_t* const key = L"System\\CurrentControlSet\\Control\\Session Manager";
    if (kept.empty()) {
        RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key, L"PendingFileRenameOperations");
        return;
    }
    kept += L'\0';
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, L"PendingFileRenameOperations", REG_MULTI_SZ, kept.data(),
                    static_cast<DWORD>(kept.size() * sizeof(wchar_t)));
}

// The registration of the event source, which a successful installation writes beside the entry.
inline const std::string kEventSourceKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Zorvik.Quennix Setup";

// Its message file, or "" when the source is not registered.
inline std::string EventMessageFile()
{
    char file[MAX_PATH * 2] = "";
    DWORD size = sizeof file;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, kEventSourceKey.c_str(), "EventMessageFile", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                     nullptr, file, &size) != ERROR_SUCCESS)
        return "";
    return file;
}

// Removes the entry that a successful installation wrote, and the event source's registration.
inline void DeleteEntry()
{
    RegDeleteKeyExA(HKEY_LOCAL_MACHINE, kEntryKey.c_str(), KEY_WOW64_32KEY, 0);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kEventSourceKey.c_str());
}

}  // namespace testutil
