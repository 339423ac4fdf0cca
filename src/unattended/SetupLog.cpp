// The log of a run, in a file and on the caller's console.
#include "unattended/SetupLog.h"

#include "platform/SysUtils.h"

#include <ntsecapi.h>

#include <cstdio>

namespace {

bool WriteAll(HANDLE handle, const std::string& data)
{
    DWORD written = 0;
    return WriteFile(handle, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
           written == data.size();
}

std::string TimeStamp()
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    return Format("%04u-%02u-%02u %02u:%02u:%02u.%03u", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
                  now.wSecond, now.wMilliseconds);
}

// The name part of a path: after its last backslash, slash or colon.
std::string NamePart(const std::string& path)
{
    const std::string::size_type last = path.find_last_of("\\/:");
    return last == std::string::npos ? path : path.substr(last + 1);
}

// True when the file open in `file` bears another name than the one `path` ends in: the name was
// a link that the system followed although it was told not to. Wine shows a symbolic link of its
// Unix drives as the file it points to (no reparse point, one link); only the handle's own path
// gives it away. Short (8.3) names are spelt out first; letter case does not count.
bool OpenedUnderAnotherName(HANDLE file, const std::string& path)
{
    char final[MAX_PATH * 2];
    const DWORD length = GetFinalPathNameByHandleA(file, final, sizeof final, FILE_NAME_NORMALIZED);
    if (length == 0 || length >= sizeof final)
        return false;   // the system cannot say: the other tests stand alone
    char longPath[MAX_PATH * 2];
    const DWORD longLength = GetLongPathNameA(path.c_str(), longPath, sizeof longPath);
    const std::string asked = NamePart(longLength > 0 && longLength < sizeof longPath ? std::string(longPath) : path);
    return lstrcmpiA(NamePart(final).c_str(), asked.c_str()) != 0;
}

}  // namespace

std::string IndentLines(const std::string& text, const std::string& indent)
{
    std::string out;
    for (std::string::size_type i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            // A pair of different breaks is one break, as the message box shows it.
            if (i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n') && text[i + 1] != c)
                ++i;
            out += "\r\n" + indent;
        } else {
            out += c;
        }
    }
    return out;
}

SetupLog::~SetupLog()
{
    if (file_ != INVALID_HANDLE_VALUE)
        CloseHandle(file_);
    if (ownConsoleHandle_)
        CloseHandle(console_);
}

bool SetupLog::OpenFile(const std::string& path)
{
    return Open(path, false);
}

bool SetupLog::AppendToFile(const std::string& path)
{
    return Open(path, true);
}

bool SetupLog::Open(const std::string& path, bool append)
{
    // Others may read it while we write (a tail of a running installation); nobody else writes.
    // Opened without following a link and without emptying it, so that what is there can be
    // looked at through the very handle we would write to: no one can swap the name between the
    // look and the write.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    // A symbolic link (or any reparse point) or a second name of another file: writing would
    // change a file someone else chose, perhaps one an ordinary user could never write, from a
    // run that is elevated. Refused; the file is left exactly as it was. (A new file is looked at
    // too: on Wine a dangling link is followed even so, and the file it names is made.)
    BY_HANDLE_FILE_INFORMATION info;
    DWORD error = ERROR_SUCCESS;
    if (!GetFileInformationByHandle(file, &info))
        error = GetLastError();
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || info.nNumberOfLinks > 1 ||
             OpenedUnderAnotherName(file, path))
        error = ERROR_LOG_FILE_IS_LINK;
    // An ordinary file of its own: emptied, as a new log starts, or written on after its end.
    else if (append ? SetFilePointer(file, 0, nullptr, FILE_END) == INVALID_SET_FILE_POINTER
                    : existed && (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
                                  !SetEndOfFile(file)))
        error = GetLastError();
    if (error != ERROR_SUCCESS) {
        CloseHandle(file);
        SetLastError(error);
        return false;
    }
    Opened(file, path);
    return true;
}

bool SetupLog::CreateNewFile(const std::string& path)
{
    // CREATE_NEW fails on any name that is there, a link (even one that leads nowhere) included.
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    Opened(file, path);
    return true;
}

void SetupLog::Opened(HANDLE file, const std::string& path)
{
    lock_.Enter();
    file_ = file;
    path_ = path;
    keeping_ = false;
    if (!kept_.empty() && !WriteAll(file_, kept_))
        fileError_ = GetLastError() ? GetLastError() : static_cast<DWORD>(ERROR_WRITE_FAULT);
    kept_.clear();
    lock_.Leave();
}

bool OpenDefaultLog(SetupLog& log, const std::string& title, LogNameRandom random)
{
    // The system's temporary folder for administrators where Windows has one (for SYSTEM,
    // %windir%\SystemTemp, which only administrators may write to), else the user's.
    char folder[MAX_PATH + 1];
    using GetTempPath2 = DWORD(WINAPI*)(DWORD, LPSTR);
    GetTempPath2 administrators = nullptr;
    BindExport(GetModuleHandleA("kernel32.dll"), "GetTempPath2A", administrators);
    const DWORD length = (administrators ? administrators : GetTempPathA)(sizeof folder, folder);
    if (length == 0 || length >= sizeof folder)
        return false;
    if (!random)
        random = RtlGenRandom;
    SYSTEMTIME now;
    GetLocalTime(&now);
    const std::string stem = Format("%s%s %04u-%02u-%02u %02u%02u%02u %lu ", folder, title.c_str(), now.wYear,
                                    now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
                                    static_cast<unsigned long>(GetCurrentProcessId()));
    // A part nobody can foresee: a name that someone else made first (to keep the run from
    // logging, or to lead its lines somewhere) is met only by chance, and then another is drawn.
    for (int attempt = 0; attempt < 8; ++attempt) {
        unsigned long long part = 0;
        if (!random(&part, sizeof part))
            return false;
        if (log.CreateNewFile(stem + Format("%016llx", part) + ".log"))
            return true;
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            return false;
    }
    SetLastError(ERROR_FILE_EXISTS);
    return false;
}

std::string LogOpenErrorText(DWORD error)
{
    if (error == ERROR_LOG_FILE_IS_LINK)
        return "it is a link to another file (a symbolic link, a junction or a second name of the same file); "
               "the log is never written through a link: name a new file, in a folder that only administrators "
               "can write to";
    return SysErrorMessage(error);
}

namespace {

// The account the process runs as, "DOMAIN\user", and whether its token is elevated.
std::string AccountText()
{
    HANDLE opened = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened))
        return "not known (" + SysErrorMessage(GetLastError()) + ")";
    const UniqueHandle token(opened);
    alignas(TOKEN_USER) BYTE buffer[256];
    DWORD size = 0;
    std::string account = "not known";
    if (GetTokenInformation(token.Get(), TokenUser, buffer, sizeof buffer, &size)) {
        char name[256], domain[256];
        DWORD nameSize = sizeof name, domainSize = sizeof domain;
        SID_NAME_USE use;
        if (LookupAccountSidA(nullptr, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, name, &nameSize, domain,
                              &domainSize, &use))
            account = domainSize > 0 ? Concat({domain, "\\", name}) : std::string(name);
    }
    TOKEN_ELEVATION elevation{};
    if (GetTokenInformation(token.Get(), TokenElevation, &elevation, sizeof elevation, &size))
        account += elevation.TokenIsElevated ? " (elevated)" : " (not elevated)";
    return account;
}

const char* MachineText(USHORT machine)
{
    switch (machine) {
    case IMAGE_FILE_MACHINE_I386: return "x86";
    case IMAGE_FILE_MACHINE_AMD64: return "x64";
    case IMAGE_FILE_MACHINE_ARM64: return "ARM64";
    case IMAGE_FILE_MACHINE_ARMNT: return "ARM";
    default: return "another architecture";
    }
}

// "10.0.20348.2340, Windows Server 2022 Datacenter, x64": the version as the kernel tells it (the
// version calls of the C interface tell what the manifest allows), the update's number and the
// edition's name as the registry has them, and the machine as the system runs it natively.
std::string WindowsText()
{
    struct OsVersion {
        ULONG size, major, minor, build, platform;
        WCHAR servicePack[128];
    } version{sizeof(OsVersion), 0, 0, 0, 0, {}};
    LONG(WINAPI * getVersion)(OsVersion*) = nullptr;
    std::string text = BindExport(GetModuleHandleA("ntdll.dll"), "RtlGetVersion", getVersion) && getVersion(&version) >= 0
                           ? Format("%lu.%lu.%lu", version.major, version.minor, version.build)
                           : std::string("(version not known)");
    DWORD update = 0, size = sizeof update;
    const char* const key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    if (RegGetValueA(HKEY_LOCAL_MACHINE, key, "UBR", RRF_RT_REG_DWORD, nullptr, &update,
                     &size) == ERROR_SUCCESS)
        text += Format(".%lu", update);
    char product[128] = "";
    size = sizeof product;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, key, "ProductName", RRF_RT_REG_SZ, nullptr, product,
                     &size) == ERROR_SUCCESS)
        text += Concat({", ", product});
    USHORT process = 0, native = 0;
    BOOL(WINAPI * wow64)(HANDLE, USHORT*, USHORT*) = nullptr;
    if (!BindExport(GetModuleHandleA("kernel32.dll"), "IsWow64Process2", wow64) ||
        !wow64(GetCurrentProcess(), &process, &native)) {
        SYSTEM_INFO info;
        GetNativeSystemInfo(&info);
        native = info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64   ? IMAGE_FILE_MACHINE_AMD64
                 : info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? IMAGE_FILE_MACHINE_ARM64
                                                                               : IMAGE_FILE_MACHINE_I386;
    }
    return Concat({text, ", ", MachineText(native), "; this program is ",
                   sizeof(void*) == 8 ? "64-bit (x64)" : "32-bit (x86)"});
}

// "UTC+01:00 (W. Europe Standard Time)": the offset the time stamps have now, summer time included.
std::string TimeZoneText()
{
    TIME_ZONE_INFORMATION zone{};
    const DWORD which = GetTimeZoneInformation(&zone);
    const LONG bias = zone.Bias + (which == TIME_ZONE_ID_DAYLIGHT   ? zone.DaylightBias
                                   : which == TIME_ZONE_ID_STANDARD ? zone.StandardBias
                                                                    : 0);
    const LONG offset = -bias;
    const LONG minutes = offset < 0 ? -offset : offset;
    std::string text = Format("UTC%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    const std::string name = ToAnsi(which == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightName : zone.StandardName);
    return name.empty() ? text : Concat({text, " (", name, ")"});
}

}  // namespace

std::vector<std::string> RunHeader()
{
    char computer[256] = "";
    DWORD size = sizeof computer;
    if (!GetComputerNameExA(ComputerNameDnsFullyQualified, computer, &size) || computer[0] == '\0') {
        size = sizeof computer;
        GetComputerNameA(computer, &size);
    }
    return {"Account: " + AccountText(), Concat({"Computer: ", computer}), "Windows: " + WindowsText(),
            Concat({"Time stamps: local time, ", TimeZoneText(), Format("; the log's text is in code page %u", GetACP())})};
}

bool SetupLog::AttachConsole()
{
    if (console_ != INVALID_HANDLE_VALUE)
        return true;
    // A caller that redirects our output (a deployment agent capturing it) hands us its handle.
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output && output != INVALID_HANDLE_VALUE && GetFileType(output) != FILE_TYPE_UNKNOWN) {
        console_ = output;
        return true;
    }
    // Started from a command prompt: a program of the window subsystem gets no console of its own,
    // but may write to its parent's.
    if (!::AttachConsole(ATTACH_PARENT_PROCESS))
        return false;
    console_ = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ownConsoleHandle_ = console_ != INVALID_HANDLE_VALUE;
    return ownConsoleHandle_;
}

void SetupLog::Write(const std::string& text) noexcept
{
    Entry(text, true);
}

void SetupLog::Note(const std::string& text) noexcept
{
    Entry(text, false);
}

void SetupLog::Entry(const std::string& text, bool toConsole) noexcept
{
    lock_.Enter();
    ScopeExit leave([this] { lock_.Leave(); });
    try {
        if (file_ != INVALID_HANDLE_VALUE && fileError_ == 0) {
            const std::string stamp = TimeStamp() + "  ";
            // The whole entry in one write, straight to the system: a crash or a kill of this
            // process keeps every line written so far. No flush to the disk per line: that made
            // a logged installation markedly slower, and only the machine failing would need it.
            const std::string entry = stamp + IndentLines(text, std::string(stamp.size(), ' ')) + "\r\n";
            if (!WriteAll(file_, entry)) {
                fileError_ = GetLastError();
                if (fileError_ == 0)
                    fileError_ = ERROR_WRITE_FAULT;
            }
        } else if (keeping_) {
            const std::string stamp = TimeStamp() + "  ";
            kept_ += stamp + IndentLines(text, std::string(stamp.size(), ' ')) + "\r\n";
        }
        if (toConsole)
            ToConsole(IndentLines(text, "  ") + "\r\n");
    } catch (...) {
        // Out of memory for one line: the line is lost, the installation goes on.
    }
}

void SetupLog::WriteConsoleText(const std::string& text) noexcept
{
    lock_.Enter();
    ScopeExit leave([this] { lock_.Leave(); });
    try {
        ToConsole(text + "\r\n");
    } catch (...) {
    }
}

void SetupLog::ToConsole(const std::string& text)
{
    if (console_ == INVALID_HANDLE_VALUE)
        return;
    if (holding_)
        held_ += text;
    else
        WriteAll(console_, text);
}

void SetupLog::HoldConsole() noexcept
{
    lock_.Enter();
    holding_ = true;
    lock_.Leave();
}

void SetupLog::ReleaseConsole(const std::string& first) noexcept
{
    lock_.Enter();
    ScopeExit leave([this] { lock_.Leave(); });
    holding_ = false;
    try {
        ToConsole(first + "\r\n" + held_);
    } catch (...) {
    }
    held_.clear();
}

void SetupLog::DropConsole() noexcept
{
    lock_.Enter();
    holding_ = false;
    held_.clear();
    lock_.Leave();
}

void SetupLog::WriteConsoleUtf8(const std::string& text) noexcept
{
    lock_.Enter();
    ScopeExit leave([this] { lock_.Leave(); });
    if (console_ == INVALID_HANDLE_VALUE)
        return;
    DWORD mode = 0;
    if (!GetConsoleMode(console_, &mode)) {
        WriteAll(console_, text);
        return;
    }
    try {
        const int length = static_cast<int>(text.size());
        const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
        std::wstring wide(static_cast<std::size_t>(needed > 0 ? needed : 0), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), static_cast<int>(wide.size()));
        DWORD written = 0;
        WriteConsoleW(console_, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    } catch (...) {
    }
}

void LogUi::ShowMessage(const std::string& text)
{
    log_.Write("Message: " + text);
    if (shown_)
        shown_->ShowMessage(text);
}

void LogUi::SetCursor(TCursor cursor)
{
    if (shown_)
        shown_->SetCursor(cursor);
}

void LogUi::Progress(const std::string& line)
{
    log_.Write(line);
    if (shown_)
        shown_->Progress(line);
}

bool LogUi::ReplaceFilesInUse(const std::string& question)
{
    log_.Write("Question: " + question);
    const bool yes = shown_ ? shown_->ReplaceFilesInUse(question) : true;
    log_.Write(shown_ ? (yes ? "Answer: Yes" : "Answer: No") : "Answer: Yes (a quiet run replaces files in use)");
    return yes;
}
