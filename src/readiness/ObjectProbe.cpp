// The object probe: the child that creates the component's objects, and its side of the word.
#include "readiness/ObjectProbe.h"

#include "platform/ChildProcess.h"
#include "platform/DllSecurity.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"

#include <objbase.h>
#include <oleauto.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr DWORD ProbeTimeoutMs = 10000;
// How long a child that has given its last answer gets to end by itself.
constexpr DWORD AfterAnswerMs = 2000;

std::string Hex(DWORD value)
{
    return Format("0x%08lX", static_cast<unsigned long>(value));
}

const char* const ProbeDone = "done";

std::string TimeoutText()
{
    return "did not finish within " + std::to_string(ProbeTimeoutMs / 1000) + " seconds";
}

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

}  // namespace

bool ObjectProbe::Start(const std::wstring& program, std::string& failure)
{
    End();
    // Its standard output to us, its standard input from us: the two pipe ends it gets are the only
    // handles it inherits, and it holds the only ones once it runs, so reading ends when it ends.
    // Our ends stay ours.
    HANDLE childOut = nullptr, childIn = nullptr;
    DWORD error = 0;
    bool started = CreatePipe(&reader_, &childOut, nullptr, 1 << 16) && CreatePipe(&childIn, &input_, nullptr, 0);
    if (!started)
        error = GetLastError();
    if (started) {
        const std::wstring commandLine = L"\"" + program + L"\" " + ToWide(ProbeObjectsSwitch);
        started = child_.Start(program, commandLine, childIn, childOut, childOut, error);
    }
    for (HANDLE handle : {childOut, childIn})
        if (handle)
            CloseHandle(handle);
    if (!started) {
        End();
        const std::string name = ToAnsi(program.c_str());
        failure = Concat({"the program that creates them, ", name.empty() ? std::string_view("Setup.exe") : name,
                          ", could not be started: ", ResultText(HRESULT_FROM_WIN32(error))});
        return false;
    }
    output_ = "\n";
    return true;
}

void ObjectProbe::StartSoon(const std::wstring& program)
{
    End();
    program_ = program;
    // Suspended until the handle is ours: the thread's own calls into the probe know it by it.
    starting_ = CreateThread(nullptr, 0, &ObjectProbe::StartThread, this, CREATE_SUSPENDED, nullptr);
    if (starting_)
        ResumeThread(starting_);
    else   // no thread to be had: started here
        Start(program, startFailure_);
}

DWORD WINAPI ObjectProbe::StartThread(void* probe)
{
    ObjectProbe& self = *static_cast<ObjectProbe*>(probe);
    self.Start(self.program_, self.startFailure_);
    return 0;
}

void ObjectProbe::Started() const
{
    // (The start itself, on its thread, goes through the probe's own calls too.)
    if (starting_ && GetThreadId(starting_) != GetCurrentThreadId()) {
        WaitForSingleObject(starting_, INFINITE);
        CloseHandle(std::exchange(starting_, nullptr));
    }
}

void ObjectProbe::Create(const std::string& component)
{
    Started();
    if (!Running() || told_)
        return;
    told_ = true;
    created_ = GetTickCount();
    const std::string word = "create\t" + component + "\n";
    DWORD written = 0;
    WriteFile(input_, word.data(), static_cast<DWORD>(word.size()), &written, nullptr);
}

ObjectProbe::Status ObjectProbe::ReadUntil(const std::string& line)
{
    Started();
    const std::string wanted = "\n" + line + "\r\n";
    for (;;) {
        // Each line as a whole: the output begins with a line break of our own making.
        if (output_.find(wanted, scanned_) != std::string::npos) {
            answered_ = answered_ || line == ProbeDone;
            return Status::Seen;
        }
        scanned_ = output_.size() > wanted.size() ? output_.size() - wanted.size() : 0;
        DWORD available = 0;
        if (reader_ && PeekNamedPipe(reader_, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
            const std::size_t size = output_.size();
            output_.resize(size + available);
            DWORD read = 0;
            ReadFile(reader_, output_.data() + size, available, &read, nullptr);
            output_.resize(size + read);
            continue;
        }
        if (cancelled_)
            return Status::Cancelled;
        if (ended_ || !Running())
            return exitCode_ == 0 ? Status::Ended : Status::Crashed;
        const DWORD elapsed = GetTickCount() - created_;
        if (told_ && elapsed >= ProbeTimeoutMs) {
            TerminateProcess(child_.Process(), ERROR_TIMEOUT);
            WaitForSingleObject(child_.Process(), 5000);
            ended_ = true;
            exitCode_ = ERROR_TIMEOUT;
            return Status::TimedOut;
        }
        // Awake again at the child's next line, its end or the word to stop, within a millisecond.
        const HANDLE waits[] = {child_.Process(), cancel_};
        const DWORD woken = WaitForMultipleObjects(cancel_ ? 2 : 1, waits, FALSE, 1);
        if (woken == WAIT_OBJECT_0) {
            ended_ = true;
            GetExitCodeProcess(child_.Process(), &exitCode_);
        } else if (woken == WAIT_OBJECT_0 + 1) {
            child_.Close();
            cancelled_ = ended_ = true;
            exitCode_ = ERROR_CANCELLED;
        }
    }
}

void ObjectProbe::End()
{
    Started();
    if (input_)
        CloseHandle(std::exchange(input_, nullptr));   // a child still waiting for the word ends
    // One that answered in full is on its way out: it gets a moment to end by itself, then it is
    // ended, as is one that did not answer.
    if (Running() && answered_ && !ended_)
        WaitForSingleObject(child_.Process(), AfterAnswerMs);
    child_.Close();
    if (reader_)
        CloseHandle(std::exchange(reader_, nullptr));
    output_.clear();
    scanned_ = 0;
    told_ = answered_ = ended_ = cancelled_ = false;
    exitCode_ = 0;
}

ObjectsCreated CreateObjectsOf(const std::string& component, const std::wstring& program, ObjectProbe* early,
                               HANDLE cancel)
{
    ObjectsCreated result;
    ObjectProbe own;
    ObjectProbe* probe = early && early->Running() ? early : &own;
    if (probe == &own && !own.Start(program, result.failure)) {
        result.started = false;
        return result;
    }
    probe->SetCancel(cancel);
    probe->Create(component);
    const ObjectProbe::Status status = probe->ReadUntil(ProbeDone);
    const std::string output = probe->Output();
    if (status == ObjectProbe::Status::TimedOut)
        result.failure = TimeoutText() + " (the worker process of a page that creates it would hang too)";
    else if (status == ObjectProbe::Status::Crashed)
        result.failure = "crashed (exception " + Hex(probe->ExitCode()) +
                         "): a page that creates it would end its worker process";
    result.cancelled = status == ObjectProbe::Status::Cancelled;
    result.finished = status == ObjectProbe::Status::Seen;
    probe->SetCancel(nullptr);
    probe->End();
    for (const std::string& line : Split(output, '\n')) {
        std::vector<std::string> parts = Split(line.substr(0, line.find_last_not_of('\r') + 1), '\t');
        if (parts[0] == "creating" && parts.size() >= 3) {
            result.classes.push_back({parts[1], parts[2]});
        } else if (parts[0] == "created" && parts.size() >= 3 && !result.classes.empty()) {
            result.classes.back().created = static_cast<HRESULT>(std::strtoul(parts[1].c_str(), nullptr, 16));
            result.classes.back().dispatch = static_cast<HRESULT>(std::strtoul(parts[2].c_str(), nullptr, 16));
        } else if (parts[0] == "none") {
            result.none = true;
        }
    }
    return result;
}

namespace {
std::wstring probeProgram;
}  // namespace

void SetObjectProbeProgram(const std::wstring& program)
{
    probeProgram = program;
}

const std::wstring& ObjectProbeProgram()
{
    return probeProgram;
}

namespace {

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
    return RegQueryValueA(HKEY_CLASSES_ROOT, key.c_str(), value, &size) == ERROR_SUCCESS ? value : "";
}

std::string GuidText(REFGUID guid)
{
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
        if (attributes->wTypeFlags & TYPEFLAG_FCANCREATE)
            classes.push_back(attributes->guid);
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
        if (SameFile(server, component) && SUCCEEDED(CLSIDFromString(ToWide(name).c_str(), &clsid)))
            classes.push_back(clsid);
    }
    return classes;
}

// A crash in the component's code ends this process at once with the fault's code, which the
// parent reads: no error report, no debugger.
LONG WINAPI EndOnFault(EXCEPTION_POINTERS* pointers)
{
    TerminateProcess(GetCurrentProcess(), pointers->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int RunObjectProbe()
{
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
    const std::string component(tab ? tab + 1 : word, tab ? static_cast<std::size_t>(word + length - 1 - (tab + 1)) : 0);
    std::vector<CLSID> classes = TypeLibraryClasses(component);
    if (classes.empty())
        classes = RegisteredClasses(component);
    if (classes.empty())
        Say("none");
    for (const CLSID& clsid : classes) {
        const std::string text = GuidText(clsid);
        std::string progId = RegistryText("CLSID\\" + text + "\\ProgID");
        if (progId.empty())
            progId = RegistryText("CLSID\\" + text + "\\VersionIndependentProgID");
        Say("creating\t" + text + "\t" + progId);
        IUnknown* object = nullptr;
        const HRESULT created =
            CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object));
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
    char name[64];
    for (DWORD i = 0;; ++i) {
        DWORD size = sizeof name;
        const LONG status = RegEnumKeyExA(root, i, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status != ERROR_SUCCESS)
            continue;
        char server[MAX_PATH * 2] = "";
        LONG length = sizeof server;
        if (RegQueryValueA(root, (std::string(name) + "\\InprocServer32").c_str(), server, &length) == ERROR_SUCCESS)
            found.emplace_back(name, server);
    }
    return found;
}
