// Deleting what this program holds once it has ended.
#include "install/AfterExit.h"

#include "install/InstallUi.h"
#include "install/RestartList.h"
#include "platform/ChildProcess.h"
#include "platform/SysUtils.h"

#include <objbase.h>

#include <cstdint>

namespace {

constexpr DWORD ParentLimitMs = 120000;   // how long the copy waits for this program to end
constexpr DWORD ReadyLimitMs = 10000;     // how long this program waits for the copy to take it
constexpr DWORD HeldLimitMs = 10000;      // how long the copy tries a path that is still held

std::string Utf8(const std::wstring& text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, result.data(), size, nullptr, nullptr);
    result.resize(result.size() - 1);
    return result;
}

std::wstring FromUtf8(const std::string& text)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
    if (size > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, result.data(), size);
    result.resize(result.size() - 1);
    return result;
}

// A program's image (not a library's): "MZ", the PE header, and no DLL mark in its file header.
bool IsProgram(const std::string& path)
{
    std::string bytes;
    if (!ReadWholeFile(path, bytes) || bytes.size() < 0x40 || bytes.compare(0, 2, "MZ") != 0)
        return false;
    const std::uint32_t header = static_cast<unsigned char>(bytes[0x3C]) | static_cast<unsigned char>(bytes[0x3D]) << 8 |
                                 static_cast<unsigned char>(bytes[0x3E]) << 16 |
                                 static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0x3F])) << 24;
    if (header > bytes.size() || bytes.size() - header < 24 || bytes.compare(header, 4, std::string("PE\0\0", 4)) != 0)
        return false;
    const unsigned characteristics =
        static_cast<unsigned char>(bytes[header + 22]) | static_cast<unsigned char>(bytes[header + 23]) << 8;
    return (characteristics & IMAGE_FILE_DLL) == 0;
}

class SilentUi : public InstallUi {
public:
    void ShowMessage(const std::string&) override {}
    void SetCursor(TCursor) override {}
};

}  // namespace

bool DeleteAfterExit(const std::vector<std::string>& paths, std::string& failure)
{
    if (paths.empty())
        return true;
    wchar_t own[32768];
    const DWORD ownLength = GetModuleFileNameW(nullptr, own, 32768);
    wchar_t temp[MAX_PATH + 1];
    const DWORD tempLength = GetTempPathW(MAX_PATH + 1, temp);
    if (ownLength == 0 || ownLength >= 32768 || tempLength == 0 || tempLength > MAX_PATH) {
        failure = "neither this program's path nor the temporary folder can be had";
        return false;
    }
    GUID guid{};
    CoCreateGuid(&guid);
    const std::wstring copy =
        std::wstring(temp, tempLength) + ToWide(Format("~%07lx.exe", static_cast<unsigned long>(guid.Data1 & 0xFFFFFFF)));
    // This program's file may have been moved aside (a removal that runs from the installation): the
    // system still names it by the name it was started from, and the moved file is among the paths.
    bool copied = CopyFileW(own, copy.c_str(), TRUE);
    for (std::size_t i = 0; !copied && GetLastError() == ERROR_FILE_NOT_FOUND && i < paths.size(); ++i) {
        copied = IsProgram(paths[i]) && CopyFileW(ToWide(paths[i]).c_str(), copy.c_str(), TRUE);
        if (!copied)
            SetLastError(ERROR_FILE_NOT_FOUND);
    }
    if (!copied) {
        failure = "this program cannot be copied to the temporary folder: " + SysErrorMessage(GetLastError());
        return false;
    }
    // The copy goes once nothing holds it any more: when it has ended.
    const UniqueFile held(CreateFileW(copy.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (!held) {
        failure = "the copy cannot be marked for deletion: " + SysErrorMessage(GetLastError());
        DeleteFileW(copy.c_str());
        return false;
    }
    ChildPipes pipes;
    if (!pipes.Make(1 << 16, 0)) {
        failure = "no pipe to the copy: " + SysErrorMessage(GetLastError());
        return false;
    }
    ChildProcess child;
    DWORD error = 0;
    const std::wstring folder(temp, tempLength);
    const bool started = child.Start(copy, L"\"" + copy + L"\" " + ToWide(DeleteAfterExitSwitch), pipes.childInput,
                                     pipes.childOutput, nullptr, error, folder.c_str(), true);
    pipes.CloseChildEnds();
    const HANDLE writer = pipes.toChild.Get(), reader = pipes.fromChild.Get();
    if (!started) {
        failure = "the copy cannot be started: " + SysErrorMessage(error);
        return false;
    }
    std::string word = std::to_string(GetCurrentProcessId()) + "\n";
    for (const std::string& path : paths)
        word += Utf8(ToWide(path)) + "\n";
    word += "\n";
    DWORD written = 0;
    WriteFile(writer, word.data(), static_cast<DWORD>(word.size()), &written, nullptr);
    // Ready once it holds this process, so that it cannot mistake another one for it.
    std::string answer;
    for (const DWORD start = GetTickCount(); answer.find('\n') == std::string::npos;) {
        DWORD available = 0;
        if (!PeekNamedPipe(reader, nullptr, 0, nullptr, &available, nullptr))
            break;
        if (available == 0) {
            if (GetTickCount() - start >= ReadyLimitMs || WaitForSingleObject(child.Process(), 5) != WAIT_TIMEOUT)
                break;
            continue;
        }
        char buffer[64];
        DWORD read = 0;
        if (!ReadFile(reader, buffer, sizeof buffer, &read, nullptr))
            break;
        answer.append(buffer, read);
    }
    child.Detach();
    if (answer.rfind("ready", 0) != 0) {
        failure = "the copy did not answer";
        return false;
    }
    return true;
}

int RunDeleteAfterExit()
{
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    std::string word;
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    while (word.find("\n\n") == std::string::npos && word.size() < (1u << 20)) {
        char buffer[4096];
        DWORD read = 0;
        if (!ReadFile(input, buffer, sizeof buffer, &read, nullptr) || read == 0)
            break;
        word.append(buffer, read);
    }
    std::vector<std::string> lines;
    for (std::string::size_type at = 0, end; (end = word.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(word.substr(at, end - at));
    if (lines.empty())
        return 1;
    const DWORD parentId = static_cast<DWORD>(std::strtoul(lines.front().c_str(), nullptr, 10));
    const UniqueHandle parent(OpenProcess(SYNCHRONIZE, FALSE, parentId));
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "ready\n", 6, &written, nullptr);
    CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
    if (!parent)
        return 1;
    WaitForSingleObject(parent.Get(), ParentLimitMs);

    RestartList restart;
    SilentUi ui;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].empty())
            continue;
        const std::wstring path = FromUtf8(lines[i]);
        bool gone = false;
        for (const DWORD start = GetTickCount(); !gone && GetTickCount() - start < HeldLimitMs; Sleep(gone ? 0 : 100)) {
            const DWORD attributes = GetFileAttributesW(path.c_str());
            gone = attributes == INVALID_FILE_ATTRIBUTES ||
                   ((attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str()));
            // A folder that holds anything else stays.
            if (!gone && (attributes & FILE_ATTRIBUTE_DIRECTORY) && GetLastError() == ERROR_DIR_NOT_EMPTY)
                break;
        }
        if (!gone)
            continue;
        try {
            restart.TakeOff(ToAnsi(path.c_str()), "deleted once Setup had ended", ui);
        } catch (const Exception&) {
            // Its deletion at the restart stays, where it does no harm.
        }
    }
    return 0;
}
