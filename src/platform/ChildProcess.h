// A child process that ends with the program that started it and holds none of its handles but the
// ones it is given.
//
// A child started the plain way inherits every inheritable handle of its parent, the standard output
// that a deployment agent or "cmd >" handed down among them, and lives on when its parent ends: a
// caller then waits for the end of an output that never comes, and the child keeps whatever it has
// loaded. This one is created suspended inside a job object that ends it when the job's last handle
// closes (ours: at the latest when this program ends, however it ends), inherits only the handles
// named, and runs only once it is in the job.
#pragma once

#include "platform/SysUtils.h"

#include <windows.h>

#include <initializer_list>
#include <string>

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { Close(); }

    // Starts `program` with `commandLine` (its first word included) and no window, in the folder
    // `directory` (null: ours); `input`, `output` and `error` become its standard handles (each may
    // be null) and are the only handles it inherits. False, with the system's error code in
    // `failure`, when it cannot be started. `outlives` true: the one kind of child that must go on
    // once this program has ended (one that deletes what this program holds): no job of ours, out
    // of the caller's job where that allows it; Detach then lets it go.
    bool Start(const std::wstring& program, const std::wstring& commandLine, HANDLE input, HANDLE output, HANDLE error,
               DWORD& failure, const wchar_t* directory = nullptr, bool outlives = false);
    // Lets go of the child without ending it.
    void Detach();

    HANDLE Process() const { return process_.Get(); }
    DWORD Id() const { return id_; }
    // False when the system would not put the child into a job (a system without nested jobs, run
    // from inside a job that forbids it): it still ends when Close() is called, but not by itself
    // when this program is ended. Why, in JobError().
    bool Tied() const { return tied_; }
    DWORD JobError() const { return jobError_; }

    // Ends the child now (if it still runs) and lets go of it.
    void Close();

private:
    UniqueHandle job_;
    UniqueHandle process_;
    DWORD id_ = 0;
    bool tied_ = false;
    DWORD jobError_ = 0;
};

// The two pipes of a child that this program writes a word to and reads the answer from: our ends
// (never inherited) and the child's, which Start hands down and which go once it has them.
struct ChildPipes {
    // False, with the system's error as the last error, when either pipe cannot be made.
    bool Make(DWORD toChildSize, DWORD fromChildSize);
    // The child's ends closed, once it holds them (or could not be started).
    void CloseChildEnds();
    ~ChildPipes() { CloseChildEnds(); }

    UniqueHandle toChild, fromChild;                    // ours
    HANDLE childInput = nullptr, childOutput = nullptr;   // the child's standard input and output
};

// `text` in quotes, as the programs of Windows split their command line (the C run time's rules):
// a quote inside is escaped, and the backslashes before it or before the closing quote are
// doubled, so that the program gets exactly `text` as its argument (or the end of one).
std::wstring QuotedArgument(const std::wstring& text);
