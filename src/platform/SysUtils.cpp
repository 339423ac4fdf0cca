/*
 * Builds message texts, takes paths apart, converts between the ANSI code page and UTF-16 and
 * reads files, mostly through direct Windows calls. The functions that split a path share one
 * search for the last delimiter, so double-byte characters are dealt with in a single place. Error
 * texts start from the system's message table, and the exception constructors turn them into the
 * final message before their base class is built. Where the length of a result is not known
 * beforehand, a first call measures and a second fills the buffer. The functions keep no state of
 * their own between calls.
 */
#include "SysUtils.h"

#include <cstdarg>
#include <cstdio>

std::string Concat(std::initializer_list<std::string_view> parts)
{
    std::size_t length = 0;
    for (const std::string_view part : parts)
        length += part.size();
    std::string text;
    // Reserved in full, so the appends below do not reallocate. Parts are copied by size, which
    // keeps zero bytes inside them.
    text.reserve(length);
    for (const std::string_view part : parts)
        text.append(part.data(), part.size());
    return text;
}

std::string Format(const char* format, ...)
{
    // The system's own formatter (msvcrt), not the C library's portable one: it knows every
    // conversion the program uses, and the other one weighs some 18 KB.
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring call uses up `args`, so the call that writes needs a copy taken before it.
    va_copy(again, args);
    const int length = _vscprintf(format, args);
    va_end(args);
    std::string text;
    // A negative length means the formatter failed; that and an empty result both return an empty
    // text.
    if (length > 0) {
        // One byte more for the terminator, cut off again afterwards: "abc" takes 4 bytes and ends
        // with a size of 3.
        text.resize(static_cast<std::size_t>(length) + 1);
        _vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<std::size_t>(length));
    }
    va_end(again);
    return text;
}

std::string::size_type LastDelimiter(const std::string& delimiters, const std::string& path)
{
    std::string::size_type found = std::string::npos;
    for (std::string::size_type i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (delimiters.find(c) != std::string::npos && c != '\0') {
            found = i;
        } else if (IsDBCSLeadByte(static_cast<BYTE>(c)) && i + 1 < path.size()) {
            // In code page 932 the bytes 0x83 0x5C are one character, though the second has the
            // value of a backslash. Without the skip a path would be split in the middle of it.
            ++i;   // the trail byte belongs to this character
        }
    }
    return found;
}

std::string ExtractFileName(const std::string& path)
{
    const auto i = LastDelimiter("\\:", path);
    return i == std::string::npos ? path : path.substr(i + 1);
}

std::string ExtractFileExt(const std::string& path)
{
    // Backslash and colon are searched too, so that a dot in a folder's name does not count: for
    // "C:\a.b\file" the last hit is the backslash, and there is no extension.
    const auto i = LastDelimiter(".\\:", path);
    if (i == std::string::npos || path[i] != '.')
        return std::string();
    return path.substr(i);
}

std::string ChangeFileExt(const std::string& path, const std::string& ext)
{
    // `ext` brings its own dot: "a.txt" with ".log" gives "a.log", and "a" gives the same.
    const auto i = LastDelimiter(".\\:", path);
    if (i == std::string::npos || path[i] != '.')
        return path + ext;
    return path.substr(0, i) + ext;
}

std::string ExtractFilePath(const std::string& path)
{
    const auto i = LastDelimiter("\\:", path);
    return i == std::string::npos ? std::string() : path.substr(0, i + 1);
}

bool FileExists(const std::string& path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool ExpandFullPath(const std::string& path, std::string& full)
{
    std::string buffer(MAX_PATH, '\0');
    DWORD length = GetFullPathNameA(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    // On success the call returns the length without the terminator, otherwise the size needed
    // with it. A full path of 300 characters first gives 301, and then 300 in a buffer of 301,
    // which passes the test below.
    if (length >= buffer.size()) {
        buffer.resize(length);
        length = GetFullPathNameA(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    }
    // No expansion at all, or a path that grew between the two calls.
    if (length == 0 || length >= buffer.size())
        return false;
    buffer.resize(length);
    // Assigned at the very end, so the caller's text is unchanged when the expansion fails.
    full = std::move(buffer);
    return true;
}

std::string GetCurrentDir()
{
    std::string dir(MAX_PATH + 1, '\0');
    DWORD length = GetCurrentDirectoryA(static_cast<DWORD>(dir.size()), dir.data());
    if (length >= dir.size()) {
        // Too long for the buffer: the call told us how much it needs, terminator included.
        dir.resize(length);
        // If the directory has become longer still in the meantime, the result is empty rather
        // than cut short.
        length = GetCurrentDirectoryA(static_cast<DWORD>(dir.size()), dir.data());
        if (length >= dir.size())
            length = 0;
    }
    dir.resize(length);
    return dir;
}

std::string SysErrorMessage(DWORD errorCode)
{
    // The system allocates the text itself and stores its address here, hence the cast below and
    // the LocalFree. Inserts are ignored because no arguments are passed for placeholders such as
    // %1.
    char* buffer = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        errorCode, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text;
    if (buffer) {
        text.assign(buffer, length);
        LocalFree(buffer);
    }
    // System texts end in ".\r\n"; the messages built from them must not.
    while (!text.empty()) {
        // Unsigned, because as a signed char an accented letter above 0x7F would be negative and
        // be stripped like a control character.
        const unsigned char c = static_cast<unsigned char>(text.back());
        if (c > ' ' && c != '.' && c != 0x7F)
            break;
        text.pop_back();
    }
    return text;
}

static std::string OleErrorMessage(HRESULT errorCode)
{
    std::string text = SysErrorMessage(static_cast<DWORD>(errorCode));
    if (text.empty())
        text = Format("OLE error %.8X", static_cast<unsigned>(static_cast<DWORD>(errorCode)));
    return text;
}

EOleSysError::EOleSysError(HRESULT errorCode) : EOleError(OleErrorMessage(errorCode)), errorCode_(errorCode) {}

static std::string Win32ErrorMessage(DWORD errorCode)
{
    // The system's text for code zero reports success, which would make no sense in an error
    // message.
    if (errorCode == 0)
        return "A Win32 API function failed";
    return Format("Win32 Error.  Code: %d.\n%s", static_cast<int>(errorCode), SysErrorMessage(errorCode).c_str());
}

EWin32Error::EWin32Error(DWORD errorCode) : Exception(Win32ErrorMessage(errorCode)), errorCode_(errorCode) {}

std::wstring ToWide(const std::string& text)
{
    std::wstring wide;
    // The length is passed explicitly, so no terminator is counted and zero bytes inside the text
    // are converted as well. An empty text gives length 0 and an empty result.
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (length > 0) {
        wide.resize(static_cast<std::size_t>(length));
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    }
    return wide;
}

std::string ToAnsi(const wchar_t* text)
{
    std::string ansi;
    // With -1 the count includes the terminator, so 1 means an empty text and the last byte is
    // dropped after the conversion.
    const int length = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length > 1) {
        ansi.resize(static_cast<std::size_t>(length));
        WideCharToMultiByte(CP_ACP, 0, text, -1, ansi.data(), length, nullptr, nullptr);
        ansi.resize(static_cast<std::size_t>(length) - 1);
    }
    return ansi;
}

bool ToAnsiExact(std::wstring_view text, std::string& ansi)
{
    ansi.clear();
    // The conversion reports a length of zero as an error, so an empty text, which is exact, is
    // answered here.
    if (text.empty())
        return true;
    const int length = static_cast<int>(text.size());
    BOOL defaulted = FALSE;
    const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), length, nullptr, 0, nullptr,
                                         &defaulted);
    if (size <= 0)
        return false;
    ansi.resize(static_cast<std::size_t>(size));
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), length, ansi.data(), size, nullptr, &defaulted);
    // Converted back, the text must be the one given: that also catches a best fit that a system
    // makes in spite of the flag.
    return !defaulted && ToWide(ansi) == text;
}

bool ReadWholeFile(const std::string& path, std::string& data)
{
    UniqueFile file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file)
        return false;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.Get(), &size))
        return false;
    // Checked before the allocation; the limit also keeps the size within the DWORD that ReadFile
    // takes.
    if (size.QuadPart > 256 * 1024 * 1024) {
        SetLastError(ERROR_FILE_TOO_LARGE);
        return false;
    }
    data.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD read = 0;
    // An empty file succeeds without a read. Fewer bytes than measured, as when the file has
    // shrunk since, count as failure, and `data` may then already be overwritten.
    if (!data.empty() && (!ReadFile(file.Get(), data.data(), static_cast<DWORD>(data.size()), &read, nullptr) ||
                          read != data.size()))
        return false;
    return true;
}

std::string ResultText(HRESULT result)
{
    const std::string meaning = SysErrorMessage(static_cast<DWORD>(result));
    return Format("0x%08lX", static_cast<unsigned long>(result)) + (meaning.empty() ? "" : " (" + meaning + ")");
}

bool SameText(const std::wstring& a, const std::wstring& b)
{
    // TRUE ignores letter case. A failed comparison returns 0, not CSTR_EQUAL, so it counts as
    // different.
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}
