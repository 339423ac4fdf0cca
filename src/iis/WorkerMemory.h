// What another process's memory says of it: its command line and the modules its loader has
// loaded, read from its process environment block in the layout of its own bitness, and whether a
// module it has mapped holds an image file's bytes.
//
// The shipped program is 32-bit: it reads 32-bit worker processes in the 32-bit layout with the
// system's own calls, and 64-bit ones in the 64-bit layout through the WOW64 view of their
// memory; the 64-bit build reads its own kind. Memory is read through ProcessMemory, so that the
// readers of both layouts run on built images of that memory as well as on live processes.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

// Another process's memory, at addresses of up to 64 bits.
class ProcessMemory {
public:
    virtual ~ProcessMemory() = default;
    // Exactly `size` bytes at `address`; false, with the system's error code (ERROR_PARTIAL_COPY
    // when only some came), otherwise.
    virtual bool Read(unsigned long long address, void* into, std::size_t size, DWORD& error) const = 0;
};

// ReadProcessMemory on a process handle (PROCESS_VM_READ): addresses this program can name.
class NativeProcessMemory : public ProcessMemory {
public:
    explicit NativeProcessMemory(HANDLE process) : process_(process) {}
    bool Read(unsigned long long address, void* into, std::size_t size, DWORD& error) const override;

private:
    HANDLE process_;
};

struct LoadedModule {
    unsigned long long base = 0;
    std::wstring path;   // as the loader keeps it: the path it was loaded from
};

// The command line from the process parameters that the environment block at `peb` points to,
// in the 64-bit layout (`wide`) or the 32-bit one. False, with what went wrong in `problem`.
bool ReadCommandLine(const ProcessMemory& memory, bool wide, unsigned long long peb, std::wstring& commandLine,
                     std::string& problem);

// The modules of the loader's list, each read once, in load order. False, with what went wrong in
// `problem`, when the list cannot be read whole: the loader has not run yet, or the list changed
// while it was read (then a later read may succeed), or the memory cannot be read.
bool ReadModules(const ProcessMemory& memory, bool wide, unsigned long long peb, std::vector<LoadedModule>& modules,
                 std::string& problem);

// The command line in the system's answer to ProcessCommandLineInformation, `size` bytes: a
// UNICODE_STRING whose text must lie inside the answer itself. False when it does not (the
// caller reads the process parameters instead).
bool CommandLineFromAnswer(const void* answer, std::size_t size, std::wstring& commandLine);

// Whether the image mapped at `base` holds the bytes of the image file `bytes`: its headers (the
// base it was loaded at aside) and every section that is not writable, with the loader's
// relocations undone and its import address table left out.
bool LoadedImageIs(const ProcessMemory& memory, unsigned long long base, const std::string& bytes);
