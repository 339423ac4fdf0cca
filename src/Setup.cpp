// The program entry: the application object, the wizard window and the message loop.
#include "SetupWiz.h"
#include "platform/DllSecurity.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    HardenDllSearch();   // first of all, before anything loads a library by name
    Application->Initialize();
    try {
        Application->CreateForm(frmSetupWizard);
    } catch (...) {
        Application->HandleException(Application);   // no window: Run ends at once
    }
    Application->Run();
    return 0;   // on every way out
}
