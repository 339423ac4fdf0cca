// IIS's configuration: applicationHost.config read with the system's XmlLite, and where IIS keeps it.
#include "iis/IisConfig.h"

#include "ImageFile.h"
#include "platform/DllSecurity.h"
#include "platform/SysUtils.h"

#include <objbase.h>
#include <xmllite.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <utility>

namespace {

// The interface's identity, written out: the import library that would define it is not linked.
const IID ReaderIid = {0x7279FC81, 0x709D, 0x4095, {0xB6, 0x3D, 0x69, 0xFE, 0x4B, 0x0D, 0x90, 0x30}};
using CreateXmlReaderProc = HRESULT(WINAPI*)(REFIID, void**, IMalloc*);

bool IsTrue(const std::wstring& value)
{
    return lstrcmpiW(value.c_str(), L"true") == 0;
}

// The system's XML reader, loaded when a configuration is first read. At namespace scope: a
// function's own static would bring the thread library's guard along.
HMODULE xmlLite = nullptr;

struct RawApplication {
    std::wstring path;
    std::wstring pool;   // empty: the site's default, else the sites' default
    std::size_t site;
};

}  // namespace

std::string IisConfigFile()
{
    char windows[MAX_PATH];
    const UINT length = GetWindowsDirectoryA(windows, MAX_PATH);
    BOOL wow64 = FALSE;
    IsWow64Process(GetCurrentProcess(), &wow64);
    return std::string(windows, length) + (wow64 ? "\\Sysnative" : "\\System32") +
           "\\inetsrv\\config\\applicationHost.config";
}

bool IisInstalled()
{
    return GetFileAttributesA(IisConfigFile().c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string AspLibrary(WORD componentMachine)
{
    char windows[MAX_PATH];
    const UINT length = GetWindowsDirectoryA(windows, MAX_PATH);
    BOOL wow64 = FALSE;
    IsWow64Process(GetCurrentProcess(), &wow64);
    // 32-bit pools on 64-bit Windows run the 32-bit asp.dll of SysWOW64.
    const char* folder = Is64BitMachine(NativeMachine()) && componentMachine == IMAGE_FILE_MACHINE_I386
                             ? "\\SysWOW64"
                             : (wow64 ? "\\Sysnative" : "\\System32");
    return std::string(windows, length) + folder + "\\inetsrv\\asp.dll";
}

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
    HRESULT hr = CreateStreamOnHGlobal(memory, TRUE, stream.Put());
    if (FAILED(hr)) {
        GlobalFree(memory);
        error = ResultText(hr);
        return false;
    }
    ULARGE_INTEGER size;
    size.QuadPart = data.size();
    stream->SetSize(size);
    ComRef<IXmlReader> reader;
    hr = createReader(ReaderIid, reinterpret_cast<void**>(reader.Put()), nullptr);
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
        const bool empty = reader->IsEmptyElement() != FALSE;
        std::wstring nameAttribute, enable32, applicationPool, appPath;
        bool hasEnable32 = false;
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
            if (element == L"add")
                pools.push_back({nameAttribute, hasEnable32 ? (IsTrue(enable32) ? 1 : 0) : -1});
            else if (element == L"applicationPoolDefaults" && hasEnable32)
                defaultEnable32 = IsTrue(enable32);
        } else if (at({L"system.applicationHost", L"sites"})) {
            if (element == L"applicationDefaults" && !applicationPool.empty())
                defaultPool = applicationPool;
            else if (element == L"site")
                sites.push_back({nameAttribute, L""});
        } else if (at({L"system.applicationHost", L"sites", L"site"}) && !sites.empty()) {
            if (element == L"applicationDefaults")
                sites.back().second = applicationPool;
            else if (element == L"application")
                applications.push_back({appPath, applicationPool, sites.size() - 1});
        } else if (at({L"handlers"}) && element == L"add" && lstrcmpiW(appPath.c_str(), L"*.asp") == 0) {
            config.aspHandler = true;
        }
        if (!empty)
            path.push_back(element);
    }
    if (FAILED(hr)) {
        UINT line = 0, column = 0;
        reader->GetLineNumber(&line);
        reader->GetLinePosition(&column);
        error = Format("not well-formed XML (line %u, column %u): ", line, column) + ResultText(hr);
        return false;
    }
    if (!sawRoot || !path.empty()) {
        error = "not well-formed XML: the file ends" +
                (path.empty() ? std::string(" before its first element") : " inside <" + ToAnsi(path.back().c_str()) + ">");
        return false;
    }

    for (const auto& [name, given] : pools)
        config.pools.push_back({ToAnsi(name.c_str()), given < 0 ? defaultEnable32 : given == 1, {}});
    // Each application's pool by name, case-insensitively as IIS compares them: the names lowered
    // once (a farm's file has hundreds of pools and thousands of applications).
    std::vector<std::wstring> lowered;
    for (const auto& pool : pools) {
        lowered.push_back(pool.first);
        CharLowerBuffW(lowered.back().data(), static_cast<DWORD>(lowered.back().size()));
    }
    for (const RawApplication& application : applications) {
        const auto& [siteName, siteDefault] = sites[application.site];
        const std::wstring& pool =
            !application.pool.empty() ? application.pool : !siteDefault.empty() ? siteDefault : defaultPool;
        const std::string user = ToAnsi(siteName.c_str()) +
                                 (application.path == L"/" || application.path.empty() ? "" : ToAnsi(application.path.c_str()));
        std::wstring key = pool;
        CharLowerBuffW(key.data(), static_cast<DWORD>(key.size()));
        for (std::size_t i = 0; i < lowered.size(); ++i) {
            std::vector<std::string>& users = config.pools[i].users;
            if (lowered[i] == key && std::find(users.begin(), users.end(), user) == users.end())
                users.push_back(user);
        }
    }
    return true;
}

IisConfigReading::~IisConfigReading()
{
    if (thread_) {
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
    }
}

DWORD WINAPI IisConfigReading::Thread(void* self)
{
    IisConfigReading& reading = *static_cast<IisConfigReading*>(self);
    try {
        reading.read_ = ReadIisConfig(reading.file_, reading.config_, reading.error_);
    } catch (...) {   // nothing may leave a thread: what went wrong is the finding
        reading.error_ = SysErrorMessage(ERROR_NOT_ENOUGH_MEMORY);
    }
    return 0;
}

void IisConfigReading::Start(const std::string& file)
{
    if (thread_)
        return;
    file_ = file;
    thread_ = CreateThread(nullptr, 0, Thread, this, 0, nullptr);
}

bool IisConfigReading::Take(IisConfig& config, bool& read, std::string& error)
{
    if (!thread_)
        return false;
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(std::exchange(thread_, nullptr));
    config = std::move(config_);
    error = std::move(error_);
    read = read_;
    return true;
}
