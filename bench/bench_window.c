/* Start-up comparison: the least a window program like the setup program does before its window is
 * shown. It initialises COM, calls the shell (linked, so loaded at start) and shows one window,
 * captioned "Bench Minimal Window", until it is closed. */
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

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
    SHGetSpecialFolderPathA(NULL, folder, CSIDL_WINDOWS, FALSE);

    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursor(NULL, IDC_ARROW);
    windowClass.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = "BenchMinimalWindow";
    RegisterClassA(&windowClass);
    window = CreateWindowA("BenchMinimalWindow", "Bench Minimal Window", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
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
