// The folder browser of the directory helpers (FileCtrl.h).
#include "FileCtrl.h"

#include "DllSecurity.h"
#include "Forms.h"

#include <shlobj.h>

namespace {
struct ItemIdListTraits {
    using Type = LPITEMIDLIST;
    static LPITEMIDLIST Empty() { return nullptr; }
    static void Close(LPITEMIDLIST list) { CoTaskMemFree(list); }
};
using UniqueItemIdList = Unique<ItemIdListTraits>;

using ILCreateFromPathProc = LPITEMIDLIST(WINAPI*)(LPCSTR);
using SHBrowseForFolderProc = LPITEMIDLIST(WINAPI*)(LPBROWSEINFOA);
using SHGetPathFromIDListProc = BOOL(WINAPI*)(LPCITEMIDLIST, LPSTR);

// The shell is loaded when the browser is first asked for, not imported: it is the largest library
// the program uses and only this button needs it, while an import would be loaded at every start,
// before the window can show. Once loaded it stays, as an import would.
struct ShellFunctions {
    ILCreateFromPathProc ilCreateFromPath = nullptr;
    SHBrowseForFolderProc shBrowseForFolder = nullptr;
    SHGetPathFromIDListProc shGetPathFromIDList = nullptr;
};

template <class F>
F ShellProc(HMODULE shell, const char* name)
{
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(shell, name)));
}

// All three functions, or none when the system has no shell to offer.
ShellFunctions LookUpShell()
{
    ShellFunctions shell;
    if (HMODULE module = LoadSystemLibrary("shell32.dll")) {
        shell.ilCreateFromPath = ShellProc<ILCreateFromPathProc>(module, "ILCreateFromPathA");
        shell.shBrowseForFolder = ShellProc<SHBrowseForFolderProc>(module, "SHBrowseForFolderA");
        shell.shGetPathFromIDList = ShellProc<SHGetPathFromIDListProc>(module, "SHGetPathFromIDListA");
        if (!shell.ilCreateFromPath || !shell.shBrowseForFolder || !shell.shGetPathFromIDList)
            shell = ShellFunctions();
    }
    return shell;
}

// The browser comes up in the middle of the screen, whatever the system makes of its owner (the
// wizard, or before it is shown the application window, hidden and of no size).
int CALLBACK CentreOnScreen(HWND window, UINT message, LPARAM, LPARAM)
{
    if (message == BFFM_INITIALIZED) {
        RECT frame{};
        GetWindowRect(window, &frame);
        SetWindowPos(window, nullptr, (GetSystemMetrics(SM_CXSCREEN) - (frame.right - frame.left)) / 2,
                     (GetSystemMetrics(SM_CYSCREEN) - (frame.bottom - frame.top)) / 2, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    return 0;
}
}  // namespace

bool SelectDirectory(const std::string& Caption, const std::string& Root, std::string& Directory)
{
    Directory.clear();
    static const ShellFunctions shell = LookUpShell();
    if (!shell.shBrowseForFolder)
        return false;   // no browser to be had
    // An empty root: the whole desktop.
    UniqueItemIdList root(Root.empty() ? nullptr : shell.ilCreateFromPath(Root.c_str()));
    char displayName[MAX_PATH] = "";
    BROWSEINFOA browse{};
    browse.hwndOwner = Application->DialogOwner();
    browse.pidlRoot = root.Get();
    browse.pszDisplayName = displayName;
    browse.lpszTitle = Caption.c_str();
    browse.ulFlags = BIF_RETURNONLYFSDIRS;
    browse.lpfn = CentreOnScreen;

    UniqueItemIdList chosen;
    {
        ModalScope modal;   // every window of the program stays disabled while the browser is open
        chosen.Reset(shell.shBrowseForFolder(&browse));
    }
    if (!chosen)
        return false;   // cancelled, or no browser to be had
    char path[MAX_PATH] = "";
    if (!shell.shGetPathFromIDList(chosen.Get(), path))
        return false;   // a folder with no file-system path
    Directory = path;
    return true;
}
