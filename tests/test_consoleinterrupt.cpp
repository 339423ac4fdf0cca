// Ctrl+C, Ctrl+Break and closing the console during a quiet installation. Wine 8 delivers no
// console control event to a program (GenerateConsoleCtrlEvent fails there, in a console of its
// own too), so the events are handed to the handler as the system would: on a thread of their
// own, while the real installation runs on this one.
#include "unattended/ConsoleInterrupt.h"
#include "readiness/ObjectProbe.h"
#include "unattended/SetupLog.h"
#include "wizard/SetupWiz.h"
#include "unattended/Unattended.h"
#include "install/UninstallEntry.h"
#include "install/Transaction.h"
#include "unattended/CommandLine.h"
#include "unattended/RunEvents.h"
#include "SetupEvents.h"

#include "TestUtil.h"

#include <objbase.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using testutil::Exists;
using testutil::ReadBytes;
using testutil::RemoveTree;
using testutil::TempDirTest;
using testutil::WriteBytes;

namespace {

const std::string kServerKey = "CLSID\\{0CEA6A30-343A-4F15-9D43-8735C10E8573}";

// What a run without a log said, line by line.
class StepsUi : public InstallUi {
public:
    void ShowMessage(const std::string& text) override { steps.push_back("Message: " + text); }
    void SetCursor(TCursor) override {}
    void Progress(const std::string& line) override { steps.push_back(line); }
    std::vector<std::string> steps;
};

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
        RegDeleteTreeA(HKEY_CLASSES_ROOT, kServerKey.c_str());
        RegDeleteKeyExA(HKEY_LOCAL_MACHINE, UninstallKeyPath(Product).c_str(), KEY_WOW64_32KEY, 0);
        CoUninitialize();
        TempDirTest::TearDown();
    }

    // The log's entries without their time stamps.
    std::vector<std::string> Entries() const { return EntriesOf(Path("run.log")); }
    static std::vector<std::string> EntriesOf(const std::string& file)
    {
        std::vector<std::string> entries;
        const std::string text = ReadBytes(file);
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

// Ctrl+C while the component registers: that step ends, the installation stops before the next
// and is undone (a first installation: nothing is left, the component's registration included),
// the log says what happened, the exit code is 1602. Each kind of event alike.
TEST_F(ConsoleInterruptTest, AnEventStopsTheQuietInstallationAfterTheCurrentStepAndUndoesIt)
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
        const std::string target = Path(std::string("target") + std::to_string(c.event));
        SetupCommandLine arguments;
        arguments.quiet = arguments.hasDir = true;
        arguments.dir = target;
        SetupLog log;
        ASSERT_TRUE(log.OpenFile(Path("run.log")));
        int code = -1;
        BOOL handled = FALSE;
        bool heldWhenDelivered = false;
        {
            testutil::HeldRegistration hold;
            ConsoleInterrupt interrupt(log);
            EXPECT_FALSE(ConsoleInterrupt::Requested());
            // The system's thread: once the registration is in progress (held), delivers the
            // event, then lets the registration finish.
            std::thread system([&] {
                heldWhenDelivered = hold.Reached(60000);
                handled = ConsoleInterrupt::OnEvent(c.event);
                hold.Release();
            });
            code = RunQuiet(arguments, log);
            log.Write("Exit code " + std::to_string(code));
            interrupt.Finished();
            system.join();
            EXPECT_TRUE(ConsoleInterrupt::Requested());
        }
        ASSERT_TRUE(heldWhenDelivered) << "the registration never began";
        EXPECT_TRUE(handled) << "the process would have been ended at once";
        EXPECT_EQ(code, 1602);
        const std::vector<std::string> entries = Entries();
        const std::vector<std::string> wanted = {
            "Registering " + target + "\\Quenby.ocx",
            std::string(c.said) + ": the installation stops once the current step is done, and what it did is undone.",
            "Registered " + target + "\\Quenby.ocx",
            "Undoing this run",
            "Unregistered the new " + target + "\\Quenby.ocx",
            "Removed the folder " + target + ", which this run had made",
            "Outcome: interrupted; undone: Nothing of Zorvik.Quennix was left: the folders this run made are gone",
            "Exit code 1602",
        };
        std::size_t next = 0;
        for (const std::string& entry : entries)
            if (next < wanted.size() && entry == wanted[next])
                ++next;
        EXPECT_EQ(next, wanted.size()) << "missing: " << (next < wanted.size() ? wanted[next] : "")
                                       << "\nlog:\n" << ::testing::PrintToString(entries);
        EXPECT_FALSE(Exists(target)) << "the folder the run made is gone";
        HKEY key = nullptr;
        EXPECT_NE(RegOpenKeyExA(HKEY_CLASSES_ROOT, kServerKey.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS)
            << "the component stays registered";
        if (key)
            RegCloseKey(key);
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
    // The handler has taken the event (it is running, past the request)...
    for (const DWORD start = GetTickCount(); !ConsoleInterrupt::Requested() && GetTickCount() - start < 10000;)
        Sleep(5);
    ASSERT_TRUE(ConsoleInterrupt::Requested()) << "the handler did not run";
    // ...and does not return while the outcome is still to come: a handler that let the process
    // go would be back by now.
    Sleep(500);
    EXPECT_FALSE(returned) << "the handler let the process go before the outcome was written";
    interrupt.Finished();
    system.join();
    EXPECT_TRUE(returned);
}

// A second Ctrl+C while the step does not end (a registration that never returns): Setup ends at
// once with 1602, and the log ends with what happened and the outcome. Run in a child process (a
// death test), which the second event ends; its files are in a folder of fixed name.
TEST_F(ConsoleInterruptTest, ASecondEventWhileAStepHangsEndsSetupAtOnce)
{
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string folder = std::string(temp) + "setuptest.secondevent";
    const std::string logFile = folder + "\\run.log";
    const std::string target = folder + "\\target";
    // Made afresh by the parent, and again by the child, which runs this case from its start.
    RemoveTree(folder);
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    EXPECT_EXIT(
        {
            SetupCommandLine arguments;
            arguments.quiet = arguments.hasDir = true;
            arguments.dir = target;
            SetupLog log;
            if (!log.OpenFile(logFile))
                std::_Exit(3);
            testutil::HeldRegistration hold;   // never released: the step hangs
            ConsoleInterrupt interrupt(log);
            std::thread system([&] {
                if (!hold.Reached(60000))
                    std::_Exit(4);
                ConsoleInterrupt::OnEvent(CTRL_C_EVENT);
                ConsoleInterrupt::OnEvent(CTRL_C_EVENT);   // ends the process
                std::_Exit(5);
            });
            RunQuiet(arguments, log);
            std::_Exit(6);   // the installation went on
        },
        ::testing::ExitedWithCode(1602), "");
    const std::vector<std::string> entries = EntriesOf(logFile);
    const std::vector<std::string> tail(entries.end() - std::min<std::size_t>(entries.size(), 5), entries.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "Registering " + target + "\\Quenby.ocx",
                        "Ctrl+C: the installation stops once the current step is done, and what it did is undone.",
                        "Ctrl+C again: Setup ends at once, in the middle of the current step; the next run of Setup "
                        "undoes what this one did.",
                        "Outcome: interrupted; the next run of Setup undoes what this one did",
                        "Exit code 1602",
                    }));
    // The run could not undo itself: its journal says what to undo, and the next run does it.
    EXPECT_TRUE(Exists(target + "\\Quenby.jnl"));
    EXPECT_FALSE(Exists(target + "\\Quenby.key"));
    StepsUi ui;
    const Recovery recovery = RecoverInterruptedRun(Product, target, ui);
    EXPECT_EQ(recovery.kind, Recovery::Kind::Undone) << recovery.text << ::testing::PrintToString(ui.steps);
    EXPECT_FALSE(Exists(target)) << "the folder the interrupted run made stays";
    HKEY key = nullptr;
    EXPECT_NE(RegOpenKeyExA(HKEY_CLASSES_ROOT, kServerKey.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS)
        << "the interrupted run's registration stays";
    if (key)
        RegCloseKey(key);
    RemoveTree(folder);
}

// An interrupt that comes after the last step's end and before the work is complete (the entry,
// the event source): what follows stops at once, as it would had the interrupt come later. A
// removal is completed first whenever the interrupt comes; then what follows stops.
TEST(ConsoleInterruptWork, AnInterruptBeforeTheWorkIsCompleteStopsWhatFollowsAtOnce)
{
    for (const auto work : {ConsoleInterrupt::Work::Installation, ConsoleInterrupt::Work::Removal}) {
        SetupLog log;
        ConsoleInterrupt interrupt(log, work);
        std::thread system([] { ConsoleInterrupt::OnEvent(CTRL_C_EVENT); });
        system.join();
        EXPECT_TRUE(ConsoleInterrupt::Requested());
        const HANDLE cancel = ConsoleInterrupt::InstallationComplete(0);
        ASSERT_NE(cancel, nullptr);
        EXPECT_EQ(WaitForSingleObject(cancel, 0), WAIT_OBJECT_0) << "what follows the work does not stop";
        interrupt.Finished();
    }
    // Without a handler at work there is no event to wait on, and nothing to stop.
    EXPECT_EQ(ConsoleInterrupt::InstallationComplete(0), nullptr);
}

// A second interrupt while a step hangs ends Setup at once, and still writes the run's event, as
// every run that changes the machine does: the whole run with arguments, its events written to a
// file by a stand-in for the event log, in a process of its own that the interrupt ends.
TEST_F(ConsoleInterruptTest, ASecondInterruptStillWritesTheRunsEvent)
{
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string folder = std::string(temp) + "setuptest.lastwords";
    const std::string events = folder + "\\events.txt";
    RemoveTree(folder);
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    EXPECT_EXIT(
        {
            struct FileWriter : EventWriter {
                std::string file;
                bool Write(const std::string& source, const SetupEvent& event) override
                {
                    std::string line = source + "|" + std::to_string(event.id);
                    for (const std::string& text : event.strings)
                        line += "|" + text;
                    WriteBytes(file, line);
                    return true;
                }
            } writer;
            writer.file = events;
            SetEventWriterForTests(&writer);
            testutil::HeldRegistration hold;   // never released: the step hangs
            std::thread system([&] {
                if (!hold.Reached(60000))
                    std::_Exit(4);
                ConsoleInterrupt::OnEvent(CTRL_C_EVENT);
                ConsoleInterrupt::OnEvent(CTRL_C_EVENT);   // ends the process
                std::_Exit(5);
            });
            const std::string commandLine = "Setup.exe /quiet /dir=\"" + folder + "\\target\" /log=\"" + folder +
                                            "\\run.log\"";
            RunWithArguments(ParseArguments(SplitCommandLine(commandLine)), commandLine);
            std::_Exit(6);
        },
        ::testing::ExitedWithCode(1602), "");
    EXPECT_EQ(ReadBytes(events), "Zorvik.Quennix Setup|" + std::to_string(MSG_ENDED) +
                                     "|Zorvik.Quennix|1602|interrupted; the next run of Setup undoes what this one "
                                     "did|" + folder + "\\run.log")
        << "the run's event";
    RemoveTree(folder);
}

// IIS in the test prefix, a scriptable component whose objects hang when created (as a component
// stuck in its own code does), and the real Setup.exe of this build to create them in: the
// readiness check after a quiet installation then waits for the object probe's child.
class CheckInterruptTest : public ConsoleInterruptTest {
protected:
    void SetUp() override
    {
        ConsoleInterruptTest::SetUp();
        WriteBytes(Path("Quenby.ocx"), ReadBytes(testutil::FixtureFile("fixture_server_class.dll")));
        char windows[MAX_PATH];
        GetWindowsDirectoryA(windows, MAX_PATH);
        inetsrv = std::string(windows) + "\\system32\\inetsrv";
        CreateDirectoryA(inetsrv.c_str(), nullptr);
        CreateDirectoryA((inetsrv + "\\config").c_str(), nullptr);
        WriteBytes(inetsrv + "\\asp.dll", "MZ");
        WriteBytes(inetsrv + "\\config\\applicationHost.config",
                   "<configuration><system.applicationHost><applicationPools><add name=\"DefaultAppPool\"/>"
                   "</applicationPools><sites><site name=\"S\"><application path=\"/\"/></site></sites>"
                   "</system.applicationHost></configuration>");
        std::string exe = "Z:" SETUP_EXE;
        std::replace(exe.begin(), exe.end(), '/', '\\');
        SetObjectProbeProgram(std::wstring(exe.begin(), exe.end()));
        SetEnvironmentVariableA("FIXTURE_CREATE", "hang");   // the probe's child inherits it
    }
    void TearDown() override
    {
        SetEnvironmentVariableA("FIXTURE_CREATE", nullptr);
        SetObjectProbeProgram(L"");
        RemoveTree(inetsrv);
        ConsoleInterruptTest::TearDown();
    }
    // Waits until the installation is complete by its log, and the check is under way.
    bool CheckUnderWay(const std::string& logFile)
    {
        for (const DWORD start = GetTickCount(); GetTickCount() - start < 60000; Sleep(20))
            if (ReadBytes(logFile).find("Message: Installation Complete!") != std::string::npos) {
                Sleep(200);   // into the wait for the child's answer
                return true;
            }
        return false;
    }
    static std::vector<DWORD> ChildrenOfThisProcess()
    {
        std::vector<DWORD> children;
        const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32 entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
            if (entry.th32ParentProcessID == GetCurrentProcessId())
                children.push_back(entry.th32ProcessID);
        CloseHandle(snapshot);
        return children;
    }
    std::string inetsrv;
};

// The installation is complete when the readiness check runs: Ctrl+C then stops the check and its
// child (no waiting out the child's ten seconds), the exit code stays the installation's, and the
// log says that the check, not the installation, was interrupted.
TEST_F(CheckInterruptTest, AnInterruptDuringTheCheckKeepsTheInstallation)
{
    SetupCommandLine arguments;
    arguments.quiet = arguments.hasDir = true;
    arguments.dir = Path("target");
    SetupLog log;
    ASSERT_TRUE(log.OpenFile(Path("run.log")));
    int code = -1;
    bool underWay = false;
    {
        ConsoleInterrupt interrupt(log);
        std::thread system([&] {
            underWay = CheckUnderWay(Path("run.log"));
            ConsoleInterrupt::OnEvent(CTRL_C_EVENT);
        });
        code = RunQuiet(arguments, log);
        interrupt.Finished();
        system.join();
    }
    ASSERT_TRUE(underWay) << "the installation never completed";
    EXPECT_EQ(code, 0);
    const std::vector<std::string> entries = Entries();
    const auto has = [&entries](const std::string& entry) {
        return std::find(entries.begin(), entries.end(), entry) != entries.end();
    };
    EXPECT_TRUE(has("Ctrl+C: what follows the installation stops (the recycling of the application pools, the "
                    "readiness check); the installation is complete and stays."));
    EXPECT_TRUE(has("Ready for IIS: not known, the check was interrupted"));
    EXPECT_EQ(entries.back(), "Outcome: installed; what followed the installation was interrupted");
    EXPECT_FALSE(has("Ctrl+C: the installation stops once the current step is done, and what it did is undone."));
    for (const std::string& entry : entries)
        EXPECT_EQ(entry.find("did not finish within"), std::string::npos) << "the check waited for the child: " << entry;
    EXPECT_TRUE(Exists(Path("target\\Quenby.key")));
    EXPECT_TRUE(ChildrenOfThisProcess().empty()) << "the object probe's child outlived the check";
}

// A second Ctrl+C while the check still runs ends Setup at once, with the installation's exit code.
TEST_F(CheckInterruptTest, ASecondInterruptDuringTheCheckEndsWithTheInstallationsCode)
{
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string folder = std::string(temp) + "setuptest.secondcheckevent";
    const std::string logFile = folder + "\\run.log";
    RemoveTree(folder);
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    EXPECT_EXIT(
        {
            SetupCommandLine arguments;
            arguments.quiet = arguments.hasDir = true;
            arguments.dir = folder + "\\target";
            SetupLog log;
            if (!log.OpenFile(logFile))
                std::_Exit(3);
            ConsoleInterrupt interrupt(log);
            std::thread system([&] {
                if (!CheckUnderWay(logFile))
                    std::_Exit(4);
                // The first stops the check; the second comes before it could finish.
                ConsoleInterrupt::OnEvent(CTRL_C_EVENT);
                ConsoleInterrupt::OnEvent(CTRL_C_EVENT);
                std::_Exit(5);
            });
            RunQuiet(arguments, log);
            std::_Exit(6);
        },
        ::testing::ExitedWithCode(0), "");
    const std::vector<std::string> entries = EntriesOf(logFile);
    const std::vector<std::string> tail(entries.end() - std::min<std::size_t>(entries.size(), 4), entries.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "Ctrl+C: what follows the installation stops (the recycling of the application pools, the "
                        "readiness check); the installation is complete and stays.",
                        "Ctrl+C again: Setup ends at once; the installation is complete.",
                        "Outcome: installed; what followed the installation was interrupted",
                        "Exit code 0",
                    }));
    RemoveTree(folder);
}

TEST(ConsoleInterruptOutside, NoHandlerNoClaim)
{
    // Outside a quiet installation the handler claims nothing: the system does what it always does.
    EXPECT_FALSE(ConsoleInterrupt::OnEvent(CTRL_C_EVENT));
}

}  // namespace
