// The folder browser of the directory helpers (FileCtrl.h).
#include "FileCtrl.h"

#include "Forms.h"

#include <shlobj.h>

namespace {
struct ItemIdListTraits {
    using Type = LPITEMIDLIST;
    static LPITEMIDLIST Empty() { return nullptr; }
    static void Close(LPITEMIDLIST list) { CoTaskMemFree(list); }
};
using UniqueItemIdList = Unique<ItemIdListTraits>;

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
    // An empty root: the whole desktop.
    UniqueItemIdList root(Root.empty() ? nullptr : ILCreateFromPathA(Root.c_str()));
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
        chosen.Reset(SHBrowseForFolderA(&browse));
    }
    if (!chosen)
        return false;   // cancelled, or no browser to be had
    char path[MAX_PATH] = "";
    if (!SHGetPathFromIDListA(chosen.Get(), path))
        return false;   // a folder with no file-system path
    Directory = path;
    return true;
}
