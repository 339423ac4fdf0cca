// IIS's worker processes, their pools and the copies of a component they have loaded.
#include "iis/Workers.h"

#include "platform/Paths.h"
#include "platform/SystemFolders.h"

#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

namespace {

using QueryInformationProcess = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
using GetMappedFileName = DWORD(WINAPI*)(HANDLE, void*, wchar_t*, DWORD);

constexpr int ProcessBasicInformationClass = 0;
constexpr int ProcessCommandLineInformationClass = 60;   // Windows 8.1 and later
constexpr LONG StatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

QueryInformationProcess NtQueryInformationProcessOf()
{
    QueryInformationProcess query = nullptr;
    BindExport(GetModuleHandleA("ntdll.dll"), "NtQueryInformationProcess", query);
    return query;
}

// Reads `size` bytes of another process; false unless all of them came.
bool ReadFrom(HANDLE process, const void* address, void* into, std::size_t size)
{
    SIZE_T read = 0;
    return ReadProcessMemory(process, address, into, size, &read) && read == size;
}

std::wstring ReadString(HANDLE process, const UNICODE_STRING& text)
{
    if (!text.Buffer || text.Length == 0 || text.Length > 0x8000)
        return std::wstring();
    std::wstring result(text.Length / sizeof(wchar_t), L'\0');
    return ReadFrom(process, text.Buffer, result.data(), text.Length) ? result : std::wstring();
}

// The process's command line: asked of the system, else (before Windows 8.1, and under Wine) read
// from its process parameters.
bool CommandLineOf(HANDLE process, std::wstring& commandLine)
{
    const QueryInformationProcess query = NtQueryInformationProcessOf();
    if (!query)
        return false;
    std::vector<unsigned char> buffer(4096);
    ULONG needed = 0;
    LONG status = query(process, ProcessCommandLineInformationClass, buffer.data(), static_cast<ULONG>(buffer.size()),
                        &needed);
    if (status == StatusInfoLengthMismatch && needed > buffer.size() && needed < (1u << 20)) {
        buffer.resize(needed);
        status = query(process, ProcessCommandLineInformationClass, buffer.data(), static_cast<ULONG>(buffer.size()),
                       &needed);
    }
    if (status >= 0) {
        const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
        commandLine.assign(text->Buffer, text->Length / sizeof(wchar_t));
        return true;
    }
    PROCESS_BASIC_INFORMATION basic{};
    PEB peb{};
    RTL_USER_PROCESS_PARAMETERS parameters{};
    if (query(process, ProcessBasicInformationClass, &basic, sizeof basic, nullptr) < 0 || !basic.PebBaseAddress ||
        !ReadFrom(process, basic.PebBaseAddress, &peb, sizeof peb) || !peb.ProcessParameters ||
        !ReadFrom(process, peb.ProcessParameters, &parameters, sizeof parameters))
        return false;
    commandLine = ReadString(process, parameters.CommandLine);
    return !commandLine.empty();
}

struct Module {
    const void* base;
    std::wstring path;
};

// The process's modules, from its loader's list, each read once (the system's own calls walk the
// list again for every module they name). False when the list cannot be read.
bool ModulesOf(HANDLE process, std::vector<Module>& modules)
{
    const QueryInformationProcess query = NtQueryInformationProcessOf();
    PROCESS_BASIC_INFORMATION basic{};
    PEB peb{};
    PEB_LDR_DATA loader{};
    if (!query || query(process, ProcessBasicInformationClass, &basic, sizeof basic, nullptr) < 0 ||
        !basic.PebBaseAddress || !ReadFrom(process, basic.PebBaseAddress, &peb, sizeof peb) || !peb.Ldr ||
        !ReadFrom(process, peb.Ldr, &loader, sizeof loader))
        return false;
    const auto* head = reinterpret_cast<const char*>(peb.Ldr) + offsetof(PEB_LDR_DATA, InMemoryOrderModuleList);
    const LIST_ENTRY* link = loader.InMemoryOrderModuleList.Flink;
    // Bounded: a list that changes while it is read must not keep us going round.
    for (int count = 0; link && reinterpret_cast<const char*>(link) != head && count < 4096; ++count) {
        LDR_DATA_TABLE_ENTRY entry{};
        const char* const address = reinterpret_cast<const char*>(link) - offsetof(LDR_DATA_TABLE_ENTRY, InMemoryOrderLinks);
        if (!ReadFrom(process, address, &entry, sizeof entry))
            return false;
        if (entry.DllBase)
            modules.push_back({entry.DllBase, ReadString(process, entry.FullDllName)});
        link = entry.InMemoryOrderLinks.Flink;
    }
    return true;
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
FileIdentity MappedFileIdentity(GetMappedFileName getName, HANDLE process, const void* base)
{
    if (!getName)
        return {};
    wchar_t name[1024];
    const DWORD length = getName(process, const_cast<void*>(base), name, 1024);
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
// costs Wine several times as much, each process's threads copied once more).
std::vector<DWORD> ProcessesNamed(const wchar_t* name)
{
    std::vector<DWORD> found;
    using QuerySystemInformation = LONG(WINAPI*)(int, void*, ULONG, ULONG*);
    QuerySystemInformation query = nullptr;
    if (!BindExport(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation", query))
        return found;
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
    if (status < 0)
        return found;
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
    return found;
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

// The parts of an image file that LoadedImageIs compares.
struct ImageLayout {
    std::size_t headers = 0;        // SizeOfHeaders
    std::size_t imageBaseAt = 0;    // the offset of the base field in the file, and its size
    std::size_t imageBaseSize = 0;
    unsigned long long imageBase = 0;
    const IMAGE_SECTION_HEADER* sections = nullptr;
    unsigned sectionCount = 0;
    IMAGE_DATA_DIRECTORY relocations{}, importAddresses{};
};

bool Layout(const std::string& bytes, ImageLayout& layout)
{
    if (bytes.size() < sizeof(IMAGE_DOS_HEADER))
        return false;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes.data());
    const std::size_t nt = static_cast<std::size_t>(dos->e_lfanew);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE || nt > bytes.size() - sizeof(IMAGE_NT_HEADERS32))
        return false;
    const auto* headers32 = reinterpret_cast<const IMAGE_NT_HEADERS32*>(bytes.data() + nt);
    if (headers32->Signature != IMAGE_NT_SIGNATURE)
        return false;
    const std::size_t optional = nt + offsetof(IMAGE_NT_HEADERS32, OptionalHeader);
    const IMAGE_DATA_DIRECTORY* directories = nullptr;
    DWORD directoryCount = 0;
    if (headers32->OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        if (nt > bytes.size() - sizeof(IMAGE_NT_HEADERS64))
            return false;
        const auto* headers64 = reinterpret_cast<const IMAGE_NT_HEADERS64*>(headers32);
        layout.headers = headers64->OptionalHeader.SizeOfHeaders;
        layout.imageBase = headers64->OptionalHeader.ImageBase;
        layout.imageBaseAt = optional + offsetof(IMAGE_OPTIONAL_HEADER64, ImageBase);
        layout.imageBaseSize = 8;
        directories = headers64->OptionalHeader.DataDirectory;
        directoryCount = headers64->OptionalHeader.NumberOfRvaAndSizes;
    } else if (headers32->OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
        layout.headers = headers32->OptionalHeader.SizeOfHeaders;
        layout.imageBase = headers32->OptionalHeader.ImageBase;
        layout.imageBaseAt = optional + offsetof(IMAGE_OPTIONAL_HEADER32, ImageBase);
        layout.imageBaseSize = 4;
        directories = headers32->OptionalHeader.DataDirectory;
        directoryCount = headers32->OptionalHeader.NumberOfRvaAndSizes;
    } else {
        return false;
    }
    if (directoryCount > IMAGE_DIRECTORY_ENTRY_BASERELOC)
        layout.relocations = directories[IMAGE_DIRECTORY_ENTRY_BASERELOC];
    if (directoryCount > IMAGE_DIRECTORY_ENTRY_IAT)
        layout.importAddresses = directories[IMAGE_DIRECTORY_ENTRY_IAT];
    const std::size_t sections = optional + headers32->FileHeader.SizeOfOptionalHeader;
    layout.sectionCount = headers32->FileHeader.NumberOfSections;
    if (layout.headers > bytes.size() || sections + layout.sectionCount * sizeof(IMAGE_SECTION_HEADER) > bytes.size() ||
        layout.headers < sections + layout.sectionCount * sizeof(IMAGE_SECTION_HEADER))
        return false;
    layout.sections = reinterpret_cast<const IMAGE_SECTION_HEADER*>(bytes.data() + sections);
    return true;
}

// The file offset of an address in the image; npos outside the sections' raw data.
std::size_t FileOffset(const ImageLayout& layout, DWORD rva, std::size_t fileSize)
{
    for (unsigned i = 0; i < layout.sectionCount; ++i) {
        const IMAGE_SECTION_HEADER& section = layout.sections[i];
        if (rva >= section.VirtualAddress && rva - section.VirtualAddress < section.SizeOfRawData) {
            const std::size_t offset = section.PointerToRawData + (rva - section.VirtualAddress);
            return offset < fileSize ? offset : std::string::npos;
        }
    }
    return std::string::npos;
}

// The section's bytes as the loader leaves them at `base`: the file's raw data with each
// relocation that falls inside applied; `skip` marks the bytes not to compare (a relocation that
// straddles the section's end, the import address table).
void Relocate(const std::string& bytes, const ImageLayout& layout, const IMAGE_SECTION_HEADER& section,
              std::size_t length, unsigned long long delta, std::string& expected, std::vector<bool>& skip)
{
    const DWORD start = section.VirtualAddress;
    const auto mark = [&](DWORD rva, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i)
            if (rva + i >= start && rva + i - start < length)
                skip[rva + i - start] = true;
    };
    if (layout.importAddresses.Size != 0)
        mark(layout.importAddresses.VirtualAddress, layout.importAddresses.Size);
    if (delta == 0 || layout.relocations.Size == 0)
        return;
    std::size_t at = FileOffset(layout, layout.relocations.VirtualAddress, bytes.size());
    std::size_t left = layout.relocations.Size;
    while (at != std::string::npos && left >= sizeof(IMAGE_BASE_RELOCATION) &&
           at + sizeof(IMAGE_BASE_RELOCATION) <= bytes.size()) {
        IMAGE_BASE_RELOCATION block;
        std::memcpy(&block, bytes.data() + at, sizeof block);
        if (block.SizeOfBlock < sizeof block || block.SizeOfBlock > left || at + block.SizeOfBlock > bytes.size())
            break;
        const std::size_t entries = (block.SizeOfBlock - sizeof block) / sizeof(WORD);
        for (std::size_t i = 0; i < entries; ++i) {
            WORD entry;
            std::memcpy(&entry, bytes.data() + at + sizeof block + i * sizeof(WORD), sizeof entry);
            const int type = entry >> 12;
            const DWORD rva = block.VirtualAddress + (entry & 0x0FFF);
            const std::size_t size = type == IMAGE_REL_BASED_DIR64 ? 8 : type == IMAGE_REL_BASED_HIGHLOW ? 4 : 0;
            if (size == 0 || rva < start || rva - start >= length)
                continue;
            const std::size_t offset = rva - start;
            if (offset + size > length) {
                mark(rva, size);
                continue;
            }
            if (size == 8) {
                unsigned long long value;
                std::memcpy(&value, expected.data() + offset, 8);
                value += delta;
                std::memcpy(expected.data() + offset, &value, 8);
            } else {
                DWORD value;
                std::memcpy(&value, expected.data() + offset, 4);
                value += static_cast<DWORD>(delta);
                std::memcpy(expected.data() + offset, &value, 4);
            }
        }
        at += block.SizeOfBlock;
        left -= block.SizeOfBlock;
    }
}

}  // namespace

bool LoadedImageIs(HANDLE process, const void* base, const std::string& bytes)
{
    ImageLayout layout;
    if (!Layout(bytes, layout))
        return false;
    std::string loaded(layout.headers, '\0');
    if (!ReadFrom(process, base, loaded.data(), loaded.size()))
        return false;
    // The loader may write the base it chose into the headers: that field is not compared.
    std::string expected = bytes.substr(0, layout.headers);
    if (layout.imageBaseAt + layout.imageBaseSize <= layout.headers) {
        std::memset(expected.data() + layout.imageBaseAt, 0, layout.imageBaseSize);
        std::memset(loaded.data() + layout.imageBaseAt, 0, layout.imageBaseSize);
    }
    if (loaded != expected)
        return false;
    const unsigned long long delta = reinterpret_cast<ULONG_PTR>(base) - layout.imageBase;
    for (unsigned i = 0; i < layout.sectionCount; ++i) {
        const IMAGE_SECTION_HEADER& section = layout.sections[i];
        // Writable sections change as the library runs; the others hold its code and constants.
        if ((section.Characteristics & IMAGE_SCN_MEM_WRITE) || section.SizeOfRawData == 0)
            continue;
        std::size_t length = section.SizeOfRawData;
        if (section.Misc.VirtualSize != 0 && section.Misc.VirtualSize < length)
            length = section.Misc.VirtualSize;
        if (section.PointerToRawData > bytes.size() || length > bytes.size() - section.PointerToRawData)
            return false;
        expected.assign(bytes, section.PointerToRawData, length);
        std::vector<bool> skip(length, false);
        Relocate(bytes, layout, section, length, delta, expected, skip);
        loaded.assign(length, '\0');
        if (!ReadFrom(process, static_cast<const char*>(base) + section.VirtualAddress, loaded.data(), length))
            return false;
        for (std::size_t at = 0; at < length; ++at)
            if (!skip[at] && loaded[at] != expected[at])
                return false;
    }
    return true;
}

std::string Worker::PoolName() const
{
    return ToAnsi(pool.c_str());
}

bool Worker::HoldsOldCopy() const
{
    return std::any_of(copies.begin(), copies.end(), [](const LoadedCopy& copy) { return !copy.isFile; });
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

std::vector<Worker> FindWorkers(const std::string& component)
{
    std::vector<Worker> workers;
    const std::vector<DWORD> candidates = ProcessesNamed(L"w3wp.exe");
    if (candidates.empty())
        return workers;   // most runs: no worker at all, and nothing more to ask

    const std::wstring wideComponent = ToWide(component);
    const std::wstring folder = FolderOf(wideComponent);
    const std::wstring name = NameOf(wideComponent);
    FileIdentity folderIdentity;   // looked up when a module's folder is spelled otherwise
    FileIdentity fileIdentity;
    bool fileIdentityRead = false;
    std::string bytes;
    bool bytesRead = false;
    BOOL ownWow64 = FALSE;
    IsWow64Process(GetCurrentProcess(), &ownWow64);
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
            workers.push_back(std::move(worker));
            continue;
        }
        wchar_t image[MAX_PATH * 2];
        DWORD size = MAX_PATH * 2;
        if (!QueryFullProcessImageNameW(process.Get(), 0, image, &size) || !IsWorkerProgram(std::wstring(image, size)))
            continue;   // a program of that name elsewhere is not IIS's
        BOOL wow64 = FALSE;
        if (IsWow64Process(process.Get(), &wow64) && wow64 != ownWow64)
            continue;
        std::wstring commandLine;
        if (CommandLineOf(process.Get(), commandLine))
            worker.pool = PoolOfCommandLine(commandLine);
        std::vector<Module> modules;
        if (!ModulesOf(process.Get(), modules)) {
            worker.problem = "its modules cannot be read: " + SysErrorMessage(GetLastError());
        } else {
            for (const Module& module : modules) {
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
                const FileIdentity mapped = MappedFileIdentity(getName, process.Get(), module.base);
                if (mapped.known) {
                    copy.isFile = mapped == fileIdentity;
                } else {
                    if (!bytesRead) {
                        bytesRead = true;
                        if (!ReadWholeFile(component, bytes))
                            bytes.clear();
                    }
                    copy.isFile = !bytes.empty() && LoadedImageIs(process.Get(), module.base, bytes);
                }
                worker.copies.push_back(std::move(copy));
            }
        }
        worker.process = std::move(process);
        workers.push_back(std::move(worker));
    }
    return workers;
}
