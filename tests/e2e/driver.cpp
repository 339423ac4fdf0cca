/*
 * Drives another process's windows from outside, the way a person at the screen would: it starts
 * the program, finds its main window by caption, fills and clicks controls through window
 * messages, and reads the boxes that open. SetupProcess owns the process handles, and
 * WaitForMainWindow stores the window that later calls use as default parent, as owner of boxes
 * and as the one window that is not a box, so it comes first. Waiting is done by polling against a
 * tick count, and a step that fails mostly ends in a DriverError saying what was seen instead. The
 * second half copies screen pixels into an Image, compares them with system icons and writes them
 * out as PNG.
 */
#include "driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace e2e {

namespace {

// One message sent to the program. A program that has not looked at its messages for a few seconds
// counts as hung, and a message to it fails at once; SetSendPatience lifts that for slow runs.
UINT sendMs = 5000;
UINT sendFlags = SMTO_ABORTIFHUNG;

DWORD Now()
{
    return GetTickCount();
}

bool Expired(DWORD start, DWORD timeoutMs)
{
    // Unsigned subtraction stays right when the tick count wraps to zero: start 0xFFFFFFF0 and now
    // 0x10 give 0x20, so 32 ms have passed.
    return Now() - start >= timeoutMs;
}

std::string Seconds(DWORD ms)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f s", ms / 1000.0);
    return buffer;
}

LRESULT Send(HWND hwnd, UINT message, WPARAM w, LPARAM l)
{
    // The window's own answer arrives in result, while the call's return value tells only whether
    // there was an answer. An answer of 0 is therefore valid and does not throw.
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutA(hwnd, message, w, l, sendFlags, sendMs, &result))
        throw DriverError("the program did not answer message " + std::to_string(message) + " to its window (class " +
                          ClassOf(hwnd) + ") within " + Seconds(sendMs));
    return static_cast<LRESULT>(result);
}

BOOL CALLBACK CollectWindow(HWND hwnd, LPARAM list)
{
    // The LPARAM must point to a std::vector<HWND>. Returning TRUE keeps the enumeration going, so
    // callers get the full list and filter it afterwards.
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(hwnd);
    return TRUE;
}

bool HasEditInside(HWND hwnd)
{
    // EnumChildWindows also descends into children of children, so an edit box nested in a panel
    // or an inner dialog counts too.
    std::vector<HWND> children;
    EnumChildWindows(hwnd, CollectWindow, reinterpret_cast<LPARAM>(&children));
    return std::any_of(children.begin(), children.end(), [](HWND c) { return _stricmp(ClassOf(c).c_str(), "Edit") == 0; });
}

bool Visible(HWND hwnd)
{
    // IsWindowVisible looks at the style alone and is also true for a window of zero size, which a
    // person could not see; the rectangle test rules such windows out.
    RECT r;
    return IsWindowVisible(hwnd) && GetWindowRect(hwnd, &r) && r.right > r.left && r.bottom > r.top;
}

}  // namespace

void SetSendPatience(DWORD ms)
{
    // Both values are shared by the whole driver, so this changes the sends of each SetupProcess
    // from here on. SMTO_NORMAL waits the full time even when the system regards the program as
    // hung.
    sendMs = ms;
    sendFlags = SMTO_NORMAL;
}

std::string StripAccel(const std::string& caption)
{
    std::string out;
    for (std::size_t i = 0; i < caption.size(); ++i) {
        // A single & marks the access key and is dropped, a doubled one stands for a real
        // ampersand: "&Finish" gives "Finish" and "A && B" gives "A & B". A lone & at the end
        // vanishes as well.
        if (caption[i] == '&') {
            if (i + 1 < caption.size() && caption[i + 1] == '&')
                out += caption[++i];
            continue;
        }
        out += caption[i];
    }
    return out;
}

std::string ClassOf(HWND hwnd)
{
    char name[256] = "";
    GetClassNameA(hwnd, name, sizeof name);
    return name;
}

namespace {

// The text of a window, or false when the program does not answer within the time.
bool TryTextOf(HWND hwnd, UINT timeoutMs, std::string& text, const char** unanswered)
{
    // Asks for the length first and then for the text, each with its own timeout, so one call can
    // take up to twice timeoutMs. On failure `unanswered` names the message that got no reply; on
    // success it is left untouched.
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutA(hwnd, WM_GETTEXTLENGTH, 0, 0, sendFlags, timeoutMs, &length)) {
        *unanswered = "WM_GETTEXTLENGTH";
        return false;
    }
    // WM_GETTEXT counts the terminating zero in the buffer size, hence one more than the length.
    text.assign(length + 1, '\0');
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutA(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), sendFlags,
                             timeoutMs, &copied)) {
        *unanswered = "WM_GETTEXT";
        return false;
    }
    // The reported length may be larger than the real text, and the text may change between the
    // two messages. The smaller number drops both the terminator and unused zeros.
    text.resize(std::min<std::size_t>(copied, length));
    return true;
}

}  // namespace

std::string TextOf(HWND hwnd)
{
    std::string text;
    const char* unanswered = "";
    if (!TryTextOf(hwnd, sendMs, text, &unanswered))
        throw DriverError(std::string("the program did not answer ") + unanswered + " within " + Seconds(sendMs));
    return text;
}

std::string Quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else
            out += c;
    }
    return out + "\"";
}

namespace {

std::wstring Widened(const std::string& text)
{
    // The wide text is sized by the byte count and then cut to what was converted. Empty input
    // converts to length 0 and gives an empty string.
    std::wstring wide(text.size(), L'\0');
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                                           static_cast<int>(wide.size()));
    wide.resize(static_cast<std::size_t>(length > 0 ? length : 0));
    return wide;
}

}  // namespace

SetupProcess::SetupProcess(const std::string& exePath, const std::string& currentDir, const std::string& arguments,
                           HANDLE output)
    : SetupProcess(exePath, currentDir, Widened(arguments), output)
{
}

SetupProcess::SetupProcess(const std::string& exePath, const std::string& currentDir, const std::wstring& arguments,
                           HANDLE output)
{
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // The program's output and error both go to the one handle. The handle must be inheritable, as
    // CreateProcessW is told below to pass on handles only when an output is given.
    if (output) {
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = output;
        si.hStdError = output;
    }
    const std::wstring exe = Widened(exePath);
    const std::wstring folder = Widened(currentDir);
    // The quotes keep a path with spaces together as the program's first argument. Arguments are
    // appended as they are, so the caller must quote any that contain spaces.
    std::wstring commandLine = L"\"" + exe + L"\"";
    if (!arguments.empty())
        commandLine += L" " + arguments;
    // An empty currentDir becomes null, which lets the program start in the driver's own current
    // directory. CreateProcessW needs a writable command line, so commandLine is not const.
    const auto start = [&] {
        return CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, output ? TRUE : FALSE, 0, nullptr,
                              currentDir.empty() ? nullptr : folder.c_str(), &si, &pi_) != FALSE;
    };
    // Wine's process start has failed with ERROR_INTERNAL_ERROR once in a loaded full run, and never in
    // reruns of that case: that one error gets a second try; every other fails the case at once.
    bool started = start();
    if (!started && GetLastError() == ERROR_INTERNAL_ERROR) {
        Sleep(200);
        started = start();
    }
    if (!started)
        throw DriverError("cannot start " + exePath + " in " + currentDir + ": error " + std::to_string(GetLastError()));
}

SetupProcess::~SetupProcess()
{
    // Ending the process needs its handle, so Kill runs before the handles are closed. A program
    // still open when a test leaves the scope is thereby ended too.
    Kill();
    if (pi_.hThread)
        CloseHandle(pi_.hThread);
    if (pi_.hProcess)
        CloseHandle(pi_.hProcess);
}

bool SetupProcess::Running() const
{
    // A wait of 0 ms returns at once, and WAIT_TIMEOUT means the process has not ended. Unlike a
    // look at the exit code, this cannot mistake a program that ended with 259 (STILL_ACTIVE) for
    // a running one.
    return pi_.hProcess && WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT;
}

std::vector<HWND> SetupProcess::TopLevelWindows() const
{
    std::vector<HWND> all;
    EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&all));
    std::vector<HWND> ours;
    for (HWND hwnd : all) {
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        // Windows are matched by process id, so those of a further process started by the program
        // do not appear here.
        if (pid == pi_.dwProcessId)
            ours.push_back(hwnd);
    }
    return ours;
}

std::vector<std::pair<HWND, bool>> SetupProcess::AnyWindows() const
{
    std::vector<std::pair<HWND, bool>> windows;
    for (HWND hwnd : TopLevelWindows())
        windows.emplace_back(hwnd, false);
    // EnumWindows leaves out message-only windows, so they are walked separately under
    // HWND_MESSAGE, each search starting after the window found last. The flag in the pair is true
    // for these.
    for (HWND hwnd = nullptr; (hwnd = FindWindowExA(HWND_MESSAGE, hwnd, nullptr, nullptr)) != nullptr;) {
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        if (pid == pi_.dwProcessId)
            windows.emplace_back(hwnd, true);
    }
    return windows;
}

HWND SetupProcess::WaitForMainWindow(const std::string& caption, DWORD timeoutMs)
{
    // A fresh process may show its window before it looks at its messages (Wine still starting
    // things under it); such a window is asked again until the start's own time runs out.
    const DWORD start = Now();
    for (;;) {
        for (HWND hwnd : TopLevelWindows()) {
            std::string text;
            const char* unanswered = "";
            // The cheap checks come first, so only a visible window with an edit box is sent
            // messages. TryTextOf is used instead of TextOf because a window that does not answer
            // yet must not end the wait.
            if (Visible(hwnd) && HasEditInside(hwnd) && TryTextOf(hwnd, sendMs, text, &unanswered) && text == caption)
                return main_ = hwnd;
        }
        // Checked after the windows in each round, so a program that ends early is reported with
        // its exit code at once instead of after the full timeout.
        if (!Running()) {
            DWORD code = 0;
            GetExitCodeProcess(pi_.hProcess, &code);
            throw DriverError("Setup.exe ended (exit code " + std::to_string(code) + ") before a window captioned " +
                              Quoted(caption) + " appeared");
        }
        if (Expired(start, timeoutMs)) {
            // Gathers what the process does show for the error message. Each text gets a shorter
            // limit of 1000 ms, and a silent window is listed as not answering instead of hiding
            // the real error.
            std::string seen;
            for (HWND hwnd : TopLevelWindows()) {
                std::string text;
                const char* unanswered = "";
                if (IsWindowVisible(hwnd))
                    seen += " [" + ClassOf(hwnd) + " " +
                            (TryTextOf(hwnd, 1000, text, &unanswered) ? Quoted(text) : std::string("(not answering)")) + "]";
            }
            throw DriverError("no window captioned " + Quoted(caption) + " with an edit box within " +
                              Seconds(timeoutMs) + "; visible windows of the process:" + (seen.empty() ? " none" : seen));
        }
        Sleep(50);
    }
}

std::vector<HWND> SetupProcess::Children(HWND parent) const
{
    std::vector<HWND> children;
    // Without a parent the main window is used, so WaitForMainWindow must have succeeded before.
    // With both null, EnumChildWindows would list the top-level windows of the whole desktop.
    EnumChildWindows(parent ? parent : main_, CollectWindow, reinterpret_cast<LPARAM>(&children));
    return children;
}

HWND SetupProcess::Control(const std::string& className, const std::string& caption, HWND parent) const
{
    std::string seen;
    for (HWND c : Children(parent)) {
        if (_stricmp(ClassOf(c).c_str(), className.c_str()) != 0)
            continue;
        const std::string text = TextOf(c);
        // Access keys are removed on both sides, so a caller may ask for "Finish" or "&Finish"
        // alike. The captions that did not match are kept for the error message.
        if (StripAccel(text) == StripAccel(caption))
            return c;
        seen += " " + Quoted(text);
    }
    throw DriverError("no " + className + " control " + Quoted(caption) + " in the window; " + className +
                      " controls there:" + (seen.empty() ? " none" : seen));
}

HWND SetupProcess::FirstOfClass(const std::string& className, HWND parent) const
{
    for (HWND c : Children(parent))
        if (_stricmp(ClassOf(c).c_str(), className.c_str()) == 0)
            return c;
    throw DriverError("no " + className + " control in the window");
}

void SetupProcess::SetText(HWND control, const std::string& text) const
{
    // Replaces the whole content. The system carries the string of WM_SETTEXT over to the other
    // process, and the call returns once the control has handled it.
    Send(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

void SetupProcess::TypeChars(HWND control, const std::string& text) const
{
    // Going through unsigned char keeps a byte such as 0xE9 at 233; a signed char would be
    // extended to a huge WPARAM. Unlike SetText this goes in at the caret, one character at a
    // time; the 1 is the repeat count.
    for (unsigned char c : text)
        Send(control, WM_CHAR, c, 1);
}

void SetupProcess::Click(HWND button) const
{
    // Posted, not sent: a click that opens a modal box does not return until the box is closed, so
    // a sent one would time out. On return the click is merely queued, and the caller has to wait
    // for its effect.
    if (!PostMessageA(button, BM_CLICK, 0, 0))
        throw DriverError("cannot post a click to the button: error " + std::to_string(GetLastError()));
}

void SetupProcess::Close() const
{
    // Posted for the same reason as a click, since closing may bring up a question box. Follow it
    // with WaitForBox or WaitForExit.
    PostMessageA(main_, WM_CLOSE, 0, 0);
}

void SetupProcess::CloseAndWait() const
{
    DWORD_PTR result = 0;
    // The send can also fail because the window was destroyed while handling the message, which is
    // the wanted result. So it is an error only if the window still exists.
    if (!SendMessageTimeoutA(main_, WM_CLOSE, 0, 0, SMTO_NORMAL, kWaitMs, &result) && IsWindow(main_))
        throw DriverError("the wizard window did not handle the close within " + Seconds(kWaitMs));
}

HWND SetupProcess::Focus() const
{
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    // GetFocus would see only the driver's own thread. This asks the thread the program started
    // with, so focus in a window of another thread is not found; null means no focus or a failed
    // call.
    if (!GetGUIThreadInfo(pi_.dwThreadId, &info))
        return nullptr;
    return info.hwndFocus;
}

HWND SetupProcess::WaitForFocus(HWND expected, DWORD timeoutMs) const
{
    const DWORD start = Now();
    HWND focus = Focus();
    while (focus != expected && !Expired(start, timeoutMs)) {
        Sleep(20);
        focus = Focus();
    }
    // Does not throw on timeout but returns the window that has the focus at the end, so the
    // caller must compare it with the expected one.
    return focus;
}

Box SetupProcess::ReadBox(HWND hwnd) const
{
    Box box;
    box.hwnd = hwnd;
    box.className = ClassOf(hwnd);
    box.caption = TextOf(hwnd);
    // A modal box disables its owner while it is open. Before the main window is known this is
    // false.
    box.ownerDisabled = main_ && !IsWindowEnabled(main_);
    for (HWND c : Children(hwnd)) {
        if (!IsWindowVisible(c))
            continue;
        const std::string cls = ClassOf(c);
        if (_stricmp(cls.c_str(), "Static") == 0) {
            const LONG style = GetWindowLongA(c, GWL_STYLE);
            // The control type sits in the low style bits beside other flags, so it is masked out
            // before comparing. An icon control is skipped as text whether or not it holds an
            // icon.
            if ((style & SS_TYPEMASK) == SS_ICON) {
                if (Send(c, STM_GETICON, 0, 0) != 0) {
                    box.hasIcon = true;
                    GetWindowRect(c, &box.iconRect);
                }
                continue;
            }
            const std::string text = TextOf(c);
            // Several text controls are joined with a bar in the order of enumeration: "Copying"
            // and "50%" read as "Copying|50%".
            if (!text.empty())
                box.text += (box.text.empty() ? "" : "|") + text;
        } else if (_stricmp(cls.c_str(), "Button") == 0) {
            box.buttons.push_back(StripAccel(TextOf(c)));
        }
    }
    return box;
}

Box SetupProcess::WaitForBox(DWORD timeoutMs) const
{
    const DWORD start = Now();
    for (;;) {
        for (HWND hwnd : TopLevelWindows()) {
            // Any other visible top-level window of the process is a candidate. One without
            // buttons yet is read again in the next round.
            if (hwnd == main_ || !Visible(hwnd))
                continue;
            Box box = ReadBox(hwnd);
            if (!box.buttons.empty())   // fully built
                return box;
        }
        if (!Running()) {
            DWORD code = 0;
            GetExitCodeProcess(pi_.hProcess, &code);
            throw DriverError("Setup.exe ended (exit code " + std::to_string(code) +
                              ") while a message box was expected");
        }
        if (Expired(start, timeoutMs))
            throw DriverError("no message box or dialog of Setup.exe appeared within " + Seconds(timeoutMs));
        Sleep(50);
    }
}

bool SetupProcess::NoBoxWithin(DWORD ms) const
{
    // Looks at least once, also for 0 ms: a check of "no box" that never looks cannot fail.
    const DWORD start = Now();
    for (;;) {
        for (HWND hwnd : TopLevelWindows())
            if (hwnd != main_ && Visible(hwnd))
                return false;
        // A true answer costs the whole time, a false one comes as soon as a box is seen.
        // NoBoxWithin(0) therefore makes exactly one look.
        if (Expired(start, ms))
            return true;
        Sleep(50);
    }
}

bool SetupProcess::NoFurtherBox(DWORD timeoutMs) const
{
    if (!main_)
        throw DriverError("NoFurtherBox before the wizard window was found");
    // A box that follows another is made on the wizard's thread while it handles what ended the
    // first; the wizard is enabled again only once no modal box holds it, and two messages sent
    // to its thread return only after what it had queued before them.
    const DWORD start = Now();
    while (!IsWindowEnabled(main_)) {
        // A disabled wizard with a visible box means a further box is open; disabled without one
        // is a passing state, waited out until the timeout.
        if (!NoBoxWithin(0))
            return false;
        if (Expired(start, timeoutMs))
            throw DriverError("the wizard window stayed disabled " + Seconds(timeoutMs) + " without a box");
        Sleep(20);
    }
    for (int i = 0; i < 2; ++i) {
        DWORD_PTR result = 0;
        if (!SendMessageTimeoutA(main_, WM_NULL, 0, 0, SMTO_NORMAL, timeoutMs, &result))
            throw DriverError("the wizard window did not answer within " + Seconds(timeoutMs));
    }
    // The enabled state is tested once more because a box disables the wizard before it becomes
    // visible itself.
    return NoBoxWithin(0) && IsWindowEnabled(main_);
}

void SetupProcess::Press(const Box& box, const std::string& button, DWORD timeoutMs) const
{
    HWND target = nullptr;
    // Only the caption in the window loses its access key here, not the name asked for: "OK" finds
    // "&OK", but asking for "&OK" finds nothing.
    for (HWND c : Children(box.hwnd))
        if (IsWindowVisible(c) && _stricmp(ClassOf(c).c_str(), "Button") == 0 && StripAccel(TextOf(c)) == button) {
            target = c;
            break;
        }
    if (!target)
        throw DriverError("no button " + Quoted(button) + " in the box " + Quoted(box.caption) + " " + Quoted(box.text));
    Click(target);
    const DWORD start = Now();
    // Waits until the box is gone or hidden; otherwise the next WaitForBox could pick up the same
    // box again.
    while (IsWindow(box.hwnd) && IsWindowVisible(box.hwnd)) {
        if (Expired(start, timeoutMs))
            throw DriverError("the box " + Quoted(box.caption) + " " + Quoted(box.text) + " stayed open " +
                              Seconds(timeoutMs) + " after " + Quoted(button) + " was pressed");
        Sleep(20);
    }
}

DWORD SetupProcess::WaitForExit(DWORD timeoutMs)
{
    if (WaitForSingleObject(pi_.hProcess, timeoutMs) != WAIT_OBJECT_0)
        throw DriverError("Setup.exe did not end within " + Seconds(timeoutMs));
    DWORD code = 0;
    GetExitCodeProcess(pi_.hProcess, &code);
    return code;
}

void SetupProcess::Kill()
{
    if (Running()) {
        TerminateProcess(pi_.hProcess, 255);
        // TerminateProcess only starts the end of the process. The wait gives files the program
        // held open time to be released before the caller goes on.
        WaitForSingleObject(pi_.hProcess, 5000);
    }
}

COLORREF Image::Pixel(int x, int y) const
{
    // Pixels lie row by row from the top, three bytes each in the order blue, green, red: with
    // width 10, x 3 and y 2 the offset is (20 + 3) * 3 = 69. The coordinates are not checked, so
    // they must lie inside the image.
    const std::uint8_t* p = &bgr[(static_cast<std::size_t>(y) * width + x) * 3];
    return RGB(p[2], p[1], p[0]);
}

namespace {

// Copies a 24-bit top-down DIB section into an Image.
struct Canvas {
    HDC dc = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ old = nullptr;
    // This memory belongs to the bitmap and is gone once the bitmap is deleted, which is why Take
    // copies it.
    void* bits = nullptr;
    int width, height;

    Canvas(int w, int h) : width(w), height(h)
    {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = w;
        // A negative height puts the top row first in memory. With a positive one the images would
        // come out upside down.
        info.bmiHeader.biHeight = -h;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 24;
        info.bmiHeader.biCompression = BI_RGB;
        dc = CreateCompatibleDC(nullptr);
        bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (!bitmap)
            throw DriverError("cannot create a bitmap of " + std::to_string(w) + " x " + std::to_string(h));
        old = SelectObject(dc, bitmap);
    }
    ~Canvas()
    {
        // A bitmap cannot be deleted while it is selected into a device context, so the old one is
        // put back first.
        SelectObject(dc, old);
        DeleteObject(bitmap);
        DeleteDC(dc);
    }
    Image Take() const
    {
        // GDI may still hold drawing calls back in a batch; they must be finished before the pixel
        // memory is read directly.
        GdiFlush();
        Image image;
        image.width = width;
        image.height = height;
        image.bgr.resize(static_cast<std::size_t>(width) * height * 3);
        // DIB rows are padded to a multiple of four bytes, Image rows are not: a width of 5 gives
        // 15 bytes of pixels and a stride of 16. Hence the copy row by row.
        const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
        for (int y = 0; y < height; ++y)
            std::memcpy(&image.bgr[static_cast<std::size_t>(y) * width * 3], static_cast<const char*>(bits) + y * stride,
                        static_cast<std::size_t>(width) * 3);
        return image;
    }
};

}  // namespace

Image CaptureScreen(const RECT& r)
{
    const int w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0)
        throw DriverError("nothing to capture: empty rectangle");
    Canvas canvas(w, h);
    HDC screen = GetDC(nullptr);
    // Copies what the screen shows at that place, so a window lying over the wanted one gets into
    // the picture.
    const BOOL ok = BitBlt(canvas.dc, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    ReleaseDC(nullptr, screen);
    if (!ok)
        throw DriverError("cannot copy from the screen: error " + std::to_string(GetLastError()));
    return canvas.Take();
}

Image CaptureWindow(HWND hwnd)
{
    RECT r;
    if (!GetWindowRect(hwnd, &r))
        throw DriverError("cannot capture a window that is gone");
    return CaptureScreen(r);
}

Image RenderSystemIcon(LPCSTR id, int width, int height, COLORREF background)
{
    Canvas canvas(width, height);
    HBRUSH brush = CreateSolidBrush(background);
    RECT all{0, 0, width, height};
    // The icon has transparent parts, so the background must be painted before it is drawn.
    // LoadIconA returns a shared system icon, which must not be destroyed.
    FillRect(canvas.dc, &all, brush);
    DeleteObject(brush);
    HICON icon = LoadIconA(nullptr, id);
    if (!icon || !DrawIconEx(canvas.dc, 0, 0, icon, width, height, 0, nullptr, DI_NORMAL))
        throw DriverError("cannot draw a system icon here");
    return canvas.Take();
}

double Difference(const Image& a, const Image& b)
{
    // Images of different size, or empty ones, count as the largest possible difference, so
    // callers need no size check.
    if (a.width != b.width || a.height != b.height || a.bgr.empty())
        return 255.0;
    double sum = 0;
    for (std::size_t i = 0; i < a.bgr.size(); ++i)
        sum += a.bgr[i] > b.bgr[i] ? a.bgr[i] - b.bgr[i] : b.bgr[i] - a.bgr[i];
    // The mean over all colour bytes, from 0 to 255: single pixels 10, 20, 30 and 13, 20, 24
    // differ by (3 + 0 + 6) / 3 = 3.
    return sum / static_cast<double>(a.bgr.size());
}

namespace {

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0)
{
    static std::uint32_t table[256];
    // Entry 0 is zero even in the finished table, while entry 1 is not, so entry 1 tells whether
    // the table has been filled.
    if (!table[1])
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void PutBE32(std::string& out, std::uint32_t v)
{
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

void Chunk(std::string& out, const char* type, const std::string& data)
{
    // In a PNG chunk the length counts the data alone, while the checksum covers the four type
    // letters and the data.
    PutBE32(out, static_cast<std::uint32_t>(data.size()));
    const std::string typed = std::string(type, 4) + data;
    out += typed;
    PutBE32(out, Crc32(reinterpret_cast<const std::uint8_t*>(typed.data()), typed.size()));
}

}  // namespace

// An uncompressed PNG (stored deflate blocks): small code, readable by every viewer.
void WritePng(const std::string& path, const Image& image)
{
    std::string raw;
    // Each row is one filter byte followed by its pixels: an image of 2 x 2 takes (2 * 3 + 1) * 2
    // = 14 bytes.
    raw.reserve((static_cast<std::size_t>(image.width) * 3 + 1) * image.height);
    for (int y = 0; y < image.height; ++y) {
        raw += '\0';   // filter: none
        for (int x = 0; x < image.width; ++x) {
            const std::uint8_t* p = &image.bgr[(static_cast<std::size_t>(y) * image.width + x) * 3];
            raw += static_cast<char>(p[2]);
            raw += static_cast<char>(p[1]);
            raw += static_cast<char>(p[0]);
        }
    }
    std::string z = "\x78\x01";
    // A stored block holds at most 65535 bytes, as its length has 16 bits: 70000 bytes become
    // blocks of 65535 and 4465, and only the second carries the final mark. The test for 0 gives
    // empty data its one required block.
    for (std::size_t at = 0; at < raw.size() || at == 0; at += 65535) {
        const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
        z += static_cast<char>(at + n >= raw.size() ? 1 : 0);
        // Length and its complement follow, low byte first: 4465 is 0x1171 and is written 71 11 8E
        // EE.
        z += static_cast<char>(n & 0xFF);
        z += static_cast<char>(n >> 8);
        z += static_cast<char>(~n & 0xFF);
        z += static_cast<char>((~n >> 8) & 0xFF);
        z.append(raw, at, n);
        if (raw.empty())
            break;
    }
    // The Adler-32 sum that ends a zlib stream, taken over the raw rows and not over the blocks.
    // Unlike the block lengths it is stored high byte first.
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    PutBE32(z, (b << 16) | a);

    std::string header;
    PutBE32(header, static_cast<std::uint32_t>(image.width));
    PutBE32(header, static_cast<std::uint32_t>(image.height));
    // The explicit length keeps the zero bytes; without it the string would stop after the first
    // two.
    header += std::string("\x08\x02\x00\x00\x00", 5);   // 8 bits, RGB, deflate, no filter set, no interlace

    std::string png = "\x89PNG\r\n\x1a\n";
    Chunk(png, "IHDR", header);
    Chunk(png, "IDAT", z);
    Chunk(png, "IEND", "");

    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw DriverError("cannot create " + path + ": error " + std::to_string(GetLastError()));
    DWORD written = 0;
    const BOOL ok = WriteFile(h, png.data(), static_cast<DWORD>(png.size()), &written, nullptr);
    CloseHandle(h);
    // A short write counts as a failure too, since it would leave a cut-off picture behind.
    if (!ok || written != png.size())
        throw DriverError("cannot write " + path);
}

std::string WinPath(const std::string& path)
{
    // Wine shows the Unix root as drive Z: by default, so "/tmp/a.png" becomes "Z:\tmp\a.png". A
    // path that does not begin with a slash is returned unchanged.
    if (path.empty() || path[0] != '/')
        return path;
    std::string out = "Z:" + path;
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

std::string IconOnScreen(const Box& box)
{
    const struct {
        const char* name;
        LPCSTR id;
    } icons[] = {{"error", IDI_ERROR}, {"warning", IDI_WARNING}, {"information", IDI_INFORMATION},
                 {"question", IDI_QUESTION}};
    // The rectangle comes from ReadBox and is in screen coordinates. The box must have an icon, as
    // CaptureScreen throws on an empty rectangle.
    const int w = box.iconRect.right - box.iconRect.left, h = box.iconRect.bottom - box.iconRect.top;
    std::string best = "none";
    const DWORD start = GetTickCount();
    do {   // the box may not have painted yet
        const Image shown = CaptureScreen(box.iconRect);
        double bestDiff = 20.0;   // more than this: no system icon
        for (const auto& icon : icons) {
            // Each icon is drawn in the size shown and on the colour of the captured corner pixel,
            // so that the box's background does not add to the difference. The closest one below
            // the limit wins.
            const double d = Difference(shown, RenderSystemIcon(icon.id, w, h, shown.Pixel(0, 0)));
            if (d < bestDiff) {
                bestDiff = d;
                best = icon.name;
            }
        }
        if (best != "none")
            break;
        // No match yet: captures anew about every 100 ms for some three seconds, after which the
        // answer stays "none".
        Sleep(100);
    } while (GetTickCount() - start < 3000);
    return best;
}

}  // namespace e2e
