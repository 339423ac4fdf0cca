// Child processes in a job of their own, with the handles they are given and no others.
#include "platform/ChildProcess.h"

#include <memory>
#include <vector>

bool ChildProcess::Start(const std::wstring& program, const std::wstring& commandLine, HANDLE input, HANDLE output,
                         HANDLE error, DWORD& failure, const wchar_t* directory, bool outlives)
{
    Close();
    // The standard handles, each once: the list of handles to inherit must not name one twice.
    std::vector<HANDLE> handles;
    for (HANDLE handle : {input, output, error})
        if (handle && handle != INVALID_HANDLE_VALUE) {
            bool seen = false;
            for (HANDLE known : handles)
                seen = seen || known == handle;
            if (!seen)
                handles.push_back(handle);
        }
    // The handles must be inheritable for the list to pass them on; nothing else of ours is.
    for (HANDLE handle : handles)
        SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::unique_ptr<char[]> storage(new char[size]);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
    const bool listed = !handles.empty() && InitializeProcThreadAttributeList(attributes, 1, 0, &size);
    ScopeExit deleteList([&] {
        if (listed)
            DeleteProcThreadAttributeList(attributes);
    });
    const bool restricted = listed && UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                                handles.data(), handles.size() * sizeof(HANDLE),
                                                                nullptr, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input;
    startup.StartupInfo.hStdOutput = output;
    startup.StartupInfo.hStdError = error;
    if (restricted)
        startup.lpAttributeList = attributes;
    // Without a list (no standard handles at all) nothing is inherited.
    const BOOL inherit = restricted ? TRUE : FALSE;
    std::wstring line = commandLine;
    PROCESS_INFORMATION info{};
    const DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | (restricted ? EXTENDED_STARTUPINFO_PRESENT : 0);
    // A child that outlives us leaves the caller's job where the job allows it (a deployment agent
    // may end its job with the run).
    bool created = outlives && CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, inherit,
                                              flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, directory,
                                              &startup.StartupInfo, &info);
    if (!created) {
        line = commandLine;
        created = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, inherit, flags, nullptr, directory,
                                 &startup.StartupInfo, &info);
    }
    if (!created) {
        failure = GetLastError();
        return false;
    }
    process_.Reset(info.hProcess);
    const UniqueHandle thread(info.hThread);
    id_ = info.dwProcessId;
    if (outlives) {
        ResumeThread(thread.Get());
        return true;
    }

    // The job ends the child when its last handle closes: ours, whichever way this program ends.
    job_.Reset(CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    tied_ = job_ && SetInformationJobObject(job_.Get(), JobObjectExtendedLimitInformation, &limits, sizeof limits) &&
            AssignProcessToJobObject(job_.Get(), process_.Get());
    if (!tied_) {
        jobError_ = GetLastError();
        job_.Reset();
    }
    ResumeThread(thread.Get());
    return true;
}

void ChildProcess::Detach()
{
    job_.Reset();
    process_.Reset();
    id_ = 0;
    tied_ = false;
}

void ChildProcess::Close()
{
    if (process_ && WaitForSingleObject(process_.Get(), 0) == WAIT_TIMEOUT) {
        TerminateProcess(process_.Get(), ERROR_CANCELLED);
        WaitForSingleObject(process_.Get(), 5000);
    }
    job_.Reset();
    process_.Reset();
    id_ = 0;
    tied_ = false;
    jobError_ = 0;
}

std::wstring QuotedArgument(const std::wstring& text)
{
    std::wstring quoted = L"\"";
    std::size_t slashes = 0;
    for (const wchar_t c : text) {
        if (c == L'\\') {
            ++slashes;
        } else {
            // Backslashes before a quote escape it: each is doubled, and the quote gets one more.
            if (c == L'"')
                quoted.append(slashes + 1, L'\\');
            slashes = 0;
        }
        quoted += c;
    }
    quoted.append(slashes, L'\\');   // before the closing quote
    return quoted + L'"';
}

bool ChildPipes::Make(DWORD toChildSize, DWORD fromChildSize)
{
    HANDLE reader = nullptr, writer = nullptr;
    if (!CreatePipe(&reader, &childOutput, nullptr, fromChildSize))
        return false;
    fromChild.Reset(reader);
    if (!CreatePipe(&childInput, &writer, nullptr, toChildSize))
        return false;
    toChild.Reset(writer);
    return true;
}

void ChildPipes::CloseChildEnds()
{
    for (HANDLE* end : {&childInput, &childOutput})
        if (*end) {
            CloseHandle(*end);
            *end = nullptr;
        }
}
