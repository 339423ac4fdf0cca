#include "Dialogs.h"

#include "Forms.h"

#include <utility>

namespace {
ShowMessageHandler handler;   // constant-initialised: usable before and after any other static

ShowMessageHandler& Handler()
{
    return handler;
}
}  // namespace

ShowMessageHandler SetShowMessageHandler(ShowMessageHandler handler)
{
    return std::exchange(Handler(), std::move(handler));
}

void ShowMessage(const std::string& text)
{
    if (Handler()) {
        Handler()(text);
        return;
    }
    // The normal cursor while the box is open; whatever was set before comes back afterwards.
    const TCursor saved = Screen->Cursor();
    Screen->SetCursor(crDefault);
    {
        // Owned by the application window, which lies in the middle of the screen; every window
        // of the program is disabled until the box is closed.
        ModalScope modal;
        MessageBoxA(Application->Handle, text.c_str(), Application->Title.c_str(), MB_OK);
    }
    Screen->SetCursor(saved);
}
