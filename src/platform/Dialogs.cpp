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
        // Owned by the wizard once it is up (by the application window, in the middle of the
        // screen, before that); every window of the program is disabled until the box is closed.
        const HWND owner = Application->DialogOwner();
        ModalScope modal;
        MessageBoxA(owner, text.c_str(), Application->Title.c_str(), MB_OK);
    }
    Screen->SetCursor(saved);
}
