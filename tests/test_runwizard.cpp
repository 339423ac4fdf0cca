// The wizard started with arguments when its window cannot be made: a failed run (1603), not a
// wizard that someone closed (1602). A hook on this thread refuses every window but the hidden
// application window, as a system out of window resources (or desktop heap) would; the error box
// is refused as well, so nothing waits for a click.
#include "unattended/SetupLog.h"
#include "unattended/Unattended.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <string>

using testutil::ReadBytes;
using testutil::TempDirTest;

namespace {

HHOOK hook = nullptr;
int refused = 0;

LRESULT CALLBACK RefuseWindows(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == HCBT_CREATEWND) {
        char name[64] = "";
        GetClassNameA(reinterpret_cast<HWND>(wParam), name, sizeof name);
        if (std::string(name) != "TApplication") {
            ++refused;
            return 1;
        }
    }
    return CallNextHookEx(hook, code, wParam, lParam);
}

class RunWizardTest : public TempDirTest {};

TEST_F(RunWizardTest, AWindowThatCannotBeMadeIsAFailedRun)
{
    SetupCommandLine arguments;
    arguments.hasArguments = arguments.hasLog = true;
    arguments.logFile = Path("run.log");
    SetupLog log;
    ASSERT_TRUE(log.OpenFile(arguments.logFile));
    hook = SetWindowsHookExA(WH_CBT, RefuseWindows, nullptr, GetCurrentThreadId());
    ASSERT_NE(hook, nullptr);
    const int code = RunWizard(arguments, log);
    UnhookWindowsHookEx(hook);
    EXPECT_GT(refused, 0) << "the hook saw no window to refuse";
    EXPECT_EQ(code, 1603);
    const std::string text = ReadBytes(arguments.logFile);
    EXPECT_NE(text.find("Error: "), std::string::npos) << text;
    EXPECT_NE(text.find("Outcome: the wizard window could not be created\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Outcome: the wizard was closed without installing"), std::string::npos) << text;
}

}  // namespace
