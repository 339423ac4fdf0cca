// The wizard window inside the test process, on the test prefix's X server: the button rule and
// the page step for any number of pages, tab clicks, access keys through the dialog manager, the
// flat buttons that never take the focus, and the application-wide cursor over every window.
#include "wizard/SetupWiz.h"
#include "platform/Dialogs.h"

#include <commctrl.h>
#include <uxtheme.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

class WizardWindow : public ::testing::Test {
protected:
    // A wizard with `pages` step pages in all (the first is its own "Step 1"), shown, with the
    // message box replaced by a recorder.
    void Open(int pages)
    {
        previous = SetShowMessageHandler([this](const std::string& text) { messages.push_back(text); });
        form = std::make_unique<TfrmSetupWizard>();
        for (int i = 2; i <= pages; ++i)
            extra.push_back(std::make_unique<TTabSheet>(form->pagSteps, "Step " + std::to_string(i)));
        form->FormCreate(form.get());
        form->Show();
        Pump();
    }

    void TearDown() override
    {
        extra.clear();
        form.reset();
        SetShowMessageHandler(previous);
    }

    // The messages waiting for the window, through the dialog manager as the program's loop does.
    void Pump()
    {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (!IsDialogMessageA(form->Handle(), &message)) {
                TranslateMessage(&message);
                DispatchMessageA(&message);
            }
        }
    }

    // A key as the keyboard would deliver it to the focused window: the character alone, or
    // with Alt held.
    void Char(char c, bool alt = false)
    {
        HWND focus = GetFocus();
        ASSERT_NE(focus, nullptr);
        PostMessageA(focus, alt ? WM_SYSCHAR : WM_CHAR, static_cast<WPARAM>(c), alt ? (1 << 29) : 0);
        Pump();
    }

    // Back, Next, Finish enabled, as one text for readable failures.
    std::string Buttons() const
    {
        return std::string(form->cmdBack.Enabled() ? "B" : "-") + (form->cmdNext.Enabled() ? "N" : "-") +
               (form->cmdFinish.Enabled() ? "F" : "-");
    }
    // Back, Next, Finish on each page of a wizard with that many pages, written out: Back from the
    // second page on, Next up to the one before last, Finish on the last page only.
    static std::string Expected(int index, int count)
    {
        static const std::vector<std::vector<std::string>> byCount = {
            {"--F"},
            {"-N-", "B-F"},
            {"-N-", "BN-", "B-F"},
        };
        return byCount.at(static_cast<std::size_t>(count - 1)).at(static_cast<std::size_t>(index));
    }

    std::unique_ptr<TfrmSetupWizard> form;
    std::vector<std::unique_ptr<TTabSheet>> extra;
    std::vector<std::string> messages;
    ShowMessageHandler previous;
};

const std::string kTooShort = "You must specify the installation directory.";

TEST_F(WizardWindow, ButtonRuleAndPageStepForAnyNumberOfPages)
{
    for (int count : {1, 2, 3}) {
        SCOPED_TRACE("pages: " + std::to_string(count));
        Open(count);
        EXPECT_EQ(form->pagSteps.ActivePageIndex(), 0);
        EXPECT_EQ(Buttons(), Expected(0, count));

        // Forward through every page, then once more: the step wraps around to the first page.
        for (int i = 1; i <= count; ++i) {
            form->cmdNextClick(&form->cmdNext);
            const int index = i % count;
            EXPECT_EQ(form->pagSteps.ActivePageIndex(), index);
            EXPECT_EQ(Buttons(), Expected(index, count));
            for (int page = 1; page < count; ++page)
                EXPECT_EQ(IsWindowVisible(extra[static_cast<std::size_t>(page - 1)]->Handle()) != FALSE, page == index);
            EXPECT_EQ(IsWindowVisible(form->TabSheet1.Handle()) != FALSE, index == 0);
        }
        // Backward from the first page wraps around to the last.
        form->cmdBackClick(&form->cmdBack);
        EXPECT_EQ(form->pagSteps.ActivePageIndex(), count - 1);
        EXPECT_EQ(Buttons(), Expected(count - 1, count));

        // A step that lands on the same page changes nothing and raises no OnChange: the button
        // rule does not run again (it would enable Finish on the last page).
        if (count == 1) {
            form->cmdFinish.SetEnabled(false);
            form->cmdNextClick(&form->cmdNext);
            form->cmdBackClick(&form->cmdBack);
            EXPECT_EQ(Buttons(), "---");
        }

        // No active page at all: the rule selects the first page.
        SendMessageA(form->pagSteps.Handle(), TCM_SETCURSEL, static_cast<WPARAM>(-1), 0);
        ASSERT_EQ(form->pagSteps.ActivePageIndex(), -1);
        form->SetupButtons(&form->pagSteps);
        EXPECT_EQ(form->pagSteps.ActivePageIndex(), 0);
        EXPECT_EQ(Buttons(), Expected(0, count));
        TearDown();
    }
}

TEST_F(WizardWindow, ClickOnATabChangesThePageAndRunsTheButtonRule)
{
    Open(3);
    HWND strip = form->pagSteps.Handle();
    RECT tab{};
    ASSERT_TRUE(SendMessageA(strip, TCM_GETITEMRECT, 2, reinterpret_cast<LPARAM>(&tab)));
    const LPARAM at = MAKELPARAM((tab.left + tab.right) / 2, (tab.top + tab.bottom) / 2);
    PostMessageA(strip, WM_LBUTTONDOWN, MK_LBUTTON, at);
    PostMessageA(strip, WM_LBUTTONUP, 0, at);
    Pump();
    EXPECT_EQ(form->pagSteps.ActivePageIndex(), 2);
    EXPECT_EQ(Buttons(), "B-F");
    EXPECT_TRUE(IsWindowVisible(extra[1]->Handle()));
    EXPECT_FALSE(IsWindowVisible(form->TabSheet1.Handle()));
}

TEST_F(WizardWindow, AccessKeysClickEnabledButtonsOfShownPagesOnly)
{
    Open(3);
    EXPECT_EQ(GetFocus(), form->pagSteps.Handle()) << "the tab strip has the focus when the window opens";

    Char('n');   // the letter alone, on the tab strip: Next
    EXPECT_EQ(form->pagSteps.ActivePageIndex(), 1);
    form->pagSteps.SetFocus();
    Char('b', true);   // Back; Browse lies on the first page, which is not showing
    EXPECT_EQ(form->pagSteps.ActivePageIndex(), 0);
    EXPECT_TRUE(messages.empty());

    form->pagSteps.SetActivePageIndex(2);
    form->SetupButtons(&form->pagSteps);
    form->pagSteps.SetFocus();
    Char('n', true);   // Next is disabled on the last page
    EXPECT_EQ(form->pagSteps.ActivePageIndex(), 2);
    EXPECT_TRUE(messages.empty());
    Char('f', true);
    EXPECT_EQ(messages, std::vector<std::string>{kTooShort});
}

TEST_F(WizardWindow, LettersGoIntoTheEditBoxAltLettersStillClick)
{
    Open(1);
    form->edtInstallDir.SetFocus();
    ASSERT_EQ(GetFocus(), form->edtInstallDir.Handle());
    Char('f');
    EXPECT_EQ(form->edtInstallDir.Text(), "f");
    EXPECT_TRUE(messages.empty());
    Char('F', true);
    EXPECT_EQ(messages, std::vector<std::string>{kTooShort});
    EXPECT_EQ(GetFocus(), form->edtInstallDir.Handle());
}

// The tab strip and the edit box are the only stops of the Tab key: the speed buttons take no focus.
TEST_F(WizardWindow, TabMovesBetweenTheTabStripAndTheEditBoxOnly)
{
    Open(1);
    const HWND strip = form->pagSteps.Handle(), edit = form->edtInstallDir.Handle();
    ASSERT_EQ(GetFocus(), strip);
    for (const HWND expected : {edit, strip, edit}) {
        PostMessageA(GetFocus(), WM_KEYDOWN, VK_TAB, 0);
        PostMessageA(GetFocus(), WM_KEYUP, VK_TAB, 0);
        Pump();
        EXPECT_EQ(GetFocus(), expected);
    }
}

TEST_F(WizardWindow, FlatButtonsClickOnReleaseOverThemAndNeverTakeTheFocus)
{
    Open(1);
    form->edtInstallDir.SetFocus();
    HWND finish = form->cmdFinish.Handle();
    RECT client{};
    GetClientRect(finish, &client);
    const LPARAM inside = MAKELPARAM(client.right / 2, client.bottom / 2);
    const LPARAM outside = MAKELPARAM(client.right + 10, client.bottom / 2);

    PostMessageA(finish, WM_LBUTTONDOWN, MK_LBUTTON, inside);
    PostMessageA(finish, WM_LBUTTONUP, 0, outside);   // dragged off before release
    Pump();
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(GetCapture(), nullptr);

    PostMessageA(finish, WM_LBUTTONDOWN, MK_LBUTTON, inside);
    PostMessageA(finish, WM_LBUTTONUP, 0, inside);
    Pump();
    EXPECT_EQ(messages, std::vector<std::string>{kTooShort});
    EXPECT_EQ(GetFocus(), form->edtInstallDir.Handle()) << "the focus moved to the button";

    // A disabled button does nothing, whatever reaches it.
    messages.clear();
    form->cmdFinish.SetEnabled(false);
    SendMessageA(finish, BM_CLICK, 0, 0);
    Pump();
    EXPECT_TRUE(messages.empty());
}

// Every label is exactly as large as its text in its own font, measured on the label's own window:
// the heading in bold Arial, the others in the form's font; the welcome text, set when the form is
// created, too.
TEST_F(WizardWindow, LabelsAreSizedToTheirTextInTheirFont)
{
    Open(1);
    const HFONT formFont = form->Font();
    const struct {
        const char* name;
        const TLabel& label;
        bool heading;
    } labels[] = {{"Label1", form->Label1, true}, {"lblWelcome", form->lblWelcome, false}, {"Label3", form->Label3, false}};
    for (const auto& l : labels) {
        SCOPED_TRACE(l.name);
        HWND window = l.label.Handle();
        const auto font = reinterpret_cast<HFONT>(SendMessageA(window, WM_GETFONT, 0, 0));
        ASSERT_NE(font, nullptr);
        LOGFONTA logical{};
        ASSERT_TRUE(GetObjectA(font, sizeof logical, &logical));
        if (l.heading) {
            EXPECT_STREQ(logical.lfFaceName, "Arial");
            EXPECT_EQ(logical.lfWeight, FW_BOLD);
        } else {
            EXPECT_EQ(font, formFont);
        }

        const std::string text = l.label.Caption();
        ASSERT_FALSE(text.empty());
        // Measured as the font itself tells: the advance of the whole text and the font's cell
        // height (one line; the labels show no access keys).
        HDC dc = GetDC(window);
        HGDIOBJ old = SelectObject(dc, font);
        SIZE extent{};
        TEXTMETRICA metrics{};
        const BOOL measured = GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &extent) &&
                              GetTextMetricsA(dc, &metrics);
        SelectObject(dc, old);
        ReleaseDC(window, dc);
        ASSERT_TRUE(measured);
        RECT client{};
        GetClientRect(window, &client);
        EXPECT_EQ(client.right, extent.cx);
        EXPECT_EQ(client.bottom, metrics.tmHeight);
    }
}

// The pages take the themed tab-page background, through the theme library that the program looks
// up at run time (it does not import it): a failed lookup would go unnoticed otherwise.
TEST_F(WizardWindow, PagesHaveTheThemedTabPageBackground)
{
    Open(2);
    EXPECT_TRUE(IsThemeDialogTextureEnabled(form->TabSheet1.Handle()));
    EXPECT_TRUE(IsThemeDialogTextureEnabled(extra[0]->Handle()));
    EXPECT_FALSE(IsThemeDialogTextureEnabled(form->Panel2.Handle())) << "only the pages";
}

TEST_F(WizardWindow, BusyCursorShowsOverEveryWindowAndGoesWithCrDefault)
{
    Open(1);
    const HCURSOR wait = LoadCursorA(nullptr, IDC_WAIT);
    const HCURSOR arrow = LoadCursorA(nullptr, IDC_ARROW);
    const struct {
        const char* name;
        HWND window;
    } windows[] = {
        {"form", form->Handle()},          {"Panel1", form->Panel1.Handle()},
        {"pagSteps", form->pagSteps.Handle()}, {"TabSheet1", form->TabSheet1.Handle()},
        {"Label3", form->Label3.Handle()},    {"edtInstallDir", form->edtInstallDir.Handle()},
        {"cmdBrowse", form->cmdBrowse.Handle()}, {"Panel2", form->Panel2.Handle()},
        {"cmdBack (disabled)", form->cmdBack.Handle()}, {"cmdFinish", form->cmdFinish.Handle()},
    };
    Screen->SetCursor(crHourGlass);
    for (const auto& w : windows) {
        SCOPED_TRACE(w.name);
        SetCursor(arrow);
        SendMessageA(w.window, WM_SETCURSOR, reinterpret_cast<WPARAM>(w.window), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
        EXPECT_EQ(GetCursor(), wait);
    }
    Screen->SetCursor(crDefault);
    // Each window shows its own again: the edit box its text cursor.
    SendMessageA(form->edtInstallDir.Handle(), WM_SETCURSOR, reinterpret_cast<WPARAM>(form->edtInstallDir.Handle()),
                 MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    EXPECT_EQ(GetCursor(), LoadCursorA(nullptr, IDC_IBEAM));
}

}  // namespace
