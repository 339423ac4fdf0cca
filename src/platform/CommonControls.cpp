#include "CommonControls.h"

#include "SysUtils.h"

namespace {

// Casts an export to its real type; through void* because the function types differ.
template <class F>
void Bind(HMODULE library, const char* name, F& function)
{
    const FARPROC proc = GetProcAddress(library, name);
    Win32Check(proc != nullptr);
    function = reinterpret_cast<F>(reinterpret_cast<void*>(proc));
}

// By its bare name, as an import is found: the manifest binds version 6 from the side-by-side
// store before any folder is searched, and the search itself is kept to the system directory.
// Systems that predate the flag refuse it; there the name goes through the process's search
// order, as the import did.
HMODULE LoadCommonControls()
{
    if (HMODULE library = LoadLibraryExA("comctl32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32))
        return library;
    if (GetLastError() != ERROR_INVALID_PARAMETER)
        return nullptr;
    return LoadLibraryA("comctl32.dll");
}

CommonControlsApi Load()
{
    const HMODULE library = LoadCommonControls();   // stays loaded, as an import would
    Win32Check(library != nullptr);
    CommonControlsApi api{};
    Bind(library, "InitCommonControlsEx", api.InitCommonControlsEx);
    Bind(library, "ImageList_Create", api.ImageList_Create);
    Bind(library, "ImageList_AddMasked", api.ImageList_AddMasked);
    Bind(library, "ImageList_Draw", api.ImageList_Draw);
    Bind(library, "ImageList_Destroy", api.ImageList_Destroy);
    Bind(library, "SetWindowSubclass", api.SetWindowSubclass);
    Bind(library, "RemoveWindowSubclass", api.RemoveWindowSubclass);
    Bind(library, "DefSubclassProc", api.DefSubclassProc);
    return api;
}

}  // namespace

const CommonControlsApi& CommonControls()
{
    // Loaded once; a failed load raises and is tried again by the next caller.
    static const CommonControlsApi api = Load();
    return api;
}
