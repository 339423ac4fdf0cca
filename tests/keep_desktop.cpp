// Holds the prefix's desktop open for a whole test run. Wine closes a desktop, and ends the process
// that draws it, a moment after the last program using it has ended; the next program to open a
// window then waits for it to start again (seconds, more than ten in a new prefix), and the window
// under test races that start. tools/wine-prefix.sh starts this once with the prefix, and ending
// the prefix ends it.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    // A message-only window: it puts the process on the desktop and is never seen by anybody.
    if (!CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr))
        return 1;
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0)
        DispatchMessageA(&message);
    return 0;
}
