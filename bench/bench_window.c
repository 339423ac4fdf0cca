/* Start-up comparison: the least a window program like the setup program does before its window is
 * shown. It initialises COM, calls the shell (linked, so loaded at start) and shows one window,
 * captioned "Bench Minimal Window", until it is closed.
 * Built a second time with BENCH_COMMON_CONTROLS (bench_window_cc.exe, "Bench Common Controls
 * Window"): with the setup program's manifest (themed common controls) and InitCommonControlsEx,
 * to show what the common controls cost on their own. */
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#ifdef BENCH_COMMON_CONTROLS
#include <commctrl.h>
#define BENCH_CAPTION "Bench Common Controls Window"
#else
#define BENCH_CAPTION "Bench Minimal Window"
#endif

static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show)
{
    WNDCLASSA windowClass = {0};
    char folder[MAX_PATH];
    HWND window;
    MSG message;
    HRESULT com;
    (void)previous;
    (void)commandLine;

    com = CoInitialize(NULL);
#ifdef BENCH_COMMON_CONTROLS
    {
        INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_TAB_CLASSES | ICC_STANDARD_CLASSES};
        InitCommonControlsEx(&controls);
    }
#endif
    SHGetSpecialFolderPathA(NULL, folder, CSIDL_WINDOWS, FALSE);

    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursor(NULL, IDC_ARROW);
    windowClass.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = "BenchMinimalWindow";
    RegisterClassA(&windowClass);
    window = CreateWindowA("BenchMinimalWindow", BENCH_CAPTION, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                           CW_USEDEFAULT, 480, 360, NULL, NULL, instance, NULL);
    ShowWindow(window, show);
    UpdateWindow(window);
    while (GetMessageA(&message, NULL, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    if (SUCCEEDED(com))
        CoUninitialize();
    return 0;
}
