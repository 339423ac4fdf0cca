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
}  // namespace

bool SelectDirectory(const std::string& Caption, const std::string& Root, std::string& Directory)
{
    Directory.clear();
    // An empty root: the whole desktop.
    UniqueItemIdList root(Root.empty() ? nullptr : ILCreateFromPathA(Root.c_str()));
    char displayName[MAX_PATH] = "";
    BROWSEINFOA browse{};
    browse.hwndOwner = Application->Handle;
    browse.pidlRoot = root.Get();
    browse.pszDisplayName = displayName;
    browse.lpszTitle = Caption.c_str();
    browse.ulFlags = BIF_RETURNONLYFSDIRS;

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
