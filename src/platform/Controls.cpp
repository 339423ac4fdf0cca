#include "Controls.h"

#include "CommonControls.h"
#include "DllSecurity.h"
#include "Forms.h"

#include <uxtheme.h>
#include <windowsx.h>

#include <cstring>

namespace {

// The window property that links one of our windows to its object.
constexpr char ControlProperty[] = "TControl";

int screenDpi = 0;   // one thread: no guard needed

int ScreenDpi()
{
    if (!screenDpi) {
        HDC screen = GetDC(nullptr);
        const int value = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
        if (screen)
            ReleaseDC(nullptr, screen);
        screenDpi = value > 0 ? value : 96;
    }
    return screenDpi;
}

// Ids for the child windows. The dialog manager sends IDOK (1) and IDCANCEL (2) for Enter and
// Esc, so ours start well above them.
int nextControlId = 1000;

int NextControlId()
{
    return nextControlId++;
}

int Width(const RECT& r)
{
    return r.right - r.left;
}
int Height(const RECT& r)
{
    return r.bottom - r.top;
}

[[noreturn]] void RaiseCreateError()
{
    throw Exception("Error creating window");
}

// The size of one line of text in a font, as a label shows it. Measured in a memory DC: a window's
// own DC costs more to get, and the font's metrics are the same.
SIZE LineSize(HFONT font, const std::string& text)
{
    SIZE size{};
    if (HDC dc = CreateCompatibleDC(nullptr)) {
        HGDIOBJ old = SelectObject(dc, font);
        RECT extent{};
        DrawTextA(dc, text.c_str(), -1, &extent, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
        SelectObject(dc, old);
        DeleteDC(dc);
        size = SIZE{extent.right, extent.bottom};
    }
    return size;
}

// The theme functions, from the system's uxtheme.dll, looked up on first use rather than imported:
// an imported library that is not a known DLL would be looked for beside the program first, before
// any of our code could restrict the search. Without the library, windows go unthemed.
using DrawThemeParentBackgroundProc = HRESULT(WINAPI*)(HWND, HDC, const RECT*);
using EnableThemeDialogTextureProc = HRESULT(WINAPI*)(HWND, DWORD);
bool themeLookedUp = false;   // one thread: no guard needed
DrawThemeParentBackgroundProc drawThemeParentBackground = nullptr;
EnableThemeDialogTextureProc enableThemeDialogTexture = nullptr;

void LookUpTheme()
{
    if (themeLookedUp)
        return;
    themeLookedUp = true;
    // Kept loaded for the life of the process, as an import would be.
    if (HMODULE theme = LoadSystemLibrary("uxtheme.dll")) {
        drawThemeParentBackground = reinterpret_cast<DrawThemeParentBackgroundProc>(
            reinterpret_cast<void*>(GetProcAddress(theme, "DrawThemeParentBackground")));
        enableThemeDialogTexture = reinterpret_cast<EnableThemeDialogTextureProc>(
            reinterpret_cast<void*>(GetProcAddress(theme, "EnableThemeDialogTexture")));
    }
}

}  // namespace

int ScaleToScreen(int pixels96)
{
    return MulDiv(pixels96, ScreenDpi(), 96);
}

UniqueGdiObject CreateScreenFont(const char* face, int points, bool bold)
{
    LOGFONTA font{};
    font.lfHeight = -MulDiv(points, ScreenDpi(), 72);
    font.lfWeight = bold ? FW_BOLD : FW_NORMAL;
    font.lfCharSet = DEFAULT_CHARSET;
    std::strncpy(font.lfFaceName, face, LF_FACESIZE - 1);
    return UniqueGdiObject(CreateFontIndirectA(&font));
}

// ---------------------------------------------------------------------------------------------
// TControl

TControl::~TControl()
{
    if (handle_)
        DestroyWindow(handle_);
}

std::string TControl::Caption() const
{
    std::string text(static_cast<std::size_t>(GetWindowTextLengthA(handle_)) + 1, '\0');
    text.resize(static_cast<std::size_t>(GetWindowTextA(handle_, text.data(), static_cast<int>(text.size()))));
    return text;
}

void TControl::SetCaption(const std::string& caption)
{
    SetWindowTextA(handle_, caption.c_str());
}

bool TControl::Enabled() const
{
    return IsWindowEnabled(handle_) != FALSE;
}

void TControl::SetEnabled(bool enabled)
{
    EnableWindow(handle_, enabled ? TRUE : FALSE);
}

void TControl::SetVisible(bool visible)
{
    ShowWindow(handle_, visible ? SW_SHOW : SW_HIDE);
}

void TControl::SetFocus()
{
    // Through the dialog manager, so that it remembers the focus and an edit box selects its text.
    SendMessageA(GetAncestor(handle_, GA_ROOT), WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(handle_), TRUE);
}

HFONT TControl::Font() const
{
    return font_ ? font_ : parent_ ? parent_->Font() : nullptr;
}

void TControl::SetFont(HFONT font)
{
    font_ = font;
    SendMessageA(handle_, WM_SETFONT, reinterpret_cast<WPARAM>(Font()), TRUE);
}

TControl* TControl::FromHandle(HWND window)
{
    return window ? static_cast<TControl*>(GetPropA(window, ControlProperty)) : nullptr;
}

bool TControl::ParentNotify(UINT, WPARAM, LPARAM, LRESULT&)
{
    return false;
}

bool TControl::ControlMessage(UINT message, WPARAM, LPARAM, LRESULT& result)
{
    if (message == WM_SETCURSOR) {
        if (HCURSOR cursor = Screen->CursorHandle()) {
            ::SetCursor(cursor);
            result = TRUE;
            return true;
        }
    }
    return false;
}

RECT TControl::Scaled(const TBounds& b)
{
    const int left = ScaleToScreen(b.Left), top = ScaleToScreen(b.Top);
    return RECT{left, top, left + ScaleToScreen(b.Width), top + ScaleToScreen(b.Height)};
}

void TControl::Attach(HWND window)
{
    handle_ = window;
    SetPropA(window, ControlProperty, this);
}

void TControl::CreateControl(const char* className, const std::string& caption, DWORD style, DWORD exStyle,
                             const RECT& place, HWND parentWindow)
{
    HWND window = CreateWindowExA(exStyle, className, caption.c_str(), WS_CHILD | WS_VISIBLE | style, place.left,
                                  place.top, Width(place), Height(place), parentWindow ? parentWindow : parent_->Handle(),
                                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(NextControlId())),
                                  GetModuleHandleA(nullptr), nullptr);
    if (!window)
        RaiseCreateError();
    Attach(window);
    CommonControls().SetWindowSubclass(window, SubclassProc, 0, reinterpret_cast<DWORD_PTR>(this));
    SendMessageA(window, WM_SETFONT, reinterpret_cast<WPARAM>(Font()), FALSE);
}

LRESULT CALLBACK TControl::SubclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                        DWORD_PTR data)
{
    auto* self = reinterpret_cast<TControl*>(data);
    if (message == WM_NCDESTROY) {
        CommonControls().RemoveWindowSubclass(window, SubclassProc, 0);
        RemovePropA(window, ControlProperty);
        self->Detached();
        return CommonControls().DefSubclassProc(window, message, wParam, lParam);
    }
    // Errors never cross the system's code: they end here, in the default error handler.
    try {
        LRESULT result = 0;
        if (self->ControlMessage(message, wParam, lParam, result))
            return result;
    } catch (...) {
        Application->HandleException(self);
        return 0;
    }
    return CommonControls().DefSubclassProc(window, message, wParam, lParam);
}

// ---------------------------------------------------------------------------------------------
// TWinContainer

TWinContainer::~TWinContainer()
{
    // Here rather than in ~TControl, so that the messages of the window's end still find a container.
    if (handle_)
        DestroyWindow(handle_);
}

void TWinContainer::CreateContainer(DWORD style, DWORD exStyle, const RECT& place, HWND parentWindow)
{
    // An empty dialog template: DLGTEMPLATE, then no menu, the system's dialog class and an empty
    // title, DWORD-aligned. Controls are added in code, with places in pixels.
    struct alignas(4) EmptyTemplate {
        DLGTEMPLATE dialog;
        WORD menu, windowClass, title;
    } const empty{{style, exStyle, 0, 0, 0, 0, 0}, 0, 0, 0};
    HWND window = CreateDialogIndirectParamA(GetModuleHandleA(nullptr), &empty.dialog, parentWindow, DialogProc,
                                             reinterpret_cast<LPARAM>(this));
    if (!window)
        RaiseCreateError();
    if (place.left || place.top || place.right || place.bottom)   // the template made it empty, at the origin
        SetWindowPos(window, nullptr, place.left, place.top, Width(place), Height(place),
                     SWP_NOZORDER | SWP_NOACTIVATE);
}

INT_PTR CALLBACK TWinContainer::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        reinterpret_cast<TWinContainer*>(lParam)->Attach(window);
        return FALSE;   // the form places the focus when it is shown
    }
    auto* self = static_cast<TWinContainer*>(FromHandle(window));
    if (!self)
        return FALSE;
    if (message == WM_NCDESTROY) {
        RemovePropA(window, ControlProperty);
        self->Detached();
        return FALSE;
    }
    // Errors never cross the system's code: they end here, in the default error handler.
    try {
        return self->Dispatch(message, wParam, lParam);
    } catch (...) {
        Application->HandleException(self);
        return FALSE;
    }
}

INT_PTR TWinContainer::Dispatch(UINT message, WPARAM wParam, LPARAM lParam)
{
    // What a control tells its parent goes back to the control's object.
    HWND from = nullptr;
    switch (message) {
    case WM_COMMAND:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
        from = reinterpret_cast<HWND>(lParam);
        break;
    case WM_NOTIFY:
        from = reinterpret_cast<const NMHDR*>(lParam)->hwndFrom;
        break;
    case WM_DRAWITEM:
        from = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)->hwndItem;
        break;
    }
    LRESULT result = 0;
    bool handled = false;
    if (TControl* control = FromHandle(from); control && control != this)
        handled = control->ParentNotify(message, wParam, lParam, result);
    if (!handled) {
        if (message == WM_COMMAND)
            return TRUE;   // Enter and Esc (IDOK, IDCANCEL from the dialog manager) do nothing here
        handled = ContainerMessage(message, wParam, lParam, result);
    }
    if (!handled)
        return FALSE;
    if (message == WM_CTLCOLOREDIT || message == WM_CTLCOLORSTATIC)
        return static_cast<INT_PTR>(result);   // a dialog procedure returns brushes directly
    SetWindowLongPtrA(handle_, DWLP_MSGRESULT, result);
    return TRUE;
}

bool TWinContainer::ContainerMessage(UINT message, WPARAM, LPARAM, LRESULT& result)
{
    if (message == WM_SETCURSOR) {
        if (HCURSOR cursor = Screen->CursorHandle()) {
            ::SetCursor(cursor);
            result = TRUE;
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// TPanel

TPanel::TPanel(TControl& parent, const TBounds& bounds, bool raisedBevel)
    : TWinContainer(&parent), raisedBevel_(raisedBevel)
{
    CreateContainer(WS_CHILD | WS_VISIBLE | DS_CONTROL | WS_CLIPSIBLINGS, WS_EX_CONTROLPARENT, Scaled(bounds),
                    parent.Handle());
}

bool TPanel::ContainerMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    if (message == WM_PAINT && raisedBevel_) {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(handle_, &paint);
        RECT client;
        GetClientRect(handle_, &client);
        DrawEdge(dc, &client, BDR_RAISEDINNER, BF_RECT);
        EndPaint(handle_, &paint);
        result = 0;
        return true;
    }
    return TWinContainer::ContainerMessage(message, wParam, lParam, result);
}

// ---------------------------------------------------------------------------------------------
// TLabel

TLabel::TLabel(TControl& parent, int left96, int top96, const std::string& caption, HFONT font)
    : TControl(&parent)
{
    font_ = font;
    // Created at the size of its text, so that it need not be sized again.
    RECT place = Scaled({left96, top96, 0, 0});
    const SIZE size = LineSize(Font(), caption);
    place.right = place.left + size.cx;
    place.bottom = place.top + size.cy;
    // Plain text: an "&" shows as itself and marks no access key.
    CreateControl("Static", caption, SS_LEFTNOWORDWRAP | SS_NOPREFIX, 0, place);
}

void TLabel::SetCaption(const std::string& caption)
{
    TControl::SetCaption(caption);
    AutoSize();
}

void TLabel::SetFont(HFONT font)
{
    TControl::SetFont(font);
    AutoSize();
}

void TLabel::AutoSize()
{
    const SIZE size = LineSize(Font(), Caption());
    SetWindowPos(handle_, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// ---------------------------------------------------------------------------------------------
// TEdit

TEdit::TEdit(TControl& parent, const TBounds& bounds) : TControl(&parent)
{
    CreateControl("Edit", "", ES_AUTOHSCROLL | WS_TABSTOP, 0, Scaled(bounds));
    SendMessageA(handle_, EM_SETLIMITTEXT, 0, 0);   // 0: as long as the system allows
}

bool TEdit::ParentNotify(UINT message, WPARAM wParam, LPARAM, LRESULT& result)
{
    if (message != WM_CTLCOLOREDIT)
        return false;
    // The tooltip colours: the brush is the system's own, nothing to free.
    HDC dc = reinterpret_cast<HDC>(wParam);
    SetTextColor(dc, GetSysColor(COLOR_INFOTEXT));
    SetBkColor(dc, GetSysColor(COLOR_INFOBK));
    result = reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_INFOBK));
    return true;
}

// ---------------------------------------------------------------------------------------------
// TSpeedButton

TSpeedButton::TSpeedButton(TControl& parent, const TBounds& bounds, const std::string& caption, int glyphResource,
                           bool enabled)
    : TControl(&parent)
{
    // No WS_TABSTOP: the button never takes the keyboard focus.
    CreateControl("Button", caption, BS_OWNERDRAW | (enabled ? 0 : WS_DISABLED), 0, Scaled(bounds));
    LoadGlyph(glyphResource);
}

void TSpeedButton::Click()
{
    if (OnClick)
        OnClick(this);
}

void TSpeedButton::LoadGlyph(int resource)
{
    UniqueGdiObject bitmap(LoadImageA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(resource), IMAGE_BITMAP, 0, 0,
                                      LR_CREATEDIBSECTION));
    BITMAP info{};
    if (!bitmap || !GetObjectA(bitmap.Get(), sizeof info, &info) || info.bmWidth != 2 * info.bmHeight)
        return;   // no picture: the caption alone

    // The two pictures at the size of this screen, in screen colours, then split into an image
    // list with the bottom-left pixel's colour as the transparent one.
    glyphSize_ = ScaleToScreen(info.bmHeight);
    HDC screen = GetDC(nullptr);
    HDC source = CreateCompatibleDC(screen);
    HDC target = CreateCompatibleDC(screen);
    UniqueGdiObject scaled(CreateCompatibleBitmap(screen, 2 * glyphSize_, glyphSize_));
    ReleaseDC(nullptr, screen);
    HGDIOBJ oldSource = SelectObject(source, bitmap.Get());
    const COLORREF transparent = GetPixel(source, 0, info.bmHeight - 1);
    HGDIOBJ oldTarget = SelectObject(target, scaled.Get());
    SetStretchBltMode(target, COLORONCOLOR);
    StretchBlt(target, 0, 0, 2 * glyphSize_, glyphSize_, source, 0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
    SelectObject(source, oldSource);
    SelectObject(target, oldTarget);
    DeleteDC(source);
    DeleteDC(target);

    glyph_.Reset(CommonControls().ImageList_Create(glyphSize_, glyphSize_, ILC_COLOR24 | ILC_MASK, 2, 0));
    if (!glyph_ ||
        CommonControls().ImageList_AddMasked(glyph_.Get(), static_cast<HBITMAP>(scaled.Get()), transparent) < 0)
        glyph_.Reset();
}

void TSpeedButton::SetState(bool hot, bool down)
{
    if (hot == hot_ && down == down_)
        return;
    hot_ = hot;
    down_ = down;
    InvalidateRect(handle_, nullptr, FALSE);
}

bool TSpeedButton::ControlMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    // The mouse is handled here, not by the system's button, which would take the focus.
    const POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    RECT client;
    GetClientRect(handle_, &client);
    result = 0;
    switch (message) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        SetCapture(handle_);
        SetState(true, true);
        return true;
    case WM_MOUSEMOVE:
        if (GetCapture() == handle_) {
            SetState(PtInRect(&client, at) != FALSE, down_);
        } else if (!hot_) {
            TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, handle_, 0};
            TrackMouseEvent(&track);
            SetState(true, false);
        }
        return true;
    case WM_MOUSELEAVE:
        if (GetCapture() != handle_)
            SetState(false, false);
        return true;
    case WM_LBUTTONUP: {
        if (GetCapture() != handle_)
            return true;   // pressed somewhere else
        const bool click = down_ && PtInRect(&client, at);
        ReleaseCapture();
        // Hot again only while the mouse really is over it (an access key clicks from afar).
        POINT cursor{};
        GetCursorPos(&cursor);
        ScreenToClient(handle_, &cursor);
        const bool over = PtInRect(&client, cursor) != FALSE;
        if (over) {
            TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, handle_, 0};
            TrackMouseEvent(&track);
        }
        SetState(over, false);
        if (click && IsWindowEnabled(handle_))
            Click();
        return true;
    }
    case WM_CAPTURECHANGED:
        SetState(hot_, false);
        return true;
    case WM_ENABLE:
        SetState(false, false);
        return false;
    case WM_GETDLGCODE:
        result = DLGC_BUTTON;   // a button for the access keys, never the default push button
        return true;
    default:
        return TControl::ControlMessage(message, wParam, lParam, result);
    }
}

bool TSpeedButton::ParentNotify(UINT message, WPARAM, LPARAM lParam, LRESULT& result)
{
    if (message != WM_DRAWITEM)
        return false;
    Draw(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
    result = TRUE;
    return true;
}

void TSpeedButton::Draw(const DRAWITEMSTRUCT& item)
{
    HDC dc = item.hDC;
    RECT face = item.rcItem;
    // Flat: the parent's background, and a frame only while the mouse is over the button.
    LookUpTheme();
    if (!drawThemeParentBackground || FAILED(drawThemeParentBackground(handle_, dc, &face)))
        FillRect(dc, &face, GetSysColorBrush(COLOR_BTNFACE));
    const bool enabled = !(item.itemState & ODS_DISABLED);
    const bool pressed = enabled && hot_ && down_;
    if (enabled && hot_)
        DrawEdge(dc, &face, pressed ? BDR_SUNKENOUTER : BDR_RAISEDINNER, BF_RECT);

    // Glyph and caption side by side, centred together; one pixel down and right while pressed.
    const std::string caption = Caption();
    HGDIOBJ oldFont = SelectObject(dc, Font());
    RECT text{};
    DrawTextA(dc, caption.c_str(), -1, &text, DT_CALCRECT | DT_SINGLELINE);
    const int spacing = glyph_ && !caption.empty() ? ScaleToScreen(4) : 0;
    const int shift = pressed ? 1 : 0;
    int x = face.left + (Width(face) - (glyphSize_ + spacing + text.right)) / 2 + shift;
    const int middle = face.top + Height(face) / 2 + shift;
    if (glyph_) {
        CommonControls().ImageList_Draw(glyph_.Get(), enabled ? 0 : 1, dc, x, middle - glyphSize_ / 2, ILD_TRANSPARENT);
        x += glyphSize_ + spacing;
    }
    OffsetRect(&text, x, middle - text.bottom / 2);
    SetBkMode(dc, TRANSPARENT);
    const UINT format = DT_SINGLELINE | DT_NOCLIP | ((item.itemState & ODS_NOACCEL) ? DT_HIDEPREFIX : 0);
    if (enabled) {
        SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
        DrawTextA(dc, caption.c_str(), -1, &text, format);
    } else {
        // Engraved, like the greyed glyph.
        OffsetRect(&text, 1, 1);
        SetTextColor(dc, GetSysColor(COLOR_BTNHIGHLIGHT));
        DrawTextA(dc, caption.c_str(), -1, &text, format);
        OffsetRect(&text, -1, -1);
        SetTextColor(dc, GetSysColor(COLOR_BTNSHADOW));
        DrawTextA(dc, caption.c_str(), -1, &text, format);
    }
    SelectObject(dc, oldFont);
}

// ---------------------------------------------------------------------------------------------
// TPageControl and TTabSheet

TPageControl::TPageControl(TControl& parent, const TBounds& bounds) : TControl(&parent)
{
    // Clipped by its pages, which lie over it.
    CreateControl(WC_TABCONTROLA, "", WS_TABSTOP | WS_CLIPSIBLINGS, 0, Scaled(bounds));
}

int TPageControl::ActivePageIndex() const
{
    return static_cast<int>(SendMessageA(handle_, TCM_GETCURSEL, 0, 0));
}

void TPageControl::SetActivePageIndex(int index)
{
    SendMessageA(handle_, TCM_SETCURSEL, static_cast<WPARAM>(index), 0);   // raises no notification
    ShowActivePage();
}

void TPageControl::SelectNextPage(bool goForward)
{
    const int count = PageCount();
    if (count == 0)
        return;
    const int current = ActivePageIndex();
    // With no active page, forward starts at the first page and backward at the last.
    const int from = current >= 0 ? current : goForward ? count - 1 : 0;
    const int next = goForward ? (from + 1) % count : (from + count - 1) % count;
    if (next == current)
        return;
    // Nothing forbids a change here (no OnChanging), so the page changes and OnChange follows.
    SetActivePageIndex(next);
    if (OnChange)
        OnChange(this);
}

void TPageControl::ShowActivePage()
{
    const int active = ActivePageIndex();
    for (int i = 0; i < PageCount(); ++i)
        pages_[static_cast<std::size_t>(i)]->SetVisible(i == active);
}

bool TPageControl::ParentNotify(UINT message, WPARAM, LPARAM lParam, LRESULT& result)
{
    if (message != WM_NOTIFY)
        return false;
    switch (reinterpret_cast<const NMHDR*>(lParam)->code) {
    case TCN_SELCHANGING:
        result = FALSE;   // the change is allowed
        return true;
    case TCN_SELCHANGE:   // a click on a tab, or the arrow keys on the strip
        ShowActivePage();
        if (OnChange)
            OnChange(this);
        result = 0;
        return true;
    default:
        return false;
    }
}

bool TPageControl::ControlMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    if (message == WM_GETDLGCODE) {
        // The strip wants its arrow keys but no characters, so that a letter alone reaches the
        // access keys while the strip has the focus.
        result = CommonControls().DefSubclassProc(handle_, message, wParam, lParam) &
                 ~static_cast<LRESULT>(DLGC_WANTCHARS);
        return true;
    }
    return TControl::ControlMessage(message, wParam, lParam, result);
}

TTabSheet::TTabSheet(TPageControl& pageControl, const std::string& caption) : TWinContainer(&pageControl)
{
    HWND strip = pageControl.Handle();
    TCITEMA tab{};
    tab.mask = TCIF_TEXT;
    tab.pszText = const_cast<char*>(caption.c_str());
    if (SendMessageA(strip, TCM_INSERTITEMA, static_cast<WPARAM>(pageControl.PageCount()),
                     reinterpret_cast<LPARAM>(&tab)) < 0)
        RaiseCreateError();

    // The page area of the strip, in the strip's parent.
    HWND parentWindow = GetParent(strip);
    RECT place;
    GetWindowRect(strip, &place);
    MapWindowPoints(nullptr, parentWindow, reinterpret_cast<POINT*>(&place), 2);
    SendMessageA(strip, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&place));
    CreateContainer(WS_CHILD | DS_CONTROL, WS_EX_CONTROLPARENT, place, parentWindow);
    SetCaption(caption);   // the page's name for screen readers
    SetWindowPos(handle_, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    LookUpTheme();
    if (enableThemeDialogTexture)
        enableThemeDialogTexture(handle_, ETDT_ENABLETAB);

    pageControl.pages_.push_back(this);
    pageControl.ShowActivePage();
}

TTabSheet::~TTabSheet()
{
    auto& pages = static_cast<TPageControl*>(parent_)->pages_;
    for (auto i = pages.begin(); i != pages.end(); ++i)
        if (*i == this) {
            pages.erase(i);
            break;
        }
}
