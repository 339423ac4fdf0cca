// IIS as the tests lay it out in the Wine prefix: the inetsrv folder that the stand-ins for IIS's
// worker process and appcmd go into, and the pools whose workers the stand-ins may be.
//
// Setup takes a w3wp.exe for one of IIS's workers only when its token is its pool's: the pool's own
// account (IIS APPPOOL\<pool>), or the account the pool is set to run as. Under Wine every process
// runs as the one user of the prefix, so a pool whose stand-in workers count is set to run as that
// user (identityType SpecificUser), as IIS would run it; a pool left with its own account is one
// whose stand-in is any user's process that calls itself its worker.
#pragma once

#include <windows.h>

#include <string>

namespace testutil {

// The prefix's %windir%\system32\inetsrv.
inline std::string Inetsrv()
{
    char windows[MAX_PATH];
    GetSystemWindowsDirectoryA(windows, MAX_PATH);
    return std::string(windows) + "\\system32\\inetsrv";
}

// The account this program runs as, as IIS's configuration names a pool's user ("VM\root").
inline std::string ThisAccount()
{
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    const BOOL read = token && GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    if (token)
        CloseHandle(token);
    char name[256], domain[256];
    DWORD nameSize = sizeof name, domainSize = sizeof domain;
    SID_NAME_USE use;
    if (!read || !LookupAccountSidA(nullptr, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, name, &nameSize, domain,
                                    &domainSize, &use))
        return std::string();
    return std::string(domain) + "\\" + name;
}

// A pool's processModel that runs its workers as this account, with `more` attributes.
inline std::string RunsAsThisAccount(const std::string& more = "")
{
    return "<processModel identityType=\"SpecificUser\" userName=\"" + ThisAccount() + "\"" +
           (more.empty() ? "" : " " + more) + "/>";
}

}  // namespace testutil
