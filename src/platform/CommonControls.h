// The common controls, loaded when the first window needs them instead of imported: a run that
// shows no window (a quiet installation or removal) never loads the library, and an import would
// cost every start its load.
#pragma once

#include <windows.h>
#include <commctrl.h>

// The library's functions that the program calls. The first call of CommonControls() loads the
// library and looks them all up; when that fails it raises the system's error, before any of
// them could be called.
struct CommonControlsApi {
    BOOL(WINAPI* InitCommonControlsEx)(const INITCOMMONCONTROLSEX*);
    HIMAGELIST(WINAPI* ImageList_Create)(int, int, UINT, int, int);
    int(WINAPI* ImageList_AddMasked)(HIMAGELIST, HBITMAP, COLORREF);
    BOOL(WINAPI* ImageList_Draw)(HIMAGELIST, int, HDC, int, int, UINT);
    BOOL(WINAPI* ImageList_Destroy)(HIMAGELIST);
    BOOL(WINAPI* SetWindowSubclass)(HWND, SUBCLASSPROC, UINT_PTR, DWORD_PTR);
    BOOL(WINAPI* RemoveWindowSubclass)(HWND, SUBCLASSPROC, UINT_PTR);
    LRESULT(WINAPI* DefSubclassProc)(HWND, UINT, WPARAM, LPARAM);
};

const CommonControlsApi& CommonControls();
