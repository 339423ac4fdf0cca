// Folder helpers for the test programs, the smoke run and the benchmarks (no test framework here:
// the smoke run and the benchmarks do without one).
#pragma once

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace testutil {

// The whole file, or "<cannot open PATH>".
inline std::string ReadBytes(const std::string& path)
{
    std::string data;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return "<cannot open " + path + ">";
    char buffer[65536];
    DWORD read = 0;
    while (ReadFile(h, buffer, sizeof buffer, &read, nullptr) && read > 0)
        data.append(buffer, read);
    CloseHandle(h);
    return data;
}

inline bool Exists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

inline bool IsDirectory(const std::string& path)
{
    const DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Deletes a folder and everything in it (read-only files included).
inline void RemoveTree(const std::string& dir)
{
    WIN32_FIND_DATAA fd;
    HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &fd);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = fd.cFileName;
            if (name == "." || name == "..")
                continue;
            const std::string path = dir + "\\" + name;
            SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(path);
            else
                DeleteFileA(path.c_str());
        } while (FindNextFileA(find, &fd));
        FindClose(find);
    }
    RemoveDirectoryA(dir.c_str());
}

// The names in a folder (without "." and ".."), sorted.
inline std::vector<std::string> FolderContents(const std::string& folder)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do {
        const std::string name = found.cFileName;
        if (name != "." && name != "..")
            names.push_back(name);
    } while (FindNextFileA(find, &found));
    FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
}

// The absolute form of a path; the path itself when it has none within MAX_PATH.
inline std::string FullPath(const std::string& path)
{
    char full[MAX_PATH];
    const DWORD length = GetFullPathNameA(path.c_str(), MAX_PATH, full, nullptr);
    return length > 0 && length < MAX_PATH ? std::string(full, length) : path;
}

// The full path of a fixture that the build put into <build>\fixtures, beside the folder of the
// running test program.
inline std::string FixtureFile(const std::string& name)
{
    char exe[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, exe, MAX_PATH);
    std::string path(exe, length < MAX_PATH ? length : 0);
    return FullPath(path.substr(0, path.find_last_of('\\') + 1) + "..\\fixtures\\" + name);
}

// The names in a folder that begin with `prefix`.
inline std::vector<std::string> Named(const std::string& folder, const std::string& prefix)
{
    std::vector<std::string> names;
    for (const std::string& name : FolderContents(folder))
        if (name.rfind(prefix, 0) == 0)
            names.push_back(name);
    return names;
}

// The copies that runs of Setup left in a folder under names of their own: moved aside (".old")
// or staged to replace a file at the restart (".new"), "~" and 7 hex digits before the suffix.
inline std::vector<std::string> RunCopies(const std::string& folder, const std::string& suffix)
{
    std::vector<std::string> names;
    for (const std::string& name : FolderContents(folder)) {
        bool ours = name.size() == 12 && name[0] == '~' && name.compare(8, 4, suffix) == 0;
        for (std::size_t i = 1; ours && i < 8; ++i)
            ours = std::isxdigit(static_cast<unsigned char>(name[i])) != 0;
        if (ours)
            names.push_back(name);
    }
    return names;
}

// Another program that holds a file as the programs of a running web server do, until this object
// goes (tests/fixtures/fixture_holder.c): "load" keeps a library loaded, "open" keeps a file open,
// shared for reading only. Held() is false when it did not get hold of the file.
class FileHolder {
public:
    FileHolder(const std::string& mode, const std::string& file, const std::string& holderExe = FixtureFile("fixture_holder.exe"))
    {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        const std::string ready = std::string(temp) + "holder." + std::to_string(GetCurrentProcessId()) + ".ready";
        DeleteFileA(ready.c_str());
        std::string command = "\"" + holderExe + "\" " + mode + " \"" + file + "\" \"" + ready + "\"";
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process_))
            return;
        for (int i = 0; i < 400 && GetFileAttributesA(ready.c_str()) == INVALID_FILE_ATTRIBUTES &&
                        WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT;
             ++i)
            Sleep(25);
        held_ = GetFileAttributesA(ready.c_str()) != INVALID_FILE_ATTRIBUTES;
        DeleteFileA(ready.c_str());
    }
    ~FileHolder() { End(); }
    FileHolder(const FileHolder&) = delete;
    FileHolder& operator=(const FileHolder&) = delete;

    bool Held() const { return held_; }
    // Ends the holder: the file is free again.
    void End()
    {
        if (!process_.hProcess)
            return;
        TerminateProcess(process_.hProcess, 0);
        WaitForSingleObject(process_.hProcess, 10000);
        CloseHandle(process_.hThread);
        CloseHandle(process_.hProcess);
        process_ = PROCESS_INFORMATION{};
    }

private:
    PROCESS_INFORMATION process_{};
    bool held_ = false;
};

}  // namespace testutil
