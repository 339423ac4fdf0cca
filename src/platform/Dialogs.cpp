#include "Dialogs.h"

#include "Forms.h"

#include <initializer_list>
#include <utility>
#include <vector>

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

namespace {

constexpr UINT WorkDone = WM_APP + 1;
constexpr int TextId = 100;

struct CancelBox {
    const std::string* text;
    const std::function<void()>* work;
    HANDLE cancel;
    HWND window = nullptr;
    HANDLE thread = nullptr;
    bool cancelled = false;
};

DWORD WINAPI CancelBoxWork(void* parameter)
{
    CancelBox& box = *static_cast<CancelBox*>(parameter);
    try {
        (*box.work)();
    } catch (...) {
        // The work reports its own failures; the box only has to go.
    }
    PostMessageA(box.window, WorkDone, 0, 0);
    return 0;
}

INT_PTR CALLBACK CancelBoxProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    CancelBox* box = reinterpret_cast<CancelBox*>(GetWindowLongPtrA(window, DWLP_USER));
    switch (message) {
    case WM_INITDIALOG: {
        box = reinterpret_cast<CancelBox*>(lParam);
        SetWindowLongPtrA(window, DWLP_USER, lParam);
        box->window = window;
        SetWindowTextA(window, Application->Title.c_str());
        SetDlgItemTextA(window, TextId, box->text->c_str());
        // In the middle of its owner, as the message boxes are.
        RECT own{}, owner{};
        GetWindowRect(window, &own);
        const HWND parent = GetWindow(window, GW_OWNER);
        if (parent && GetWindowRect(parent, &owner))
            SetWindowPos(window, nullptr, (owner.left + owner.right - (own.right - own.left)) / 2,
                         (owner.top + owner.bottom - (own.bottom - own.top)) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        box->thread = CreateThread(nullptr, 0, CancelBoxWork, box, 0, nullptr);
        if (!box->thread) {
            (*box->work)();   // no thread to be had: the work runs here, and the box goes after it
            EndDialog(window, 0);
        }
        return TRUE;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == IDCANCEL && box && !box->cancelled) {
            box->cancelled = true;
            SetEvent(box->cancel);
            EnableWindow(GetDlgItem(window, IDCANCEL), FALSE);
            SetDlgItemTextA(window, TextId, "Stopping the wait...");
        }
        return TRUE;
    case WorkDone:
        EndDialog(window, 0);
        return TRUE;
    default:
        return FALSE;
    }
}

// A dialog template in memory: a frame, a text and a Cancel button, in the system's dialog font.
std::vector<WORD> CancelBoxTemplate()
{
    std::vector<WORD> words;
    const auto add = [&words](std::initializer_list<DWORD> values, bool dword) {
        for (DWORD value : values) {
            words.push_back(LOWORD(value));
            if (dword)
                words.push_back(HIWORD(value));
        }
    };
    const auto text = [&words](const wchar_t* value) {
        for (; *value; ++value)
            words.push_back(static_cast<WORD>(*value));
        words.push_back(0);
    };
    const auto align = [&words] {
        if (words.size() % 2)
            words.push_back(0);
    };
    // DLGTEMPLATE: style, extended style, 2 items, x, y, cx, cy; no menu, the default class, no
    // caption (set when it opens), then the font.
    add({DS_MODALFRAME | DS_SETFONT | DS_CENTER | WS_POPUP | WS_CAPTION | WS_VISIBLE, 0}, true);
    add({2, 0, 0, 240, 86}, false);
    add({0, 0}, false);
    text(L"");
    add({8}, false);
    text(L"MS Shell Dlg");
    // The text.
    align();
    add({WS_CHILD | WS_VISIBLE | SS_LEFT, 0}, true);
    add({8, 8, 224, 52, TextId}, false);
    add({0xFFFF, 0x0082}, false);
    text(L"");
    add({0}, false);
    // The Cancel button, the default.
    align();
    add({WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0}, true);
    add({95, 66, 50, 14, IDCANCEL}, false);
    add({0xFFFF, 0x0080}, false);
    text(L"Cancel");
    add({0}, false);
    return words;
}

}  // namespace

bool RunWithCancelBox(const std::string& text, const std::function<void()>& work, HANDLE cancel)
{
    CancelBox box{&text, &work, cancel};
    const std::vector<WORD> dialog = CancelBoxTemplate();
    const TCursor saved = Screen->Cursor();
    Screen->SetCursor(crDefault);
    {
        const HWND owner = Application->DialogOwner();
        ModalScope modal;
        const INT_PTR shown = DialogBoxIndirectParamA(GetModuleHandleA(nullptr),
                                                      reinterpret_cast<LPCDLGTEMPLATEA>(dialog.data()), owner,
                                                      CancelBoxProc, reinterpret_cast<LPARAM>(&box));
        // No box to be had: the work runs all the same, without a way to cancel it.
        if (shown == -1 && !box.thread && !box.window)
            work();
    }
    Screen->SetCursor(saved);
    if (box.thread) {
        WaitForSingleObject(box.thread, INFINITE);
        CloseHandle(box.thread);
    }
    return box.cancelled;
}
