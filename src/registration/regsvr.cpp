#include "registration/regsvr.h"

#include "platform/Dialogs.h"
#include "platform/DllSecurity.h"
#include "platform/FaultGuard.h"
#include "platform/SysUtils.h"
#include "registration/regconst.h"

#include <ole2.h>
#include <oleauto.h>

#include <algorithm>
#include <vector>

namespace {

// Per action: the library's entry point, the executable's switch, the word of the closing message.
const char* const ProcNames[] = {"DllRegisterServer", "DllUnregisterServer"};
const char* const ExeSwitches[] = {" /regserver", " /unregserver"};
// Copied out of the string table once, when the program starts.
const std::string ResultWords[] = {LoadResString(IDS_REGISTERED), LoadResString(IDS_UNREGISTERED)};

using DllEntry = GuardedEntry;
using LoadTypeLibProc = HRESULT(WINAPI*)(LPCOLESTR, ITypeLib**);
using RegisterTypeLibProc = HRESULT(WINAPI*)(ITypeLib*, LPCOLESTR, LPCOLESTR);
using UnRegisterTypeLibProc = HRESULT(WINAPI*)(REFGUID, WORD, WORD, LCID, SYSKIND);
using SysFreeStringProc = void(WINAPI*)(BSTR);

// Casts an export to its real type; through void* because the two function types differ.
template <class F>
F ExportAs(FARPROC proc)
{
    return reinterpret_cast<F>(reinterpret_cast<void*>(proc));
}

// The automation library is loaded when a type library is first registered, not imported: nothing
// else in the program needs it, and an imported library is loaded at every start, before the
// window can show. Once loaded it stays, as an import would.
HMODULE OleAutomationLibrary()
{
    static HMODULE library = nullptr;   // one thread: no guard needed
    if (!library) {
        library = LoadSystemLibrary("oleaut32.dll");
        Win32Check(library != nullptr);
    }
    return library;
}

template <class F>
F OleAutomationProc(const char* name)
{
    const FARPROC proc = GetProcAddress(OleAutomationLibrary(), name);
    Win32Check(proc != nullptr);
    return ExportAs<F>(proc);
}

// Libraries that faulted in a guarded call: kept loaded, never called again in this process. At
// namespace scope: a function's own static would bring the thread library's guard along.
std::vector<HMODULE> damagedLibraries;

bool IsDamaged(HMODULE library)
{
    return std::find(damagedLibraries.begin(), damagedLibraries.end(), library) != damagedLibraries.end();
}

void MarkDamaged(HMODULE library)
{
    damagedLibraries.push_back(library);
}

bool HasDirectoryPart(const std::string& fileName)
{
    return LastDelimiter("\\:", fileName) != std::string::npos;
}

// Loads a server library. A bare name goes through the system's normal library search. A name
// with a directory part is made absolute and loaded so that the library's own folder is searched
// for its dependencies: a component's dependent DLLs sit beside it, and once the program has
// restricted the default search to the system directory (against DLLs planted in the download
// folder or the current directory) they would not be found otherwise. The folders searched are
// the component's own and the system's, never the current directory nor the setup program's own:
// that is the download folder, where a planted copy of a system DLL that the component imports
// (one that is not a known DLL) would otherwise be loaded into an elevated process.
HMODULE LoadServerLibrary(const std::string& fileName)
{
    if (!HasDirectoryPart(fileName))
        return LoadLibraryA(fileName.c_str());

    std::string full;
    if (!ExpandFullPath(fileName, full))
        return nullptr;

    // The LOAD_LIBRARY_SEARCH_* flags exist on systems that have SetDefaultDllDirectories (Windows 8,
    // or Windows 7 with KB2533623); older ones know only the altered search path.
    const HMODULE kernel = GetModuleHandleA("kernel32.dll");
    const bool searchFlags = kernel && GetProcAddress(kernel, "SetDefaultDllDirectories");
    const DWORD flags = searchFlags ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32
                                    : LOAD_WITH_ALTERED_SEARCH_PATH;
    return LoadLibraryExA(full.c_str(), nullptr, flags);
}

// The process's current directory, however long it is.
std::string CurrentDirectory()
{
    std::string dir = GetCurrentDir();
    Win32Check(!dir.empty());
    return dir;
}

// A type library's attribute record, handed back to its library (never freed here).
class LibAttr {
public:
    explicit LibAttr(ITypeLib* lib) : lib_(lib) {}
    LibAttr(const LibAttr&) = delete;
    LibAttr& operator=(const LibAttr&) = delete;
    ~LibAttr() { Reset(); }
    const TLIBATTR* operator->() const { return attr_; }
    TLIBATTR** Put() { return &attr_; }
    void Reset()
    {
        if (attr_)
            lib_->ReleaseTLibAttr(std::exchange(attr_, nullptr));
    }

private:
    ITypeLib* lib_;
    TLIBATTR* attr_ = nullptr;
};

class Bstr {
public:
    // The library's own free function, looked up by the caller before any text can exist.
    explicit Bstr(SysFreeStringProc free) : free_(free) {}
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr()
    {
        if (text_)
            free_(text_);
    }
    const wchar_t* Get() const { return text_ ? text_ : L""; }
    BSTR* Put() { return &text_; }

private:
    SysFreeStringProc free_;
    BSTR text_ = nullptr;
};

// "{...}" for a GUID; the system's copy of the text is freed at once.
std::string GuidToString(REFGUID guid)
{
    LPOLESTR text = nullptr;
    OleCheck(StringFromCLSID(guid, &text));
    std::string result = ToAnsi(text);
    CoTaskMemFree(text);
    return result;
}

// The help file's folder, up to and including its last backslash or colon; empty when it has none.
std::wstring HelpDirectory(const wchar_t* helpFile)
{
    const std::wstring path = helpFile;
    const auto last = path.find_last_of(L"\\:");
    return last == std::wstring::npos ? std::wstring() : path.substr(0, last + 1);
}

}  // namespace

void ShowRegResult(const std::string& Msg, bool Quiet)
{
    if (!Quiet)
        ShowMessage(Msg);
}

bool RegisterServerLibrary(const std::string& FileName, TRegAction Action, bool Quiet)
{
    // Declared first, so that freeing the library is the last thing that happens on every way out.
    UniqueModule library(LoadServerLibrary(FileName));
    if (!library) {
        const DWORD error = GetLastError();
        throw Exception(Format(LoadResString(IDS_LOAD_FAILED).c_str(), FileName.c_str()),
                        "The system could not load it: " + ResultText(HRESULT_FROM_WIN32(error)));
    }
    // Loading it again ran none of its code; this call's reference is simply handed back.
    if (IsDamaged(library.Get()))
        throw Exception(Format(LoadResString(IDS_COMPONENT_DAMAGED).c_str(), FileName.c_str()));

    const char* procName = ProcNames[Action];
    const FARPROC proc = GetProcAddress(library.Get(), procName);
    if (!proc)
        throw Exception(Format(LoadResString(IDS_PROC_NOT_FOUND).c_str(), procName, FileName.c_str()));

    // A component that crashes in its entry point must not take the setup program with it: the
    // fault becomes our error, and the window stays. Only this call is guarded. After the fault
    // the component's state is unknown (its locks, its heap, its half-done work), so none of its
    // code runs again in this process: not its detach code, which freeing it would run, and not
    // a retry. It stays loaded until the process ends; a new attempt needs a new Setup.
    HRESULT result = E_FAIL;
    if (!CallGuarded(library.Get(), ExportAs<DllEntry>(proc), result)) {
        MarkDamaged(library.Release());
        throw Exception(Format(LoadResString(IDS_ACCESS_VIOLATION).c_str(), procName, FileName.c_str()));
    }
    // Exactly S_OK: S_FALSE and other success codes count as failure too.
    if (result != S_OK)
        throw Exception(Format(LoadResString(IDS_CALL_FAILED).c_str(), procName, FileName.c_str()),
                        Concat({procName, " returned ",
                                result == S_FALSE ? std::string("S_FALSE (0x00000001), which counts as a failure")
                                                  : ResultText(result)}));

    ShowRegResult(Format(LoadResString(IDS_CALL_SUCCESSFUL).c_str(), procName), Quiet);
    return true;
}

bool RegisterTypeLibrary(const std::string& FileName, TRegAction Action, bool Quiet)
{
    // A bare name is taken from the current directory. The backslash is added even after a drive's
    // root ("R:\" gives "R:\\name.tlb"); a name with any directory part stays as it is.
    const std::string fileName = HasDirectoryPart(FileName) ? FileName : CurrentDirectory() + "\\" + FileName;
    if (!FileExists(fileName))
        throw Exception(Format(LoadResString(IDS_FILE_NOT_FOUND).c_str(), fileName.c_str()));

    std::wstring wideName = ToWide(fileName);
    const auto loadTypeLib = OleAutomationProc<LoadTypeLibProc>("LoadTypeLib");
    ComRef<ITypeLib> typeLib;   // released last
    OleCheck(loadTypeLib(wideName.c_str(), typeLib.Put()));
    ShowRegResult(Format(LoadResString(IDS_TLB_NAME).c_str(), fileName.c_str()), Quiet);

    LibAttr attr(typeLib.Get());   // handed back before the library is released
    OleCheck(typeLib.Get()->GetLibAttr(attr.Put()));
    ShowRegResult(Format(LoadResString(IDS_TLB_GUID).c_str(), GuidToString(attr->guid).c_str()) + "\r\n", Quiet);

    if (Action == raRegister) {
        Bstr helpFile(OleAutomationProc<SysFreeStringProc>("SysFreeString"));
        OleCheck(typeLib.Get()->GetDocumentation(-1, nullptr, nullptr, nullptr, helpFile.Put()));
        // Never a null help directory: an empty text when the library names no help file.
        std::wstring helpDir = HelpDirectory(helpFile.Get());
        OleCheck(OleAutomationProc<RegisterTypeLibProc>("RegisterTypeLib")(typeLib.Get(), wideName.data(),
                                                                            helpDir.data()));
    } else {
        // Looked up at run time: early versions of the automation library lack it.
        const FARPROC proc = GetProcAddress(OleAutomationLibrary(), "UnRegisterTypeLib");
        if (!proc)
            throw Exception(LoadResString(IDS_NO_TLB_UNREGISTER));
        OleCheck(ExportAs<UnRegisterTypeLibProc>(proc)(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum,
                                                         attr->lcid, attr->syskind));
    }
    attr.Reset();

    ShowRegResult(Format(LoadResString(IDS_TLB_SUCCESSFUL).c_str(), ResultWords[Action].c_str()), Quiet);
    return true;
}

bool RegisterServerExe(const std::string& FileName, TRegAction Action, bool Quiet)
{
    // Not quoted: the application name below says which file runs, whatever spaces its path holds.
    std::string commandLine = FileName + ExeSwitches[Action];
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    Win32Check(CreateProcessA(FileName.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                              &startup, &info));
    {
        // Destroyed in reverse order: the thread handle is closed first, then the process handle.
        UniqueHandle process(info.hProcess);
        UniqueHandle thread(info.hThread);
    }
    // The server was started; whether it registered itself is not known here.
    ShowRegResult(Format(LoadResString(IDS_EXE_CALLED).c_str(), commandLine.c_str()), Quiet);
    return true;
}

Registration RegistrationOf(const std::string& name)
{
    const std::string ext = ExtractFileExt(name);
    if (ext == ".ocx" || ext == ".dll")
        return Registration::Library;
    if (ext == ".exe")
        return Registration::Program;
    return ext == ".tlb" ? Registration::TypeLibrary : Registration::None;
}
