// The one event each run that changes the machine writes to the Application log. Wine keeps no
// event log (its ReportEventW writes nothing anywhere), so the runs here go through the program's
// own entry for runs with arguments, in this process, with a writer that records each event in
// place of the system's; each event is then formatted from the message table of the built
// Setup.exe, as the event viewer formats it. The event source's registration is real: it is read
// back from the registry.
#include "unattended/CommandLine.h"
#include "install/InstallLock.h"
#include "unattended/RunEvents.h"
#include "SetupEvents.h"
#include "unattended/SetupLog.h"
#include "wizard/SetupWiz.h"
#include "unattended/Unattended.h"
#include "install/UninstallEntry.h"
#include "platform/Dialogs.h"

#include "RegistryTraces.h"
#include "TestUtil.h"

#include <objbase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using testutil::ReadBytes;
using testutil::TempDirTest;
using testutil::WriteBytes;

namespace {

const std::string kServerKey = "CLSID\\" FIXTURE_SERVER_CLSID;

class RecordingWriter : public EventWriter {
public:
    bool Write(const std::string& source, const SetupEvent& event) override
    {
        sources.push_back(source);
        events.push_back(event);
        return true;
    }
    std::vector<std::string> sources;
    std::vector<SetupEvent> events;
};

// What the event viewer shows of an event: its message from Setup.exe's message table with the
// event's strings put in, as FormatMessage puts them.
std::string ViewerText(const SetupEvent& event)
{
    const HMODULE setup = LoadLibraryExA(SETUP_EXE, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!setup)
        return "<Setup.exe cannot be read: error " + std::to_string(GetLastError()) + ">";
    std::vector<std::wstring> wide;
    for (const std::string& text : event.strings)
        wide.emplace_back(text.begin(), text.end());   // the tests' texts are ASCII
    std::vector<DWORD_PTR> arguments;
    for (const std::wstring& text : wide)
        arguments.push_back(reinterpret_cast<DWORD_PTR>(text.c_str()));
    wchar_t* message = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY |
                                            FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                        setup, event.id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                        reinterpret_cast<wchar_t*>(&message), 0,
                                        reinterpret_cast<va_list*>(arguments.data()));
    const DWORD error = GetLastError();
    FreeLibrary(setup);
    if (length == 0)
        return "<no message " + std::to_string(event.id) + ": error " + std::to_string(error) + ">";
    std::string text(message, message + length);
    LocalFree(message);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return text;
}

// Another run holding the lock, on a thread of its own (a mutex belongs to the thread that took
// it), until it goes.
class AnotherRun {
public:
    AnotherRun()
    {
        thread_ = std::thread([this] {
            InstallLock lock(ProductTitle);
            lock.TryAcquire();
            SetEvent(holding_);
            WaitForSingleObject(done_, INFINITE);
        });
        WaitForSingleObject(holding_, 10000);
    }
    ~AnotherRun()
    {
        SetEvent(done_);
        thread_.join();
        CloseHandle(holding_);
        CloseHandle(done_);
    }

private:
    HANDLE holding_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE done_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread thread_;
};

class RunEventsTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // The product in the current directory: the built Setup.exe (its version, its message
        // table), the fixture server as its component.
        for (int i = 0; i < FilesToCopyCount; ++i)
            WriteBytes(Path(FilesToCopy[i]), std::string(FilesToCopy[i]) == "Quenby.ocx"
                                                 ? ReadBytes(testutil::FixtureFile("fixture_server.dll"))
                                             : std::string(FilesToCopy[i]) == "Setup.exe" ? ReadBytes(SETUP_EXE)
                                                                                          : std::string("content\r\n"));
        previous_ = SetEventWriterForTests(&writer);
        CoInitialize(nullptr);
    }
    void TearDown() override
    {
        SetEventWriterForTests(previous_);
        RegDeleteTreeA(HKEY_CLASSES_ROOT, kServerKey.c_str());
        DeleteUninstallEntry(Product);
        DeleteEventSource(Product);
        CoUninitialize();
        TempDirTest::TearDown();
    }

    int Run(const std::string& arguments)
    {
        const std::string commandLine = "Setup.exe " + arguments;
        return RunWithArguments(ParseArguments(SplitCommandLine(commandLine)), commandLine);
    }

    // The event source's registration as the event viewer reads it: its message file, or "" when
    // there is none.
    static std::string EventMessageFile()
    {
        char file[MAX_PATH * 2] = "";
        DWORD size = sizeof file;
        if (RegGetValueA(HKEY_LOCAL_MACHINE, EventSourceKeyPath(Product).c_str(), "EventMessageFile",
                         RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, file, &size) != ERROR_SUCCESS)
            return "";
        DWORD types = 0;
        size = sizeof types;
        if (RegGetValueA(HKEY_LOCAL_MACHINE, EventSourceKeyPath(Product).c_str(), "TypesSupported", RRF_RT_REG_DWORD,
                         nullptr, &types, &size) != ERROR_SUCCESS ||
            types != 7)
            return "<TypesSupported is not 7>";
        return file;
    }

    RecordingWriter writer;
    EventWriter* previous_ = nullptr;
};

// One event a run, of the kind and with the words of what it did, formatted by the viewer into its
// sentence; the source registered by the installation and gone with the removal.
TEST_F(RunEventsTest, EachRunThatChangesTheMachineWritesOneEventThatSaysWhatHappened)
{
    const std::string v = SETUP_VERSION;
    const std::string dir = Path("inst");
    const std::string log = Path("run.log");
    const std::string options = " /dir=\"" + dir + "\" /log=\"" + log + "\"";
    std::unique_ptr<AnotherRun> another;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string arguments;
        int exitCode;
        WORD type;              // 0: no event at all
        DWORD id;
        std::vector<std::string> strings;
        std::string shown;      // as the event viewer shows it
        bool sourceAfter;       // the event source is registered after the run
    } cases[] = {
        {"installed", [] {}, "/quiet", 0, EVENTLOG_INFORMATION_TYPE, MSG_INSTALLED,
         {"Zorvik.Quennix", v, dir, "", log},
         "Zorvik.Quennix " + v + " was installed in " + dir + ".\r\n\r\nLog: " + log, true},
        {"reinstalled", [] {}, "/quiet", 0, EVENTLOG_INFORMATION_TYPE, MSG_REINSTALLED,
         {"Zorvik.Quennix", v, dir, "", log},
         "Zorvik.Quennix " + v + " was reinstalled in " + dir + ".\r\n\r\nLog: " + log, true},
        {"upgraded", [&] { testutil::CopyWithVersion(SETUP_EXE, dir + "\\Setup.exe", "0.9.0.0"); }, "/quiet", 0,
         EVENTLOG_INFORMATION_TYPE, MSG_UPGRADED, {"Zorvik.Quennix", "0.9.0.0", v, dir, "", log},
         "Zorvik.Quennix was upgraded from 0.9.0.0 to " + v + " in " + dir + ".\r\n\r\nLog: " + log, true},
        {"a newer version there", [&] { testutil::CopyWithVersion(SETUP_EXE, dir + "\\Setup.exe", "99.0.0.0"); },
         "/quiet", 1638, EVENTLOG_WARNING_TYPE, MSG_ENDED,
         {"Zorvik.Quennix", "1638", "a newer version is installed; nothing was changed", log},
         "Zorvik.Quennix Setup ended with exit code 1638: a newer version is installed; nothing was changed.\r\n\r\n"
         "Log: " + log, true},
        {"downgraded", [] {}, "/quiet /allowdowngrade", 0, EVENTLOG_WARNING_TYPE, MSG_DOWNGRADED,
         {"Zorvik.Quennix", "99.0.0.0", v, dir, "", log},
         "Zorvik.Quennix was downgraded from 99.0.0.0 to " + v + " in " + dir + ".\r\n\r\nLog: " + log, true},
        // An installed Setup.exe that cannot tell its version, and no entry that does: the event
        // says so, and why.
        {"upgraded from a version that cannot be told",
         [&] {
             WriteBytes(dir + "\\Setup.exe", "damaged");
             DeleteUninstallEntry(Product);
         },
         "/quiet", 0, EVENTLOG_INFORMATION_TYPE, MSG_UPGRADED,
         {"Zorvik.Quennix", "an unknown version (the installed Setup.exe is damaged: it is no program)", v, dir, "", log},
         "Zorvik.Quennix was upgraded from an unknown version (the installed Setup.exe is damaged: it is no program) to " +
             v + " in " + dir + ".\r\n\r\nLog: " + log,
         true},
        {"another run at work", [&] { another = std::make_unique<AnotherRun>(); }, "/quiet", 1618,
         EVENTLOG_WARNING_TYPE, MSG_ENDED,
         {"Zorvik.Quennix", "1618", "another installation is in progress; nothing was changed", log},
         "Zorvik.Quennix Setup ended with exit code 1618: another installation is in progress; nothing was "
         "changed.\r\n\r\nLog: " + log, true},
        // (It finds what keeps pages from working here: no IIS.)
        {"a check changes nothing", [&] { another.reset(); }, "/check", 1, 0, 0, {}, "", true},
        {"removed", [] {}, "/uninstall /quiet", 0, EVENTLOG_INFORMATION_TYPE, MSG_REMOVED,
         {"Zorvik.Quennix", v, dir, "", log},
         "Zorvik.Quennix " + v + " was removed from " + dir + ".\r\n\r\nLog: " + log, false},
        {"nothing to remove", [] {}, "/uninstall /quiet", 1605, EVENTLOG_WARNING_TYPE, MSG_ENDED,
         {"Zorvik.Quennix", "1605", "nothing to remove: the product is not installed", log},
         "Zorvik.Quennix Setup ended with exit code 1605: nothing to remove: the product is not installed.\r\n\r\n"
         "Log: " + log, false},
        {"failed", [&] { WriteBytes(Path("Quenby.ocx"), ReadBytes(testutil::FixtureFile("fixture_server_efail.dll"))); },
         "/quiet", 1603, EVENTLOG_ERROR_TYPE, MSG_FAILED,
         {"Zorvik.Quennix", "1603",
          "installation failed: Call to DllRegisterServer failed in \"" + dir + "\\Quenby.ocx\"; Nothing of "
          "Zorvik.Quennix " + v + " was left: the folders this run made are gone",
          log},
         "Zorvik.Quennix Setup failed with exit code 1603: installation failed: Call to DllRegisterServer failed in \"" +
             dir + "\\Quenby.ocx\"; Nothing of Zorvik.Quennix " + v +
             " was left: the folders this run made are gone.\r\n\r\nLog: " + log,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        writer.events.clear();
        writer.sources.clear();
        EXPECT_EQ(Run(c.arguments + options), c.exitCode) << ReadBytes(log);
        if (c.type == 0) {
            EXPECT_TRUE(writer.events.empty()) << writer.events.size() << " events";
        } else {
            ASSERT_EQ(writer.events.size(), 1u);
            const SetupEvent& event = writer.events.front();
            EXPECT_EQ(writer.sources.front(), "Zorvik.Quennix Setup");
            EXPECT_EQ(event.type, c.type);
            EXPECT_EQ(event.id, c.id);
            EXPECT_EQ(event.strings, c.strings);
            EXPECT_EQ(ViewerText(event), c.shown);
        }
        EXPECT_EQ(EventMessageFile(), c.sourceAfter ? dir + "\\Setup.exe" : "");
    }
}

// The wizard writes one event for each Finish that does the work: the installation, or its failure
// with the first message it showed; a Finish that is refused before the work writes none. (The
// boxes are recorded instead of shown.)
TEST_F(RunEventsTest, EachFinishOfTheWizardWritesOneEventForItsWork)
{
    std::vector<std::string> shown;
    const auto previous = SetShowMessageHandler([&shown](const std::string& text) { shown.push_back(text); });
    SetupLog log;
    ASSERT_TRUE(log.OpenFile(Path("wizard.log")));
    WizardSession session;
    session.log = &log;
    TfrmSetupWizard form;
    form.FormCreate(&form);
    form.Session = &session;
    const std::string dir = Path("inst");
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string folder;
        WORD type;   // 0: no event
        DWORD id;
        std::string first;   // the first of the event's words after the product
    } cases[] = {
        {"a directory too short", [] {}, "C:", 0, 0, ""},
        {"installed", [] {}, dir, EVENTLOG_INFORMATION_TYPE, MSG_INSTALLED, SETUP_VERSION},
        {"failed",
         [&] { WriteBytes(Path("Quenby.ocx"), ReadBytes(testutil::FixtureFile("fixture_server_efail.dll"))); },
         Path("other"), EVENTLOG_ERROR_TYPE, MSG_WIZARD_FAILED, Path("other")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        writer.events.clear();
        shown.clear();
        form.edtInstallDir.SetText(c.folder);
        try {
            form.cmdFinishClick(&form);
        } catch (const std::exception& e) {
            shown.push_back(std::string("(raised) ") + e.what());
        }
        MSG quit;   // an installation that succeeded ends the wizard's loop, which is not running here
        while (PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        }
        if (c.type == 0) {
            EXPECT_TRUE(writer.events.empty());
            continue;
        }
        ASSERT_EQ(writer.events.size(), 1u) << ::testing::PrintToString(shown);
        const SetupEvent& event = writer.events.front();
        EXPECT_EQ(event.type, c.type);
        EXPECT_EQ(event.id, c.id);
        ASSERT_GE(event.strings.size(), 4u);
        EXPECT_EQ(event.strings[0], "Zorvik.Quennix");
        EXPECT_EQ(event.strings[1], c.first);
        EXPECT_EQ(event.strings.back(), Path("wizard.log"));
        if (c.id == MSG_WIZARD_FAILED) {
            EXPECT_FALSE(event.strings[2].empty());
            EXPECT_TRUE(std::find(shown.begin(), shown.end(), event.strings[2]) != shown.end() ||
                        "(raised) " + event.strings[2] == shown.back())
                << event.strings[2] << " was not shown: " << ::testing::PrintToString(shown);
        }
    }
    SetShowMessageHandler(previous);
}

// What an installation replaces, as the log says it and as its event says it: one comparison,
// number by number, for both ("1.2" and "1.2.0.0" are one version; 1.10 is newer than 1.9).
TEST(RunEventTexts, TheLogAndTheEventNameOneChange)
{
    // An installation there when a version is installed.
    const auto change = [](const char* installed, const char* incoming) {
        VersionChange c;
        c.present = *installed != '\0';
        c.installed = installed;
        c.incoming = incoming;
        return c;
    };
    const struct {
        VersionChange change;
        std::string text;
        DWORD id;
    } cases[] = {
        {change("", "1.2.0.0"), "Installing 1.2.0.0", MSG_INSTALLED},
        {change("1.1.0.0", "1.2.0.0"), "Upgrading 1.1.0.0 to 1.2.0.0", MSG_UPGRADED},
        {change("1.9.0.0", "1.10.0.0"), "Upgrading 1.9.0.0 to 1.10.0.0", MSG_UPGRADED},
        {change("1.10.0.0", "1.9.0.0"), "Downgrading 1.10.0.0 to 1.9.0.0", MSG_DOWNGRADED},
        {change("1.2.0.0", "1.2.0.0"), "Reinstalling 1.2.0.0", MSG_REINSTALLED},
        {change("1.2", "1.2.0.0"), "Reinstalling 1.2.0.0", MSG_REINSTALLED},
        {change("1.02.0.0", "1.2.0.0"), "Reinstalling 1.2.0.0", MSG_REINSTALLED},
        {change("1.2.0.0", ""), "Upgrading 1.2.0.0 to (version unknown)", MSG_UPGRADED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.change.Text(), c.text);
        EXPECT_EQ(InstalledEvent(Product, c.change, "C:\\Inetpub\\Quennix", false, "").id, c.id);
    }
}

// The texts of the messages the runs above do not reach, as the viewer shows them: a restart that
// completes the work, a wizard's failed installation, a run without a log.
TEST(RunEventTexts, WhatTheViewerShowsOfEveryOtherMessage)
{
    VersionChange fresh;
    fresh.incoming = "1.2.0.0";
    const struct {
        SetupEvent event;
        std::string shown;
    } cases[] = {
        {InstalledEvent(Product, fresh, "C:\\Inetpub\\Quennix", true, "C:\\Windows\\Temp\\a.log"),
         "Zorvik.Quennix 1.2.0.0 was installed in C:\\Inetpub\\Quennix. A restart completes it: files in use are "
         "replaced when Windows next starts.\r\n\r\nLog: C:\\Windows\\Temp\\a.log"},
        {RemovedEvent(Product, "1.2.0.0", "C:\\Inetpub\\Quennix", true, ""),
         "Zorvik.Quennix 1.2.0.0 was removed from C:\\Inetpub\\Quennix. A restart completes the removal: files in use "
         "are deleted when Windows next starts.\r\n\r\nLog: none (it could not be created)"},
        {WizardFailedEvent(Product, "C:\\Inetpub\\Quennix", "Cannot open file License.txt", "C:\\Windows\\Temp\\b.log"),
         "The installation of Zorvik.Quennix in C:\\Inetpub\\Quennix failed: Cannot open file License.txt\r\n\r\nLog: "
         "C:\\Windows\\Temp\\b.log"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ViewerText(c.event), c.shown);
    EXPECT_EQ(cases[2].event.type, EVENTLOG_ERROR_TYPE);
}

}  // namespace
