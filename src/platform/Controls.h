// The controls of our windows: thin owners of the system's own control windows (Static, Edit,
// Button, SysTabControl32) and of the containers that hold them (empty dialog windows, so that
// the dialog manager gives us Tab, access keys, focus memory and the themed tab page).
#pragma once

#include "CommonControls.h"
#include "SysUtils.h"

#include <windows.h>
#include <commctrl.h>

#include <string>
#include <vector>

class TObject {
public:
    virtual ~TObject() = default;
};

// An event handler: a method of an object, told which object raised the event.
class TNotifyEvent {
public:
    using Method = void (TObject::*)(TObject* Sender);
    TNotifyEvent() = default;
    template <class T>
    TNotifyEvent(T* object, void (T::*method)(TObject* Sender))
        : object_(object), method_(static_cast<Method>(method))
    {
    }
    explicit operator bool() const { return object_ && method_; }
    void operator()(TObject* Sender) const { (object_->*method_)(Sender); }

private:
    TObject* object_ = nullptr;
    Method method_ = nullptr;
};

// A place and size in pixels at 96 dots per inch, relative to the parent's client area.
struct TBounds {
    int Left, Top, Width, Height;
};

// Pixels at 96 dpi in pixels of this screen (the program is system-DPI aware).
int ScaleToScreen(int pixels96);

struct GdiObjectTraits {
    using Type = HGDIOBJ;
    static HGDIOBJ Empty() { return nullptr; }
    static void Close(HGDIOBJ object) { DeleteObject(object); }
};
struct ImageListTraits {
    using Type = HIMAGELIST;
    static HIMAGELIST Empty() { return nullptr; }
    static void Close(HIMAGELIST list) { CommonControls().ImageList_Destroy(list); }
};
using UniqueGdiObject = Unique<GdiObjectTraits>;   // fonts, bitmaps
using UniqueImageList = Unique<ImageListTraits>;

// A font of the given face and size in points, for this screen.
UniqueGdiObject CreateScreenFont(const char* face, int points, bool bold = false);

// One window of ours. The object lives as long as its owner (the form holds its controls as
// members); the window goes with the object, or earlier with its parent window.
class TControl : public TObject {
public:
    TControl(const TControl&) = delete;
    TControl& operator=(const TControl&) = delete;
    ~TControl() override;

    HWND Handle() const { return handle_; }
    std::string Caption() const;
    void SetCaption(const std::string& caption);
    bool Enabled() const;
    void SetEnabled(bool enabled);
    void SetVisible(bool visible);
    void SetFocus();
    // The font of the control's text: its own when one was given, else its parent's.
    virtual HFONT Font() const;
    void SetFont(HFONT font);

    // The object of one of our windows; nullptr for any other window.
    static TControl* FromHandle(HWND window);

    // What a control tells its parent window (WM_NOTIFY, WM_DRAWITEM, WM_CTLCOLOR*, WM_COMMAND),
    // handed back to the control by the parent. True when handled, with the result.
    virtual bool ParentNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

protected:
    explicit TControl(TControl* parent) : parent_(parent) {}
    // A child window of one of the system's control classes in `parentWindow` (the parent's
    // window by default); `place` is in pixels of this screen.
    void CreateControl(const char* className, const std::string& caption, DWORD style, DWORD exStyle,
                       const RECT& place, HWND parentWindow = nullptr);
    void Attach(HWND window);
    void Detached() { handle_ = nullptr; }
    // Messages to the control's own window, before the system's class sees them. True when
    // handled, with the result.
    virtual bool ControlMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

    static RECT Scaled(const TBounds& bounds);

    TControl* parent_;
    HWND handle_ = nullptr;
    HFONT font_ = nullptr;

private:
    static LRESULT CALLBACK SubclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                         UINT_PTR id, DWORD_PTR self);
};

// A window that holds controls: an empty dialog window of the system's dialog class.
class TWinContainer : public TControl {
public:
    ~TWinContainer() override;

protected:
    explicit TWinContainer(TControl* parent) : TControl(parent) {}
    void CreateContainer(DWORD style, DWORD exStyle, const RECT& place, HWND parentWindow);
    // Messages to the container itself. True when handled, with the result.
    virtual bool ContainerMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR Dispatch(UINT message, WPARAM wParam, LPARAM lParam);
};

// A panel: fills its place with the button-face colour; optionally a raised outer bevel.
class TPanel : public TWinContainer {
public:
    TPanel(TControl& parent, const TBounds& bounds, bool raisedBevel);

protected:
    bool ContainerMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

private:
    bool raisedBevel_;
};

// A label: one line of text, sized to the text; in its parent's font unless given its own.
class TLabel : public TControl {
public:
    TLabel(TControl& parent, int left96, int top96, const std::string& caption, HFONT font = nullptr);
    void SetCaption(const std::string& caption);
    void SetFont(HFONT font);

private:
    void AutoSize();
};

// A borderless, flat edit box in the tooltip colour, with no length limit.
class TEdit : public TControl {
public:
    TEdit(TControl& parent, const TBounds& bounds);
    std::string Text() const { return Caption(); }
    void SetText(const std::string& text) { SetCaption(text); }
    bool ParentNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
};

// A flat speed button: a Button window that draws itself, shows its frame only while the mouse is
// over it, takes no keyboard focus and clicks when the mouse button is released over it after
// being pressed on it (or by its access key). Its glyph is a 32 x 16 bitmap of two pictures side
// by side, normal and disabled; the colour of the bottom-left pixel is transparent.
class TSpeedButton : public TControl {
public:
    TSpeedButton(TControl& parent, const TBounds& bounds, const std::string& caption, int glyphResource,
                 bool enabled = true);
    TNotifyEvent OnClick;
    void Click();
    bool ParentNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

protected:
    bool ControlMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

private:
    void LoadGlyph(int resource);
    void Draw(const DRAWITEMSTRUCT& item);
    void SetState(bool hot, bool down);

    UniqueImageList glyph_;
    int glyphSize_ = 0;
    bool hot_ = false;    // the mouse is over the button
    bool down_ = false;   // the mouse button went down on it and is still held
};

class TTabSheet;

// A tab strip whose pages are tab sheets, one page shown at a time. Every page has a visible tab.
class TPageControl : public TControl {
public:
    TPageControl(TControl& parent, const TBounds& bounds);
    TNotifyEvent OnChange;

    int PageCount() const { return static_cast<int>(pages_.size()); }
    // The position of the active page among the tabs; -1 when none is selected.
    int ActivePageIndex() const;
    // Selects a page from code: OnChange is not raised.
    void SetActivePageIndex(int index);
    // The next page after the active one (or before it), wrapping around at either end. When
    // that is another page, it becomes active and OnChange is raised.
    void SelectNextPage(bool goForward);

    bool ParentNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

protected:
    bool ControlMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

private:
    friend class TTabSheet;
    void ShowActivePage();
    std::vector<TTabSheet*> pages_;
};

// One page of a page control. Its window lies over the page control's page area (a sibling, so
// that the dialog manager reaches its controls); its controls use the themed tab-page background.
class TTabSheet : public TWinContainer {
public:
    TTabSheet(TPageControl& pageControl, const std::string& caption);
    ~TTabSheet() override;
};
