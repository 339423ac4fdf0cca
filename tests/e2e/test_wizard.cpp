// The real Setup.exe under Wine, driven from outside as a person would: its window, its boxes, the
// files, registration and record that an installation leaves, and its exit code.
#include "driver.h"
#include "install/InstallLock.h"
#include "SampleProduct.h"

#include "RegistryTraces.h"
#include "TestUtil.h"
#include "fixtures/fixture_ids.h"

#include <commctrl.h>
#include <shlobj.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace e2e;
using testutil::RegisteredServerPath;
using testutil::UnregisterThrough;
using testutil::Exists;
using testutil::IsDirectory;
using testutil::ReadBytes;
using testutil::RemoveTree;
using testutil::WriteBytes;

namespace {

const std::string kTitle = "Zorvik.Quennix Setup";
const std::string kWelcome = "All you have to do is follow these steps to install the Zorvik.Quennix component.";
const std::string kBrowsePrompt = "Select Zorvik.Quennix Install Directory";
const std::string kTooShort = "You must specify the installation directory.";
const std::string kComplete = "Installation Complete!";
const std::string kFailed = "Installation Failed.\n\rMake sure that if you are already using Zorvik.Quennix that the "
                            "IIS is stopped and then try again.";

std::string ProductSource()
{
    return WinPath(E2E_PRODUCT_DIR);
}

// Each test gets a scratch folder: product\ holds a copy of the product (Setup.exe and the seven
// files) and is the current directory of Setup.exe unless a test says otherwise.
class WizardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (char& c : name)
            if (c == '/' || c == '\\' || c == ':')
                c = '_';
        base = std::string(temp) + "e2e." + std::to_string(GetCurrentProcessId()) + "." + name;
        RemoveTree(base);
        ASSERT_TRUE(CreateDirectoryA(base.c_str(), nullptr)) << base;
        product = base + "\\product";
        ASSERT_TRUE(CreateDirectoryA(product.c_str(), nullptr));
        for (const std::string& file : kProductFiles)
            ASSERT_TRUE(CopyFileA((ProductSource() + "\\" + file).c_str(), (product + "\\" + file).c_str(), FALSE))
                << "the sample product lacks " << file << " in " << ProductSource();
    }

    void TearDown() override
    {
        if (setup)
            setup->Kill();
        setup.reset();
        UndoRegistrations();
        RemoveTree(base);
    }

    void UndoRegistrations()
    {
        for (const std::string& component : registered)
            UnregisterThrough(component);
        registered.clear();
    }

    // Starts a Setup.exe and waits for its window.
    SetupProcess& Start(const std::string& exe, const std::string& currentDir)
    {
        setup = std::make_unique<SetupProcess>(exe, currentDir);
        setup->WaitForMainWindow(kTitle);
        return *setup;
    }
    SetupProcess& StartInProduct() { return Start(product + "\\Setup.exe", product); }

    HWND Edit() const { return setup->FirstOfClass("Edit"); }
    HWND Button(const std::string& caption) const { return setup->Control("Button", caption); }

    // Types the directory, presses Finish and returns the first box that comes up.
    Box Finish(const std::string& directory)
    {
        setup->SetText(Edit(), directory);
        setup->Click(Button("&Finish"));
        return setup->WaitForBox();
    }

    // After a box of the program itself: its caption, no icon, one OK.
    static void ExpectSimpleBox(const Box& box, const std::string& text)
    {
        EXPECT_EQ(Quoted(box.text), Quoted(text));
        EXPECT_EQ(box.caption, kTitle);
        EXPECT_FALSE(box.hasIcon) << "the program's own boxes carry no icon";
        EXPECT_EQ(box.buttons, std::vector<std::string>{"OK"});
        EXPECT_TRUE(box.ownerDisabled) << "the wizard takes input while a modal box is open";
    }

    // The window after a handled outcome: still there, text as typed, Finish usable.
    void ExpectWindowStays(const std::string& typed)
    {
        EXPECT_TRUE(setup->Running());
        EXPECT_TRUE(IsWindow(setup->Main()) && IsWindowVisible(setup->Main()));
        EXPECT_TRUE(IsWindowEnabled(setup->Main()));
        EXPECT_EQ(TextOf(Edit()), typed);
        EXPECT_TRUE(IsWindowEnabled(Button("&Finish")));
        EXPECT_FALSE(IsWindowEnabled(Button("&Back")));
        EXPECT_FALSE(IsWindowEnabled(Button("&Next")));
    }

    void ExpectInstalled(const std::string& target)
    {
        for (const std::string& file : kProductFiles) {
            SCOPED_TRACE(file);
            ASSERT_TRUE(Exists(target + "\\" + file));
            EXPECT_TRUE(ReadBytes(target + "\\" + file) == ReadBytes(product + "\\" + file)) << "copy differs";
        }
        EXPECT_EQ(Quoted(ReadBytes(target + "\\Quenby.key")), Quoted("InstallDir=" + target + "\r\n"));
        EXPECT_EQ(_stricmp(RegisteredServerPath().c_str(), (target + "\\Quenby.ocx").c_str()), 0)
            << "the component is registered as " << Quoted(RegisteredServerPath());
    }

    // Finish again, now with nothing in the way: the installation completes and the program ends.
    void FinishCompletes(const std::string& target)
    {
        setup->Click(Button("&Finish"));
        const Box complete = setup->WaitForBox();
        ExpectSimpleBox(complete, kComplete);
        setup->Press(complete, "OK");
        EXPECT_EQ(setup->WaitForExit(), 0u);
        ExpectInstalled(target);
    }

    std::string base;
    std::string product;
    std::unique_ptr<SetupProcess> setup;
    std::vector<std::string> registered;   // components to unregister afterwards
};

TEST_F(WizardTest, OpensWithTitlesWelcomeAndButtonsAndClosesWithoutInstalling)
{
    SetupProcess& s = StartInProduct();
    EXPECT_EQ(TextOf(s.Main()), kTitle);
    s.Control("Static", "Welcome");
    s.Control("Static", kWelcome);
    s.Control("Static", "Select the installation directory");
    EXPECT_EQ(TextOf(Edit()), "");

    EXPECT_FALSE(IsWindowEnabled(Button("&Back")));
    EXPECT_FALSE(IsWindowEnabled(Button("&Next")));
    EXPECT_TRUE(IsWindowEnabled(Button("&Finish")));
    EXPECT_TRUE(IsWindowEnabled(Button("&Browse")));

    HWND tabs = s.FirstOfClass("SysTabControl32");
    EXPECT_EQ(SendMessageA(tabs, TCM_GETITEMCOUNT, 0, 0), 1);
    EXPECT_EQ(SendMessageA(tabs, TCM_GETCURSEL, 0, 0), 0);
    EXPECT_EQ(s.Focus(), tabs) << "the tab strip has the focus when the window opens; it is on a "
                               << ClassOf(s.Focus()) << " " << Quoted(TextOf(s.Focus()));

    // A fixed dialog frame, client area 435 x 291 at 96 dpi, centred on the screen.
    const LONG style = GetWindowLongA(s.Main(), GWL_STYLE);
    EXPECT_FALSE(style & WS_THICKFRAME);
    EXPECT_FALSE(style & WS_MAXIMIZEBOX);
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    RECT client{}, frame{};
    GetClientRect(s.Main(), &client);
    GetWindowRect(s.Main(), &frame);
    if (dpi == 96) {
        EXPECT_EQ(client.right, 435);
        EXPECT_EQ(client.bottom, 291);
    }
    const int cx = GetSystemMetrics(SM_CXSCREEN), cy = GetSystemMetrics(SM_CYSCREEN);
    EXPECT_LE(std::abs((frame.left + frame.right) / 2 - cx / 2), 1);
    EXPECT_LE(std::abs((frame.top + frame.bottom) / 2 - cy / 2), 1);

    // The close box ends the program with nothing installed.
    s.Close();
    EXPECT_EQ(s.WaitForExit(), 0u);
    EXPECT_FALSE(Exists(product + "\\Quenby.key"));
    EXPECT_EQ(RegisteredServerPath(), "");
}

// The record is read beside Setup.exe only, never from the current directory.
TEST_F(WizardTest, RecordBesideSetupPrefillsTheFieldOneInTheCurrentDirectoryDoesNot)
{
    struct Case {
        const char* name;
        bool besideSetup;
        std::string record;
        std::string field;
    } cases[] = {
        {"beside Setup.exe", true, "Note=kept\r\nInstallDir=D:\\Web\\Old\r\n", "D:\\Web\\Old"},
        {"beside Setup.exe, no InstallDir line", true, "Note=kept\r\n", ""},
        {"in the current directory only", false, "InstallDir=D:\\Web\\Old\r\n", ""},
    };
    const std::string bin = base + "\\bin";
    ASSERT_TRUE(CreateDirectoryA(bin.c_str(), nullptr));
    ASSERT_TRUE(CopyFileA((product + "\\Setup.exe").c_str(), (bin + "\\Setup.exe").c_str(), FALSE));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteFileA((bin + "\\Quenby.key").c_str());
        DeleteFileA((product + "\\Quenby.key").c_str());
        WriteBytes((c.besideSetup ? bin : product) + "\\Quenby.key", c.record);
        SetupProcess& s = Start(bin + "\\Setup.exe", product);
        EXPECT_EQ(TextOf(Edit()), c.field);
        EXPECT_TRUE(s.NoFurtherBox()) << "a box came up at start";
        s.Close();
        EXPECT_EQ(s.WaitForExit(), 0u);
        EXPECT_EQ(ReadBytes((c.besideSetup ? bin : product) + "\\Quenby.key"), c.record) << "the record changed";
    }
}

TEST_F(WizardTest, DirectoryOfThreeCharactersOrFewerIsRefused)
{
    SetupProcess& s = StartInProduct();
    for (const std::string typed : {"", "C:\\", "abc", "   "}) {
        SCOPED_TRACE(Quoted(typed));
        const Box box = Finish(typed);
        ExpectSimpleBox(box, kTooShort);
        s.Press(box, "OK");
        EXPECT_TRUE(s.NoFurtherBox()) << "a further box followed";
        ExpectWindowStays(typed);
    }
    EXPECT_FALSE(Exists(product + "\\abc"));
    EXPECT_FALSE(Exists(product + "\\Quenby.key"));
    EXPECT_EQ(RegisteredServerPath(), "");
}

TEST_F(WizardTest, SuccessfulInstallCopiesRegistersRecordsAndEnds)
{
    const std::string target = base + "\\Web\\Inst";   // neither folder exists yet
    SetupProcess& s = StartInProduct();
    registered.push_back(target + "\\Quenby.ocx");
    const Box box = Finish(target);
    ExpectSimpleBox(box, kComplete);
    s.Press(box, "OK");
    EXPECT_EQ(s.WaitForExit(), 0u);
    ExpectInstalled(target);

    // The installed Setup.exe, started from the installation directory, offers that directory again.
    SetupProcess& again = Start(target + "\\Setup.exe", target);
    EXPECT_EQ(TextOf(Edit()), target);
    again.Close();
    EXPECT_EQ(again.WaitForExit(), 0u);
}

// Finish while another run is changing the machine (here: the test holds the lock that such a run
// holds): the box says so, nothing is touched, the window stays; once that run is over, Finish works.
TEST_F(WizardTest, FinishWhileAnotherInstallationRunsSaysSoAndChangesNothing)
{
    const std::string target = base + "\\Web\\Inst";
    InstallLock lock("Zorvik.Quennix");
    ASSERT_EQ(lock.TryAcquire(), InstallLock::Result::Acquired) << "another run holds the lock already";
    SetupProcess& s = StartInProduct();
    registered.push_back(target + "\\Quenby.ocx");
    const Box busy = Finish(target);
    ExpectSimpleBox(busy, "Another installation of Zorvik.Quennix is in progress. Wait until it has finished, then "
                          "try again.");
    s.Press(busy, "OK");
    ExpectWindowStays(target);
    EXPECT_FALSE(Exists(base + "\\Web")) << "Finish created the folder while another run was changing the machine";
    EXPECT_EQ(RegisteredServerPath(), "");

    lock.Release();
    FinishCompletes(target);
}

// A missing product file: its copy error, then the failure text; the window stays, and Finish
// succeeds once the file is back.
TEST_F(WizardTest, FailedInstallShowsTheFailureTextAndFinishWorksAgainAfterTheFix)
{
    const std::string target = base + "\\Inst";
    const std::string aside = base + "\\License.txt";
    ASSERT_TRUE(MoveFileA((product + "\\License.txt").c_str(), aside.c_str()));
    SetupProcess& s = StartInProduct();
    registered.push_back(target + "\\Quenby.ocx");

    Box box = Finish(target);
    ExpectSimpleBox(box, "Cannot open file License.txt");
    s.Press(box, "OK");
    box = s.WaitForBox();
    ExpectSimpleBox(box, kFailed);
    s.Press(box, "OK");
    EXPECT_TRUE(s.NoFurtherBox());
    ExpectWindowStays(target);
    EXPECT_TRUE(Exists(target + "\\VexloVBS.inc"));
    EXPECT_FALSE(Exists(target + "\\License.txt"));

    ASSERT_TRUE(MoveFileA(aside.c_str(), (product + "\\License.txt").c_str()));
    s.Click(Button("&Finish"));
    box = s.WaitForBox();
    ExpectSimpleBox(box, kComplete);
    s.Press(box, "OK");
    EXPECT_EQ(s.WaitForExit(), 0u);
    ExpectInstalled(target);
}

// Errors that leave the installation go to the system's error box: the error icon, the title, the
// message with a full stop appended only after a letter or digit. The window stays.
TEST_F(WizardTest, ErrorLeavingTheInstallationShowsTheErrorBoxAndTheWindowStays)
{
    const std::string target = base + "\\Inst";
    struct Case {
        const char* name;
        std::string typed;
        std::string message;
        bool componentIsText;   // Quenby.ocx replaced by a file that does not load
        bool recordIsDirectory; // a folder Quenby.key in the target
    } cases[] = {
        {"directory of blanks", "    ", "Unable to create directory.", false, false},
        {"record cannot be created", target, "Cannot create file " + target + "\\Quenby.key.", false, true},
        {"component does not load", target, "Failed to load \"" + target + "\\Quenby.ocx\"", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UndoRegistrations();
        RemoveTree(target);
        ASSERT_TRUE(CopyFileA((ProductSource() + "\\Quenby.ocx").c_str(), (product + "\\Quenby.ocx").c_str(), FALSE));
        if (c.componentIsText)
            WriteBytes(product + "\\Quenby.ocx", "This is not a library.\r\n");
        if (c.recordIsDirectory) {
            CreateDirectoryA(target.c_str(), nullptr);
            CreateDirectoryA((target + "\\Quenby.key").c_str(), nullptr);
        }
        SetupProcess& s = StartInProduct();
        registered.push_back(target + "\\Quenby.ocx");

        const Box box = Finish(c.typed);
        EXPECT_EQ(Quoted(box.text), Quoted(c.message));
        EXPECT_EQ(box.caption, kTitle);
        EXPECT_EQ(box.buttons, std::vector<std::string>{"OK"});
        EXPECT_TRUE(box.hasIcon);
        if (box.hasIcon) {
            EXPECT_EQ(IconOnScreen(box), "error");
        }
        s.Press(box, "OK");
        EXPECT_TRUE(s.NoFurtherBox()) << "neither the success nor the failure text follows an error";
        ExpectWindowStays(c.typed);
        EXPECT_FALSE(Exists(target + "\\Quenby.key") && !IsDirectory(target + "\\Quenby.key"));
        s.Close();
        EXPECT_EQ(s.WaitForExit(), 0u);
    }
}

// A component that crashes in its self-registration (it writes through a null pointer): the error
// box names the entry point and the file and says to start Setup again, the window stays, nothing
// is recorded. The damaged component stays loaded and is not called again by this Setup: Finish
// once more cannot replace it (it is in use) and is refused without calling it. A new Setup,
// once the component is sound again, installs it.
TEST_F(WizardTest, CrashingComponentShowsTheErrorBoxAndTheWindowStays)
{
    const std::string target = base + "\\Inst";
    const std::string component = target + "\\Quenby.ocx";
    ASSERT_TRUE(CopyFileA((WinPath(E2E_FIXTURE_DIR) + "\\fixture_server_crash.dll").c_str(),
                          (product + "\\Quenby.ocx").c_str(), FALSE));
    SetupProcess& s = StartInProduct();
    registered.push_back(component);

    const Box box = Finish(target);
    EXPECT_EQ(Quoted(box.text), Quoted("Access violation in DllRegisterServer of \"" + component +
                                       "\". It is not called again in this run: start Setup again for another "
                                       "attempt."));
    EXPECT_EQ(box.caption, kTitle);
    EXPECT_EQ(box.buttons, std::vector<std::string>{"OK"});
    EXPECT_TRUE(box.hasIcon);
    if (box.hasIcon) {
        EXPECT_EQ(IconOnScreen(box), "error");
    }
    s.Press(box, "OK");
    EXPECT_TRUE(s.NoFurtherBox()) << "neither the success nor the failure text follows an error";
    ExpectWindowStays(target);
    EXPECT_FALSE(Exists(target + "\\Quenby.key"));
    EXPECT_EQ(RegisteredServerPath(), "");

    ASSERT_TRUE(CopyFileA((ProductSource() + "\\Quenby.ocx").c_str(), (product + "\\Quenby.ocx").c_str(), FALSE));
    s.Click(Button("&Finish"));
    // The copy cannot replace a library that is loaded; the registration does not call it.
    const Box inUse = s.WaitForBox();
    EXPECT_EQ(Quoted(inUse.text), Quoted("Cannot create file " + component));
    s.Press(inUse, "OK");
    const Box refused = s.WaitForBox();
    EXPECT_EQ(Quoted(refused.text), Quoted("\"" + component + "\" had an access violation earlier in this run and is "
                                           "not called again: start Setup again for another attempt."));
    s.Press(refused, "OK");
    ExpectWindowStays(target);
    EXPECT_FALSE(Exists(target + "\\Quenby.key"));
    s.Close();
    EXPECT_EQ(s.WaitForExit(), 0u);

    StartInProduct();
    setup->SetText(Edit(), target);
    FinishCompletes(target);
}

// The boxes belong to the wizard: their owner chain reaches it, so the system keeps each box in
// front of the wizard whenever the wizard is brought back (from the taskbar, say) instead of
// leaving it hidden behind the disabled window. Wine under this test's X server does not restack
// owned windows when their owner is raised or activated from another process, so only the
// ownership itself is checked here.
TEST_F(WizardTest, BoxesAreOwnedByTheWizard)
{
    SetupProcess& s = StartInProduct();
    const auto ownedByWizard = [&](HWND box) {
        for (HWND owner = GetWindow(box, GW_OWNER); owner; owner = GetWindow(owner, GW_OWNER))
            if (owner == s.Main())
                return true;
        return false;
    };
    const struct {
        const char* what;
        const char* button;
        std::string typed;
        const char* close;
    } cases[] = {
        {"message box", "&Finish", "abc", "OK"},
        {"error box", "&Finish", "    ", "OK"},
        {"folder browser", "&Browse", "", "Cancel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        s.SetText(Edit(), c.typed);
        s.Click(Button(c.button));
        const Box box = s.WaitForBox();
        EXPECT_TRUE(ownedByWizard(box.hwnd)) << "owner " << ClassOf(GetWindow(box.hwnd, GW_OWNER));
        s.Press(box, c.close);
        EXPECT_TRUE(s.NoFurtherBox());
    }
    s.Close();
    EXPECT_EQ(s.WaitForExit(), 0u);
}

// Closing the wizard while a box of a running installation is up (the close box, Alt+F4) is
// ignored: the box stays, and the installation goes on in view, to its failure text.
TEST_F(WizardTest, CloseWhileABoxIsUpIsIgnored)
{
    const std::string target = base + "\\Inst";
    DeleteFileA((product + "\\License.txt").c_str());
    SetupProcess& s = StartInProduct();
    registered.push_back(target + "\\Quenby.ocx");

    Box box = Finish(target);
    ExpectSimpleBox(box, "Cannot open file License.txt");
    s.CloseAndWait();   // handled by the time it returns
    EXPECT_TRUE(IsWindow(box.hwnd) && IsWindowVisible(box.hwnd)) << "the box went with the close";
    EXPECT_TRUE(IsWindowVisible(s.Main()));
    s.Press(box, "OK");
    box = s.WaitForBox();
    ExpectSimpleBox(box, kFailed);
    s.Press(box, "OK");
    ExpectWindowStays(target);
    s.Close();
    EXPECT_EQ(s.WaitForExit(), 0u);
}

// The program's own path longer than MAX_PATH bytes, though far shorter in characters: double-byte
// folder names. The record beside the program is read, and the one in the current directory still
// is not. ctest runs this under code page 932, where it must not skip.
TEST_F(WizardTest, DoubleByteDeepFolderRecordBesideSetupIsRead)
{
    if (GetACP() != 932) {
        if (GetEnvironmentVariableA("SETUP_TEST_REQUIRE_ACP", nullptr, 0) > 0)
            FAIL() << "the ANSI code page is " << GetACP() << ", expected 932";
        GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not a double-byte one";
    }
    std::string folder;
    for (int i = 0; i < 40; ++i)
        folder += "\x82\xA0";   // HIRAGANA LETTER A, two bytes in code page 932
    std::string bin = base;
    while (bin.size() <= MAX_PATH + 20) {
        bin += "\\" + folder;
        if (!CreateDirectoryA(bin.c_str(), nullptr)) {
            const DWORD error = GetLastError();
            if (GetEnvironmentVariableA("SETUP_TEST_REQUIRE_ACP", nullptr, 0) > 0)
                FAIL() << "cannot make a folder with a double-byte name (error " << error << ")";
            GTEST_SKIP() << "cannot make a folder with a double-byte name (error " << error
                         << "): the system has no ja_JP.UTF-8 locale for Wine's file names";
        }
    }
    ASSERT_TRUE(CopyFileA((product + "\\Setup.exe").c_str(), (bin + "\\Setup.exe").c_str(), FALSE));
    WriteBytes(bin + "\\Quenby.key", "InstallDir=D:\\Web\\Deep\r\n");
    WriteBytes(product + "\\Quenby.key", "InstallDir=D:\\Web\\CurrentDirectory\r\n");
    SetupProcess& s = Start(bin + "\\Setup.exe", product);
    EXPECT_EQ(TextOf(Edit()), "D:\\Web\\Deep");
    EXPECT_TRUE(s.NoFurtherBox()) << "a box came up at start";
    s.Close();
    EXPECT_EQ(s.WaitForExit(), 0u);
}

TEST_F(WizardTest, BrowseThenCancelLeavesTextAndFocusAlone)
{
    SetupProcess& s = StartInProduct();
    const std::string typed = "D:\\Typed\\Before";
    s.SetText(Edit(), typed);
    const HWND focus = s.Focus();
    ASSERT_NE(focus, nullptr);

    s.Click(Button("&Browse"));
    const Box browser = s.WaitForBox();
    EXPECT_NE(browser.text.find(kBrowsePrompt), std::string::npos) << "texts of the browser: " << Quoted(browser.text);
    EXPECT_TRUE(browser.ownerDisabled) << "the wizard takes input while the folder browser is open";
    s.Press(browser, "Cancel");

    EXPECT_TRUE(s.NoFurtherBox());
    EXPECT_EQ(TextOf(Edit()), typed);
    const HWND settled = s.WaitForFocus(focus);
    EXPECT_EQ(settled, focus) << "focus moved from " << ClassOf(focus) << " to " << ClassOf(settled) << " "
                              << Quoted(TextOf(settled));
    EXPECT_TRUE(IsWindowEnabled(s.Main()));
}

// With nothing chosen the browser hands back its root, the desktop, which is a folder of the file system.
TEST_F(WizardTest, BrowseThenOkPutsTheFolderIntoTheFieldAndFocusesIt)
{
    SetupProcess& s = StartInProduct();
    s.SetText(Edit(), "D:\\Typed\\Before");
    s.Click(Button("&Browse"));
    const Box browser = s.WaitForBox();
    s.Press(browser, "OK");

    char desktop[MAX_PATH] = "";
    ASSERT_TRUE(SHGetSpecialFolderPathA(nullptr, desktop, CSIDL_DESKTOPDIRECTORY, FALSE));
    EXPECT_EQ(TextOf(Edit()), desktop);
    const HWND focus = s.WaitForFocus(Edit());
    EXPECT_EQ(focus, Edit()) << "the focus is on " << ClassOf(focus) << " " << Quoted(TextOf(focus));
    EXPECT_TRUE(s.NoFurtherBox());
}

// Alt and the underlined letter click a button; so does the letter alone unless the field has the
// focus, where it is typed. Keys come through the system's input, as from the keyboard.
TEST_F(WizardTest, AccessKeysClickTheButtons)
{
    SetupProcess& s = StartInProduct();
    ASSERT_EQ(GetForegroundWindow(), s.Main()) << "the wizard is not the active window, keys would go elsewhere";
    const auto keys = [](std::initializer_list<std::pair<WORD, bool>> strokes) {
        std::vector<INPUT> inputs;
        for (const auto& [key, up] : strokes) {
            INPUT in{};
            in.type = INPUT_KEYBOARD;
            in.ki.wVk = key;
            in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
            inputs.push_back(in);
        }
        ASSERT_EQ(SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)), inputs.size());
    };
    s.SetText(Edit(), "C:\\");

    keys({{VK_MENU, false}, {'F', false}, {'F', true}, {VK_MENU, true}});   // Alt+F: Finish
    Box box = s.WaitForBox();
    ExpectSimpleBox(box, kTooShort);
    s.Press(box, "OK");

    keys({{'F', false}, {'F', true}});   // F alone, focus on the tab strip: Finish again
    box = s.WaitForBox();
    ExpectSimpleBox(box, kTooShort);
    s.Press(box, "OK");

    // Alt+N: Next is disabled, nothing happens. The keys are handled in order, so the next
    // window, the folder browser of Alt+B, is the first box that comes up if Alt+N made none.
    keys({{VK_MENU, false}, {'N', false}, {'N', true}, {VK_MENU, true}});
    keys({{VK_MENU, false}, {'B', false}, {'B', true}, {VK_MENU, true}});   // Alt+B: the folder browser
    box = s.WaitForBox();
    ASSERT_NE(box.text.find(kBrowsePrompt), std::string::npos) << "Alt+N brought up " << Quoted(box.text);
    s.Press(box, "OK");   // the chosen folder; the field gets the focus

    ASSERT_EQ(s.WaitForFocus(Edit()), Edit());
    const std::string chosen = TextOf(Edit());
    keys({{'F', false}, {'F', true}});   // in the field the letter is typed (over the selection), not a click
    std::string typed = TextOf(Edit());
    for (const DWORD start = GetTickCount(); typed == chosen && GetTickCount() - start < kWaitMs; typed = TextOf(Edit()))
        Sleep(20);
    EXPECT_NE(typed, chosen) << "the letter did not reach the field";
    EXPECT_NE(typed.find('f'), std::string::npos) << Quoted(typed);
    EXPECT_TRUE(s.NoFurtherBox()) << "the letter also clicked Finish";
}

// A record beside Setup.exe that cannot be read (another program writes it): the open error comes
// up in the error box, then the window opens with an empty field and works.
TEST_F(WizardTest, UnreadableRecordShowsTheOpenErrorAndTheWindowStillOpens)
{
    const std::string record = product + "\\Quenby.key";
    WriteBytes(record, "InstallDir=D:\\Web\\Old\r\n");
    HANDLE writer = CreateFileA(record.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    setup = std::make_unique<SetupProcess>(product + "\\Setup.exe", product);
    const Box box = setup->WaitForBox(kStartMs);
    CloseHandle(writer);
    EXPECT_EQ(Quoted(box.text), Quoted("Cannot open file " + record + "."));
    EXPECT_EQ(box.caption, kTitle);
    EXPECT_TRUE(box.hasIcon);
    if (box.hasIcon) {
        EXPECT_EQ(IconOnScreen(box), "error");
    }
    setup->Press(box, "OK");

    SetupProcess& s = *setup;
    s.WaitForMainWindow(kTitle);
    s.Control("Static", kWelcome);
    EXPECT_EQ(TextOf(Edit()), "");
    EXPECT_FALSE(IsWindowEnabled(Button("&Back")));
    EXPECT_FALSE(IsWindowEnabled(Button("&Next")));
    EXPECT_TRUE(IsWindowEnabled(Button("&Finish")));
    const Box refusal = Finish("");
    ExpectSimpleBox(refusal, kTooShort);
    s.Press(refusal, "OK");
    s.Close();
    EXPECT_EQ(s.WaitForExit(), 0u);
}

// A picture of the window for review; it also shows the colours the window promises.
TEST_F(WizardTest, ScreenshotOfTheWindow)
{
    const std::string target = "D:\\Web\\Quennix";
    WriteBytes(product + "\\Quenby.key", "InstallDir=" + target + "\r\n");
    SetupProcess& s = StartInProduct();
    ASSERT_EQ(TextOf(Edit()), target);

    // The window's client area is 435 x 291 at 96 dpi, the display of these tests.
    RECT client{};
    ASSERT_TRUE(GetClientRect(s.Main(), &client));
    EXPECT_EQ(client.right - client.left, 435);
    EXPECT_EQ(client.bottom - client.top, 291);

    // The field's background, right of the text, is the tooltip colour; the form is button face.
    // The window paints on its own time: the picture is taken again until both show, for a while.
    RECT frame{}, edit{};
    GetWindowRect(s.Main(), &frame);
    GetWindowRect(Edit(), &edit);
    const POINT field{edit.right - frame.left - 4, (edit.top + edit.bottom) / 2 - frame.top};
    POINT body{100, 280};   // bottom panel, left of the buttons
    ClientToScreen(s.Main(), &body);
    body.x -= frame.left;
    body.y -= frame.top;
    Image shot = CaptureWindow(s.Main());
    const auto painted = [&] {
        return shot.Pixel(field.x, field.y) == GetSysColor(COLOR_INFOBK) &&
               shot.Pixel(body.x, body.y) == GetSysColor(COLOR_BTNFACE);
    };
    for (const DWORD start = GetTickCount(); !painted() && GetTickCount() - start < kWaitMs; shot = CaptureWindow(s.Main()))
        Sleep(50);
    const std::string path = WinPath(E2E_OUTPUT_DIR) + "\\wizard.png";
    WritePng(path, shot);
    std::cout << "screenshot of the wizard: " << path << std::endl;
    EXPECT_EQ(shot.Pixel(field.x, field.y), GetSysColor(COLOR_INFOBK));
    EXPECT_EQ(shot.Pixel(body.x, body.y), GetSysColor(COLOR_BTNFACE));
}

}  // namespace
