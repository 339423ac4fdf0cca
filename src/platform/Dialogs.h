// The simple message box: modal, one OK button, no icon, captioned with the application title.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

void ShowMessage(const std::string& text);

// Tests put a stand-in in place of the real box; returns the handler it replaces (empty = the real box).
using ShowMessageHandler = std::function<void(const std::string& text)>;
ShowMessageHandler SetShowMessageHandler(ShowMessageHandler handler);

// Runs `work` on a thread of its own while a box shows `text` with one Cancel button, owned by the
// wizard, every window of the program disabled and its messages handled meanwhile (the wizard keeps
// painting and never shows "Not Responding"). The box goes when the work ends. Cancel sets
// `cancel`, which the work watches, and the box says that it stops. True when Cancel was pressed.
bool RunWithCancelBox(const std::string& text, const std::function<void()>& work, HANDLE cancel);
