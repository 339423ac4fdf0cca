// The application object, its forms and the application-wide cursor.
#pragma once

#include "Controls.h"
#include "Cursor.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

// The cursor shown over every window of the application; crDefault lets each window show its own.
class TScreen {
public:
    TCursor Cursor() const { return cursor_; }
    void SetCursor(TCursor cursor);
    // The cursor that overrides the windows' own; nullptr for crDefault. Our windows show it on
    // WM_SETCURSOR.
    HCURSOR CursorHandle() const;

private:
    TCursor cursor_ = crDefault;
};

// A top-level window with a fixed dialog frame and a close box, in the button-face colour, with
// the given client size at 96 dpi. Created hidden; the application object shows it.
class TForm : public TWinContainer {
public:
    TNotifyEvent OnCreate;    // once, after the controls exist and before the window is shown
    TNotifyEvent OnDestroy;   // once, while the window is destroyed
    TControl* ActiveControl = nullptr;   // gets the keyboard focus when the form is shown

    ~TForm() override;
    HFONT Font() const override { return static_cast<HFONT>(font_.Get()); }
    // Centred on the screen, shown, and the focus to ActiveControl.
    void Show();

protected:
    TForm(int clientWidth96, int clientHeight96);
    bool ContainerMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

private:
    friend class TApplication;
    void DestroyHandle();

    UniqueGdiObject font_;
};

class TApplication : public TObject {
public:
    std::string Title;                 // caption of the program's message boxes
    HWND Handle = nullptr;             // the hidden application window that owns dialogs

    std::string ExeName() const;       // full path of the running program; empty if none can be had
                                       // (or the ANSI code page cannot spell it)
    std::wstring ExeNameW() const;     // the same in UTF-16, whatever its characters
    // The owner of the program's boxes and of the folder browser: the main form once it is on the
    // screen and takes input, the application window before that. Owned by the wizard, a box stays
    // in front of it whenever the wizard is brought back (from the taskbar, say) and never hides
    // behind the disabled window; it still carries no taskbar button of its own.
    HWND DialogOwner() const;

    // COM for this thread (until Run ends) and the hidden application window.
    void Initialize();
    // Creates a form and runs its OnCreate; the first form created is the main form.
    template <class T>
    void CreateForm(T*& reference)
    {
        auto form = std::make_unique<T>();
        reference = form.get();
        AddForm(std::move(form));
    }
    TForm* MainForm() const { return forms_.empty() ? nullptr : forms_.front().get(); }
    // Shows the main form and runs the message loop until Terminate or until the main form is
    // closed; then destroys the forms and ends COM.
    void Run();
    void Terminate();

    // The default error handler, for a catch block: shows the error being handled in the
    // system's error box. Nothing leaves it.
    void HandleException(TObject* Sender) noexcept;
    // The error box: the message with a full stop appended after a character that sorts after
    // ".", the error icon, the application title, owned by DialogOwner().
    void ShowException(const std::string& message);

private:
    void AddForm(std::unique_ptr<TForm> form);

    std::vector<std::unique_ptr<TForm>> forms_;
    bool comInitialized_ = false;
};

// The text of the error box for a message: a full stop appended after a character that sorts
// after ".". A run without a window logs the same text.
std::string ErrorBoxText(const std::string& message);
// For a catch block: the error box's text for the error being handled (an Exception, an
// allocation failure or another library error; anything else passes on).
std::string CurrentErrorText();
// What the log adds to the error being handled (Exception::Detail); empty when nothing.
std::string CurrentErrorDetail();

// While a modal window of the system's own (message box, folder browser) is open: every window of
// this thread is disabled, and the activation and the keyboard focus come back afterwards.
class ModalScope {
public:
    ModalScope();
    ~ModalScope();
    ModalScope(const ModalScope&) = delete;
    ModalScope& operator=(const ModalScope&) = delete;

private:
    static BOOL CALLBACK DisableWindow(HWND window, LPARAM self);
    HWND active_;
    HWND focus_;
    std::vector<HWND> disabled_;
};

extern TApplication* Application;
extern TScreen* Screen;
