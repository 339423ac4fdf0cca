// IIS's configuration: applicationHost.config read with the system's XmlLite, and where IIS keeps it.
#include "iis/IisConfig.h"

#include "readiness/ImageFile.h"
#include "platform/DllSecurity.h"
#include "platform/SystemFolders.h"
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

// Hands each attribute of the element the reader is on to `take` (its name and value), then goes
// back to the element.
template <class Take>
void ForEachAttribute(IXmlReader& reader, Take take)
{
    for (HRESULT more = reader.MoveToFirstAttribute(); more == S_OK; more = reader.MoveToNextAttribute()) {
        const wchar_t* attribute = nullptr;
        const wchar_t* value = nullptr;
        reader.GetLocalName(&attribute, nullptr);
        reader.GetValue(&value, nullptr);
        if (attribute && value)
            take(attribute, value);
    }
    reader.MoveToElement();
}

}  // namespace

std::string IisConfigFile()
{
    return SystemFolderPathA(SystemFolder::Native) + "\\inetsrv\\config\\applicationHost.config";
}

bool IisInstalled()
{
    return GetFileAttributesA(IisConfigFile().c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string AspLibrary(WORD componentMachine)
{
    // 32-bit pools on 64-bit Windows run the 32-bit asp.dll of SysWOW64.
    const bool thirtyTwo = Is64BitMachine(NativeMachine()) && componentMachine == IMAGE_FILE_MACHINE_I386;
    return SystemFolderPathA(thirtyTwo ? SystemFolder::ThirtyTwoBit : SystemFolder::Native) + "\\inetsrv\\asp.dll";
}

namespace {

// An XmlLite reader over `data`, DTDs refused. False, with the reason, when there is none.
bool OpenXml(const std::string& data, ComRef<IXmlReader>& reader, std::string& error)
{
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
    hr = createReader(ReaderIid, reinterpret_cast<void**>(reader.Put()), nullptr);
    if (SUCCEEDED(hr))
        hr = reader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit);
    if (SUCCEEDED(hr))
        hr = reader->SetInput(stream.Get());
    if (FAILED(hr)) {
        error = ResultText(hr);
        return false;
    }
    return true;
}

std::string NotWellFormed(IXmlReader& reader, HRESULT hr)
{
    UINT line = 0, column = 0;
    reader.GetLineNumber(&line);
    reader.GetLinePosition(&column);
    return Format("not well-formed XML (line %u, column %u): ", line, column) + ResultText(hr);
}

}  // namespace

bool ParseTimeSpan(const std::wstring& text, unsigned& seconds)
{
    // [d.]hh:mm:ss[.fraction]
    unsigned long long parts[4] = {};
    int count = 0;
    bool days = false, digits = false;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c >= L'0' && c <= L'9') {
            parts[count] = parts[count] * 10 + static_cast<unsigned>(c - L'0');
            digits = true;
            if (parts[count] > 100000000)
                return false;
        } else if (c == L':' && digits && count < 3) {
            ++count, digits = false;
        } else if (c == L'.' && digits && count == 0 && !days) {
            days = true, ++count, digits = false;
        } else if (c == L'.' && digits && (days ? count == 3 : count == 2)) {
            break;   // the fraction of a second
        } else {
            return false;
        }
    }
    if (!digits || count != (days ? 3 : 2))
        return false;
    const unsigned long long total =
        days ? ((parts[0] * 24 + parts[1]) * 60 + parts[2]) * 60 + parts[3] : (parts[0] * 60 + parts[1]) * 60 + parts[2];
    if (total > 0xFFFFFFFFull)
        return false;
    seconds = static_cast<unsigned>(total);
    return true;
}

namespace {

// The file whole, with every kind of sharing (IIS may have it open); false, with the reason.
bool ReadText(const std::string& file, std::string& data, std::string& error)
{
    if (ReadWholeFile(file, data))
        return true;
    error = SysErrorMessage(GetLastError());
    return false;
}

// How a shared configuration is read (the tests' stand-in for a share that does not answer), and
// how long it may take.
SharedFileReader sharedReader = ReadWholeFile;
DWORD sharedLimitMs = 10000;

// A reading of a share on a thread of its own, which the caller may leave behind: whichever of
// the two lets go last frees it.
struct SharedRead {
    std::string file, data;
    SharedFileReader reader;
    bool read = false;
    DWORD error = 0;
    LONG owners = 2;
    void Release()
    {
        if (InterlockedDecrement(&owners) == 0)
            delete this;
    }
};

DWORD WINAPI ReadShared(void* parameter)
{
    auto* reading = static_cast<SharedRead*>(parameter);
    try {
        reading->read = reading->reader(reading->file, reading->data);
        reading->error = reading->read ? 0 : GetLastError();
    } catch (...) {   // nothing may leave a thread
        reading->error = ERROR_NOT_ENOUGH_MEMORY;
    }
    reading->Release();
    return 0;
}

// The file on a share, read within the time limit: a share that does not answer (a file server
// gone, a network that drops the packets) would otherwise hold the caller for minutes. A reading
// that does not end in time is asked to stop and left behind. `late` is set then.
bool ReadSharedFile(const std::string& file, std::string& data, std::string& error, bool& late)
{
    late = false;
    auto* reading = new SharedRead{file, std::string(), sharedReader};
    const HANDLE thread = CreateThread(nullptr, 0, ReadShared, reading, 0, nullptr);
    if (!thread) {
        error = SysErrorMessage(GetLastError());
        delete reading;
        return false;
    }
    const bool ended = WaitForSingleObject(thread, sharedLimitMs) == WAIT_OBJECT_0;
    if (!ended)
        CancelSynchronousIo(thread);
    CloseHandle(thread);
    if (!ended) {
        late = true;
        error = Format("it did not answer within %lu seconds", static_cast<unsigned long>(sharedLimitMs / 1000));
    } else if (reading->read) {
        data = std::move(reading->data);
    } else {
        error = SysErrorMessage(reading->error);
    }
    const bool read = ended && reading->read;
    reading->Release();
    return read;
}

// applicationHost.config's bytes into `config`.
bool ParseIisConfig(const std::string& data, IisConfig& config, std::string& error)
{
    config = IisConfig{};
    ComRef<IXmlReader> reader;
    if (!OpenXml(data, reader, error))
        return false;
    HRESULT hr = S_OK;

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
    struct RawPool {
        std::wstring name;
        int enable32;           // -1: not given
        long long shutdown;     // seconds; -1: not given
        std::wstring identity;  // empty: not given
        std::wstring userName;
    };
    std::vector<RawPool> pools;
    bool defaultEnable32 = false;
    unsigned defaultShutdown = 90;
    std::wstring defaultIdentity = L"ApplicationPoolIdentity", defaultUserName;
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
        std::wstring nameAttribute, enable32, applicationPool, appPath, shutdownTimeLimit, identityType, userName;
        bool hasEnable32 = false;
        // Only the attributes looked at are copied.
        ForEachAttribute(*reader.Get(), [&](const wchar_t* attribute, const wchar_t* value) {
            if (std::wcscmp(attribute, L"name") == 0)
                nameAttribute = value;
            else if (std::wcscmp(attribute, L"enable32BitAppOnWin64") == 0)
                enable32 = value, hasEnable32 = true;
            else if (std::wcscmp(attribute, L"applicationPool") == 0)
                applicationPool = value;
            else if (std::wcscmp(attribute, L"path") == 0)
                appPath = value;
            else if (std::wcscmp(attribute, L"shutdownTimeLimit") == 0)
                shutdownTimeLimit = value;
            else if (std::wcscmp(attribute, L"identityType") == 0)
                identityType = value;
            else if (std::wcscmp(attribute, L"userName") == 0)
                userName = value;
        });
        unsigned shutdown = 0;
        const bool hasShutdown = !shutdownTimeLimit.empty() && ParseTimeSpan(shutdownTimeLimit, shutdown);

        if (at({L"system.applicationHost", L"applicationPools"})) {
            if (element == L"add")
                pools.push_back({nameAttribute, hasEnable32 ? (IsTrue(enable32) ? 1 : 0) : -1, -1, L"", L""});
            else if (element == L"applicationPoolDefaults" && hasEnable32)
                defaultEnable32 = IsTrue(enable32);
        } else if (at({L"applicationPools", L"add"}) && element == L"processModel" && !pools.empty()) {
            if (hasShutdown)
                pools.back().shutdown = shutdown;
            if (!identityType.empty())
                pools.back().identity = identityType, pools.back().userName = userName;
        } else if (at({L"applicationPools", L"applicationPoolDefaults"}) && element == L"processModel") {
            if (hasShutdown)
                defaultShutdown = shutdown;
            if (!identityType.empty())
                defaultIdentity = identityType, defaultUserName = userName;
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
        error = NotWellFormed(*reader.Get(), hr);
        return false;
    }
    if (!sawRoot || !path.empty()) {
        error = "not well-formed XML: the file ends" +
                (path.empty() ? std::string(" before its first element") : " inside <" + ToAnsi(path.back().c_str()) + ">");
        return false;
    }

    for (const RawPool& pool : pools) {
        const bool ownIdentity = !pool.identity.empty();
        config.pools.push_back({ToAnsi(pool.name.c_str()), pool.enable32 < 0 ? defaultEnable32 : pool.enable32 == 1,
                                pool.shutdown < 0 ? defaultShutdown : static_cast<unsigned>(pool.shutdown), {},
                                ToAnsi((ownIdentity ? pool.identity : defaultIdentity).c_str()),
                                ToAnsi((ownIdentity ? pool.userName : defaultUserName).c_str())});
    }
    // Each application's pool by name, case-insensitively as IIS compares them: the names lowered
    // once (a farm's file has hundreds of pools and thousands of applications).
    std::vector<std::wstring> lowered;
    for (const RawPool& pool : pools) {
        lowered.push_back(pool.name);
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

}  // namespace

bool ReadIisConfig(const std::string& file, IisConfig& config, std::string& error)
{
    std::string data;
    config = IisConfig{};
    return ReadText(file, data, error) && ParseIisConfig(data, config, error);
}

bool ReadIisRedirection(const std::string& file, bool& enabled, std::string& folder, std::string& error)
{
    enabled = false;
    folder.clear();
    const DWORD attributes = GetFileAttributesA(file.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES &&
        (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND))
        return true;   // no redirection.config: IIS reads its own file
    std::string data;
    ComRef<IXmlReader> reader;
    if (!ReadText(file, data, error) || !OpenXml(data, reader, error))
        return false;
    HRESULT hr;
    XmlNodeType type;
    int depth = 0;
    std::size_t nodes = 0;
    while ((hr = reader->Read(&type)) == S_OK) {
        if (++nodes > data.size()) {
            error = "not well-formed XML: the reader does not get past the end";
            return false;
        }
        if (type == XmlNodeType_EndElement) {
            --depth;
            continue;
        }
        if (type != XmlNodeType_Element)
            continue;
        const wchar_t* name = nullptr;
        reader->GetLocalName(&name, nullptr);
        const bool empty = reader->IsEmptyElement() != FALSE;
        // <configuration><configurationRedirection enabled="true" path="\\server\share\folder" /></configuration>
        if (depth == 1 && name && std::wcscmp(name, L"configurationRedirection") == 0) {
            ForEachAttribute(*reader.Get(), [&](const wchar_t* attribute, const wchar_t* value) {
                if (std::wcscmp(attribute, L"enabled") == 0)
                    enabled = IsTrue(value);
                else if (std::wcscmp(attribute, L"path") == 0)
                    folder = ToAnsi(value);
            });
        }
        if (!empty)
            ++depth;
    }
    if (FAILED(hr)) {
        error = NotWellFormed(*reader.Get(), hr);
        return false;
    }
    if (!folder.empty()) {
        char expanded[MAX_PATH * 2];
        const DWORD length = ExpandEnvironmentStringsA(folder.c_str(), expanded, sizeof expanded);
        if (length > 0 && length <= sizeof expanded)
            folder = expanded;
    }
    return true;
}

ServerIisConfig ReadServerIisConfig()
{
    ServerIisConfig server;
    server.file = IisConfigFile();
    const std::string redirection = ExtractFilePath(server.file) + "redirection.config";
    bool enabled = false;
    std::string folder;
    if (!ReadIisRedirection(redirection, enabled, folder, server.error)) {
        // Whether IIS reads another file is not known: no verdict from this one.
        server.file = redirection;
        return server;
    }
    if (enabled) {
        server.shared = true;
        if (folder.empty()) {
            server.file = redirection;
            server.error = "it enables the shared configuration but names no folder";
            return server;
        }
        server.file = folder + (folder.back() == '\\' ? "" : "\\") + "applicationHost.config";
    }
    if (!server.shared) {
        server.read = ReadIisConfig(server.file, server.config, server.error);
        return server;
    }
    std::string data;
    server.read = ReadSharedFile(server.file, data, server.error, server.late) &&
                  ParseIisConfig(data, server.config, server.error);
    return server;
}

void SetSharedConfigReaderForTests(SharedFileReader reader, DWORD limitMs)
{
    sharedReader = reader ? reader : ReadWholeFile;
    sharedLimitMs = limitMs;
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
        reading.config_ = ReadServerIisConfig();
    } catch (...) {   // nothing may leave a thread: what went wrong is the finding
        reading.config_.read = false;
        reading.config_.error = SysErrorMessage(ERROR_NOT_ENOUGH_MEMORY);
    }
    return 0;
}

void IisConfigReading::Start()
{
    if (thread_)
        return;
    thread_ = CreateThread(nullptr, 0, Thread, this, 0, nullptr);
}

bool IisConfigReading::Take(ServerIisConfig& config)
{
    if (!thread_)
        return false;
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(std::exchange(thread_, nullptr));
    config = std::move(config_);
    return true;
}
