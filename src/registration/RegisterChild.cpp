// Registration in a child process.
#include "registration/RegisterChild.h"

#include "install/InstallSteps.h"
#include "platform/ChildProcess.h"
#include "platform/Forms.h"
#include "platform/SysUtils.h"

#include <objbase.h>

#include <cstring>

namespace {

constexpr DWORD ChildLimitMs = 120000;

LONG WINAPI EndOnFault(EXCEPTION_POINTERS* fault)
{
    ExitProcess(fault && fault->ExceptionRecord ? fault->ExceptionRecord->ExceptionCode : 2);
}

void Say(const std::string& text)
{
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

bool RegisterInChild(const std::wstring& program, const std::string& path, TRegAction action, std::string& failure)
{
    ChildPipes pipes;
    if (!pipes.Make(0, 1 << 16)) {
        failure = "no pipe to the registering program: " + SysErrorMessage(GetLastError());
        return false;
    }
    ChildProcess child;
    DWORD error = 0;
    const bool started = child.Start(program, L"\"" + program + L"\" " + ToWide(RegisterChildSwitch), pipes.childInput,
                                     pipes.childOutput, pipes.childOutput, error);
    pipes.CloseChildEnds();
    const HANDLE writer = pipes.toChild.Get(), reader = pipes.fromChild.Get();
    if (!started) {
        failure = Concat({"the registering program ", ToAnsi(program.c_str()), " could not be started: ",
                          SysErrorMessage(error)});
        return false;
    }
    const std::string word = Concat({action == raRegister ? "register" : "unregister", "\t", path, "\n"});
    DWORD written = 0;
    WriteFile(writer, word.data(), static_cast<DWORD>(word.size()), &written, nullptr);
    // The answer is short; what the child writes beyond the pipe's room is not waited for.
    const DWORD waited = WaitForSingleObject(child.Process(), ChildLimitMs);
    std::string output;
    DWORD available = 0;
    while (PeekNamedPipe(reader, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        const std::size_t size = output.size();
        output.resize(size + available);
        DWORD read = 0;
        ReadFile(reader, output.data() + size, available, &read, nullptr);
        output.resize(size + read);
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    if (waited != WAIT_OBJECT_0) {
        failure = "the registering program did not finish within " + std::to_string(ChildLimitMs / 1000) + " seconds";
        return false;
    }
    DWORD code = 1;
    GetExitCodeProcess(child.Process(), &code);
    if (code == 0)
        return true;
    failure = !output.empty() ? output
                              : Concat({"the component ended the registering program (exit code ",
                                        Format("0x%08lX", static_cast<unsigned long>(code)), ")"});
    return false;
}

int RunRegisterChild()
{
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(EndOnFault);
    const bool com = SUCCEEDED(CoInitialize(nullptr));
    char word[MAX_PATH * 4 + 16];
    DWORD length = 0;
    while (length == 0 || word[length - 1] != '\n') {
        DWORD read = 0;
        if (length == sizeof word ||
            !ReadFile(GetStdHandle(STD_INPUT_HANDLE), word + length, sizeof word - length, &read, nullptr) || read == 0)
            return 1;
        length += read;
    }
    const char* tab = static_cast<const char*>(std::memchr(word, '\t', length));
    if (!tab)
        return 1;
    const std::string verb(word, static_cast<std::size_t>(tab - word));
    const std::string path(tab + 1, static_cast<std::size_t>(word + length - 1 - (tab + 1)));
    int code = 1;
    try {
        if (RegisterByExtension(path, verb == "register" ? raRegister : raUnregister))
            code = 0;
        else
            Say("The registration routine of " + path + " reported failure");
    } catch (...) {
        Say(CurrentErrorText());
    }
    if (com)
        CoUninitialize();
    return code;
}
