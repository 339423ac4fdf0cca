#include "Forms.h"

#include "CommonControls.h"

#include <objbase.h>

#include <new>

namespace {
TApplication theApplication;
TScreen theScreen;

constexpr char ApplicationClass[] = "TApplication";
}  // namespace

TApplication* Application = &theApplication;
TScreen* Screen = &theScreen;

void TScreen::SetCursor(TCursor cursor)
{
    cursor_ = cursor;
    ::SetCursor(LoadCursorA(nullptr, cursor == crHourGlass ? IDC_WAIT : IDC_ARROW));
}

HCURSOR TScreen::CursorHandle() const
{
    return cursor_ == crDefault ? nullptr : LoadCursorA(nullptr, IDC_WAIT);
}

std::wstring TApplication::ExeNameW() const
{
    // A deep folder, or double-byte names, can take the path past MAX_PATH bytes. The ANSI call
    // cannot be trusted to say so: Windows cuts the path at the buffer's end, and Wine cuts it at
    // the last whole character and reports success. The wide call does say so, so the path is
    // taken in UTF-16, with a buffer grown until it fits.
    std::wstring wide(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, wide.data(), static_cast<DWORD>(wide.size()));
        if (length == 0)
            return std::wstring();
        if (length < wide.size()) {
            wide.resize(length);
            return wide;
        }
        if (wide.size() >= 32768)   // the longest path the system can name
            return std::wstring();
        wide.resize(wide.size() * 2);
    }
}

std::string TApplication::ExeName() const
{
    const std::wstring wide = ExeNameW();
    if (wide.empty())
        return std::string();
    // A name that the ANSI code page cannot spell would come out with stand-in characters and
    // name some other file: no path rather than a wrong one.
    std::string path;
    return ToAnsiExact(wide, path) ? path : std::string();
}

HWND TApplication::DialogOwner() const
{
    const TForm* main = MainForm();
    const HWND form = main ? main->Handle() : nullptr;
    if (form && IsWindowVisible(form) && IsWindowEnabled(form))
        return form;
    return Handle;
}

void TApplication::Initialize()
{
    // CoInitialize's S_FALSE (already initialised) also needs its CoUninitialize.
    comInitialized_ = SUCCEEDED(CoInitialize(nullptr));

    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_TAB_CLASSES | ICC_STANDARD_CLASSES};
    CommonControls().InitCommonControlsEx(&controls);

    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = DefWindowProcA;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = ApplicationClass;
    RegisterClassA(&windowClass);
    // Hidden and of no size, in the middle of the screen: boxes that centre on their owner come
    // up in the middle of the screen as well.
    Handle = CreateWindowExA(WS_EX_TOOLWINDOW, ApplicationClass, "", WS_POPUP, GetSystemMetrics(SM_CXSCREEN) / 2,
                             GetSystemMetrics(SM_CYSCREEN) / 2, 0, 0, nullptr, nullptr, windowClass.hInstance, nullptr);
}

void TApplication::AddForm(std::unique_ptr<TForm> form)
{
    forms_.push_back(std::move(form));
    TForm& created = *forms_.back();
    try {
        if (created.OnCreate)
            created.OnCreate(&created);
    } catch (...) {
        HandleException(&created);
    }
}

void TApplication::Run()
{
    if (TForm* main = MainForm()) {
        main->Show();
        MSG message;
        while (GetMessageA(&message, nullptr, 0, 0) > 0) {
            // Tab, Enter, Esc and the access keys, as in a dialog box.
            if (main->Handle() && IsDialogMessageA(main->Handle(), &message))
                continue;
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }
    // The forms go (each runs its OnDestroy), then the application window and COM.
    while (!forms_.empty()) {
        forms_.back()->DestroyHandle();
        forms_.pop_back();
    }
    if (Handle) {
        DestroyWindow(Handle);
        Handle = nullptr;
    }
    if (comInitialized_) {
        CoUninitialize();
        comInitialized_ = false;
    }
}

void TApplication::Terminate()
{
    PostQuitMessage(0);
}

void TApplication::HandleException(TObject*) noexcept
{
    try {
        std::string message;
        try {
            throw;
        } catch (const Exception& e) {
            message = e.Message();
        } catch (const std::bad_alloc&) {
            message = EOutOfMemory().Message();
        } catch (const std::exception& e) {
            message = e.what();
        }
        ShowException(message);
    } catch (...) {
        // Nothing may leave the handler: it runs inside window procedures.
    }
}

void TApplication::ShowException(const std::string& message)
{
    const std::string text = ErrorBoxText(message);
    const TCursor saved = Screen->Cursor();
    Screen->SetCursor(crDefault);
    {
        const HWND owner = DialogOwner();   // before the scope disables the wizard
        ModalScope modal;
        MessageBoxA(owner, text.c_str(), Title.c_str(), MB_OK | MB_ICONERROR);
    }
    Screen->SetCursor(saved);
}

std::string ErrorBoxText(const std::string& message)
{
    std::string text = message;
    if (!text.empty() && static_cast<unsigned char>(text.back()) > '.')
        text += '.';
    return text;
}

std::string CurrentErrorText()
{
    try {
        throw;
    } catch (const Exception& e) {
        return ErrorBoxText(e.Message());
    } catch (const std::bad_alloc&) {
        return ErrorBoxText(EOutOfMemory().Message());
    } catch (const std::exception& e) {
        return ErrorBoxText(e.what());
    }
}

std::string CurrentErrorDetail()
{
    try {
        throw;
    } catch (const Exception& e) {
        return e.Detail();
    } catch (...) {
        return "";
    }
}

ModalScope::ModalScope() : active_(GetActiveWindow()), focus_(GetFocus())
{
    EnumThreadWindows(GetCurrentThreadId(), DisableWindow, reinterpret_cast<LPARAM>(this));
}

BOOL CALLBACK ModalScope::DisableWindow(HWND window, LPARAM self)
{
    if (window != Application->Handle && IsWindowVisible(window) && IsWindowEnabled(window)) {
        auto& scope = *reinterpret_cast<ModalScope*>(self);
        try {
            scope.disabled_.push_back(window);
        } catch (...) {
            return FALSE;   // out of memory: leave the rest enabled rather than lose track of them
        }
        EnableWindow(window, FALSE);
    }
    return TRUE;
}

ModalScope::~ModalScope()
{
    for (HWND window : disabled_)
        if (IsWindow(window))
            EnableWindow(window, TRUE);
    if (active_ && IsWindow(active_))
        SetActiveWindow(active_);
    if (focus_ && IsWindow(focus_))
        ::SetFocus(focus_);
}

TForm::TForm(int clientWidth96, int clientHeight96) : TWinContainer(nullptr)
{
    // The form's font; the controls take it unless they have their own.
    font_ = CreateScreenFont("MS Shell Dlg", 8);
    CreateContainer(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_CLIPCHILDREN,
                    WS_EX_APPWINDOW | WS_EX_CONTROLPARENT | WS_EX_DLGMODALFRAME, RECT{}, nullptr);
    RECT frame{0, 0, ScaleToScreen(clientWidth96), ScaleToScreen(clientHeight96)};
    AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrA(handle_, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongPtrA(handle_, GWL_EXSTYLE)));
    SetWindowPos(handle_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

TForm::~TForm()
{
    // The derived form is gone: its handlers must not run while the window goes.
    OnDestroy = TNotifyEvent();
    DestroyHandle();
}

void TForm::DestroyHandle()
{
    if (handle_)
        DestroyWindow(handle_);
}

void TForm::Show()
{
    RECT frame{};
    GetWindowRect(handle_, &frame);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    SetWindowPos(handle_, nullptr, (GetSystemMetrics(SM_CXSCREEN) - width) / 2,
                 (GetSystemMetrics(SM_CYSCREEN) - height) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(handle_, SW_SHOWNORMAL);
    if (ActiveControl)
        ActiveControl->SetFocus();
}

bool TForm::ContainerMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    switch (message) {
    case WM_CLOSE:
        // Disabled, the form is under a modal box whose caller is still at work (an installation,
        // say): as for a window under a system dialog, closing is ignored until the box is closed.
        // Obeyed, it would end the box's loop and let that work go on with no window to show it.
        if (!IsWindowEnabled(handle_)) {
            result = 0;
            return true;
        }
        // Closing the main form ends the application; the window goes when the loop has ended.
        ShowWindow(handle_, SW_HIDE);
        if (Application->MainForm() == this)
            Application->Terminate();
        result = 0;
        return true;
    case WM_DESTROY:
        if (OnDestroy)
            OnDestroy(this);
        return false;
    default:
        return TWinContainer::ContainerMessage(message, wParam, lParam, result);
    }
}
