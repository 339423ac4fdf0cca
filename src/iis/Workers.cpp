// IIS's worker processes, their pools and the copies of a component they have loaded.
#include "iis/Workers.h"

#include "iis/WorkerMemory.h"
#include "platform/FolderSecurity.h"
#include "platform/Paths.h"
#include "platform/Digests.h"
#include "platform/SystemFolders.h"

#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace {

using QueryInformationProcess = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
using GetMappedFileName = DWORD(WINAPI*)(HANDLE, void*, wchar_t*, DWORD);

constexpr int ProcessBasicInformationClass = 0;
constexpr int ProcessWow64InformationClass = 26;
constexpr int ProcessCommandLineInformationClass = 60;   // Windows 8.1 and later
constexpr LONG StatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);
// A worker whose memory does not read as it should (its loader has not run yet, its module list
// changes meanwhile) is read again this many times, this far apart.
constexpr int ReadAttempts = 5;
constexpr DWORD ReadRetryMs = 40;

QueryInformationProcess NtQueryInformationProcessOf()
{
    QueryInformationProcess query = nullptr;
    BindExport(GetModuleHandleA("ntdll.dll"), "NtQueryInformationProcess", query);
    return query;
}

// The system's error code for a status of its native calls, and its text.
DWORD ErrorOfStatus(LONG status)
{
    using ToDosError = ULONG(WINAPI*)(LONG);
    ToDosError convert = nullptr;
    return BindExport(GetModuleHandleA("ntdll.dll"), "RtlNtStatusToDosError", convert) ? convert(status)
                                                                                      : ERROR_MR_MID_NOT_FOUND;
}

std::string StatusText(LONG status)
{
    const DWORD error = ErrorOfStatus(status);
    return error != ERROR_MR_MID_NOT_FOUND ? SysErrorMessage(error)
                                           : Format("status 0x%08lX", static_cast<unsigned long>(status));
}

#ifndef _WIN64
// A 64-bit process's memory as the 32-bit program reads it: through the WOW64 view's own calls,
// which take addresses of 64 bits.
class Wow64ProcessMemory : public ProcessMemory {
public:
    using ReadVirtualMemory64 = LONG(WINAPI*)(HANDLE, unsigned long long, void*, unsigned long long, unsigned long long*);
    Wow64ProcessMemory(HANDLE process, ReadVirtualMemory64 read) : process_(process), read_(read) {}
    bool Read(unsigned long long address, void* into, std::size_t size, DWORD& error) const override
    {
        unsigned long long read = 0;
        const LONG status = read_(process_, address, into, size, &read);
        if (status >= 0 && read == size)
            return true;
        error = status < 0 ? ErrorOfStatus(status) : static_cast<DWORD>(ERROR_PARTIAL_COPY);
        return false;
    }

private:
    HANDLE process_;
    ReadVirtualMemory64 read_;
};
#endif

// Where a process's environment block lies and how its memory is read: in its own layout, which
// is this program's or, across WOW64, the other one.
struct ProcessView {
    std::unique_ptr<ProcessMemory> memory;
    bool wide = false;              // the 64-bit layout
    bool native = false;            // the addresses are this program's own (the system's calls on them work)
    unsigned long long peb = 0;
};

bool ViewOf(HANDLE process, ProcessView& view, std::string& problem)
{
    const QueryInformationProcess query = NtQueryInformationProcessOf();
    BOOL ownWow64 = FALSE, wow64 = FALSE;
    IsWow64Process(GetCurrentProcess(), &ownWow64);
    if (!query || !IsWow64Process(process, &wow64)) {
        problem = "its kind cannot be told: " + SysErrorMessage(GetLastError());
        return false;
    }
    LONG status = 0;
    std::unique_ptr<ProcessMemory> memory;
    if (wow64 == ownWow64) {
        PROCESS_BASIC_INFORMATION basic{};
        status = query(process, ProcessBasicInformationClass, &basic, sizeof basic, nullptr);
        view.peb = reinterpret_cast<ULONG_PTR>(basic.PebBaseAddress);
        view.wide = sizeof(void*) == 8;
        view.native = true;
        memory = std::make_unique<NativeProcessMemory>(process);
    }
#ifdef _WIN64
    else {
        // A 32-bit worker seen from the 64-bit program: its 32-bit environment block.
        ULONG_PTR peb32 = 0;
        status = query(process, ProcessWow64InformationClass, &peb32, sizeof peb32, nullptr);
        view.peb = peb32;
        view.wide = false;
        view.native = true;
        memory = std::make_unique<NativeProcessMemory>(process);
    }
#else
    else {
        // A 64-bit worker seen from the 32-bit program: its environment block and memory through
        // the WOW64 view.
        struct BasicInformation64 {
            LONG exitStatus;
            ULONG padding;
            unsigned long long peb, affinity;
            LONG priority;
            ULONG padding2;
            unsigned long long pid, parent;
        } basic{};
        using Query64 = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
        const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        Query64 query64 = nullptr;
        Wow64ProcessMemory::ReadVirtualMemory64 read64 = nullptr;
        if (!BindExport(ntdll, "NtWow64QueryInformationProcess64", query64) ||
            !BindExport(ntdll, "NtWow64ReadVirtualMemory64", read64)) {
            problem = "the system gives this 32-bit program no view of 64-bit processes";
            return false;
        }
        status = query64(process, ProcessBasicInformationClass, &basic, sizeof basic, nullptr);
        view.peb = basic.peb;
        view.wide = true;
        view.native = false;
        memory = std::make_unique<Wow64ProcessMemory>(process, read64);
    }
#endif
    if (status < 0 || view.peb == 0) {
        problem = "its environment block cannot be found: " +
                  (status < 0 ? StatusText(status) : std::string("the system names none"));
        return false;
    }
    view.memory = std::move(memory);
    return true;
}

// The process's command line: asked of the system, else (before Windows 8.1, under Wine, and
// where the answer is not laid out as this program expects) read from its process parameters.
bool CommandLineOf(HANDLE process, const ProcessView& view, std::wstring& commandLine, std::string& problem)
{
    const QueryInformationProcess query = NtQueryInformationProcessOf();
    std::vector<unsigned char> buffer(4096);
    ULONG needed = 0;
    LONG status = query(process, ProcessCommandLineInformationClass, buffer.data(), static_cast<ULONG>(buffer.size()),
                        &needed);
    if (status == StatusInfoLengthMismatch && needed > buffer.size() && needed < (1u << 20)) {
        buffer.resize(needed);
        status = query(process, ProcessCommandLineInformationClass, buffer.data(), static_cast<ULONG>(buffer.size()),
                       &needed);
    }
    if (status >= 0 && CommandLineFromAnswer(buffer.data(), std::min<std::size_t>(buffer.size(), needed ? needed : buffer.size()),
                                             commandLine))
        return true;
    return ReadCommandLine(*view.memory, view.wide, view.peb, commandLine, problem);
}

// A file's or folder's identity, opened for its attributes only (which no sharing mode refuses).
FileIdentity IdentityOf(const std::wstring& path)
{
    const UniqueFile file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return file ? ::IdentityOf(file.Get()) : FileIdentity{};
}

// The identity of the file a module maps, as the system names it now (after a rename, the new
// name); unknown where the system does not say for another process (Wine). `getName` is the
// system's K32GetMappedFileNameW (Windows 7 and later), null where there is none.
FileIdentity MappedFileIdentity(GetMappedFileName getName, HANDLE process, unsigned long long base)
{
    if (!getName)
        return {};
    wchar_t name[1024];
    const DWORD length = getName(process, reinterpret_cast<void*>(static_cast<ULONG_PTR>(base)), name, 1024);
    if (length == 0 || length >= 1024)
        return {};
    // A device path ("\Device\HarddiskVolume3\..."), opened through the object manager's root.
    return IdentityOf(L"\\\\?\\GLOBALROOT" + std::wstring(name, length));
}

std::wstring FolderOf(const std::wstring& path)
{
    const std::wstring::size_type slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring NameOf(const std::wstring& path)
{
    const std::wstring::size_type slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// The processes whose program is called `name`, from one list of the system's (a process snapshot
// costs Wine several times as much, each process's threads copied once more). False, with the
// reason, when the system gives no list.
ProcessListQuery testQuery = nullptr;

bool ProcessesNamed(const wchar_t* name, std::vector<DWORD>& found, std::string& failure)
{
    ProcessListQuery query = testQuery;
    if (!query && !BindExport(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation", query)) {
        failure = "the system has no list of processes to give";
        return false;
    }
    constexpr int SystemProcessInformationClass = 5;
    ULONG size = 256 * 1024;   // a server's hundreds of processes and their threads
    std::unique_ptr<unsigned char[]> buffer;
    LONG status = StatusInfoLengthMismatch;
    // The list grows between two calls: ask again with room to spare, a few times.
    for (int attempt = 0; attempt < 4 && status == StatusInfoLengthMismatch; ++attempt) {
        buffer.reset(new unsigned char[size]);
        ULONG needed = 0;
        status = query(SystemProcessInformationClass, buffer.get(), size, &needed);
        if (status == StatusInfoLengthMismatch)
            size = (needed > size ? needed : size) + 64 * 1024;
    }
    if (status < 0) {
        failure = StatusText(status);
        return false;
    }
    const std::size_t length = lstrlenW(name);
    const DWORD self = GetCurrentProcessId();
    for (ULONG offset = 0; offset + sizeof(SYSTEM_PROCESS_INFORMATION) <= size;) {
        const auto* process = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(buffer.get() + offset);
        const DWORD pid = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(process->UniqueProcessId));
        if (process->ImageName.Buffer && process->ImageName.Length == length * sizeof(wchar_t) && pid != self &&
            CompareStringOrdinal(process->ImageName.Buffer, static_cast<int>(length), name, static_cast<int>(length),
                                 TRUE) == CSTR_EQUAL)
            found.push_back(pid);
        if (process->NextEntryOffset == 0)
            break;
        offset += process->NextEntryOffset;
    }
    return true;
}

// SeDebugPrivilege, which administrators hold but have not enabled, for as long as this lives:
// worker processes run under their pools' own accounts, whose processes an administrator may
// otherwise not read. Enabled only when a worker refused to be opened; put back as it was.
class DebugPrivilege {
public:
    DebugPrivilege()
    {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
            return;
        token_.Reset(token);
        TOKEN_PRIVILEGES wanted{};
        wanted.PrivilegeCount = 1;
        wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        DWORD size = sizeof previous_;
        adjusted_ = LookupPrivilegeValueA(nullptr, "SeDebugPrivilege", &wanted.Privileges[0].Luid) &&
                    AdjustTokenPrivileges(token, FALSE, &wanted, sizeof previous_, &previous_, &size) &&
                    GetLastError() == ERROR_SUCCESS;
    }
    ~DebugPrivilege()
    {
        if (adjusted_)
            AdjustTokenPrivileges(token_.Get(), FALSE, &previous_, 0, nullptr, nullptr);
    }
    DebugPrivilege(const DebugPrivilege&) = delete;
    DebugPrivilege& operator=(const DebugPrivilege&) = delete;

private:
    UniqueHandle token_;
    TOKEN_PRIVILEGES previous_{};
    bool adjusted_ = false;
};

// The user and the groups of a process's token; false, with the reason in accounts.error.
bool ReadToken(HANDLE process, TokenAccounts& accounts)
{
    std::string& error = accounts.error;
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
        error = SysErrorMessage(GetLastError());
        return false;
    }
    const UniqueHandle owner(token);
    for (const TOKEN_INFORMATION_CLASS kind : {TokenUser, TokenGroups}) {
        DWORD size = 0;
        GetTokenInformation(token, kind, nullptr, 0, &size);
        std::vector<DWORD> buffer(size / sizeof(DWORD) + 1);
        if (!GetTokenInformation(token, kind, buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(DWORD)), &size)) {
            error = SysErrorMessage(GetLastError());
            return false;
        }
        if (kind == TokenUser) {
            accounts.user = SidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
        } else {
            const auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
            for (DWORD i = 0; i < groups->GroupCount; ++i)
                accounts.groups.push_back(SidText(groups->Groups[i].Sid));
        }
    }
    return true;
}

// The SID of the account a pool is set to run as, other than its own: "" for its own
// (ApplicationPoolIdentity), else the service account's or the user's (looked up by name). `shown`
// gets its name for the messages, and why it could not be looked up.
std::string ConfiguredAccountSid(const IisPool& pool, std::string& shown)
{
    static const struct {
        const char* type;
        const char* sid;
    } services[] = {{"LocalSystem", "S-1-5-18"}, {"LocalService", "S-1-5-19"}, {"NetworkService", "S-1-5-20"}};
    for (const auto& service : services)
        if (lstrcmpiA(pool.identityType.c_str(), service.type) == 0) {
            shown = AccountName(service.sid);
            return service.sid;
        }
    if (lstrcmpiA(pool.identityType.c_str(), "SpecificUser") != 0)
        return std::string();
    shown = pool.userName;
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    wchar_t domain[256];
    DWORD domainSize = 256;
    SID_NAME_USE use;
    if (!LookupAccountNameW(nullptr, ToWide(pool.userName).c_str(), sid, &sidSize, domain, &domainSize, &use)) {
        shown += ", which cannot be looked up: " + SysErrorMessage(GetLastError());
        return std::string();
    }
    return SidText(sid);
}

const IisPool* ConfiguredPool(const IisConfig& config, const std::wstring& pool)
{
    const std::string name = ToAnsi(pool.c_str());
    for (const IisPool& configured : config.pools)
        if (lstrcmpiA(configured.name.c_str(), name.c_str()) == 0)
            return &configured;
    return nullptr;
}

}  // namespace

ProcessListQuery SetProcessListQueryForTests(ProcessListQuery query)
{
    return std::exchange(testQuery, query);
}

std::string PoolAccountSid(const std::wstring& pool)
{
    std::wstring lower = pool;
    CharLowerBuffW(lower.data(), static_cast<DWORD>(lower.size()));
    std::uint8_t digest[20];
    Sha1(lower.data(), lower.size() * sizeof(wchar_t), digest);
    // The digest's bytes as five little-endian numbers.
    std::uint32_t parts[5];
    std::memcpy(parts, digest, sizeof parts);
    return Format("S-1-5-82-%lu-%lu-%lu-%lu-%lu", static_cast<unsigned long>(parts[0]),
                  static_cast<unsigned long>(parts[1]), static_cast<unsigned long>(parts[2]),
                  static_cast<unsigned long>(parts[3]), static_cast<unsigned long>(parts[4]));
}

std::string WorkerRefusal(const std::wstring& pool, const IisPool* configured, const TokenAccounts& token)
{
    if (pool.empty())
        return "its command line names no application pool";
    const std::string name = ToAnsi(pool.c_str());
    if (!configured)
        return Concat({"IIS's configuration has no application pool \"", name, "\""});
    if (token.user.empty())
        return token.session == 0 ? std::string()
                                  : Concat({"its account cannot be read (", token.error, ") and it runs in session ",
                                            std::to_string(token.session), ", not in the services' session 0"});
    // The pool's own account, as the token's user or (a pool set to run as another account)
    // among its groups: only IIS makes such a token.
    const std::string own = PoolAccountSid(pool);
    if (!own.empty() &&
        (token.user == own || std::find(token.groups.begin(), token.groups.end(), own) != token.groups.end()))
        return std::string();
    std::string shown;
    const std::string account = ConfiguredAccountSid(*configured, shown);
    if (!account.empty() && token.user == account)
        return std::string();
    return Concat({"it runs as ", AccountName(token.user), ", not as application pool \"", name, "\"'s own account (IIS APPPOOL\\",
                   name, ")", shown.empty() ? "" : " nor as the account the pool is set to run as (", shown,
                   shown.empty() ? "" : ")"});
}

std::string Worker::PoolName() const
{
    return ToAnsi(pool.c_str());
}

bool Worker::HoldsOldCopy() const
{
    return std::any_of(copies.begin(), copies.end(), [](const LoadedCopy& copy) { return !copy.isFile; });
}

std::string Worker::Who() const
{
    // Without a pool: one that could not be opened or read.
    const std::string name = PoolName();
    return Concat({"IIS's worker process ", std::to_string(pid), name.empty() ? "" : " (application pool \"", name,
                   name.empty() ? "" : "\")"});
}

std::string StrayWorker::Text() const
{
    const std::string name = ToAnsi(pool.c_str());
    return Concat({"Process ", std::to_string(pid), " (w3wp.exe", name.empty() ? "" : ", application pool \"", name,
                   name.empty() ? "" : "\" on its command line",
                   ") is not taken for one of IIS's worker processes: ", reason, "; nothing is done to it"});
}

std::wstring PoolOfCommandLine(const std::wstring& commandLine)
{
    // The arguments as the C run time splits them; the program's name is the first of them.
    std::vector<std::wstring> arguments;
    std::size_t i = 0;
    const std::size_t n = commandLine.size();
    while (i < n) {
        while (i < n && (commandLine[i] == L' ' || commandLine[i] == L'\t'))
            ++i;
        if (i >= n)
            break;
        std::wstring argument;
        bool quoted = false;
        while (i < n && (quoted || (commandLine[i] != L' ' && commandLine[i] != L'\t'))) {
            if (commandLine[i] == L'\\') {
                std::size_t slashes = 0;
                while (i < n && commandLine[i] == L'\\')
                    ++slashes, ++i;
                if (i < n && commandLine[i] == L'"') {
                    argument.append(slashes / 2, L'\\');
                    if (slashes % 2 == 1)
                        argument += L'"', ++i;
                } else {
                    argument.append(slashes, L'\\');
                }
            } else if (commandLine[i] == L'"') {
                if (quoted && i + 1 < n && commandLine[i + 1] == L'"')
                    argument += L'"', i += 2;
                else
                    quoted = !quoted, ++i;
            } else {
                argument += commandLine[i++];
            }
        }
        arguments.push_back(argument);
    }
    for (std::size_t a = 1; a + 1 < arguments.size(); ++a)
        if (SameText(arguments[a], L"-ap"))
            return arguments[a + 1];
    return std::wstring();
}

bool IsWorkerProgram(const std::wstring& file)
{
    const std::wstring root = SystemFolderPath(SystemFolder::Windows);
    if (root.empty() || !SameText(NameOf(file), L"w3wp.exe"))
        return false;
    const std::wstring folder = FolderOf(file);
    return SameText(folder, root + L"\\System32\\inetsrv") || SameText(folder, root + L"\\SysWOW64\\inetsrv");
}

WorkerSearch FindWorkers(const std::string& component, const ServerIisConfig* given)
{
    WorkerSearch search;
    std::vector<DWORD> candidates;
    search.listed = ProcessesNamed(L"w3wp.exe", candidates, search.failure);
    if (candidates.empty())
        return search;   // most runs: no worker at all, and nothing more to ask

    ServerIisConfig own;
    if (!given)
        own = ReadServerIisConfig();
    const ServerIisConfig& config = given ? *given : own;
    const std::wstring wideComponent = ToWide(component);
    const std::wstring folder = FolderOf(wideComponent);
    const std::wstring name = NameOf(wideComponent);
    FileIdentity folderIdentity;   // looked up when a module's folder is spelled otherwise
    FileIdentity fileIdentity;
    bool fileIdentityRead = false;
    std::string bytes;
    bool bytesRead = false;
    std::unique_ptr<DebugPrivilege> privilege;
    GetMappedFileName getName = nullptr;
    BindExport(GetModuleHandleA("kernel32.dll"), "K32GetMappedFileNameW", getName);

    for (const DWORD pid : candidates) {
        constexpr DWORD access = PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ |
                                 SYNCHRONIZE;
        UniqueHandle process(OpenProcess(access, FALSE, pid));
        if (!process && GetLastError() == ERROR_ACCESS_DENIED && !privilege) {
            privilege = std::make_unique<DebugPrivilege>();
            process.Reset(OpenProcess(access, FALSE, pid));
        }
        if (!process)
            process.Reset(OpenProcess(access & ~PROCESS_QUERY_INFORMATION, FALSE, pid));
        Worker worker;
        worker.pid = pid;
        if (!process) {
            const DWORD error = GetLastError();
            if (error == ERROR_INVALID_PARAMETER)
                continue;   // it ended meanwhile
            // Nothing tells whether it is IIS's: a w3wp.exe we may not look into is taken for one.
            worker.problem = "it cannot be opened: " + SysErrorMessage(error);
            worker.opened = false;
            search.workers.push_back(std::move(worker));
            continue;
        }
        wchar_t image[MAX_PATH * 2];
        DWORD size = MAX_PATH * 2;
        if (!QueryFullProcessImageNameW(process.Get(), 0, image, &size) || !IsWorkerProgram(std::wstring(image, size)))
            continue;   // a program of that name elsewhere is not IIS's

        // Its memory, read again while it does not read as it should: a worker IIS has just
        // started has no module list until its loader has run.
        ProcessView view;
        std::wstring commandLine;
        std::vector<LoadedModule> modules;
        const auto readAgain = [&](bool modulesToo) {
            for (int attempt = 0; attempt < ReadAttempts; ++attempt) {
                if (attempt > 0)
                    Sleep(ReadRetryMs);
                worker.problem.clear();
                if (modulesToo ? ReadModules(*view.memory, view.wide, view.peb, modules, worker.problem)
                               : (view.memory || ViewOf(process.Get(), view, worker.problem)) &&
                                     CommandLineOf(process.Get(), view, commandLine, worker.problem))
                    return true;
            }
            return false;
        };
        if (!readAgain(false)) {
            worker.problem = "its command line cannot be read: " + worker.problem;
            search.workers.push_back(std::move(worker));
            continue;
        }
        worker.pool = PoolOfCommandLine(commandLine);

        // IIS's worker only when its pool is IIS's and it runs as that pool's.
        const IisPool* configured = config.read ? ConfiguredPool(config.config, worker.pool) : nullptr;
        std::string refusal;
        TokenAccounts token;
        if (!config.read) {
            refusal = Concat({"which application pools are IIS's is not known: ", config.file, " cannot be read (",
                              config.error, ")"});
        } else {
            if (!ReadToken(process.Get(), token))
                token.user.clear();
            if (!ProcessIdToSessionId(pid, &token.session))
                token.session = static_cast<DWORD>(-1);
            refusal = WorkerRefusal(worker.pool, configured, token);
        }
        if (!refusal.empty()) {
            search.strays.push_back({pid, worker.pool, refusal});
            continue;
        }
        worker.shutdownSeconds = configured->shutdownSeconds;

        if (!readAgain(true)) {
            worker.problem = "its modules cannot be read: " + worker.problem;
        } else {
            for (const LoadedModule& module : modules) {
                if (!SameText(NameOf(module.path), name))
                    continue;
                const std::wstring moduleFolder = FolderOf(module.path);
                if (!SameText(moduleFolder, folder)) {
                    if (!folderIdentity.known)
                        folderIdentity = IdentityOf(folder);
                    if (!(IdentityOf(moduleFolder) == folderIdentity))
                        continue;
                }
                LoadedCopy copy{ToAnsi(module.path.c_str()), false};
                if (!fileIdentityRead) {
                    fileIdentity = IdentityOf(wideComponent);
                    fileIdentityRead = true;
                }
                const FileIdentity mapped =
                    view.native ? MappedFileIdentity(getName, process.Get(), module.base) : FileIdentity{};
                if (mapped.known) {
                    copy.isFile = mapped == fileIdentity;
                } else {
                    if (!bytesRead) {
                        bytesRead = true;
                        if (!ReadWholeFile(component, bytes))
                            bytes.clear();
                    }
                    copy.isFile = !bytes.empty() && LoadedImageIs(*view.memory, module.base, bytes);
                }
                worker.copies.push_back(std::move(copy));
            }
        }
        worker.process = std::move(process);
        search.workers.push_back(std::move(worker));
    }
    return search;
}
