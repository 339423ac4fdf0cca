// Error objects and small helpers shared by every unit of the setup program.
#pragma once

#include <windows.h>

#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

// The root of every error the program raises: a message text, shown as it is, and what a log may
// add to it (the system's code and text behind a message whose words are fixed).
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    Exception(std::string message, std::string detail) : message_(std::move(message)), detail_(std::move(detail)) {}
    const std::string& Message() const noexcept { return message_; }
    const std::string& Detail() const noexcept { return detail_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
    std::string detail_;
};

class EStreamError : public Exception {
public:
    using Exception::Exception;
};

// "Cannot open file %s"
class EFOpenError : public EStreamError {
public:
    explicit EFOpenError(const std::string& fileName) : EStreamError("Cannot open file " + fileName) {}
};

// "Cannot create file %s"
class EFCreateError : public EStreamError {
public:
    explicit EFCreateError(const std::string& fileName) : EStreamError("Cannot create file " + fileName) {}
};

// "Stream write error"
class EWriteError : public EStreamError {
public:
    EWriteError() : EStreamError("Stream write error") {}
};

// Raised when a heap allocation fails.
class EOutOfMemory : public Exception {
public:
    EOutOfMemory() : Exception("Out of memory") {}
};

// printf-style formatting into a std::string; the program needs no iostreams.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The parts joined into one text: one call and one allocation for a message of many parts, where
// a chain of "+" costs a temporary string (and its clean-up code) per part.
std::string Concat(std::initializer_list<std::string_view> parts);

// The index of the last byte of `path` that is one of `delimiters`, or npos. Walks the text by
// characters of the ANSI code page, so the trail byte of a double-byte character never counts.
std::string::size_type LastDelimiter(const std::string& delimiters, const std::string& path);

// "dir\name.ext" -> "name.ext": the part after the last backslash or colon.
std::string ExtractFileName(const std::string& path);

// The extension: from the last "." that no backslash or colon follows; empty when there is none.
std::string ExtractFileExt(const std::string& path);

// `path` with its extension replaced by `ext` (or `ext` appended when it has none).
std::string ChangeFileExt(const std::string& path, const std::string& ext);

// "dir\name.ext" -> "dir\": the text up to and including the last backslash or colon.
std::string ExtractFilePath(const std::string& path);

// True when a file (not a directory) exists at the path.
bool FileExists(const std::string& path);

// The absolute form of a path, however long: the system says how much room it needs, and a path
// it accepts is never cut short. False when it gives none (an empty path gives none either).
bool ExpandFullPath(const std::string& path, std::string& full);

// The process's current directory, however long; empty when the system cannot give it (the last
// error then tells why).
std::string GetCurrentDir();

// Texts between the ANSI code page and UTF-16, for the system's wide-only calls.
// True when two UTF-16 texts are the same but for letter case, as the system compares names of
// files and of IIS's application pools (ordinal, not by language).
bool SameText(const std::wstring& a, const std::wstring& b);
std::wstring ToWide(const std::string& text);
std::string ToAnsi(const wchar_t* text);
// The text in the ANSI code page, but only when the code page holds it exactly: no character
// replaced by a look-alike (the system's best fit, "\u03A9" to "O") or by the default character.
// False, with `ansi` holding what the conversion gave, when it does not.
bool ToAnsiExact(std::wstring_view text, std::string& ansi);

// Binds `function` to an export of `library`, cast to its real type (through void*, as the function
// types differ). False, and a null function, when the library has no such export.
template <class F>
bool BindExport(HMODULE library, const char* name, F& function)
{
    const FARPROC proc = library ? GetProcAddress(library, name) : nullptr;
    function = reinterpret_cast<F>(reinterpret_cast<void*>(proc));
    return proc != nullptr;
}

// Typed owner of one operating-system resource; `Traits` gives the type, the empty value and how
// to release it. Move-only, so nothing is ever released twice.
template <class Traits>
class Unique {
public:
    using Type = typename Traits::Type;
    Unique() = default;
    explicit Unique(Type value) : value_(value) {}
    Unique(const Unique&) = delete;
    Unique& operator=(const Unique&) = delete;
    Unique(Unique&& other) noexcept : value_(other.Release()) {}
    Unique& operator=(Unique&& other) noexcept
    {
        Reset(other.Release());
        return *this;
    }
    ~Unique() { Reset(); }

    Type Get() const { return value_; }
    explicit operator bool() const { return value_ != Traits::Empty(); }
    Type Release() { return std::exchange(value_, Traits::Empty()); }
    void Reset(Type value = Traits::Empty())
    {
        Type old = std::exchange(value_, value);
        if (old != Traits::Empty())
            Traits::Close(old);
    }

private:
    Type value_ = Traits::Empty();
};

struct FileHandleTraits {
    using Type = HANDLE;
    static HANDLE Empty() { return INVALID_HANDLE_VALUE; }
    static void Close(HANDLE h) { CloseHandle(h); }
};
struct HandleTraits {
    using Type = HANDLE;
    static HANDLE Empty() { return nullptr; }
    static void Close(HANDLE h) { CloseHandle(h); }
};
struct ModuleTraits {
    using Type = HMODULE;
    static HMODULE Empty() { return nullptr; }
    static void Close(HMODULE m) { FreeLibrary(m); }
};
struct RegKeyTraits {
    using Type = HKEY;
    static HKEY Empty() { return nullptr; }
    static void Close(HKEY key) { RegCloseKey(key); }
};
struct LocalTraits {
    using Type = HLOCAL;
    static HLOCAL Empty() { return nullptr; }
    static void Close(HLOCAL memory) { LocalFree(memory); }
};
using UniqueFile = Unique<FileHandleTraits>;      // CreateFile: INVALID_HANDLE_VALUE when empty
using UniqueHandle = Unique<HandleTraits>;        // process and thread handles: NULL when empty
using UniqueModule = Unique<ModuleTraits>;
using UniqueRegKey = Unique<RegKeyTraits>;        // an open registry key
using UniqueLocal = Unique<LocalTraits>;          // what the system hands out with LocalAlloc

// Owns one reference to a COM object: released when the owner goes.
template <class T>
class ComRef {
public:
    ComRef() = default;
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ~ComRef()
    {
        if (p_)
            p_->Release();
    }
    T* operator->() const { return p_; }
    T* Get() const { return p_; }
    T** Put() { return &p_; }

private:
    T* p_ = nullptr;
};

// Runs a function object when the scope is left, by return or by exception.
template <class F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() { f_(); }

private:
    F f_;
};

// A whole file into memory, read with every kind of sharing (the file may be in use); false when it
// cannot be read (the last error says why; ERROR_FILE_TOO_LARGE over 256 MiB).
bool ReadWholeFile(const std::string& path, std::string& data);

// The system's description of an error code or HRESULT (its message table), with trailing spaces,
// control characters and full stops removed; empty when the system has none.
std::string SysErrorMessage(DWORD errorCode);

// An HRESULT or error code as the logs show it: "0x80070005 (Access is denied)", the number alone
// when the system has no text for it.
std::string ResultText(HRESULT result);

// A COM or OLE automation error.
class EOleError : public Exception {
public:
    using Exception::Exception;
};

// A failing HRESULT: the system's description of it, or "OLE error 8xxxxxxx" when there is none.
class EOleSysError : public EOleError {
public:
    explicit EOleSysError(HRESULT errorCode);
    HRESULT ErrorCode() const noexcept { return errorCode_; }

private:
    HRESULT errorCode_;
};

// A failing system call: "Win32 Error.  Code: <n>.\n<description>", or "A Win32 API function
// failed" when the last-error code is zero.
class EWin32Error : public Exception {
public:
    explicit EWin32Error(DWORD errorCode);
    DWORD ErrorCode() const noexcept { return errorCode_; }

private:
    DWORD errorCode_;
};

// The COM result test: a negative HRESULT raises EOleSysError; zero and positive values pass.
inline HRESULT OleCheck(HRESULT result)
{
    if (FAILED(result))
        throw EOleSysError(result);
    return result;
}

// The system result test: FALSE raises EWin32Error with the thread's last-error code.
inline BOOL Win32Check(BOOL result)
{
    if (!result) {
        // Read before anything else runs: allocating the exception object may call the heap,
        // which is free to change the last error.
        const DWORD errorCode = GetLastError();
        throw EWin32Error(errorCode);
    }
    return result;
}
