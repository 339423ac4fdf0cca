// The simple message box: modal, one OK button, no icon, captioned with the application title.
#pragma once

#include <functional>
#include <string>

void ShowMessage(const std::string& text);

// Tests put a stand-in in place of the real box; returns the handler it replaces (empty = the real box).
using ShowMessageHandler = std::function<void(const std::string& text)>;
ShowMessageHandler SetShowMessageHandler(ShowMessageHandler handler);
