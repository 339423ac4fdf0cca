/* A library planted under the name of a system DLL: its export tells that this copy was loaded. */
#include <windows.h>

__declspec(dllexport) int PlantedMarker(void)
{
    return 1;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
