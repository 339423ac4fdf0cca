// Ctrl+C, Ctrl+Break and closing the console during a quiet installation. Wine 8 delivers no
// console control event to a program (GenerateConsoleCtrlEvent fails there, in a console of its
// own too), so the events are handed to the handler as the system would: on a thread of their
// own, while the real installation runs on this one.
#include "ConsoleInterrupt.h"
#include "SetupLog.h"
#include "SetupWiz.h"
#include "Unattended.h"
#include "UninstallEntry.h"

#include "TestUtil.h"

#include <objbase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using testutil::Exists;
using testutil::ReadBytes;
using testutil::TempDirTest;
using testutil::WriteBytes;

namespace {

const std::string kServerKey = "CLSID\\{0CEA6A30-343A-4F15-9D43-8735C10E8573}";

class ConsoleInterruptTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // The product in the current directory, the fixture server as its component.
        for (int i = 0; i < FilesToCopyCount; ++i)
            WriteBytes(Path(FilesToCopy[i]),
                       i == 0 ? ReadBytes(testutil::FixtureFile("fixture_server.dll")) : std::string("content\r\n"));
        CoInitialize(nullptr);
    }
    void TearDown() override
    {
        SetEnvironmentVariableA("FIXTURE_REGISTER_DELAY_MS", nullptr);
        RegDeleteTreeA(HKEY_CLASSES_ROOT, kServerKey.c_str());
        RegDeleteKeyExA(HKEY_LOCAL_MACHINE, UninstallKeyPath(Product).c_str(), KEY_WOW64_32KEY, 0);
        CoUninitialize();
        TempDirTest::TearDown();
    }

    // The log's entries without their time stamps.
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> entries;
        const std::string text = ReadBytes(Path("run.log"));
        std::string::size_type at = 0;
        while (at < text.size()) {
            std::string::size_type end = text.find("\r\n", at);
            if (end == std::string::npos)
                end = text.size();
            entries.push_back(text.substr(at + 25, end - at - 25));
            at = end + 2;
        }
        return entries;
    }
};

// Ctrl+C while the component registers: that step ends, the record is not written, the log
// says what happened, the exit code is 1602. Each kind of event alike.
TEST_F(ConsoleInterruptTest, AnEventStopsTheQuietInstallationAfterTheCurrentStep)
{
    const struct {
        DWORD event;
        const char* said;
    } cases[] = {
        {CTRL_C_EVENT, "Ctrl+C"},
        {CTRL_BREAK_EVENT, "Ctrl+Break"},
        {CTRL_CLOSE_EVENT, "The console was closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        SetEnvironmentVariableA("FIXTURE_REGISTER_DELAY_MS", "1000");
        const std::string target = Path(std::string("target") + std::to_string(c.event));
        SetupCommandLine arguments;
        arguments.quiet = arguments.hasDir = true;
        arguments.dir = target;
        SetupLog log;
        ASSERT_TRUE(log.OpenFile(Path("run.log")));
        int code = -1;
        BOOL handled = FALSE;
        {
            ConsoleInterrupt interrupt(log);
            EXPECT_FALSE(ConsoleInterrupt::Requested());
            // The system's thread: waits for the registration to begin, then delivers the event.
            std::thread system([&] {
                const std::string registering = "Registering " + target + "\\Quenby.ocx";
                for (int tries = 0; tries < 1000; ++tries) {
                    const std::vector<std::string> entries = Entries();
                    if (!entries.empty() && entries.back() == registering)
                        break;
                    Sleep(5);
                }
                handled = ConsoleInterrupt::OnEvent(c.event);
            });
            code = RunQuiet(arguments, log);
            log.Write("Exit code " + std::to_string(code));
            interrupt.Finished();
            system.join();
            EXPECT_TRUE(ConsoleInterrupt::Requested());
        }
        EXPECT_TRUE(handled) << "the process would have been ended at once";
        EXPECT_EQ(code, 1602);
        const std::vector<std::string> entries = Entries();
        const std::vector<std::string> tail(entries.end() - std::min<std::size_t>(entries.size(), 5), entries.end());
        EXPECT_EQ(tail, (std::vector<std::string>{
                            "Registering " + target + "\\Quenby.ocx",
                            std::string(c.said) + ": the installation stops once the current step is done; what is "
                                                  "done stays.",
                            "Registered " + target + "\\Quenby.ocx",
                            "Outcome: interrupted; the steps done so far stay, and running the installation again "
                            "completes it",
                            "Exit code 1602",
                        }));
        EXPECT_TRUE(Exists(target + "\\License.txt")) << "the files copied before stay";
        EXPECT_FALSE(Exists(target + "\\Quenby.key")) << "the step after the interruption ran";
    }
}

// Closing the console: the system ends the process as soon as the handler returns, so the handler
// holds it until the outcome is in the log (and no longer than the system's grace allows).
TEST_F(ConsoleInterruptTest, ACloseWaitsForTheOutcome)
{
    SetupLog log;
    ASSERT_TRUE(log.OpenFile(Path("run.log")));
    ConsoleInterrupt interrupt(log);
    std::atomic<bool> returned{false};
    std::thread system([&] {
        ConsoleInterrupt::OnEvent(CTRL_CLOSE_EVENT);
        returned = true;
    });
    Sleep(300);
    EXPECT_FALSE(returned) << "the handler let the process go before the outcome was written";
    interrupt.Finished();
    system.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(ConsoleInterrupt::Requested());
}

TEST(ConsoleInterruptOutside, NoHandlerNoClaim)
{
    // Outside a quiet installation the handler claims nothing: the system does what it always does.
    EXPECT_FALSE(ConsoleInterrupt::OnEvent(CTRL_C_EVENT));
}

}  // namespace
