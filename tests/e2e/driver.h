// Drives a running Setup.exe from another process, as a person at the screen would: finds its
// window and controls, types, clicks, reads and answers the message boxes, and waits for the end.
// Every wait is bounded; a wait that runs out throws DriverError with what it waited for.
#pragma once

#include <windows.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

constexpr DWORD kWaitMs = 10000;         // any one step of the window
constexpr DWORD kStartMs = 30000;        // the first window of a fresh process (Wine starts slowly)

struct DriverError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Messages to the program wait up to this long, and a program that seems hung gets that long too
// (for runs where everything is slow, such as under emulation).
void SetSendPatience(DWORD ms);

// A caption without its access-key marks: "&Finish" -> "Finish", "&&" -> "&".
std::string StripAccel(const std::string& caption);
std::string ClassOf(HWND hwnd);
// The text of any window, also of another process's edit box (WM_GETTEXT, bounded).
std::string TextOf(HWND hwnd);
std::string Quoted(const std::string& text);    // for messages: control characters made visible

// What a person sees of a message box or dialog.
struct Box {
    HWND hwnd = nullptr;
    std::string className;
    std::string caption;
    std::string text;                    // the Static texts (not icons), joined by "|" when several
    std::vector<std::string> buttons;    // button captions without "&"
    bool hasIcon = false;                // a visible icon Static holding an icon
    RECT iconRect{};                     // its place on the screen, when hasIcon
    bool ownerDisabled = false;          // was the wizard window disabled while the box was up
};

class SetupProcess {
public:
    // Starts the program with the given current directory ("" = the driver's own), the arguments
    // after its name as they go on a command line, and, when given, an inheritable handle that
    // becomes its standard output and error.
    SetupProcess(const std::string& exePath, const std::string& currentDir, const std::string& arguments = "",
                 HANDLE output = nullptr);
    // The same with the arguments in UTF-16, as a tool started through the wide call passes them
    // (characters that the ANSI code page cannot hold among them).
    SetupProcess(const std::string& exePath, const std::string& currentDir, const std::wstring& arguments,
                 HANDLE output = nullptr);
    ~SetupProcess();                     // kills the process if it still runs
    SetupProcess(const SetupProcess&) = delete;
    SetupProcess& operator=(const SetupProcess&) = delete;

    DWORD Pid() const { return pi_.dwProcessId; }
    bool Running() const;
    // Every window the process has at this moment, hidden and message-only ones included; the
    // flag tells a message-only window (found among them, so known even once it is gone).
    std::vector<std::pair<HWND, bool>> AnyWindows() const;

    // The wizard window: visible, of this process, with this caption and an edit box inside.
    HWND WaitForMainWindow(const std::string& caption, DWORD timeoutMs = kStartMs);
    HWND Main() const { return main_; }

    // Children of a window (the main window by default), by class and caption without "&".
    HWND Control(const std::string& className, const std::string& caption, HWND parent = nullptr) const;
    HWND FirstOfClass(const std::string& className, HWND parent = nullptr) const;
    std::vector<HWND> Children(HWND parent = nullptr) const;

    void SetText(HWND control, const std::string& text) const;
    void TypeChars(HWND control, const std::string& text) const;   // WM_CHAR, one per character
    // Posts the click, so that a modal box opened by it does not block the driver.
    void Click(HWND button) const;
    void Close() const;                  // the close box: WM_CLOSE to the wizard window
    // The same, sent: returns once the wizard has handled it (a modal box up meanwhile keeps the
    // wizard's own loop answering, so this returns while that box stays).
    void CloseAndWait() const;

    // The keyboard focus of the program's thread, null when none.
    HWND Focus() const;
    // The focus once it is on that window, or wherever it still is when the time runs out: the
    // program moves it after a box or the browser has gone, not at once.
    HWND WaitForFocus(HWND expected, DWORD timeoutMs = kWaitMs) const;

    // Waits for a visible top-level window of the process other than the wizard window.
    Box WaitForBox(DWORD timeoutMs = kWaitMs) const;
    // True when no such window appears within the time (for "nothing is shown" checks); 0 ms
    // looks once.
    bool NoBoxWithin(DWORD ms) const;
    // After a box was answered: true when no further box follows it. Waits for the sign that the
    // moment has passed (the wizard enabled again and its thread through what it had queued),
    // not for a fixed time.
    bool NoFurtherBox(DWORD timeoutMs = kWaitMs) const;
    Box ReadBox(HWND hwnd) const;
    // Presses the box's button of that caption and waits for the box to go.
    void Press(const Box& box, const std::string& button, DWORD timeoutMs = kWaitMs) const;

    // Waits for the process to end and returns its exit code.
    DWORD WaitForExit(DWORD timeoutMs = kWaitMs);
    void Kill();

private:
    PROCESS_INFORMATION pi_{};
    HWND main_ = nullptr;
    std::vector<HWND> TopLevelWindows() const;
};

// A picture of part of the screen, 24-bit, top-down rows of B, G, R.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bgr;
    COLORREF Pixel(int x, int y) const;
};
Image CaptureScreen(const RECT& screenRect);
Image CaptureWindow(HWND hwnd);          // the whole window, frame included, as it is on screen
// The same picture drawn here: an icon of the system (IDI_*) on a plain background, at a size.
Image RenderSystemIcon(LPCSTR id, int width, int height, COLORREF background);
// Mean absolute difference per channel of two pictures of one size (0 = identical, 255 = opposite).
double Difference(const Image& a, const Image& b);
// Which of the system's icons a box shows, judged by what is on the screen: "error", "warning",
// "information", "question" or "none".
std::string IconOnScreen(const Box& box);
void WritePng(const std::string& path, const Image& image);

// Windows path of a Unix path under Wine ("/work/x" -> "Z:\work\x"), unchanged when already one.
std::string WinPath(const std::string& path);

}  // namespace e2e
