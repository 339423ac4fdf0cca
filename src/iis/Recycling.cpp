// Recycling application pools through appcmd, and waiting for the old workers to end.
#include "iis/Recycling.h"

#include "iis/AppPools.h"
#include "platform/ChildProcess.h"
#include "platform/SystemFolders.h"

std::wstring AppcmdProgram()
{
    return SystemFolderPath(SystemFolder::Native) + L"\\inetsrv\\appcmd.exe";
}

RecycleResult RecyclePool(const std::wstring& pool, DWORD limitMs, HANDLE cancel)
{
    RecycleResult result;
    const std::wstring program = AppcmdProgram();
    // The child inherits its end alone (ChildProcess passes on just the handles it is given).
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) {
        result.failure = SysErrorMessage(GetLastError());
        return result;
    }
    const UniqueHandle reader(readEnd);
    UniqueHandle writer(writeEnd);
    ChildProcess appcmd;
    DWORD error = 0;
    // Started in its own folder: Setup's current directory may be a distribution share.
    const std::wstring folder = program.substr(0, program.find_last_of(L'\\'));
    if (!appcmd.Start(program, L"\"" + program + L"\" " + RecyclePoolArguments(pool), nullptr, writer.Get(),
                      writer.Get(), error, folder.c_str())) {
        result.failure = ToAnsi(program.c_str()) + " could not be started: " + SysErrorMessage(error);
        return result;
    }
    writer.Reset();   // the child's copy is the only writer now: its end is the pipe's end
    // Its output is read as it comes, so that a long one cannot stall it on a full pipe.
    const DWORD start = GetTickCount();
    bool ended = false;
    for (;;) {
        DWORD available = 0;
        while (PeekNamedPipe(reader.Get(), nullptr, 0, nullptr, &available, nullptr) && available > 0) {
            char buffer[1024];
            DWORD read = 0;
            if (!ReadFile(reader.Get(), buffer, sizeof buffer, &read, nullptr) || read == 0)
                break;
            result.output.append(buffer, read);
        }
        if (ended)
            break;
        const DWORD spent = GetTickCount() - start;
        if (spent >= limitMs || (cancel && WaitForSingleObject(cancel, 0) == WAIT_OBJECT_0))
            break;
        const HANDLE waits[] = {appcmd.Process(), cancel};
        const DWORD slice = limitMs - spent < 50 ? limitMs - spent : 50;
        ended = WaitForMultipleObjects(cancel ? 2 : 1, waits, FALSE, slice) == WAIT_OBJECT_0;
    }
    while (!result.output.empty() && (result.output.back() == '\n' || result.output.back() == '\r' ||
                                      result.output.back() == ' '))
        result.output.pop_back();
    if (!ended) {
        result.failure = cancel && WaitForSingleObject(cancel, 0) == WAIT_OBJECT_0
                             ? std::string("it was interrupted")
                             : "appcmd did not end within " + std::to_string(limitMs / 1000) + " seconds";
        return result;   // the job ends it
    }
    GetExitCodeProcess(appcmd.Process(), &result.exitCode);
    result.ran = true;
    return result;
}

std::vector<std::size_t> WaitForEnds(const std::vector<HANDLE>& processes, DWORD limitMs, HANDLE cancel)
{
    const DWORD start = GetTickCount();
    std::vector<std::size_t> running;
    for (std::size_t i = 0; i < processes.size(); ++i) {
        const DWORD spent = GetTickCount() - start;
        const DWORD left = spent < limitMs ? limitMs - spent : 0;
        const HANDLE waits[] = {processes[i], cancel};
        if (WaitForMultipleObjects(cancel ? 2 : 1, waits, FALSE, left) != WAIT_OBJECT_0)
            running.push_back(i);
    }
    return running;
}
