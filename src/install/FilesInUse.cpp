// Files in use: the probe, moving aside, the restart's list and the Restart Manager.
#include "install/FilesInUse.h"

#include "platform/DllSecurity.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"

#include <objbase.h>
#include <restartmanager.h>

#include <cctype>
#include <cstring>
#include <memory>

namespace {

// The Restart Manager, loaded from the system folder when a file in use first needs its holders
// named (it is no import: most runs meet no file in use).
struct RestartManagerApi {
    decltype(&::RmStartSession) StartSession = nullptr;
    decltype(&::RmRegisterResources) RegisterResources = nullptr;
    decltype(&::RmGetList) GetList = nullptr;
    decltype(&::RmEndSession) EndSession = nullptr;
};

const RestartManagerApi* RestartManager()
{
    static const RestartManagerApi api = [] {
        RestartManagerApi loaded;
        const HMODULE library = LoadSystemLibrary("rstrtmgr.dll");   // stays loaded for the run
        if (!library || !BindExport(library, "RmStartSession", loaded.StartSession) ||
            !BindExport(library, "RmRegisterResources", loaded.RegisterResources) ||
            !BindExport(library, "RmGetList", loaded.GetList) || !BindExport(library, "RmEndSession", loaded.EndSession))
            return RestartManagerApi{};
        return loaded;
    }();
    return api.StartSession ? &api : nullptr;
}

// "w3wp.exe (process 1234)": the program's file name where the process lets us read it, else the
// name the Restart Manager gives.
std::string DescribeHolder(const RM_PROCESS_INFO& holder)
{
    std::string name;
    const DWORD id = holder.Process.dwProcessId;
    const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
    if (process) {
        char image[MAX_PATH];
        DWORD size = MAX_PATH;
        if (QueryFullProcessImageNameA(process.Get(), 0, image, &size))
            name = ExtractFileName(std::string(image, size));
    }
    if (name.empty())
        name = ToAnsi(holder.strAppName);
    const bool service = holder.ApplicationType == RmService && holder.strServiceShortName[0] != L'\0';
    return Concat({name.empty() ? std::string_view("a program") : std::string_view(name), " (process ",
                   Format("%lu", id), service ? ", service " : "",
                   service ? ToAnsi(holder.strServiceShortName) : std::string(), ")"});
}

}  // namespace

Destination ProbeDestination(const std::string& path)
{
    {
        const UniqueFile opened(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
        if (opened)
            return Destination::Free;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
        return Destination::Free;
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION && error != ERROR_USER_MAPPED_FILE)
        return Destination::Refused;
    // Renaming needs delete access, which every program that holds the file must share.
    const UniqueFile renamable(CreateFileA(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return renamable ? Destination::InUse : Destination::Held;
}

std::string UniqueSibling(const std::string& path, const std::string& suffix)
{
    GUID guid{};
    if (FAILED(CoCreateGuid(&guid))) {
        // Without the system's generator: the process, the time and a counter of this run.
        static unsigned counter = 0;
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        guid.Data1 = GetCurrentProcessId() ^ static_cast<unsigned long>(now.QuadPart);
        guid.Data2 = static_cast<unsigned short>(++counter);
    }
    unsigned long random = guid.Data1 ^ (static_cast<unsigned long>(guid.Data2) << 12) ^ guid.Data3;
    for (const unsigned char byte : guid.Data4)
        random = (random << 5 | random >> 27) ^ byte;
    const std::string::size_type slash = LastDelimiter("\\:", path);
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    return folder + Format("~%07lx", random & 0xFFFFFFFul) + suffix;
}

bool SameContents(const std::string& a, const std::string& b)
{
    std::string first, second;
    return ReadWholeFile(a, first) && ReadWholeFile(b, second) && first == second;
}

std::string MoveAside(const std::string& path)
{
    // Another name only when the first was taken meanwhile, which in practice never happens.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::string aside = UniqueSibling(path, ".old");
        if (MoveFileExA(path.c_str(), aside.c_str(), 0))
            return aside;
        const DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS)
            return std::string();
    }
    return std::string();
}

namespace {

bool HexDigits(const std::string& text, std::size_t from, std::size_t count)
{
    for (std::size_t i = from; i < from + count; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

}  // namespace

bool IsMovedAsideName(const std::string& name, std::span<const char* const> names)
{
    if (name.size() < 5 || lstrcmpiA(name.c_str() + name.size() - 4, ".old") != 0)
        return false;
    // "~" and 7 hex digits: ours, whichever file it was.
    if (name.size() == UniqueNameLength && name[0] == '~' && HexDigits(name, 1, 7))
        return true;
    // "<name>~" + 16 hex digits + ".old", of earlier releases, the name one of ours in any letter case.
    constexpr std::size_t tail = 1 + 16 + 4;
    if (name.size() <= tail || name[name.size() - tail] != '~' || !HexDigits(name, name.size() - tail + 1, 16))
        return false;
    const std::string base = name.substr(0, name.size() - tail);
    for (const char* product : names)
        if (lstrcmpiA(base.c_str(), product) == 0)
            return true;
    return false;
}

std::vector<std::string> MovedAsideCopies(const std::string& dir, std::span<const char* const> names)
{
    std::vector<std::string> copies;
    WIN32_FIND_DATAA found;
    const HANDLE find = FindFirstFileA(JoinPath(dir, "*~*.old").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return copies;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        const std::string name = found.cFileName;
        if (IsMovedAsideName(name, names))
            copies.push_back(JoinPath(dir, name));
    } while (FindNextFileA(find, &found));
    FindClose(find);
    return copies;
}

namespace {
NetworkTest networkTest = nullptr;
}  // namespace

NetworkTest SetNetworkTest(NetworkTest test)
{
    const NetworkTest previous = networkTest;
    networkTest = test;
    return previous;
}

bool OnNetwork(const std::string& path)
{
    if (networkTest)
        return networkTest(path);
    if (path.rfind("\\\\?\\UNC\\", 0) == 0 || path.rfind("\\\\?\\unc\\", 0) == 0)
        return true;
    if (path.rfind("\\\\?\\", 0) == 0 || path.rfind("\\\\.\\", 0) == 0) {
        // A device or long-path form: judge the drive behind it.
        return path.size() >= 7 && path[5] == ':' && OnNetwork(path.substr(4));
    }
    if (path.rfind("\\\\", 0) == 0)
        return true;
    if (path.size() >= 2 && path[1] == ':') {
        const std::string root = path.substr(0, 2) + "\\";
        return GetDriveTypeA(root.c_str()) == DRIVE_REMOTE;
    }
    return false;
}

std::string HoldersText(const std::string& path)
{
    const std::string unknown = "another program";
    const RestartManagerApi* rm = RestartManager();
    if (!rm)
        return unknown;
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    if (rm->StartSession(&session, 0, key) != ERROR_SUCCESS)
        return unknown;
    ScopeExit end([rm, session] { rm->EndSession(session); });

    const std::wstring wide = ToWide(path);
    LPCWSTR files[] = {wide.c_str()};
    if (wide.empty() || rm->RegisterResources(session, 1, files, 0, nullptr, 0, nullptr) != ERROR_SUCCESS)
        return unknown;
    // The list can grow between the two calls: ask again, a few times.
    std::unique_ptr<RM_PROCESS_INFO[]> holders;
    UINT count = 0;
    DWORD status = ERROR_MORE_DATA;
    for (int attempt = 0; attempt < 3 && status == ERROR_MORE_DATA; ++attempt) {
        UINT needed = 0;
        DWORD reasons = 0;
        holders.reset(count > 0 ? new RM_PROCESS_INFO[count] : nullptr);
        UINT room = count;
        status = rm->GetList(session, &needed, &room, holders.get(), &reasons);
        if (status == ERROR_MORE_DATA)
            count = needed + 2;
        else
            count = room;
    }
    if (status != ERROR_SUCCESS || count == 0 || !holders)
        return unknown;
    std::string text;
    for (UINT i = 0; i < count; ++i) {
        const std::string holder = DescribeHolder(holders[i]);
        if (text.find(holder) == std::string::npos)
            text += (text.empty() ? "" : ", ") + holder;
    }
    return text.empty() ? unknown : text;
}
