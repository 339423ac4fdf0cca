// Will the pages work? The four checks after an installation and behind "Setup.exe /check".
#include "Readiness.h"

#include "FilesInUse.h"
#include "platform/DllSecurity.h"
#include "platform/FolderSecurity.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"
#include "regsvr.h"

#include <aclapi.h>
#include <objbase.h>
#include <oleauto.h>
#include <xmllite.h>

#include <algorithm>
#include <cstring>
#include <cwchar>

namespace {

// Counted from the moment the probe is told which component to create, not from its start: a probe
// started early may wait for its word as long as the installation takes.
constexpr DWORD ProbeTimeoutMs = 10000;
// Given as a SID, the group is found whatever the system's language calls it; the asterisk tells
// icacls that a SID follows and not a name.
const std::string IisUsersSid = "*S-1-5-32-568";
const char* const AspFeatureFix =
    "on Windows Server: Install-WindowsFeature Web-Server,Web-ASP (PowerShell, as administrator); on a client: "
    "Windows Features, Internet Information Services > World Wide Web Services > Application Development Features "
    "> ASP";

// Eight digits with leading zeros. The probe's child writes its results in this form, and
// CheckObjects reads them back as base 16.
std::string Hex(DWORD value)
{
    return Format("0x%08lX", static_cast<unsigned long>(value));
}

// "0x80070005 (Access is denied)"
std::string ResultText(HRESULT result)
{
    const std::string meaning = SysErrorMessage(static_cast<DWORD>(result));
    return Hex(static_cast<DWORD>(result)) + (meaning.empty() ? "" : " (" + meaning + ")");
}

std::string Lower(std::string text)
{
    CharLowerBuffA(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

std::string MachineName(WORD machine)
{
    switch (machine) {
    case IMAGE_FILE_MACHINE_I386: return "32-bit (x86)";
    case IMAGE_FILE_MACHINE_AMD64: return "64-bit (x64)";
    case IMAGE_FILE_MACHINE_ARM64: return "64-bit (ARM64)";
    // ImageMachine answers 0 for a file it cannot read or that has no valid headers.
    case 0: return "not a Windows image";
    default: return "for machine " + Format("0x%04X", machine);
    }
}

bool Is64Bit(WORD machine)
{
    return machine == IMAGE_FILE_MACHINE_AMD64 || machine == IMAGE_FILE_MACHINE_ARM64;
}

// A whole file into memory; false when it cannot be read (the last error says why).
bool ReadWholeFile(const std::string& path, std::string& data)
{
    // Sharing read, write and delete lets the file be opened while other processes have it loaded
    // or open for such access.
    UniqueFile file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file)
        return false;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.Get(), &size))
        return false;
    // The size call succeeded, so the last error is set by hand for callers that turn it into
    // text. The limit also keeps the size within the DWORD that ReadFile takes.
    if (size.QuadPart > 256 * 1024 * 1024) {
        SetLastError(ERROR_FILE_TOO_LARGE);
        return false;
    }
    data.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD read = 0;
    // An empty file counts as read, with no ReadFile call; fewer bytes than the size promised is a
    // failure.
    if (!data.empty() && (!ReadFile(file.Get(), data.data(), static_cast<DWORD>(data.size()), &read, nullptr) ||
                          read != data.size()))
        return false;
    return true;
}

// The names of the DLLs an image imports (or delay-imports), from its import tables.
struct ImageImports {
    // Stays 0 until the headers have proved to be those of a Windows image.
    WORD machine = 0;
    std::vector<std::string> imports;
    std::vector<std::string> delayImports;
};

// Works on the bytes of the file without loading it, so none of its code runs and an image for
// another machine can be read too. The price is that each address in the tables must be translated
// to a place in the file. False means no valid headers; a damaged table merely gives fewer names.
bool ReadImports(const std::string& file, ImageImports& result)
{
    std::string image;
    if (!ReadWholeFile(file, image))
        return false;
    // Written as a subtraction, because offset + length could wrap round. With 100 bytes, offset
    // 90 and length 20, the test is 20 <= 10 and fails.
    const auto in = [&image](std::size_t offset, std::size_t length) {
        return offset <= image.size() && length <= image.size() - offset;
    };
    IMAGE_DOS_HEADER dos;
    if (!in(0, sizeof dos))
        return false;
    std::memcpy(&dos, image.data(), sizeof dos);
    // The field is signed: a negative value becomes an enormous offset here, which the range check
    // below refuses.
    const std::size_t nt = static_cast<std::size_t>(dos.e_lfanew);
    // The bytes needed are the 4 of the signature, the 20 of the file header and the 2 of the
    // magic number that tells the two optional headers apart.
    if (dos.e_magic != IMAGE_DOS_SIGNATURE || !in(nt, 4 + sizeof(IMAGE_FILE_HEADER) + 2))
        return false;
    DWORD signature;
    std::memcpy(&signature, image.data() + nt, 4);
    IMAGE_FILE_HEADER header;
    std::memcpy(&header, image.data() + nt + 4, sizeof header);
    if (signature != IMAGE_NT_SIGNATURE)
        return false;
    // Set before the tables are looked at, so the machine is known even when the import tables are
    // damaged.
    result.machine = header.Machine;
    const std::size_t optional = nt + 4 + sizeof header;
    WORD magic;
    std::memcpy(&magic, image.data() + optional, 2);
    // The data directories lie at another place in the 32-bit and the 64-bit optional header.
    const std::size_t directories =
        optional + (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC ? offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory)
                                                            : offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory));
    // The section table follows the optional header at the size the file declares, which may
    // differ from the size of the structure in the SDK.
    const std::size_t sections = optional + header.SizeOfOptionalHeader;
    // Translates an address in the loaded image to an offset in the file. For a section at address
    // 0x2000 whose data starts at 0x600, address 0x2010 lies at 0x610. The result may still be
    // past the file's end, so both users check it.
    const auto fileOffset = [&](DWORD rva, std::size_t& offset) {
        for (WORD i = 0; i < header.NumberOfSections; ++i) {
            IMAGE_SECTION_HEADER section;
            if (!in(sections + i * sizeof section, sizeof section))
                return false;
            std::memcpy(&section, image.data() + sections + i * sizeof section, sizeof section);
            // Either size can be the larger: the raw one is padded to the file's alignment, the
            // virtual one includes memory that the file does not hold.
            const DWORD size = std::max(section.Misc.VirtualSize, section.SizeOfRawData);
            // The comparison comes before the subtraction, which would otherwise wrap for an
            // address below the section.
            if (rva >= section.VirtualAddress && rva - section.VirtualAddress < size) {
                offset = section.PointerToRawData + (rva - section.VirtualAddress);
                return true;
            }
        }
        return false;
    };
    const auto name = [&](DWORD rva, std::string& text) {
        std::size_t offset;
        if (!fileOffset(rva, offset) || offset >= image.size())
            return false;
        // A name cut off by the end of the file is taken as far as it goes; an empty one is
        // refused, which ends the table being read.
        const std::size_t end = image.find('\0', offset);
        text = image.substr(offset, end == std::string::npos ? std::string::npos : end - offset);
        return !text.empty();
    };
    const auto directory = [&](int index, std::size_t entrySize, std::size_t nameField, std::vector<std::string>& into) {
        IMAGE_DATA_DIRECTORY entry;
        const std::size_t at = directories + index * sizeof entry;
        // An optional header may declare fewer directories than the structure has room for. An
        // entry that would reach into the section table is treated as absent.
        if (at + sizeof entry > sections || !in(at, sizeof entry))
            return;
        std::memcpy(&entry, image.data() + at, sizeof entry);
        std::size_t offset;
        // Address zero is how an image says that it has no such table.
        if (entry.VirtualAddress == 0 || !fileOffset(entry.VirtualAddress, offset))
            return;
        // The table ends with an entry of zeros; a damaged one ends at the file's end.
        for (; in(offset, entrySize); offset += entrySize) {
            DWORD nameRva;
            std::memcpy(&nameRva, image.data() + offset + nameField, sizeof nameRva);
            std::string dll;
            if (nameRva == 0 || !name(nameRva, dll))
                break;
            into.push_back(dll);
        }
    };
    directory(IMAGE_DIRECTORY_ENTRY_IMPORT, sizeof(IMAGE_IMPORT_DESCRIPTOR), offsetof(IMAGE_IMPORT_DESCRIPTOR, Name),
              result.imports);
    directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT, sizeof(IMAGE_DELAYLOAD_DESCRIPTOR),
              offsetof(IMAGE_DELAYLOAD_DESCRIPTOR, DllNameRVA), result.delayImports);
    return true;
}

// Whether a DLL that the component names is found as the component is loaded: beside it, or in
// the system folder (for a 32-bit program on 64-bit Windows, the 32-bit one). API sets are the
// loader's own.
bool DependencyFound(const std::string& folder, const std::string& dll)
{
    // The name is lowered just for the prefix test, since import tables spell API set names in
    // either case.
    const std::string lower = Lower(dll);
    if (lower.rfind("api-ms-", 0) == 0 || lower.rfind("ext-ms-", 0) == 0)
        return true;
    // A module of that name already loaded in this process settles the question before any file is
    // looked for.
    if (GetModuleHandleA(dll.c_str()))
        return true;
    if (FileExists(JoinPath(folder, dll)))
        return true;
    char system[MAX_PATH];
    // A length of MAX_PATH or more means that the buffer was too small and holds no path, so the
    // system folder is then left out.
    const UINT length = GetSystemDirectoryA(system, MAX_PATH);
    if (length > 0 && length < MAX_PATH && FileExists(JoinPath(std::string(system, length), dll)))
        return true;
    // What the system knows by other means (a known DLL, a library Wine provides built in): asked
    // without running any of its code.
    const HMODULE data = LoadLibraryExA(dll.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (data) {
        FreeLibrary(data);
        return true;
    }
    return false;
}

// ------------------------------------------------------------------------------------------
// The object probe.

const char* const ProbeDone = "done";

// Begins with a verb because CheckObjects puts the subject before it: "Creating X did not finish
// within 10 seconds".
std::string TimeoutText()
{
    return "did not finish within " + std::to_string(ProbeTimeoutMs / 1000) + " seconds";
}

// Tells the probe to create the objects of `component` and collects what it writes until it is
// done; false when it crashed or ran out of time (ended then), said in `failure`.
bool CollectProbe(ReadinessProbe& probe, const std::string& component, std::string& output, std::string& failure)
{
    // Does nothing when the word was already given, as CheckReadiness does with a probe started
    // early; the time limit then still runs from that first word.
    probe.Create(component);
    const ReadinessProbe::Status status = probe.ReadUntil(ProbeDone);
    // Taken before End, which clears the output. What came before a crash or a time-out counts
    // too: its last "creating" line names the class at fault.
    output = probe.Output();
    // The third outcome, a child that ended with exit code 0 before saying it was done, sets no
    // failure here; CheckObjects notices the class left without an answer.
    if (status == ReadinessProbe::Status::TimedOut)
        failure = TimeoutText() + " (the worker process of a page that creates it would hang too)";
    else if (status == ReadinessProbe::Status::Crashed)
        failure = "crashed (exception " + Hex(probe.ExitCode()) + "): a page that creates it would end its worker process";
    probe.End();
    return failure.empty();
}

// Runs "<program> /probe-objects", has it create the objects of `component` and collects what it
// writes; a crash or a hang (ended after ten seconds) is said in `failure`.
bool RunProbe(const std::string& program, const std::string& component, std::string& output, std::string& failure)
{
    // The probe is local, so its destructor ends the child and closes the pipes on whichever path
    // this returns.
    ReadinessProbe probe;
    return probe.Start(program, failure) && CollectProbe(probe, component, output, failure);
}

struct ProbedClass {
    std::string clsid;
    std::string progId;
    // The two results keep this value when the "creating" line arrived but no "created" line
    // followed it.
    HRESULT created = E_PENDING;   // E_PENDING: creation never returned
    HRESULT dispatch = E_PENDING;
};

// Empty parts are kept. A class without a ProgID arrives as "creating", its CLSID and an empty
// third part, and CheckObjects asks for three parts. An empty line gives one empty part, so
// parts[0] exists in each case.
std::vector<std::string> Split(const std::string& line, char separator)
{
    std::vector<std::string> parts;
    std::string::size_type at = 0;
    for (;;) {
        const std::string::size_type next = line.find(separator, at);
        parts.push_back(line.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos)
            return parts;
        at = next + 1;
    }
}

std::string ClassName(const ProbedClass& probed)
{
    return (probed.progId.empty() ? std::string("the class") : probed.progId) + " " + probed.clsid;
}

// Results that mean the DLL or something it needs could not be loaded, as opposed to a class that
// loaded and refused. Just the former make CheckObjects look for missing dependencies.
bool LoadFailure(HRESULT result)
{
    return result == HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) || result == HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND) ||
           result == HRESULT_FROM_WIN32(ERROR_DLL_INIT_FAILED) || result == HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT) ||
           result == CO_E_ERRORINDLL || result == CO_E_DLLNOTFOUND;
}

// The objects, created by the probe started early when it is still there, else by one of their own.
void CheckObjects(const ReadinessTarget& target, ReadinessReport& report, ReadinessProbe* early)
{
    const std::string file = ExtractFileName(target.component);
    std::string output, failure;
    // An early probe that is no longer running is not asked; a new child is started from the
    // target's program instead. False means a crash, a time-out or a child that could not be
    // started.
    const bool finished = early && early->Running()
                              ? CollectProbe(*early, target.component, output, failure)
                              : RunProbe(target.probeProgram, target.component, output, failure);
    std::vector<ProbedClass> classes;
    bool none = false;
    for (const std::string& line : Split(output, '\n')) {
        // The carriage return is cut off the end of the line. When nothing else is left, npos + 1
        // wraps to 0 and the line becomes empty.
        std::vector<std::string> parts = Split(line.substr(0, line.find_last_not_of('\r') + 1), '\t');
        if (parts[0] == "creating" && parts.size() >= 3) {
            // A "creating" line opens a class and the "created" line after it fills in that same
            // last entry, which works because the child creates one object at a time.
            classes.push_back({parts[1], parts[2]});
        } else if (parts[0] == "created" && parts.size() >= 3 && !classes.empty()) {
            // Read as unsigned: a failure such as 0x80070005 is beyond what a signed 32-bit long
            // can hold.
            classes.back().created = static_cast<HRESULT>(std::strtoul(parts[1].c_str(), nullptr, 16));
            classes.back().dispatch = static_cast<HRESULT>(std::strtoul(parts[2].c_str(), nullptr, 16));
        } else if (parts[0] == "none") {
            none = true;
        }
    }
    bool loadFailed = false;
    for (const ProbedClass& probed : classes) {
        // This is the class the child was busy with when it crashed, hung or ended; those before
        // it have their answers and are judged as usual.
        if (probed.created == E_PENDING) {
            // The child ended by itself with exit code 0, so CollectProbe left no words to finish
            // the sentence with.
            if (finished)
                failure = "ended without an answer";
            report.findings.push_back({"Creating " + ClassName(probed) + " " + failure + ".",
                                       "the component fails in its own code: give this to its supplier; until it is "
                                       "mended, pages cannot use it"});
        } else if (FAILED(probed.created)) {
            loadFailed = loadFailed || LoadFailure(probed.created);
            report.findings.push_back({ClassName(probed) + " cannot be created: " + ResultText(probed.created) + ".",
                                       LoadFailure(probed.created)
                                           ? "install what " + file + " needs (below), then run Setup.exe /check again"
                                           : "run Setup again to register " + file +
                                                 " anew; if it still fails, the component's class factory refuses: "
                                                 "give this result to its supplier"});
        } else if (FAILED(probed.dispatch)) {
            // Created is not enough: script engines call objects through IDispatch, so a class
            // without it is a finding although it loads.
            report.findings.push_back({ClassName(probed) + " is created but has no IDispatch (" +
                                           ResultText(probed.dispatch) +
                                           "): Server.CreateObject and scripts cannot call it.",
                                       "pages need a version of " + file + " whose objects scripts can call"});
        } else {
            report.lines.push_back("Objects: " + ClassName(probed) + " created, IDispatch: yes");
        }
    }
    // The child failed before it named its first class, for instance while reading the type
    // library, or it could not be started at all.
    if (classes.empty() && !finished) {
        report.findings.push_back({"Looking for the classes of " + file + " " + failure + ".",
                                   "the component fails in its own code: give this to its supplier"});
    } else if (classes.empty() && none) {
        report.findings.push_back({file + " registers no class that a script can create.",
                                   "run Setup again to register it; if that does not help, this file serves no "
                                   "objects to pages"});
        // Registering a component means loading it, so a missing dependency may be why no class is
        // registered. This sends the check on to look for one.
        loadFailed = true;
    }
    // A component that cannot be loaded: what it needs that is not here.
    if (loadFailed)
        for (const std::string& missing : MissingDependencies(target.component))
            report.findings.push_back({missing + ".", "install what provides it (for " +
                                                          MachineName(ImageMachine(target.component)) +
                                                          " programs), then run Setup.exe /check again"});
}

// ------------------------------------------------------------------------------------------
// IIS's configuration.

// The interface's identity, written out: the import library that would define it is not linked.
const IID ReaderIid = {0x7279FC81, 0x709D, 0x4095, {0xB6, 0x3D, 0x69, 0xFE, 0x4B, 0x0D, 0x90, 0x30}};
using CreateXmlReaderProc = HRESULT(WINAPI*)(REFIID, void**, IMalloc*);

bool IsTrue(const std::wstring& value)
{
    // The case does not matter; a value other than "true", the empty one included, counts as
    // false.
    return lstrcmpiW(value.c_str(), L"true") == 0;
}

// The system's XML reader, loaded when a configuration is first read. At namespace scope: a
// function's own static would bring the thread library's guard along.
HMODULE xmlLite = nullptr;

struct RawApplication {
    std::wstring path;
    std::wstring pool;   // empty: the site's default, else the sites' default
    // An index rather than a pointer, because the list of sites still grows while the file is
    // read.
    std::size_t site;
};

}  // namespace

bool ReadinessProbe::Start(const std::string& program, std::string& failure)
{
    // Clears away an earlier child and its state, so one object can be started again.
    End();
    // Its standard output to us, its standard input from us; our ends are not inherited, and the
    // child holds the only others once it runs: reading ends when it ends.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE childOut = nullptr, childIn = nullptr;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    std::string commandLine = "\"" + program + "\" " + ProbeObjectsSwitch;
    PROCESS_INFORMATION info{};
    // Both pipes are made inheritable for the child's sake, then the flag is taken off our two
    // ends. If the child inherited the writing end of its own input, closing ours would not end
    // that input, and a child waiting for its word would not notice.
    bool started = CreatePipe(&reader_, &childOut, &inherit, 1 << 16) && CreatePipe(&childIn, &input_, &inherit, 0) &&
                   SetHandleInformation(reader_, HANDLE_FLAG_INHERIT, 0) &&
                   SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    if (started) {
        // Error output shares the pipe with the answers. What a component prints there does no
        // harm as long as it does not break up a line, since the reading goes by whole lines.
        startup.hStdOutput = startup.hStdError = childOut;
        startup.hStdInput = childIn;
        started = CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                 nullptr, &startup, &info) != FALSE;
    }
    // Saved at once: closing the handles below could replace the error that the message needs.
    const DWORD error = GetLastError();
    for (HANDLE handle : {childOut, childIn, info.hThread})
        if (handle)
            CloseHandle(handle);
    if (!started) {
        // Closes whichever of our pipe ends came into being before the step that failed.
        End();
        failure = "the probe " + program + " could not be started: " + SysErrorMessage(error);
        return false;
    }
    process_ = info.hProcess;
    // With this line break in front, the child's first line is matched in the same way as the
    // later ones.
    output_ = "\n";
    return true;
}

void ReadinessProbe::Create(const std::string& component)
{
    // The word is given once for each child. CheckReadiness gives it early and CollectProbe asks
    // again; the second call must neither send it twice nor restart the clock.
    if (!process_ || told_)
        return;
    told_ = true;
    created_ = GetTickCount();
    const std::string word = "create\t" + component + "\n";
    DWORD written = 0;
    // The result is not looked at: if the child is gone or does not get the word, ReadUntil finds
    // its end or lets the time run out.
    WriteFile(input_, word.data(), static_cast<DWORD>(word.size()), &written, nullptr);
}

// Each turn looks for the line, then takes in what the pipe holds, and asks about the child's end
// and the time limit when the pipe is empty. The limit applies once Create has given the word;
// before that the wait is open-ended.
ReadinessProbe::Status ReadinessProbe::ReadUntil(const std::string& line)
{
    const std::string wanted = "\n" + line + "\r\n";
    for (;;) {
        // Each line as a whole: the output begins with a line break of our own making.
        if (output_.find(wanted, scanned_) != std::string::npos) {
            // Once the last line has been seen, End lets the child finish by itself and does not
            // terminate it.
            answered_ = answered_ || line == ProbeDone;
            return Status::Seen;
        }
        // The next search goes back by the length of the wanted text, because a line may arrive in
        // two pieces. For "done" with its line breaks that is 7 characters: after 100 characters
        // the search resumes at 93.
        scanned_ = output_.size() > wanted.size() ? output_.size() - wanted.size() : 0;
        DWORD available = 0;
        // The pipe is peeked at first, since ReadFile on an empty one would block and the time
        // limit could not be kept.
        if (reader_ && PeekNamedPipe(reader_, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
            const std::size_t size = output_.size();
            output_.resize(size + available);
            DWORD read = 0;
            ReadFile(reader_, output_.data() + size, available, &read, nullptr);
            // Cut back to what really arrived; a failed read adds nothing.
            output_.resize(size + read);
            continue;
        }
        // Reached when the pipe is empty, so lines written just before the child's end have been
        // searched already. Exit code 0 is an ordinary end; other codes count as a crash, among
        // them the exception code that EndOnFault leaves.
        if (ended_ || !process_)
            return exitCode_ == 0 ? Status::Ended : Status::Crashed;
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to
        // 0x00000100 it gives 0x200, or 512 ms.
        const DWORD elapsed = GetTickCount() - created_;
        if (told_ && elapsed >= ProbeTimeoutMs) {
            TerminateProcess(process_, ERROR_TIMEOUT);
            // Termination is only begun by the call before; this gives the process up to five
            // seconds to be gone, and with it its hold on the component's file.
            WaitForSingleObject(process_, 5000);
            ended_ = true;
            exitCode_ = ERROR_TIMEOUT;
            return Status::TimedOut;
        }
        // Awake again at the child's next line or its end, within a millisecond.
        if (WaitForSingleObject(process_, 1) == WAIT_OBJECT_0) {
            // No return yet: the loop goes round once more to collect what the child wrote before
            // it ended.
            ended_ = true;
            GetExitCodeProcess(process_, &exitCode_);
        }
    }
}

ReadinessProbe::~ReadinessProbe()
{
    End();
    // End leaves the configuration thread alone. It writes into this object's members, so the
    // object must outlive it, however long the reading takes.
    if (reading_) {
        WaitForSingleObject(reading_, INFINITE);
        CloseHandle(reading_);
    }
}

DWORD WINAPI ReadinessProbe::ReadConfigThread(void* self)
{
    ReadinessProbe& probe = *static_cast<ReadinessProbe*>(self);
    try {
        // The thread writes these members without a lock. That holds because TakeConfig reads them
        // after the thread has ended.
        probe.configRead_ = ReadIisConfig(probe.configFile_, probe.config_, probe.configError_);
    } catch (...) {   // nothing may leave a thread: what went wrong is the finding
        probe.configError_ = SysErrorMessage(ERROR_NOT_ENOUGH_MEMORY);
    }
    return 0;
}

void ReadinessProbe::ReadConfig(const std::string& file)
{
    if (reading_)
        return;
    // Stored before the thread starts, because the thread reads it. If no thread can be created,
    // reading_ stays null, TakeConfig answers false and CheckIis reads the file itself.
    configFile_ = file;
    reading_ = CreateThread(nullptr, 0, ReadConfigThread, this, 0, nullptr);
}

// The return value says whether a reading was started at all; whether it succeeded is in `read`,
// with the reason in `error`. The result is moved out, so it can be taken once.
bool ReadinessProbe::TakeConfig(IisConfig& config, bool& read, std::string& error)
{
    if (!reading_)
        return false;
    WaitForSingleObject(reading_, INFINITE);
    CloseHandle(std::exchange(reading_, nullptr));
    config = std::move(config_);
    error = std::move(configError_);
    read = configRead_;
    return true;
}

// Ends the child but not the reading of the configuration: CheckReadiness may end a probe whose
// objects are not wanted and still take its configuration afterwards. Calling it with nothing
// running is harmless.
void ReadinessProbe::End()
{
    if (input_)
        CloseHandle(std::exchange(input_, nullptr));   // a child still waiting for the word ends
    // A child that said it was done is left to exit by itself; one that did not is terminated, as
    // it may be stuck in the component's code.
    if (process_ && !ended_ && !answered_) {
        TerminateProcess(process_, ERROR_CANCELLED);
        WaitForSingleObject(process_, 5000);
    }
    if (process_)
        CloseHandle(std::exchange(process_, nullptr));
    if (reader_)
        CloseHandle(std::exchange(reader_, nullptr));
    // Back to the state before a start: a later child must not be judged by the lines, flags or
    // exit code of this one.
    output_.clear();
    scanned_ = 0;
    told_ = answered_ = ended_ = false;
    exitCode_ = 0;
}

std::string ReadinessReport::Summary() const
{
    if (findings.empty())
        return "Ready for IIS: yes";
    return "Ready for IIS: no, " + std::to_string(findings.size()) + (findings.size() == 1 ? " finding" : " findings");
}

std::string ReadinessReport::FindingsText() const
{
    std::string text;
    // Findings are set apart by an empty line; one without a fix gets no "Fix:" line.
    for (const ReadinessFinding& finding : findings)
        text += (text.empty() ? "" : "\n\n") + finding.text + (finding.fix.empty() ? "" : "\nFix: " + finding.fix);
    return text;
}

WORD ImageMachine(const std::string& file)
{
    // The whole file is read again at each call, so callers keep the answer when they need it more
    // than once.
    ImageImports imports;
    return ReadImports(file, imports) ? imports.machine : 0;
}

WORD NativeMachine()
{
    using IsWow64Process2Proc = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
    IsWow64Process2Proc isWow64Process2 = nullptr;
    USHORT process = 0, native = 0;
    // Looked up at run time, because older versions of Windows do not export it; linked directly,
    // it would keep the program from starting there.
    if (BindExport(GetModuleHandleA("kernel32.dll"), "IsWow64Process2", isWow64Process2) &&
        isWow64Process2(GetCurrentProcess(), &process, &native) && native != 0)
        return native;
    SYSTEM_INFO info;
    // The native variant describes the system itself even to a 32-bit program under WOW64, where
    // GetSystemInfo would answer x86.
    GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: return IMAGE_FILE_MACHINE_AMD64;
    case PROCESSOR_ARCHITECTURE_ARM64: return IMAGE_FILE_MACHINE_ARM64;
    default: return IMAGE_FILE_MACHINE_I386;
    }
}

// On x64 Windows an x86 component needs a pool with enable32BitAppOnWin64 set, and an x64
// component one without it. An x64 component on ARM64, or machine 0 for an unreadable file, is
// loaded by neither kind of pool as judged here.
bool PoolLoadsComponent(WORD component, WORD native, bool enable32BitAppOnWin64)
{
    if (!Is64Bit(native))
        return component == native;   // every worker is of the system's own kind
    if (component == IMAGE_FILE_MACHINE_I386)
        return enable32BitAppOnWin64;
    return component == native && !enable32BitAppOnWin64;
}

// Looks at the names the component itself imports, not at what those DLLs need in turn.
// Delay-loaded ones are added on request, since a missing one does not stop the component from
// loading.
std::vector<std::string> MissingDependencies(const std::string& component, bool delayed)
{
    std::vector<std::string> missing;
    ImageImports imports;
    // The empty list also stands for a component that could not be read, so it does not prove that
    // everything is there.
    if (!ReadImports(component, imports))
        return missing;
    const std::string folder = ExtractFilePath(component);
    std::vector<std::string> names = imports.imports;
    if (delayed)
        names.insert(names.end(), imports.delayImports.begin(), imports.delayImports.end());
    for (const std::string& dll : names)
        if (!DependencyFound(folder, dll))
            missing.push_back(ExtractFileName(component) + " needs " + dll + ", which is not on this computer");
    return missing;
}

std::string IisConfigFile()
{
    char windows[MAX_PATH];
    const UINT length = GetWindowsDirectoryA(windows, MAX_PATH);
    BOOL wow64 = FALSE;
    // A 32-bit program on 64-bit Windows that asks for System32 is redirected to SysWOW64.
    // Sysnative leads it to the real folder, and exists for such programs alone, hence the
    // question.
    IsWow64Process(GetCurrentProcess(), &wow64);
    return std::string(windows, length) + (wow64 ? "\\Sysnative" : "\\System32") +
           "\\inetsrv\\config\\applicationHost.config";
}

bool IisInstalled()
{
    // Asks merely whether the attributes can be read. CheckIis looks at the error too, and takes
    // IIS as absent just when the file or its path does not exist.
    return GetFileAttributesA(IisConfigFile().c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string AspLibrary(WORD componentMachine)
{
    char windows[MAX_PATH];
    const UINT length = GetWindowsDirectoryA(windows, MAX_PATH);
    BOOL wow64 = FALSE;
    IsWow64Process(GetCurrentProcess(), &wow64);
    // 32-bit pools on 64-bit Windows run the 32-bit asp.dll of SysWOW64.
    const char* folder = Is64Bit(NativeMachine()) && componentMachine == IMAGE_FILE_MACHINE_I386
                             ? "\\SysWOW64"
                             : (wow64 ? "\\Sysnative" : "\\System32");
    return std::string(windows, length) + folder + "\\inetsrv\\asp.dll";
}

// Reads the file in one pass, collecting pools, sites and applications as written, and works out
// the defaults at the end, since they may stand after the entries they apply to. Runs on the
// probe's thread or on the caller's. The XML library's handle has no lock, so two calls must not
// overlap; CheckIis waits for the thread in TakeConfig before it reads on its own.
bool ReadIisConfig(const std::string& file, IisConfig& config, std::string& error)
{
    config = IisConfig{};
    std::string data;
    if (!ReadWholeFile(file, data)) {
        error = SysErrorMessage(GetLastError());
        return false;
    }
    if (!xmlLite)
        xmlLite = LoadSystemLibrary("xmllite.dll");   // on first use, and kept as an import would be
    CreateXmlReaderProc createReader = nullptr;
    if (!BindExport(xmlLite, "CreateXmlReader", createReader)) {
        error = "the system's XML reader (xmllite.dll) is not available";
        return false;
    }
    // The stream needs movable memory, and a movable block of zero bytes could not be locked, so
    // an empty file still gets one byte.
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, data.size() ? data.size() : 1);
    if (!memory) {
        error = SysErrorMessage(GetLastError());
        return false;
    }
    if (void* bytes = GlobalLock(memory)) {
        std::memcpy(bytes, data.data(), data.size());
        GlobalUnlock(memory);
    }
    ComRef<IStream> stream;
    // TRUE hands the memory to the stream, which frees it when released. It is freed by hand just
    // when no stream came of it.
    HRESULT hr = CreateStreamOnHGlobal(memory, TRUE, stream.Put());
    if (FAILED(hr)) {
        GlobalFree(memory);
        error = ResultText(hr);
        return false;
    }
    ULARGE_INTEGER size;
    // The allocated block may be larger than was asked for, and the stream starts with the block's
    // size. Without this the reader would run on into bytes that are not part of the file.
    size.QuadPart = data.size();
    stream->SetSize(size);
    ComRef<IXmlReader> reader;
    hr = createReader(ReaderIid, reinterpret_cast<void**>(reader.Put()), nullptr);
    // A file with a document type definition is refused, so no entities are expanded.
    if (SUCCEEDED(hr))
        hr = reader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit);
    if (SUCCEEDED(hr))
        hr = reader->SetInput(stream.Get());
    if (FAILED(hr)) {
        error = ResultText(hr);
        return false;
    }

    // Where the reader is: the names of the open elements.
    std::vector<std::wstring> path;
    // Compares the innermost open elements with the given names. The element just read is not on
    // the path yet, so this asks about its parents. With configuration, system.applicationHost and
    // sites open, the tail system.applicationHost, sites matches.
    const auto at = [&path](std::initializer_list<const wchar_t*> tail) {
        if (path.size() < tail.size())
            return false;
        auto name = path.end() - static_cast<std::ptrdiff_t>(tail.size());
        for (const wchar_t* wanted : tail)
            if (*name++ != wanted)
                return false;
        return true;
    };
    std::vector<std::pair<std::wstring, int>> pools;   // name, enable32BitAppOnWin64 (-1: not given)
    bool defaultEnable32 = false;
    // Used when neither the application, its site nor the defaults for the sites name a pool.
    std::wstring defaultPool = L"DefaultAppPool";
    std::vector<std::pair<std::wstring, std::wstring>> sites;   // name, its default pool (empty: the sites')
    std::vector<RawApplication> applications;
    bool sawRoot = false;
    std::size_t nodes = 0;
    UINT lastLine = 0, lastColumn = 0, still = 0;
    XmlNodeType type;
    while ((hr = reader->Read(&type)) == S_OK) {
        // A reader that stops advancing (one that, given a file cut off inside an element, returns
        // the same whitespace node for ever) ends the reading: more nodes than bytes, or a place
        // that does not move, is no well-formed file.
        UINT line = 0, column = 0;
        reader->GetLineNumber(&line);
        reader->GetLinePosition(&column);
        // Counts repeated stops at one place; a node at a new line or column sets it back to 0, so
        // just an unbroken run of 65 repeats ends the reading.
        still = line == lastLine && column == lastColumn ? still + 1 : 0;
        lastLine = line;
        lastColumn = column;
        if (++nodes > data.size() || still > 64) {
            error = Format("not well-formed XML (line %u, column %u): the reader does not get past this point", line,
                           column);
            return false;
        }
        if (type == XmlNodeType_EndElement) {
            if (!path.empty())
                path.pop_back();
            continue;
        }
        if (type != XmlNodeType_Element)
            continue;
        sawRoot = true;
        const wchar_t* name = nullptr;
        reader->GetLocalName(&name, nullptr);
        const std::wstring element = name ? name : L"";
        // An element written as <add ... /> has no end tag and brings no end node, so it must not
        // go on the path; nothing would take it off again.
        const bool empty = reader->IsEmptyElement() != FALSE;
        std::wstring nameAttribute, enable32, applicationPool, appPath;
        bool hasEnable32 = false;
        // The reader's strings are valid until it moves on, so a value that is wanted is copied
        // before the next attribute.
        for (HRESULT more = reader->MoveToFirstAttribute(); more == S_OK; more = reader->MoveToNextAttribute()) {
            const wchar_t* attribute = nullptr;
            const wchar_t* value = nullptr;
            reader->GetLocalName(&attribute, nullptr);
            reader->GetValue(&value, nullptr);
            // Only the four attributes looked at are copied.
            if (!attribute || !value)
                continue;
            if (std::wcscmp(attribute, L"name") == 0)
                nameAttribute = value;
            else if (std::wcscmp(attribute, L"enable32BitAppOnWin64") == 0)
                enable32 = value, hasEnable32 = true;
            else if (std::wcscmp(attribute, L"applicationPool") == 0)
                applicationPool = value;
            else if (std::wcscmp(attribute, L"path") == 0)
                appPath = value;
        }
        reader->MoveToElement();

        if (at({L"system.applicationHost", L"applicationPools"})) {
            // The attribute's absence is kept apart from "false": a pool without it follows
            // applicationPoolDefaults, which may come later in the file.
            if (element == L"add")
                pools.push_back({nameAttribute, hasEnable32 ? (IsTrue(enable32) ? 1 : 0) : -1});
            else if (element == L"applicationPoolDefaults" && hasEnable32)
                defaultEnable32 = IsTrue(enable32);
        } else if (at({L"system.applicationHost", L"sites"})) {
            // The same element name means two things: directly under sites it sets the default for
            // every site, inside a site it sets that site's own.
            if (element == L"applicationDefaults" && !applicationPool.empty())
                defaultPool = applicationPool;
            else if (element == L"site")
                sites.push_back({nameAttribute, L""});
        } else if (at({L"system.applicationHost", L"sites", L"site"}) && !sites.empty()) {
            // Applications belong to the site opened last, which is why its index is the size of
            // the list less one.
            if (element == L"applicationDefaults")
                sites.back().second = applicationPool;
            else if (element == L"application")
                applications.push_back({appPath, applicationPool, sites.size() - 1});
        } else if (at({L"handlers"}) && element == L"add" && lstrcmpiW(appPath.c_str(), L"*.asp") == 0) {
            // The variable holds the path attribute of whichever element was read, here the
            // handler's. Just the parent's name is asked for, so a handlers section inside a
            // location element counts as well.
            config.aspHandler = true;
        }
        if (!empty)
            path.push_back(element);
    }
    // The normal end of the file is S_FALSE, which ends the loop without being a failure.
    if (FAILED(hr)) {
        UINT line = 0, column = 0;
        reader->GetLineNumber(&line);
        reader->GetLinePosition(&column);
        error = Format("not well-formed XML (line %u, column %u): ", line, column) + ResultText(hr);
        return false;
    }
    // The input can also run out without an error while elements are still open. Pools read up to
    // there would be an incomplete list, so the file is refused.
    if (!sawRoot || !path.empty()) {
        error = "not well-formed XML: the file ends" +
                (path.empty() ? std::string(" before its first element") : " inside <" + ToAnsi(path.back().c_str()) + ">");
        return false;
    }

    // The file's defaults are complete by now. A pool marked -1 takes the default; 0 and 1 are its
    // own setting.
    for (const auto& [name, given] : pools)
        config.pools.push_back({ToAnsi(name.c_str()), given < 0 ? defaultEnable32 : given == 1, {}});
    // Each application's pool by name, case-insensitively as IIS compares them: the names lowered
    // once (a farm's file has hundreds of pools and thousands of applications).
    std::vector<std::wstring> lowered;
    // Entry i here belongs to config.pools[i], so the two lists must keep the same order.
    for (const auto& pool : pools) {
        lowered.push_back(pool.first);
        CharLowerBuffW(lowered.back().data(), static_cast<DWORD>(lowered.back().size()));
    }
    for (const RawApplication& application : applications) {
        const auto& [siteName, siteDefault] = sites[application.site];
        // The nearest setting wins: the application's own pool, then its site's default, then the
        // default for the sites.
        const std::wstring& pool =
            !application.pool.empty() ? application.pool : !siteDefault.empty() ? siteDefault : defaultPool;
        // The application at the root of a site is shown by the site's name alone, "Shop"; one at
        // /api is shown as "Shop/api".
        const std::string user = ToAnsi(siteName.c_str()) +
                                 (application.path == L"/" || application.path.empty() ? "" : ToAnsi(application.path.c_str()));
        std::wstring key = pool;
        CharLowerBuffW(key.data(), static_cast<DWORD>(key.size()));
        for (std::size_t i = 0; i < lowered.size(); ++i) {
            std::vector<std::string>& users = config.pools[i].users;
            // A user is listed once for each pool. An application whose pool is not in the file
            // matches nothing and is left out.
            if (lowered[i] == key && std::find(users.begin(), users.end(), user) == users.end())
                users.push_back(user);
        }
    }
    return true;
}

namespace {

std::string Join(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

std::string AppcmdFix(const std::string& pool, bool enable32)
{
    return std::string("%windir%\\system32\\inetsrv\\appcmd set apppool /apppool.name:\"") + pool +
           "\" /enable32BitAppOnWin64:" + (enable32 ? "true" : "false");
}

// The pools against the component's machine, and Active Server Pages; the configuration as the
// probe started early read it, when it did.
void CheckIis(const ReadinessTarget& target, ReadinessReport& report, ReadinessProbe* early)
{
    const std::string configFile = IisConfigFile();
    const DWORD attributes = GetFileAttributesA(configFile.c_str());
    // Fetched before any other call can change it. Just a missing file or path proves that IIS is
    // absent; if access is denied, the check goes on and the failed reading becomes the finding.
    const DWORD absent = GetLastError();
    if (attributes == INVALID_FILE_ATTRIBUTES && (absent == ERROR_FILE_NOT_FOUND || absent == ERROR_PATH_NOT_FOUND)) {
        report.findings.push_back({"IIS is not installed (there is no " + configFile +
                                       "): pages need IIS with Active Server Pages.",
                                   AspFeatureFix});
        return;
    }
    report.iisInstalled = true;
    const std::string file = ExtractFileName(target.component);
    const WORD component = ImageMachine(target.component);
    const WORD native = NativeMachine();
    report.lines.push_back("Bitness: " + file + " is " + MachineName(component) + ", Windows is " +
                           MachineName(native));
    IisConfig config;
    std::string error;
    bool read = false;
    // Waits for the early reading to end. If there was one, its result stands even when it failed;
    // the file is read here just when none was started.
    if (!(early && early->TakeConfig(config, read, error)))
        read = ReadIisConfig(configFile, config, error);
    if (!read) {
        report.findings.push_back({"Could not read " + configFile + ": " + error + ".",
                                   "repair IIS's configuration (its history is in %SystemDrive%\\inetpub\\history), "
                                   "then run Setup.exe /check again"});
        return;
    }
    // The pools' kind when they run this component: 32-bit where it is a 32-bit one on 64-bit Windows.
    const bool wants32 = Is64Bit(native) && component == IMAGE_FILE_MACHINE_I386;
    // A pool without users hurts no page, so one that cannot load the component gets a line in the
    // report and not a finding.
    std::vector<std::string> unused;
    for (const IisPool& pool : config.pools) {
        if (PoolLoadsComponent(component, native, pool.enable32Bit)) {
            report.lines.push_back("Application pool \"" + pool.name + "\" can load " + file +
                                   (pool.users.empty() ? " (no site uses it)" : " (" + Join(pool.users) + ")"));
            continue;
        }
        // Switching the pool's bitness helps for an x86 component or one of the system's own kind.
        // For others, such as x64 on ARM64 or an unreadable file, the advice is to install the
        // native build.
        const bool fixable = Is64Bit(native) && (component == IMAGE_FILE_MACHINE_I386 || component == native);
        if (pool.users.empty()) {
            unused.push_back(pool.name);
            continue;
        }
        // On 32-bit Windows the workers are 32-bit whatever the pool's setting says, so the system
        // is asked first.
        const std::string kind = !Is64Bit(native) ? "32-bit" : pool.enable32Bit ? "32-bit" : "64-bit";
        report.findings.push_back({"Application pool \"" + pool.name + "\" (" + Join(pool.users) + ") runs " + kind +
                                       " worker processes, which cannot load " + file + " (" +
                                       MachineName(component) + ").",
                                   fixable ? AppcmdFix(pool.name, wants32)
                                           : "install the " + MachineName(native) + " build of " + file});
    }
    if (!unused.empty())
        report.lines.push_back("Application pools that no site uses and that cannot load " + file + ": " +
                               Join(unused));

    const std::string asp = AspLibrary(component);
    // A missing asp.dll hides the question of the handler: both have the same remedy, and one
    // finding is enough.
    if (!FileExists(asp))
        report.findings.push_back({"IIS is installed without Active Server Pages (there is no " + asp + ").",
                                   AspFeatureFix});
    else if (!config.aspHandler)
        report.findings.push_back({"IIS's configuration has no handler for *.asp: Active Server Pages is not set up.",
                                   AspFeatureFix});
    else
        report.lines.push_back("Active Server Pages: " + asp + " and the handler for *.asp");
}

// Read and execute for the web server's accounts, on the folder and on the component.
void CheckPermissions(const ReadinessTarget& target, ReadinessReport& report)
{
    // A folder on another computer keeps that computer's permissions: the IIS_IUSRS (or Users)
    // they name is the file server's group, which none of this web server's accounts belongs
    // to, and the web server reaches the folder as this computer's account or as the user its site
    // connects as. No verdict either way, then: the log says what to see to.
    if (OnNetwork(target.folder)) {
        report.lines.push_back("Permissions: not judged: " + target.folder +
                               " is on another computer, whose permissions name its own accounts (its IIS_IUSRS is "
                               "not this web server's group); the account the web server reaches it as (this "
                               "computer's, or the one the site connects as) needs read and execute there");
        return;
    }
    // The component is judged apart from its folder, because a file can carry permissions of its
    // own that differ from what it would inherit.
    for (const bool folder : {true, false}) {
        const std::string& path = folder ? target.folder : target.component;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        const DWORD status = GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                                   nullptr, nullptr, nullptr, &descriptor);
        // This function returns its error directly and does not leave it in the last error.
        if (status != ERROR_SUCCESS) {
            report.findings.push_back({"The permissions of " + path + " cannot be read: " + SysErrorMessage(status) +
                                           ".",
                                       "run Setup.exe /check as administrator"});
            continue;
        }
        // The descriptor was allocated for the caller, who must free it; the owner does so at the
        // end of each turn.
        UniqueLocal owner(descriptor);
        std::string problem;
        std::vector<std::string> denied;
        if (WebServerCanReadExecute(descriptor, problem, denied)) {
            report.lines.push_back("Permissions: the web server's accounts may read and execute " + path);
            continue;
        }
        std::string fix = "icacls \"" + path + "\"";
        // Entries that deny come off first, since a grant added beside them would not prevail. For
        // a folder with one such entry the advice reads: icacls "C:\Shop" /remove:d *S-1-1-0
        // /grant *S-1-5-32-568:(OI)(CI)RX.
        for (const std::string& sid : denied)
            fix += " /remove:d *" + sid;
        // The two inheritance flags pass the right on to files and subfolders, so they make sense
        // for the folder alone.
        fix += " /grant " + IisUsersSid + (folder ? ":(OI)(CI)RX" : ":RX");
        report.findings.push_back({"The web server's accounts (IIS_IUSRS) cannot read and execute " + path + ": " +
                                       problem + ".",
                                   fix});
    }
}

}  // namespace

namespace {
std::string probeProgram;
}  // namespace

void SetObjectProbeProgram(const std::string& program)
{
    probeProgram = program;
}

const std::string& ObjectProbeProgram()
{
    return probeProgram;
}

// The early probe creates its objects while IIS is being checked, and its answers are collected
// afterwards. The time limit runs meanwhile too, from the word given here. The configuration it
// read is used in CheckIis even when no objects are wanted.
ReadinessReport CheckReadiness(const ReadinessTarget& target, ReadinessProbe* early)
{
    ReadinessReport report;
    const bool objects = target.probeObjects && !target.probeProgram.empty();
    // The child has no work to do and would otherwise go on waiting for its word; the reading of
    // the configuration is not stopped by this.
    if (early && !objects)
        early->End();
    // A probe started early goes to work at once, while the rest of the check runs here.
    if (early && objects)
        early->Create(target.component);
    CheckIis(target, report, early);
    if (objects)
        CheckObjects(target, report, early);
    else if (target.probeObjects)
        report.lines.push_back("Objects: not created (no program to create them in)");
    else
        report.lines.push_back("Objects: not created here (IIS is not installed); Setup.exe /check creates them");
    CheckPermissions(target, report);
    return report;
}

// ------------------------------------------------------------------------------------------
// The child side of the object probe.

namespace {

// Written straight to the pipe without a buffer, so a line has left the process before the
// component's code runs and survives a crash there. ReadUntil looks for exactly this line ending.
void Say(const std::string& line)
{
    const std::string text = line + "\r\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string RegistryText(const std::string& key)
{
    char value[512] = "";
    LONG size = sizeof value;
    // Reads the key's default value. A missing key and a value too long for the buffer both give
    // an empty text.
    return RegQueryValueA(HKEY_CLASSES_ROOT, key.c_str(), value, &size) == ERROR_SUCCESS ? value : "";
}

std::string GuidText(REFGUID guid)
{
    // A GUID with braces and its terminator takes 39 characters, so this is room enough.
    wchar_t text[64] = L"";
    StringFromGUID2(guid, text, 64);
    return ToAnsi(text);
}

using LoadTypeLibExProc = HRESULT(WINAPI*)(LPCOLESTR, REGKIND, ITypeLib**);

// The creatable classes of the component's own type library, loaded without registering it.
std::vector<CLSID> TypeLibraryClasses(const std::string& component)
{
    std::vector<CLSID> classes;
    LoadTypeLibExProc loadTypeLibEx = nullptr;
    // Found at run time; if it cannot be, the empty list sends RunObjectProbe to the registry
    // instead.
    if (!BindExport(LoadSystemLibrary("oleaut32.dll"), "LoadTypeLibEx", loadTypeLibEx))
        return classes;
    ComRef<ITypeLib> library;
    if (FAILED(loadTypeLibEx(ToWide(component).c_str(), REGKIND_NONE, library.Put())))
        return classes;
    for (UINT i = 0, count = library->GetTypeInfoCount(); i < count; ++i) {
        TYPEKIND kind;
        if (FAILED(library->GetTypeInfoType(i, &kind)) || kind != TKIND_COCLASS)
            continue;
        ComRef<ITypeInfo> info;
        if (FAILED(library->GetTypeInfo(i, info.Put())))
            continue;
        TYPEATTR* attributes = nullptr;
        if (FAILED(info->GetTypeAttr(&attributes)))
            continue;
        // Classes that the library marks as not creatable are passed over: trying them would
        // report failures that are by design.
        if (attributes->wTypeFlags & TYPEFLAG_FCANCREATE)
            classes.push_back(attributes->guid);
        // The attributes belong to the type information and go back to it, after the class
        // identifier has been copied out.
        info->ReleaseTypeAttr(attributes);
    }
    return classes;
}

// Without a type library: the registered classes whose InprocServer32 names the component.
std::vector<CLSID> RegisteredClasses(const std::string& component)
{
    std::vector<CLSID> classes;
    for (const auto& [name, server] : InprocServers()) {
        CLSID clsid;
        // Keys under CLSID whose names are not class identifiers fail the conversion and are left
        // out.
        if (SameFile(server, component) && SUCCEEDED(CLSIDFromString(ToWide(name).c_str(), &clsid)))
            classes.push_back(clsid);
    }
    return classes;
}

// A crash in the component's code ends this process at once with the fault's code, which the
// parent reads: no error report, no debugger.
LONG WINAPI EndOnFault(EXCEPTION_POINTERS* pointers)
{
    // Terminated and not exited, so no more of the component's code runs on the way out. An access
    // violation ends the process with 0xC0000005, which ReadUntil reports as a crash because it is
    // not 0.
    TerminateProcess(GetCurrentProcess(), pointers->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int RunObjectProbe()
{
    // The child has no window, so a message box for a missing DLL or a fault would wait unseen
    // until the time limit. With these modes the failure comes back as an error code.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(EndOnFault);
    // As a page's thread: a single-threaded apartment, ready before the word comes, and the type
    // library's reader loaded.
    const bool com = SUCCEEDED(CoInitialize(nullptr));
    LoadSystemLibrary("oleaut32.dll");
    // "create<tab><component>" and a line break; a pipe closed before (the installation did not
    // get that far) ends this at once.
    char word[MAX_PATH * 4 + 16];
    DWORD length = 0;
    // A pipe may hand over the command in pieces, so reading goes on until the line break. A
    // command that fills the whole buffer without one ends the child as a closed pipe does.
    while (length == 0 || word[length - 1] != '\n') {
        DWORD read = 0;
        if (length == sizeof word || !ReadFile(GetStdHandle(STD_INPUT_HANDLE), word + length, sizeof word - length, &read,
                                               nullptr) || read == 0) {
            if (com)
                CoUninitialize();
            return 0;
        }
        length += read;
    }
    const char* tab = static_cast<const char*>(std::memchr(word, '\t', length));
    // The component is what lies between the tab and the line break. For "create", a tab, C:\a.dll
    // and the line break, 16 bytes in all, that is 16 - 1 - 7 = 8 characters. Without a tab the
    // name is empty.
    const std::string component(tab ? tab + 1 : word, tab ? static_cast<std::size_t>(word + length - 1 - (tab + 1)) : 0);
    std::vector<CLSID> classes = TypeLibraryClasses(component);
    // The type library comes first because it names the component's classes even where they are
    // not registered; then their creation fails and is reported.
    if (classes.empty())
        classes = RegisteredClasses(component);
    if (classes.empty())
        Say("none");
    for (const CLSID& clsid : classes) {
        const std::string text = GuidText(clsid);
        std::string progId = RegistryText("CLSID\\" + text + "\\ProgID");
        if (progId.empty())
            progId = RegistryText("CLSID\\" + text + "\\VersionIndependentProgID");
        // Said before the object is created: if creation crashes or hangs, this line tells the
        // parent which class it was.
        Say("creating\t" + text + "\t" + progId);
        IUnknown* object = nullptr;
        // Loaded into this process, as a worker process would load it, so a fault in the component
        // ends this child and not Setup.
        const HRESULT created =
            CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object));
        // Stands for a class that was not created. CheckObjects looks at the creation result
        // first, so it is not mistaken for a finding about IDispatch.
        HRESULT dispatch = E_NOINTERFACE;
        if (SUCCEEDED(created) && object) {
            IDispatch* script = nullptr;
            dispatch = object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&script));
            if (SUCCEEDED(dispatch) && script)
                script->Release();
            object->Release();
        }
        Say("created\t" + Hex(static_cast<DWORD>(created)) + "\t" + Hex(static_cast<DWORD>(dispatch)));
    }
    // COM is closed before the last line is said, so a crash while the component is unloaded still
    // comes before "done" and is reported.
    if (com)
        CoUninitialize();
    Say(ProbeDone);
    return 0;
}

std::vector<std::pair<std::string, std::string>> InprocServers()
{
    std::vector<std::pair<std::string, std::string>> found;
    HKEY root = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, &root) != ERROR_SUCCESS)
        return found;
    UniqueRegKey owner(root);
    // Ample for a class identifier of 38 characters. A key with a longer name gives an error and
    // is passed over by the test below.
    char name[64];
    for (DWORD i = 0;; ++i) {
        // Set anew for each key, because the call replaces it with the length of the name it
        // found.
        DWORD size = sizeof name;
        const LONG status = RegEnumKeyExA(root, i, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status != ERROR_SUCCESS)
            continue;
        char server[MAX_PATH * 2] = "";
        LONG length = sizeof server;
        // The key's default value holds the path of the DLL. Classes without such a key, or with a
        // path longer than the buffer, are left out.
        if (RegQueryValueA(root, (std::string(name) + "\\InprocServer32").c_str(), server, &length) == ERROR_SUCCESS)
            found.emplace_back(name, server);
    }
    return found;
}
