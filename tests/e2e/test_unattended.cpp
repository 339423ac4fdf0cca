// The real Setup.exe under Wine with arguments: quiet installations and what they leave (files,
// registration, record, log, console output, exit code, no window), the failures and their exit
// codes, bad command lines, and the wizard with a given directory.
#include "driver.h"
#include "install/InstallLock.h"
#include "platform/FolderSecurity.h"
#include "SampleProduct.h"
#include "TestFolders.h"

#include "RegistryTraces.h"
#include "TestUtil.h"
#include "WineUnix.h"
#include "fixtures/fixture_ids.h"

#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

using namespace e2e;
using testutil::RegisteredServerPath;
using testutil::Exists;
using testutil::IsDirectory;
using testutil::ReadBytes;
using testutil::RemoveTree;
using testutil::WriteBytes;

namespace {

const std::string kTitle = "Zorvik.Quennix Setup";
const std::string kFailed = "Installation Failed.\nMake sure that if you are already using Zorvik.Quennix that the "
                            "IIS is stopped and then try again.";
constexpr DWORD kRunMs = 60000;   // a whole quiet run, Wine's start included
constexpr std::size_t kStampWidth = 25;   // "2026-12-16 05:30:12.345  "

// The system's text for an error code, as the log shows it (no full stop at its end).
std::string SystemText(DWORD error)
{
    char text[512] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text, sizeof text,
                   nullptr);
    std::string message = text;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.'))
        message.pop_back();
    return message;
}

// The entries of a log without their time stamps; the lines of a message of several lines are
// joined with "\n".
std::vector<std::string> Entries(const std::string& log)
{
    std::vector<std::string> entries;
    std::string::size_type at = 0;
    while (at < log.size()) {
        std::string::size_type end = log.find("\r\n", at);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(at, end - at);
        at = end + 2;
        if (line.size() >= kStampWidth && line.compare(0, kStampWidth, std::string(kStampWidth, ' ')) == 0 &&
            !entries.empty())
            entries.back() += "\n" + line.substr(kStampWidth);
        else
            entries.push_back(line.size() >= kStampWidth ? line.substr(kStampWidth) : "<no time stamp> " + line);
    }
    return entries;
}

// True when `wanted` appear in `entries` in this order (others may lie between).
::testing::AssertionResult InOrder(const std::vector<std::string>& entries, const std::vector<std::string>& wanted)
{
    std::size_t next = 0;
    for (const std::string& entry : entries)
        if (next < wanted.size() && entry == wanted[next])
            ++next;
    if (next == wanted.size())
        return ::testing::AssertionSuccess();
    std::string all;
    for (const std::string& entry : entries)
        all += "\n  " + Quoted(entry);
    return ::testing::AssertionFailure() << "missing " << Quoted(wanted[next]) << " (or out of order) in the log:" << all;
}

// The entries with the names a run gives its staged and moved-aside copies ("~" and 7 hex digits)
// written as "~NNNNNNN", so that a log can be compared with the lines expected.
std::vector<std::string> Masked(std::vector<std::string> entries)
{
    static const std::regex name("~[0-9a-f]{7}\\.(new|old)");
    for (std::string& entry : entries)
        entry = std::regex_replace(entry, name, "~NNNNNNN.$1");
    return entries;
}

// Every staged or moved-aside copy of a run in a folder.
std::vector<std::string> RunCopiesIn(const std::string& folder)
{
    std::vector<std::string> copies = testutil::RunCopies(folder, ".new");
    for (const std::string& old : testutil::RunCopies(folder, ".old"))
        copies.push_back(old);
    return copies;
}

struct Outcome {
    DWORD exitCode = 0;
    std::string output;                  // standard output and error
    std::vector<std::string> windows;    // every window the process had while it ran

    // The windows but the one that the system's COM keeps for the thread's apartment: a
    // message-only window, which can never be shown, made by CoInitialize. Caught as the process
    // ends, it may already be gone before its class can be read.
    std::vector<std::string> OwnWindows() const
    {
        std::vector<std::string> own;
        for (const std::string& window : windows)
            if (window != "message-only OleMainThreadWndClass \"\"" && window != "message-only <class unknown> \"\"")
                own.push_back(window);
        return own;
    }
};

class UnattendedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        base = FreshTestFolder("unattended");
        ASSERT_FALSE(base.empty()) << "no folder for the test";
        product = base + "\\product";
        ASSERT_TRUE(CopyProductFiles(WinPath(E2E_PRODUCT_DIR), product));
        target = base + "\\new folder\\Quennix";
        logFile = base + "\\setup.log";
    }

    void TearDown() override
    {
        Unregister();
        // A successful installation also wrote the entry in the list of installed programs.
        testutil::DeleteEntry();
        RemoveTree(base);
    }

    // Undoes the registration a run made, through the installed component itself.
    static void Unregister()
    {
        const std::string server = RegisteredServerPath();
        if (!server.empty())
            testutil::UnregisterThrough(server);
    }

    // Runs Setup.exe to its end with its output in a pipe, watching its windows meanwhile;
    // `meanwhile`, when given, is called after each look with the number of windows seen so far.
    Outcome Run(const std::string& arguments, std::string exe = "", std::string currentDir = "",
                const std::function<void(std::size_t)>& meanwhile = {})
    {
        std::wstring wide(arguments.size(), L'\0');
        wide.resize(static_cast<std::size_t>(MultiByteToWideChar(CP_ACP, 0, arguments.data(),
                                                                 static_cast<int>(arguments.size()), wide.data(),
                                                                 static_cast<int>(wide.size()))));
        return Run(wide, exe, currentDir, meanwhile);
    }
    // The same with the arguments in UTF-16, as a tool that starts programs through the wide call
    // passes them.
    Outcome Run(const std::wstring& arguments, std::string exe = "", std::string currentDir = "",
                const std::function<void(std::size_t)>& meanwhile = {})
    {
        if (exe.empty())
            exe = product + "\\Setup.exe";
        if (currentDir.empty())
            currentDir = product;
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE readEnd = nullptr, writeEnd = nullptr;
        EXPECT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 1 << 16));
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        Outcome outcome;
        {
            SetupProcess setup(exe, currentDir, arguments, writeEnd);
            CloseHandle(writeEnd);
            // Each window by its handle; a window caught while it is being destroyed may no longer
            // tell its class, so a name read earlier is kept.
            std::vector<std::pair<HWND, std::string>> seen;
            const DWORD start = GetTickCount();
            while (setup.Running() && GetTickCount() - start < 60000) {
                for (const auto& [hwnd, messageOnly] : setup.AnyWindows()) {
                    const std::string className = ClassOf(hwnd);
                    char text[256] = "";
                    GetWindowTextA(hwnd, text, sizeof text);
                    const std::string label = std::string(messageOnly ? "message-only " : "top-level ") +
                                              (className.empty() ? "<class unknown>" : className) + " " + Quoted(text);
                    auto known = std::find_if(seen.begin(), seen.end(), [hwnd](const auto& w) { return w.first == hwnd; });
                    if (known == seen.end())
                        seen.emplace_back(hwnd, label);
                    else if (!className.empty())
                        known->second = label;
                }
                if (meanwhile)
                    meanwhile(seen.size());
                Sleep(2);
            }
            for (const auto& window : seen)
                outcome.windows.push_back(window.second);
            outcome.exitCode = setup.WaitForExit(1000);
        }
        char buffer[4096];
        DWORD read = 0;
        while (ReadFile(readEnd, buffer, sizeof buffer, &read, nullptr) && read > 0)
            outcome.output.append(buffer, read);
        CloseHandle(readEnd);
        return outcome;
    }

    std::vector<std::string> LogEntries() const { return Entries(ReadBytes(logFile)); }

    std::string Quote(const std::string& path) const { return "\"" + path + "\""; }

    // What "Installing ..." lines add for the product's component, which has no version resource:
    // its SHA-256.
    std::string Component() const
    {
        return " (Quenby.ocx SHA-256 " + testutil::Sha256Hex(ReadBytes(product + "\\Quenby.ocx")) + ")";
    }

    void ExpectInstalled(const std::string& folder) const
    {
        for (const std::string& file : kProductFiles) {
            SCOPED_TRACE(file);
            ASSERT_TRUE(Exists(folder + "\\" + file));
            EXPECT_TRUE(ReadBytes(folder + "\\" + file) == ReadBytes(product + "\\" + file)) << "copy differs";
        }
        EXPECT_EQ(Quoted(ReadBytes(folder + "\\Quenby.key")), Quoted("InstallDir=" + folder + "\r\n"));
        EXPECT_EQ(_stricmp(RegisteredServerPath().c_str(), (folder + "\\Quenby.ocx").c_str()), 0)
            << "the component is registered as " << Quoted(RegisteredServerPath());
    }

    std::string base, product, target, logFile;
};

TEST_F(UnattendedTest, QuietInstallIntoANewFolderLogsEveryStepAndShowsNoWindow)
{
    // The registration is held until the watch has seen the process's windows at that point (the
    // apartment's window at least): the watch looks while the program runs, however slow the start.
    testutil::HeldRegistration hold;
    const std::string arguments = "/quiet /dir=" + Quote(target) + " /log=" + Quote(logFile);
    const Outcome run = Run(arguments, "", "", [&hold](std::size_t seen) {
        if (seen > 0 && hold.Reached())
            hold.Release();
    });
    EXPECT_TRUE(hold.Reached()) << "the registration was not held: the watch may have looked too late";
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    ExpectInstalled(target);
    EXPECT_TRUE(run.OwnWindows().empty()) << "windows of the quiet Setup.exe: " << ::testing::PrintToString(run.windows);
    // The watch did look while the program ran: it saw the apartment's window.
    EXPECT_FALSE(run.windows.empty());

    std::vector<std::string> expected = {
        "Command line: " + Quote(product + "\\Setup.exe") + " " + arguments,
        "Zorvik.Quennix Setup version " SETUP_VERSION,
        "Product files from the current directory " + product + ", which holds all 7 of them",
        "No installation record beside the program (" + product + "\\Quenby.key)",
        "Installing " SETUP_VERSION + Component(),
        "Installation directory: " + Quote(target) + ", normalised: " + Quote(target),
        "Created folder " + base + "\\new folder",
        "Created folder " + target,
        "Wrote the journal " + target + "\\Quenby.jnl: what this run changes, for its undo",
    };
    // Each file copied beside where it goes, under a name of the run's own; then each put in place.
    for (const std::string& file : kProductFiles)
        expected.push_back("Copied " + file + " to " + target + "\\~NNNNNNN.new (" +
                           std::to_string(ReadBytes(product + "\\" + file).size()) + " bytes)");
    for (const std::string& file : kProductFiles)
        expected.push_back("Moved " + target + "\\~NNNNNNN.new into place as " + target + "\\" + file);
    for (const std::string& line : {"Registering " + target + "\\Quenby.ocx", "Registered " + target + "\\Quenby.ocx",
                                    "Moved " + target + "\\~NNNNNNN.new into place as " + target + "\\Quenby.key",
                                    "Saved the installation record " + target + "\\Quenby.key",
                                    std::string("Wrote the entry HKLM\\Software\\WOW6432Node\\Microsoft\\Windows\\"
                                                "CurrentVersion\\Uninstall\\Zorvik.Quennix (the 32-bit view of the "
                                                "registry) in the list of installed programs"),
                                    std::string("Registered the event source \"Zorvik.Quennix Setup\" (HKLM\\SYSTEM\\"
                                                "CurrentControlSet\\Services\\EventLog\\Application\\Zorvik.Quennix "
                                                "Setup)"),
                                    std::string("Message: Installation Complete!"),
                                    // Will the pages work? This prefix has no IIS: no objects are created.
                                    std::string("Objects: not created here (IIS is not installed); Setup.exe /check "
                                                "creates them"),
                                    "Permissions: the web server's accounts may read and execute " + target,
                                    "Permissions: the web server's accounts may read and execute " + target +
                                        "\\Quenby.ocx",
                                    std::string("Finding: IIS is not installed (there is no "
                                                "C:\\windows\\System32\\inetsrv\\config\\applicationHost.config): "
                                                "pages need IIS with Active Server Pages.\nFix: on Windows Server: "
                                                "Install-WindowsFeature Web-Server,Web-ASP (PowerShell, as "
                                                "administrator); on a client: Windows Features, Internet Information "
                                                "Services > World Wide Web Services > Application Development Features "
                                                "> ASP"),
                                    std::string("Ready for IIS: no, 1 finding"), std::string("Outcome: installed"),
                                    std::string("Exit code 0")})
        expected.push_back(line);
    // After the version, where it ran: in the log, not on the console.
    std::vector<std::string> logged = LogEntries();
    ASSERT_GT(logged.size(), 6u);
    const std::string header[] = {"Account: ", "Computer: ", "Windows: ", "Time stamps: local time, UTC"};
    for (std::size_t i = 0; i < std::size(header); ++i)
        EXPECT_EQ(logged[2 + i].rfind(header[i], 0), 0u) << logged[2 + i];
    logged.erase(logged.begin() + 2, logged.begin() + 2 + std::size(header));
    EXPECT_EQ(Masked(logged), expected);
    EXPECT_TRUE(RunCopiesIn(target).empty()) << "staged or moved-aside copies left";
    EXPECT_FALSE(Exists(target + "\\Quenby.jnl")) << "the journal of a complete run stays";

    // The caller's console gets the same lines, without time stamps.
    std::string console;
    // (an entry of several lines with its later lines indented).
    for (std::string line : expected) {
        for (std::string::size_type at = line.find('\n'); at != std::string::npos; at = line.find('\n', at + 4))
            line.replace(at, 1, "\r\n  ");
        console += line + "\r\n";
    }
    EXPECT_EQ(Masked({run.output}).front(), console);
}

TEST_F(UnattendedTest, QuietReinstallFromTheRecordAlone)
{
    ASSERT_EQ(Run("/q /dir=" + Quote(target)).exitCode, 0u);
    Unregister();
    ASSERT_EQ(RegisteredServerPath(), "");

    // The installed Setup.exe, started in its own folder with nothing but the switch: the record
    // beside it names the directory; nothing is copied, the component is registered again.
    const Outcome run = Run("-S /LOG:" + Quote(logFile), target + "\\Setup.exe", target);
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    ExpectInstalled(target);
    EXPECT_TRUE(InOrder(LogEntries(), {
                                          "Installation record " + target + "\\Quenby.key: InstallDir=" + target,
                                          "Nothing to copy: the current directory is the installation directory",
                                          "Registered " + target + "\\Quenby.ocx",
                                          "Message: Installation Complete!",
                                          "Exit code 0",
                                      }));

    // An upgrade from a distribution folder whose record names the installation.
    WriteBytes(product + "\\Quenby.key", "InstallDir=" + target + "\r\n");
    WriteBytes(product + "\\License.txt", "the new licence\r\n");
    EXPECT_EQ(Run("/silent").exitCode, 0u);
    EXPECT_EQ(ReadBytes(target + "\\License.txt"), "the new licence\r\n");
}

// A record beside the program that cannot be read: its open error goes to the log, as the wizard
// shows it in its error box; a given directory still installs, without one the run fails.
TEST_F(UnattendedTest, UnreadableRecordIsLoggedAndTheGivenDirectoryStillInstalls)
{
    const std::string record = product + "\\Quenby.key";
    WriteBytes(record, "InstallDir=" + target + "\r\n");
    HANDLE held = CreateFileA(record.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const Outcome installed = Run("/quiet /dir=" + Quote(target) + " /log=" + Quote(logFile));
    const std::vector<std::string> entries = LogEntries();
    const Outcome none = Run("/quiet");
    CloseHandle(held);
    EXPECT_EQ(installed.exitCode, 0u) << installed.output;
    EXPECT_TRUE(InOrder(entries, {"Error: Cannot open file " + record + ".", "Message: Installation Complete!"}));
    ExpectInstalled(target);
    // Without /dir= the directory is in the record that cannot be read: a failed installation,
    // not a command line without a directory.
    EXPECT_EQ(none.exitCode, 1603u) << none.output;
    EXPECT_NE(none.output.find("Error: Cannot open file " + record + "."), std::string::npos) << none.output;
    EXPECT_NE(none.output.find("The installation record " + record + " cannot be read, and no /dir= was given."),
              std::string::npos)
        << none.output;
    EXPECT_EQ(none.output.find("No installation directory"), std::string::npos) << none.output;
}

TEST_F(UnattendedTest, EachFailureOfTheInstallationGives1603WithItsMessageInTheLog)
{
    const std::string inTheWay = base + "\\taken";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string dir;                // as it goes on the command line
        std::vector<std::string> log;   // in this order
        bool recordSaved;
    } cases[] = {
        {"only blanks", [] {}, "\"    \"",
         {"Message: Unable to create directory.", "Message: Installation Failed.\nNothing was changed.",
          "Outcome: installation failed: Unable to create directory; Nothing was changed"},
         false},
        // A folder the system cannot make: the system's reason in the log, and no word of stopping
        // IIS, which an installation never needs.
        {"a file in the way", [&] { WriteBytes(inTheWay, "x"); }, Quote(inTheWay),
         {"The system could not create " + inTheWay + ": " + SystemText(ERROR_ALREADY_EXISTS) + " (error 183)",
          "Message: Could not create directory " + inTheWay + ".", "Message: Installation Failed.\nNothing was changed."},
         false},
        // Refused before anything changes: the record is put in place by renaming, never over a folder.
        {"record cannot be written",
         [&] {
             CreateDirectoryA((base + "\\new folder").c_str(), nullptr);
             CreateDirectoryA(target.c_str(), nullptr);
             // Read-only files do not stop root under Wine; a folder of the record's name does.
             CreateDirectoryA((target + "\\Quenby.key").c_str(), nullptr);
         },
         Quote(target),
         {"Message: Cannot create file " + target + "\\Quenby.key.",
          "Message: Installation Failed.\nNothing was changed."},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const Outcome run = Run("/quiet /dir=" + c.dir + " /log=" + Quote(logFile));
        EXPECT_EQ(run.exitCode, 1603u) << run.output;
        EXPECT_EQ(run.output.find("IIS is stopped"), std::string::npos) << run.output;
        std::vector<std::string> wanted = c.log;
        wanted.push_back("Exit code 1603");
        EXPECT_TRUE(InOrder(LogEntries(), wanted));
        EXPECT_EQ(ReadBytes(target + "\\Quenby.key") == "InstallDir=" + target + "\r\n", c.recordSaved);
        Unregister();
        RemoveTree(base + "\\new folder");
    }
}

TEST_F(UnattendedTest, AComponentThatCannotBeRegisteredGives1603AndNoRecord)
{
    WriteBytes(product + "\\Quenby.ocx", "not a library");
    const Outcome run = Run("/quiet /dir=" + Quote(target) + " /log=" + Quote(logFile));
    EXPECT_EQ(run.exitCode, 1603u);
    const std::vector<std::string> entries = LogEntries();
    auto error = std::find_if(entries.begin(), entries.end(),
                              [](const std::string& e) { return e.rfind("Message: Failed to load ", 0) == 0; });
    ASSERT_NE(error, entries.end()) << run.output;
    EXPECT_TRUE(InOrder(entries, {"Registering " + target + "\\Quenby.ocx", *error, "Undoing this run",
                                  "Message: Installation Failed.\nNothing of Zorvik.Quennix " SETUP_VERSION
                                  " was left: the folders this run made are gone."}));
    // The registration's own message, then the system's code and text behind it.
    ASSERT_NE(error + 1, entries.end());
    EXPECT_EQ(error[1].rfind("The system could not load it: 0x8007", 0), 0u) << error[1];
    EXPECT_FALSE(Exists(base + "\\new folder")) << "the folders the failed run made stay";
    EXPECT_EQ(RegisteredServerPath(), "");
}

TEST_F(UnattendedTest, BadCommandLinesGive1639AndTouchNothing)
{
    const struct {
        std::string arguments;
        std::string said;   // on the console
    } cases[] = {
        {"/quiet /dir=" + Quote(target) + " /reboot", "Unknown switch: /reboot"},
        {"/quiet /dir", "The switch /dir needs a value"},
        {"/quiet " + Quote(target), "Unknown argument: " + target},
        {"/quiet /dir=" + Quote(target) + " /log=" + Quote(base + "\\no such folder\\setup.log"),
         "Cannot create the log file " + base + "\\no such folder\\setup.log"},
        {"/quiet", "No installation directory"},
        {"/quiet /dir=%QUENNIX_E2E_UNSET%\\Quennix",
         "The environment variable %QUENNIX_E2E_UNSET% in /dir=%QUENNIX_E2E_UNSET%\\Quennix is not set."},
        // "%%" pairs first, as the system expands: the variable is still not set, and no folder of
        // that name is made.
        {"/quiet /dir=" + Quote(base + "\\e1%%QUENNIX_E2E_UNSET%"),
         "The environment variable %QUENNIX_E2E_UNSET% in /dir=" + base + "\\e1%%QUENNIX_E2E_UNSET% is not set."},
        {"/quiet=1 /dir=" + Quote(target), "The switch /quiet takes no value"},
        // The backslash before the closing quote keeps the quote, and the /log= after it, in the value.
        {"/quiet /dir=\"" + target + "\\\" /log=" + Quote(logFile),
         "Leave off the trailing backslash: /dir=" + Quote(target)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Outcome run = Run(c.arguments);
        EXPECT_EQ(run.exitCode, 1639u) << run.output;
        EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
        EXPECT_FALSE(Exists(base + "\\new folder")) << "a bad command line created the directory";
        EXPECT_FALSE(Exists(base + "\\e1%%QUENNIX_E2E_UNSET%")) << "a bad command line created the directory";
        EXPECT_EQ(RegisteredServerPath(), "");
        EXPECT_TRUE(run.OwnWindows().empty()) << ::testing::PrintToString(run.windows);
    }
    // A switch not understood shows the usage; the log, when it was understood, says why.
    const Outcome run = Run("-Q /dir=" + Quote(target) + " /log=" + Quote(logFile) + " /restart");
    EXPECT_EQ(run.exitCode, 1639u);
    EXPECT_NE(run.output.find("Usage: Setup.exe"), std::string::npos) << run.output;
    EXPECT_TRUE(InOrder(LogEntries(), {"Unknown switch: /restart", "Outcome: bad command line", "Exit code 1639"}));
}

TEST_F(UnattendedTest, UsageOnRequest)
{
    for (const char* arguments : {"/?", "-help", "/HELP /quiet"}) {
        SCOPED_TRACE(arguments);
        const Outcome run = Run(arguments);
        EXPECT_EQ(run.exitCode, 0u);
        EXPECT_EQ(run.output.rfind("Usage: Setup.exe", 0), 0u) << run.output;
        EXPECT_TRUE(run.OwnWindows().empty()) << ::testing::PrintToString(run.windows);
    }
}

// Q: is a 256 KiB tmpfs, filled up here before the run: the log is created but takes nothing.
// The installation itself is good, so the exit code says so; the console tells about the log.
TEST_F(UnattendedTest, ALogOnAFullDiskDoesNotSpoilAGoodInstallation)
{
    if (!testutil::DriveMapped('Q'))
        GTEST_SKIP() << "drive Q: (a small tmpfs) is not mapped; the test prefix maps it when run as root";
    const std::string filler = "Q:\\filler.bin", log = "Q:\\setup.log";
    HANDLE fill = CreateFileA(filler.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(fill, INVALID_HANDLE_VALUE);
    const std::string block(4096, 'x');
    DWORD written = 0;
    while (WriteFile(fill, block.data(), static_cast<DWORD>(block.size()), &written, nullptr) && written > 0) {
    }
    CloseHandle(fill);

    const Outcome run = Run("/quiet /dir=" + Quote(target) + " /log=" + log);
    const std::string logged = ReadBytes(log);
    DeleteFileA(filler.c_str());
    DeleteFileA(log.c_str());
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    ExpectInstalled(target);
    EXPECT_EQ(logged, "");
    EXPECT_NE(run.output.find("Message: Installation Complete!"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("The log " + log + " could not be written to the end"), std::string::npos) << run.output;
}

// A run that is killed leaves its log up to the step it was in.
TEST_F(UnattendedTest, AKilledRunLeavesItsLogUpToThatPoint)
{
    testutil::HeldRegistration hold;   // never released: killed in the middle of the registration
    SetupProcess setup(product + "\\Setup.exe", product, "/quiet /dir=" + Quote(target) + " /log=" + Quote(logFile),
                       nullptr);
    const std::string registering = "Registering " + target + "\\Quenby.ocx";
    ASSERT_TRUE(hold.Reached(kRunMs)) << "the run never came to the registration";
    setup.Kill();
    const std::vector<std::string> entries = LogEntries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(), registering);
    EXPECT_EQ(ReadBytes(logFile).substr(ReadBytes(logFile).size() - 2), "\r\n") << "a line cut short";
}

// Without /quiet the wizard opens, its field filled from /dir= over the record's directory.
TEST_F(UnattendedTest, WizardWithTheDirectoryGivenInstallsAndLogs)
{
    WriteBytes(product + "\\Quenby.key", "InstallDir=D:\\from the record\r\n");
    SetupProcess setup(product + "\\Setup.exe", product, "/dir=" + Quote(target) + " /log=" + Quote(logFile));
    setup.WaitForMainWindow(kTitle);
    HWND edit = setup.FirstOfClass("Edit");
    EXPECT_EQ(TextOf(edit), target);
    setup.Click(setup.Control("Button", "&Finish"));
    const Box box = setup.WaitForBox();
    EXPECT_EQ(box.text, "Installation Complete!");
    setup.Press(box, "OK");
    EXPECT_EQ(setup.WaitForExit(), 0u);
    ExpectInstalled(target);
    EXPECT_TRUE(InOrder(LogEntries(), {
                                          "Wizard opened, directory field: " + Quote(target),
                                          "Created folder " + target,
                                          "Registered " + target + "\\Quenby.ocx",
                                          "Message: Installation Complete!",
                                          "Outcome: installed",
                                          "Exit code 0",
                                      }));
}

TEST_F(UnattendedTest, WizardWithArgumentsClosedGives1602OrAfterAFailure1603)
{
    {
        SetupProcess setup(product + "\\Setup.exe", product, "/log=" + Quote(logFile));
        setup.WaitForMainWindow(kTitle);
        EXPECT_EQ(TextOf(setup.FirstOfClass("Edit")), "");
        setup.Close();
        EXPECT_EQ(setup.WaitForExit(), 1602u);
    }
    EXPECT_TRUE(InOrder(LogEntries(), {"Outcome: the wizard was closed without installing", "Exit code 1602"}));
    {
        WriteBytes(base + "\\taken", "x");
        SetupProcess setup(product + "\\Setup.exe", product, "/dir=" + Quote(base + "\\taken") + " /log=" + Quote(logFile));
        setup.WaitForMainWindow(kTitle);
        setup.Click(setup.Control("Button", "&Finish"));
        Box box = setup.WaitForBox();
        EXPECT_EQ(box.text, "Could not create directory " + base + "\\taken.");
        setup.Press(box, "OK");
        box = setup.WaitForBox();
        setup.Press(box, "OK");
        setup.Close();
        EXPECT_EQ(setup.WaitForExit(), 1603u);
    }
    EXPECT_TRUE(InOrder(LogEntries(), {"Message: Could not create directory " + base + "\\taken.", "Message: " + kFailed,
                                       "Outcome: installation failed, then the wizard was closed", "Exit code 1603"}));
}

// One run at a time: while a quiet installation is registering, a second one changes nothing and says
// so with 1618 (deployment tools retry it later); the first one ends as it would have.
TEST_F(UnattendedTest, ASecondRunWhileOneIsInstallingGets1618AndTouchesNothing)
{
    // The first run is held in its registration for as long as the test needs it.
    testutil::HeldRegistration hold;
    SetupProcess first(product + "\\Setup.exe", product, "/quiet /dir=" + Quote(target) + " /log=" + Quote(logFile),
                       nullptr);
    hold.HoldNoNewRuns();   // a second run that wrongly went ahead would register and end, not hang
    const std::string registering = "Registering " + target + "\\Quenby.ocx";
    ASSERT_TRUE(hold.Reached(kRunMs)) << "the first run never came to the registration";
    ASSERT_EQ(LogEntries().back(), registering);

    const std::string other = base + "\\other", otherLog = base + "\\other.log";
    const Outcome second = Run("/quiet /dir=" + Quote(other) + " /log=" + Quote(otherLog));
    EXPECT_TRUE(first.Running()) << "the first run ended before the second one had: this proves nothing";
    EXPECT_EQ(second.exitCode, 1618u) << second.output;
    EXPECT_FALSE(Exists(other));
    const std::string busy =
        "Another installation of Zorvik.Quennix is in progress. Wait until it has finished, then try again.";
    EXPECT_NE(second.output.find(busy), std::string::npos) << second.output;
    EXPECT_TRUE(InOrder(Entries(ReadBytes(otherLog)),
                        {"Error: " + busy, "Outcome: another installation is in progress; nothing was changed",
                         "Exit code 1618"}));
    // The same log as the run at work, as every run of a deployment names it: still 1618, told on
    // the console; that run's log is not touched.
    const Outcome sameLog = Run("/quiet /dir=" + Quote(other) + " /log=" + Quote(logFile));
    EXPECT_TRUE(first.Running()) << "the first run ended before the third one had: this proves nothing";
    EXPECT_EQ(sameLog.exitCode, 1618u) << sameLog.output;
    EXPECT_NE(sameLog.output.find(busy), std::string::npos) << sameLog.output;

    hold.Release();
    EXPECT_EQ(first.WaitForExit(30000), 0u);
    ExpectInstalled(target);
    const std::vector<std::string> firstLog = LogEntries();
    EXPECT_TRUE(InOrder(firstLog, {"Command line: " + Quote(product + "\\Setup.exe") + " /quiet /dir=" + Quote(target) +
                                       " /log=" + Quote(logFile),
                                   registering, "Outcome: installed", "Exit code 0"}));
    EXPECT_EQ(std::count(firstLog.begin(), firstLog.end(), "Exit code 1618"), 0) << "the first run's log was written to";
    // Once it is over, the next run goes ahead.
    EXPECT_EQ(Run("/quiet /dir=" + Quote(target)).exitCode, 0u);
}

// The wizard takes the program's lock from Finish until its work is done: a quiet run meanwhile
// changes nothing (1618). A wizard that is merely open blocks nobody, and its last box comes after
// the lock is given back. The wizard's registration is held so that its work lasts.
TEST_F(UnattendedTest, AWizardBlocksOtherRunsOnlyFromFinishUntilItsWorkIsDone)
{
    testutil::HeldRegistration hold;
    SetupProcess wizard(product + "\\Setup.exe", product);   // no arguments: the wizard
    wizard.WaitForMainWindow(kTitle);
    hold.HoldNoNewRuns();

    const std::string open = base + "\\while open";
    const Outcome whileOpen = Run("/quiet /dir=" + Quote(open));
    EXPECT_EQ(whileOpen.exitCode, 0u) << "an open wizard blocked a run: " << whileOpen.output;
    EXPECT_TRUE(Exists(open + "\\Quenby.key"));

    wizard.SetText(wizard.FirstOfClass("Edit"), target);
    wizard.Click(wizard.Control("Button", "&Finish"));
    ASSERT_TRUE(hold.Reached(kRunMs)) << "the wizard's installation never came to the registration";
    const std::string during = base + "\\during";
    const Outcome whileWorking = Run("/quiet /dir=" + Quote(during));
    EXPECT_EQ(whileWorking.exitCode, 1618u) << whileWorking.output;
    EXPECT_FALSE(Exists(during));
    hold.Release();

    const Box box = wizard.WaitForBox();
    EXPECT_EQ(box.text, "Installation Complete!");
    // (Over the wizard's installation: one installation a computer.)
    const Outcome atTheLastBox = Run("/quiet /dir=" + Quote(target));
    EXPECT_EQ(atTheLastBox.exitCode, 0u) << "the lock was still held at the last box: " << atTheLastBox.output;
    wizard.Press(box, "OK");
    EXPECT_EQ(wizard.WaitForExit(), 0u);
    EXPECT_TRUE(Exists(target + "\\Quenby.key"));
}

// A quiet removal holds the same lock: while it unregisters the component (held there), another
// run changes nothing (1618); the removal then ends as it would have.
TEST_F(UnattendedTest, ARemovalInProgressMakesAnotherRunEnd1618)
{
    ASSERT_EQ(Run("/quiet /dir=" + Quote(target)).exitCode, 0u);
    testutil::HeldRegistration hold;   // the fixture holds its unregistration the same way
    SetupProcess removal(product + "\\Setup.exe", product, "/uninstall /quiet /dir=" + Quote(target), nullptr);
    hold.HoldNoNewRuns();
    ASSERT_TRUE(hold.Reached(kRunMs)) << "the removal never came to the unregistration";
    const std::string other = base + "\\other";
    const Outcome second = Run("/quiet /dir=" + Quote(other));
    EXPECT_TRUE(removal.Running()) << "the removal ended before the second run had: this proves nothing";
    EXPECT_EQ(second.exitCode, 1618u) << second.output;
    EXPECT_FALSE(Exists(other));
    hold.Release();
    EXPECT_EQ(removal.WaitForExit(kRunMs), 0u);
    EXPECT_FALSE(Exists(target));
}

// The same for a removal, and whoever holds the lock (here the test itself, as another run would).
TEST_F(UnattendedTest, WhileAnotherRunHoldsTheLockNoQuietRunChangesAnything)
{
    ASSERT_EQ(Run("/quiet /dir=" + Quote(target)).exitCode, 0u);
    InstallLock lock("Zorvik.Quennix");
    ASSERT_EQ(lock.TryAcquire(), InstallLock::Result::Acquired) << lock.Problem();
    const std::string other = base + "\\other";
    const Outcome install = Run("/quiet /dir=" + Quote(other));
    const Outcome removal = Run("/uninstall /quiet /dir=" + Quote(target));
    const Outcome usage = Run("/?");
    lock.Release();
    EXPECT_EQ(install.exitCode, 1618u) << install.output;
    EXPECT_FALSE(Exists(other));
    EXPECT_EQ(removal.exitCode, 1618u) << removal.output;
    ExpectInstalled(target);
    EXPECT_EQ(testutil::EntryValues()["InstallLocation"], target);
    EXPECT_EQ(usage.exitCode, 0u) << "asking for the usage text changes nothing and is never refused";
}

// Any local user may make an object of the lock's name before any run does (a mutex needs no
// privilege), here one that lets nobody in. Where the system has private namespaces the lock is not
// in that name's reach; where it has none (Wine), the object is taken for tampering, said in the
// log, and the run goes on: it neither ends 1618 for as long as the object lives nor passes for a
// run in progress.
TEST_F(UnattendedTest, AnObjectSquattingTheLocksNameHoldsNoRunBack)
{
    SECURITY_ATTRIBUTES nobody{sizeof nobody, nullptr, FALSE};
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:", SDDL_REVISION_1, &nobody.lpSecurityDescriptor,
                                                                     nullptr));
    const HANDLE squatter = CreateMutexA(&nobody, TRUE, "Global\\Zorvik.Quennix.Setup");
    LocalFree(nobody.lpSecurityDescriptor);
    ASSERT_NE(squatter, nullptr);
    const Outcome run = Run("/quiet /dir=" + Quote(target) + " /log=" + Quote(logFile));
    CloseHandle(squatter);
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    ExpectInstalled(target);
    const std::string warning = "Warning: someone has tampered with the lock that keeps other runs out: "
                                "Global\\Zorvik.Quennix.Setup is held by an object that keeps administrators out, which "
                                "no run of this program makes. This run goes on without it; find out who made that object.";
    const bool namespaces = GetProcAddress(GetModuleHandleA("kernel32.dll"), "CreatePrivateNamespaceW") != nullptr;
    const std::vector<std::string> entries = LogEntries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), warning), namespaces ? 0 : 1)
        << ::testing::PrintToString(entries);
}

// The wizard's work is done once its final box is up: "Installation Complete!" or the failure
// text wait for a person, and a deployment meanwhile goes ahead.
TEST_F(UnattendedTest, TheWizardsFinalBoxHoldsNoOtherRunBack)
{
    {
        SetupProcess wizard(product + "\\Setup.exe", product, "/dir=" + Quote(target));
        wizard.WaitForMainWindow(kTitle);
        wizard.Click(wizard.Control("Button", "&Finish"));
        const Box box = wizard.WaitForBox();
        ASSERT_EQ(box.text, "Installation Complete!");
        // (Over the wizard's installation: one installation a computer.)
        WriteBytes(product + "\\License.txt", "the licence of the run meanwhile");
        const Outcome meanwhile = Run("/quiet /dir=" + Quote(target));
        EXPECT_EQ(meanwhile.exitCode, 0u) << meanwhile.output;
        wizard.Press(box, "OK");
        EXPECT_EQ(wizard.WaitForExit(), 0u);
    }
    ExpectInstalled(target);
    EXPECT_EQ(ReadBytes(target + "\\License.txt"), "the licence of the run meanwhile");
    {
        WriteBytes(base + "\\taken", "x");
        SetupProcess wizard(product + "\\Setup.exe", product, "/dir=" + Quote(base + "\\taken"));
        wizard.WaitForMainWindow(kTitle);
        wizard.Click(wizard.Control("Button", "&Finish"));
        Box box = wizard.WaitForBox();
        wizard.Press(box, "OK");
        box = wizard.WaitForBox();
        ASSERT_EQ(box.text, "Installation Failed.\n\rMake sure that if you are already using Zorvik.Quennix that the IIS "
                            "is stopped and then try again.");
        const Outcome meanwhile = Run("/quiet /dir=" + Quote(target));
        EXPECT_EQ(meanwhile.exitCode, 0u) << meanwhile.output;
        wizard.Press(box, "OK");
        wizard.Close();
        EXPECT_EQ(wizard.WaitForExit(), 1603u);
    }
}

// The installed Setup.exe started by another spelling of its path (as typed at a prompt: letter
// case of one's own) runs in its installation folder: nothing to copy, as with the exact spelling.
TEST_F(UnattendedTest, TheInstalledSetupUnderAnotherSpellingOfItsFolderCopiesNothing)
{
    ASSERT_EQ(Run("/quiet /dir=" + Quote(target)).exitCode, 0u);
    std::string lower = target;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_NE(lower, target);
    const Outcome again = Run("/quiet /log=" + Quote(logFile), lower + "\\setup.exe", lower);
    EXPECT_EQ(again.exitCode, 0u) << again.output;
    EXPECT_TRUE(InOrder(LogEntries(), {"Product files from the current directory " + lower + ", which holds all 7 of them",
                                       "Nothing to copy: the current directory is the installation directory",
                                       "Outcome: installed", "Exit code 0"}));
    ExpectInstalled(target);
}

// A folder that was there and that other accounts can write to keeps its permissions; the warning
// is on the console of a quiet run and, in the wizard, in a box of its own after the installation.
// (Wine keeps a folder's permissions as its Unix mode: the folder is opened up on that side.)
TEST_F(UnattendedTest, AFolderOthersCanWriteToIsWarnedOfOnTheConsoleAndInTheWizard)
{
    ASSERT_TRUE(CreateDirectoryA((base + "\\new folder").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(target.c_str(), nullptr));
    const std::string unixName = wineunix::UnixName(target);
    if (unixName.empty())
        GTEST_SKIP() << "not under Wine: the folder's permissions would be set through the system";
    const auto open = [this] {
        std::vector<std::string> writers;
        std::string error;
        return NonAdministratorWriters(target, writers, error) && !writers.empty();
    };
    ASSERT_TRUE(wineunix::RunUnix("/bin/chmod 0777 \"" + unixName + "\"", open));
    const std::string prefix = "ccounts other than administrators can write to " + target + " (";
    const std::string rest = "): they could replace the component that the web server loads. The folder was there "
                             "before and keeps its permissions.";

    const Outcome quiet = Run("/quiet /dir=" + Quote(target));
    EXPECT_EQ(quiet.exitCode, 0u) << quiet.output;
    const std::string::size_type said = quiet.output.find("Warning: a" + prefix);
    ASSERT_NE(said, std::string::npos) << quiet.output;
    EXPECT_NE(quiet.output.find(rest, said), std::string::npos) << quiet.output;
    Unregister();

    SetupProcess wizard(product + "\\Setup.exe", product, "/dir=" + Quote(target));
    wizard.WaitForMainWindow(kTitle);
    wizard.Click(wizard.Control("Button", "&Finish"));
    Box box = wizard.WaitForBox();
    EXPECT_EQ(box.text.rfind("A" + prefix, 0), 0u) << box.text;
    EXPECT_EQ(box.text.substr(box.text.size() - rest.size()), rest) << box.text;
    EXPECT_EQ(box.caption, kTitle);
    EXPECT_EQ(IconOnScreen(box), "warning");
    wizard.Press(box, "OK");
    box = wizard.WaitForBox();
    EXPECT_EQ(box.text, "Installation Complete!");
    wizard.Press(box, "OK");
    EXPECT_EQ(wizard.WaitForExit(), 0u);
}

// A folder made under a parent in which everyone may delete and rename (Wine: mode 0777) gets its
// protected permissions and, since anyone could move it away and put their own in its place, the
// warning with the fix: on the console and in the log of a quiet run, and in the wizard in a box
// of its own after the installation (there the folder is there from the quiet run: the same
// warning).
TEST_F(UnattendedTest, AFolderOthersCouldSwapIsWarnedOfWithItsFixOnTheConsoleInTheLogAndInTheWizard)
{
    const std::string parent = base + "\\new folder";
    ASSERT_TRUE(CreateDirectoryA(parent.c_str(), nullptr));
    const std::string unixName = wineunix::UnixName(parent);
    if (unixName.empty())
        GTEST_SKIP() << "not under Wine: the folder's permissions would be set through the system";
    const auto open = [&parent] {
        std::vector<FolderSwapper> swappers;
        std::string error;
        return FolderSwappers(parent, false, swappers, error) && !swappers.empty();
    };
    ASSERT_TRUE(wineunix::RunUnix("/bin/chmod 0777 \"" + unixName + "\"", open));
    const std::string why = "ccounts other than administrators could put a folder of their own in place of " + target +
                            ", whose component the web server would load and whose Setup.exe the list of installed "
                            "programs would start as administrator. In " +
                            parent +
                            ", Everyone may delete what lies in it and rename it. To leave that folder to the "
                            "administrators, the accounts named keeping the right to read, run as administrator:";
    const std::string fix = "icacls \"" + parent +
                            "\" /grant:r \"NT AUTHORITY\\SYSTEM:(OI)(CI)F\" \"BUILTIN\\Administrators:(OI)(CI)F\" "
                            "\"Everyone:(OI)(CI)RX\"";

    const Outcome quiet = Run("/quiet /dir=" + Quote(target) + " /log=" + Quote(logFile));
    EXPECT_EQ(quiet.exitCode, 0u) << quiet.output;
    ExpectInstalled(target);
    EXPECT_NE(quiet.output.find("Warning: a" + why + "\r\n  " + fix + "\r\n"), std::string::npos) << quiet.output;
    EXPECT_TRUE(InOrder(LogEntries(), {"Created folder " + target, "Warning: a" + why + "\n" + fix, "Exit code 0"}));
    Unregister();

    SetupProcess wizard(product + "\\Setup.exe", product, "/dir=" + Quote(target));
    wizard.WaitForMainWindow(kTitle);
    wizard.Click(wizard.Control("Button", "&Finish"));
    Box box = wizard.WaitForBox();
    EXPECT_EQ(box.text, "A" + why + "\n" + fix);
    EXPECT_EQ(box.caption, kTitle);
    EXPECT_EQ(IconOnScreen(box), "warning");
    wizard.Press(box, "OK");
    box = wizard.WaitForBox();
    EXPECT_EQ(box.text, "Installation Complete!");
    wizard.Press(box, "OK");
    EXPECT_EQ(wizard.WaitForExit(), 0u);
}

// Deployment tools pass %Variables% as they are; a relative directory is stored as a full one.
TEST_F(UnattendedTest, DirAndLogTakeEnvironmentVariablesAndRelativePaths)
{
    SetEnvironmentVariableA("QUENNIX_E2E_BASE", base.c_str());
    const Outcome run = Run("/quiet /dir=%QUENNIX_E2E_BASE%\\Quennix /log=%QUENNIX_E2E_BASE%\\setup.log");
    SetEnvironmentVariableA("QUENNIX_E2E_BASE", nullptr);
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    ExpectInstalled(base + "\\Quennix");
    EXPECT_TRUE(InOrder(LogEntries(), {
                                          "Log file as given: \"%QUENNIX_E2E_BASE%\\setup.log\", as used: " + Quote(logFile),
                                          "Directory as given: \"%QUENNIX_E2E_BASE%\\Quennix\", as used: " +
                                              Quote(base + "\\Quennix"),
                                          "Exit code 0",
                                      }));
    // A fresh server has no installation: the next one goes elsewhere.
    Unregister();
    testutil::DeleteEntry();

    const Outcome relative = Run("/quiet /dir=..\\relative\\Quennix\\ /log=" + Quote(logFile));
    EXPECT_EQ(relative.exitCode, 0u) << relative.output;
    const std::string full = base + "\\relative\\Quennix";
    ExpectInstalled(full);
    EXPECT_EQ(testutil::EntryValues()["InstallLocation"], full);
    EXPECT_TRUE(InOrder(LogEntries(), {"Directory as given: \"..\\relative\\Quennix\\\", as used: " + Quote(full)}));
}

// Started without changing to the distribution folder (\\fs01\dist\Setup.exe /quiet from anywhere),
// it reads the product files from its own folder; the installed Setup.exe so started has nothing to copy.
TEST_F(UnattendedTest, StartedFromAnotherFolderItInstallsFromItsOwn)
{
    const std::string elsewhere = base + "\\elsewhere";
    ASSERT_TRUE(CreateDirectoryA(elsewhere.c_str(), nullptr));
    const Outcome run = Run("/quiet /dir=" + Quote(target) + " /log=" + Quote(logFile), product + "\\Setup.exe", elsewhere);
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    ExpectInstalled(target);
    EXPECT_TRUE(InOrder(Masked(LogEntries()),
                        {"Product files from " + product + ", the program's folder, which holds all 7 of "
                             "them: the current directory " + elsewhere + " holds none of them",
                         "Copied Quenby.ocx to " + target + "\\~NNNNNNN.new (" +
                             std::to_string(ReadBytes(product + "\\Quenby.ocx").size()) + " bytes)"}));

    Unregister();
    const Outcome again = Run("/quiet /log=" + Quote(logFile), target + "\\Setup.exe", elsewhere);
    EXPECT_EQ(again.exitCode, 0u) << again.output;
    ExpectInstalled(target);
    EXPECT_TRUE(InOrder(LogEntries(), {"Product files from " + target + ", the program's folder, which holds all 7 of "
                                           "them: the current directory " + elsewhere + " holds none of them",
                                       "Nothing to copy: the current directory is the installation directory",
                                       "Registered " + target + "\\Quenby.ocx"}));
}

// A source that cannot give every product file changes nothing: an installation there keeps each
// of its files and its record, and the log names each file the copy could not open, in each
// folder it looked in. A stray product file in the current directory does not make it the source.
TEST_F(UnattendedTest, ABadSourceChangesNothing)
{
    const std::string elsewhere = base + "\\elsewhere";
    ASSERT_TRUE(CreateDirectoryA(elsewhere.c_str(), nullptr));
    ASSERT_EQ(Run("/quiet /dir=" + Quote(target)).exitCode, 0u);
    const std::string installedHelp = ReadBytes(target + "\\Quennix.hlp");
    const std::string record = ReadBytes(target + "\\Quenby.key");
    const std::string entryBefore = testutil::EntryValues()["InstallLocation"];
    // The new release: another help file, which must not reach the installation while any file fails.
    WriteBytes(product + "\\Quennix.hlp", "the new help");
    HANDLE held = INVALID_HANDLE_VALUE;
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string currentDir;
        std::vector<std::string> said;   // lines of the log's error entry, in this order
    } cases[] = {
        {"a file missing", [&] { DeleteFileA((product + "\\Vexlo.asp").c_str()); }, product,
         {"In the current directory " + product + ", the program's folder:", "Cannot open file Vexlo.asp ("}},
        {"a file another program holds open",
         [&] {
             held = CreateFileA((product + "\\License.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
             ASSERT_NE(held, INVALID_HANDLE_VALUE);
         },
         product, {"Cannot open file License.txt ("}},
        {"neither the current directory nor the program's folder holds them all",
         [&] {
             DeleteFileA((product + "\\Vexlo.asp").c_str());
             WriteBytes(elsewhere + "\\License.txt", "a stray licence");
         },
         elsewhere,
         {"In the current directory " + elsewhere + ":", "Cannot open file Quenby.ocx (",
          "In the program's folder " + product + ":", "Cannot open file Vexlo.asp ("}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const Outcome run = Run("/quiet /dir=" + Quote(target) + " /log=" + Quote(logFile), "", c.currentDir);
        if (held != INVALID_HANDLE_VALUE)
            CloseHandle(std::exchange(held, INVALID_HANDLE_VALUE));
        EXPECT_EQ(run.exitCode, 1603u) << run.output;
        const std::string log = ReadBytes(logFile);
        std::string::size_type at = log.find("Error: The product files cannot all be read, so nothing was changed.");
        EXPECT_NE(at, std::string::npos) << log;
        for (const std::string& line : c.said) {
            at = log.find(line, at);
            EXPECT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        }
        EXPECT_TRUE(InOrder(LogEntries(), {"Outcome: installation failed: the product files cannot all be read; nothing "
                                           "was changed",
                                           "Exit code 1603"}));
        EXPECT_EQ(log.find("Copied "), std::string::npos) << log;
        EXPECT_EQ(ReadBytes(target + "\\Quennix.hlp"), installedHelp);
        EXPECT_EQ(ReadBytes(target + "\\Quenby.key"), record);
        EXPECT_EQ(testutil::EntryValues()["InstallLocation"], entryBefore);
        CopyFileA((WinPath(E2E_PRODUCT_DIR) + "\\Vexlo.asp").c_str(), (product + "\\Vexlo.asp").c_str(), FALSE);
    }

    // Complete again: the stray licence in the current directory no longer makes it the source.
    const Outcome run = Run("/quiet /dir=" + Quote(target) + " /log=" + Quote(logFile), "", elsewhere);
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_TRUE(InOrder(LogEntries(), {"Product files from " + product + ", the program's folder, which holds all 7 of "
                                       "them: the current directory " + elsewhere + " lacks Quenby.ocx, Setup.exe, "
                                       "Quennix.hlp, Quennix.cnt, Vexlo.asp, VexloVBS.inc"}));
    EXPECT_EQ(ReadBytes(target + "\\Quennix.hlp"), "the new help");
    EXPECT_EQ(ReadBytes(target + "\\License.txt"), ReadBytes(product + "\\License.txt"));
}

// Each quiet run says what it replaces, on the console and in the log, by the installed Setup.exe's
// own version; one over a newer version changes nothing and ends with 1638 unless /allowdowngrade.
// The entry's DisplayVersion is always the installed Setup.exe's.
TEST_F(UnattendedTest, EachRunSaysWhatItReplacesAndNeverDowngradesUnasked)
{
    const std::string v = SETUP_VERSION;
    const std::string earlier = base + "\\earlier";
    const struct {
        const char* installed;   // the version installed first; empty: nothing there
        const char* arguments;
        DWORD exitCode;
        std::string said;
        std::function<void()> damage = {};   // after the first installation
    } cases[] = {
        {"", "", 0, "Installing " + v + Component()},
        {"0.9.0.0", "", 0, "Upgrading 0.9.0.0 to " + v + Component()},
        {SETUP_VERSION, "", 0, "Reinstalling " + v + Component()},
        {"99.1.0.0", "", 1638,
         "Error: Zorvik.Quennix 99.1.0.0 is installed in " + target + ", a newer version than " + v +
             ", which this run would install. Nothing was changed; to install the older version, run Setup again "
             "with /allowdowngrade."},
        {"99.1.0.0", " /allowdowngrade", 0, "Downgrading 99.1.0.0 to " + v + Component()},
        // An installed Setup.exe that tells no version: the entry that names the folder still does,
        // and a newer version is still refused; without it the version is unknown, and said so.
        {"99.1.0.0", "", 1638,
         "Error: Zorvik.Quennix 99.1.0.0 (the entry's DisplayVersion, since the installed Setup.exe is damaged: it is "
         "no program) is installed in " + target + ", a newer version than " + v +
             ", which this run would install. Nothing was changed; to install the older version, run Setup again "
             "with /allowdowngrade.",
         [this] { WriteBytes(target + "\\Setup.exe", "not a program"); }},
        {"0.9.0.0", "", 0,
         "Upgrading an unknown version to " + v + ", since the installed Setup.exe is missing" + Component(),
         [this] {
             DeleteFileA((target + "\\Setup.exe").c_str());
             HKEY entry = nullptr;
             ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, testutil::kEntryKey.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_32KEY,
                                     &entry),
                       ERROR_SUCCESS);
             RegDeleteValueA(entry, "DisplayVersion");
             RegCloseKey(entry);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.installed) + c.arguments);
        if (*c.installed) {
            // An earlier (or later) release, installed from a folder of its own.
            RemoveTree(earlier);
            ASSERT_TRUE(CreateDirectoryA(earlier.c_str(), nullptr));
            for (const std::string& file : kProductFiles)
                ASSERT_TRUE(CopyFileA((product + "\\" + file).c_str(), (earlier + "\\" + file).c_str(), FALSE));
            testutil::CopyWithVersion(product + "\\Setup.exe", earlier + "\\Setup.exe", c.installed);
            WriteBytes(earlier + "\\License.txt", "the earlier licence");
            ASSERT_EQ(Run("/quiet /dir=" + Quote(target), earlier + "\\Setup.exe", earlier).exitCode, 0u);
            ASSERT_EQ(testutil::EntryValues()["DisplayVersion"], c.installed);
        }
        if (c.damage)
            c.damage();
        const std::string installedSetup = ReadBytes(target + "\\Setup.exe");

        const Outcome run = Run("/quiet /dir=" + Quote(target) + " /log=" + Quote(logFile) + c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_NE(run.output.find("\r\n" + c.said + "\r\n"), std::string::npos) << run.output;
        EXPECT_TRUE(InOrder(LogEntries(), {c.said, "Exit code " + std::to_string(c.exitCode)}));
        if (c.exitCode == 0) {
            ExpectInstalled(target);
            EXPECT_EQ(testutil::EntryValues()["DisplayVersion"], v);
        } else {
            EXPECT_EQ(ReadBytes(target + "\\Setup.exe"), installedSetup) << "the newer Setup.exe was replaced";
            EXPECT_EQ(ReadBytes(target + "\\License.txt"), "the earlier licence");
            EXPECT_EQ(testutil::EntryValues()["DisplayVersion"], c.installed);
            EXPECT_EQ(run.output.find("Copied "), std::string::npos) << run.output;
        }
        Unregister();
        testutil::DeleteEntry();
        RemoveTree(base + "\\new folder");
    }
}

// The wizard asks before it puts an older version over a newer one, naming both; No (the default)
// changes nothing and leaves the wizard open, Yes installs.
TEST_F(UnattendedTest, TheWizardAsksBeforeADowngrade)
{
    const std::string later = base + "\\later";
    ASSERT_TRUE(CreateDirectoryA(later.c_str(), nullptr));
    for (const std::string& file : kProductFiles)
        ASSERT_TRUE(CopyFileA((product + "\\" + file).c_str(), (later + "\\" + file).c_str(), FALSE));
    testutil::CopyWithVersion(product + "\\Setup.exe", later + "\\Setup.exe", "99.1.0.0");
    ASSERT_EQ(Run("/quiet /dir=" + Quote(target), later + "\\Setup.exe", later).exitCode, 0u);
    const std::string newer = ReadBytes(target + "\\Setup.exe");

    SetupProcess setup(product + "\\Setup.exe", product, "/log=" + Quote(logFile));
    setup.WaitForMainWindow(kTitle);
    setup.SetText(setup.FirstOfClass("Edit"), target);
    const std::string question = "Zorvik.Quennix 99.1.0.0 is installed in " + target + ", a newer version than " +
                                 SETUP_VERSION + ", which this run would install.\n\nReplace it with the older version?";
    for (const char* answer : {"No", "Yes"}) {
        SCOPED_TRACE(answer);
        setup.Click(setup.Control("Button", "&Finish"));
        Box box = setup.WaitForBox();
        EXPECT_EQ(box.text, question);
        EXPECT_EQ(box.caption, kTitle);
        EXPECT_EQ(box.buttons, (std::vector<std::string>{"Yes", "No"}));
        EXPECT_EQ(IconOnScreen(box), "warning");
        const HWND no = setup.Control("Button", "No", box.hwnd);
        EXPECT_EQ(GetWindowLongA(no, GWL_STYLE) & BS_TYPEMASK, BS_DEFPUSHBUTTON) << "No is not the default";
        setup.Press(box, answer);
        if (std::string(answer) == "No") {
            EXPECT_TRUE(setup.NoFurtherBox()) << "a box after the answer No";
            EXPECT_EQ(ReadBytes(target + "\\Setup.exe"), newer);
            continue;
        }
        box = setup.WaitForBox();
        EXPECT_EQ(box.text, "Installation Complete!");
        setup.Press(box, "OK");
    }
    EXPECT_EQ(setup.WaitForExit(), 0u);
    EXPECT_EQ(ReadBytes(target + "\\Setup.exe"), ReadBytes(product + "\\Setup.exe"));
    EXPECT_EQ(testutil::EntryValues()["DisplayVersion"], SETUP_VERSION);
    EXPECT_TRUE(InOrder(LogEntries(), {"Question: " + question, "Answer: No; nothing was changed", "Question: " + question,
                                       "Answer: Yes", "Downgrading 99.1.0.0 to " SETUP_VERSION + Component(),
                                       "Message: Installation Complete!"}));
}

// Without /log=, every run that changes the machine leaves a log of its own in %TEMP%, never
// another run's: a quiet installation, the same again, the wizard once its work starts, and the
// removal with its boxes as the list of installed programs starts it. A check, a bad command line
// and a wizard closed without installing change nothing and leave none.
TEST_F(UnattendedTest, EveryRunThatChangesTheMachineLeavesALogOfItsOwnInTemp)
{
    const std::string temp = base + "\\temp";
    ASSERT_TRUE(CreateDirectoryA(temp.c_str(), nullptr));
    struct TempOverride {   // the programs started meanwhile inherit it
        std::string saved = std::string(MAX_PATH, '\0');
        explicit TempOverride(const std::string& folder)
        {
            saved.resize(GetEnvironmentVariableA("TEMP", saved.data(), MAX_PATH));
            SetEnvironmentVariableA("TEMP", folder.c_str());
            SetEnvironmentVariableA("TMP", folder.c_str());
        }
        ~TempOverride()
        {
            SetEnvironmentVariableA("TEMP", saved.c_str());
            SetEnvironmentVariableA("TMP", saved.c_str());
        }
    } override(temp);
    const std::regex name(R"(Zorvik\.Quennix Setup \d{4}-\d\d-\d\d \d{6} \d+ [0-9a-f]{16}\.log)");
    std::vector<std::string> logs;   // the logs so far, in the order the runs made them
    std::vector<std::string> texts;
    // The log the last run made (none when `made` is false), checked against the ones before:
    // those are as they were. Its path is on the run's console (`console`, when it has one) and in
    // the log itself.
    const auto newLog = [&](bool made, const std::string& console = "") -> std::string {
        std::vector<std::string> now = testutil::FolderContents(temp);
        EXPECT_EQ(now.size(), logs.size() + (made ? 1 : 0)) << ::testing::PrintToString(now);
        for (std::size_t i = 0; i < logs.size(); ++i)
            EXPECT_EQ(ReadBytes(temp + "\\" + logs[i]), texts[i]) << "a later run changed " << logs[i];
        for (const std::string& file : now) {
            if (std::find(logs.begin(), logs.end(), file) != logs.end())
                continue;
            EXPECT_TRUE(std::regex_match(file, name)) << file;
            logs.push_back(file);
            texts.push_back(ReadBytes(temp + "\\" + file));
            const std::string said = "Log file: " + temp + "\\" + file;
            EXPECT_NE(texts.back().find("  " + said + "\r\n"), std::string::npos) << texts.back();
            if (!console.empty()) {
                EXPECT_NE(console.find(said + "\r\n"), std::string::npos) << console;
            }
            return texts.back();
        }
        return "";
    };

    const Outcome installed = Run("/quiet /dir=" + Quote(target));
    ASSERT_EQ(installed.exitCode, 0u) << installed.output;
    EXPECT_TRUE(InOrder(Entries(newLog(true, installed.output)),
                        {"Installing " SETUP_VERSION + Component(), "Outcome: installed"}));
    const Outcome again = Run("/quiet /dir=" + Quote(target));
    EXPECT_TRUE(InOrder(Entries(newLog(true, again.output)),
                        {"Reinstalling " SETUP_VERSION + Component(), "Outcome: installed"}));

    for (const char* nothing : {"/check", "/quiet /frobnicate"}) {
        SCOPED_TRACE(nothing);
        Run(nothing);
        newLog(false);
    }
    {
        SetupProcess wizard(product + "\\Setup.exe", product);
        wizard.WaitForMainWindow(kTitle);
        wizard.Close();
        EXPECT_EQ(wizard.WaitForExit(), 0u);
        newLog(false);
    }
    {
        SetupProcess wizard(product + "\\Setup.exe", product);
        wizard.WaitForMainWindow(kTitle);
        wizard.SetText(wizard.FirstOfClass("Edit"), target);
        wizard.Click(wizard.Control("Button", "&Finish"));
        const Box box = wizard.WaitForBox();
        EXPECT_EQ(box.text, "Installation Complete!");
        wizard.Press(box, "OK");
        EXPECT_EQ(wizard.WaitForExit(), 0u);
        EXPECT_TRUE(InOrder(Entries(newLog(true)), {"Command line: " + Quote(product + "\\Setup.exe"),
                                                    "Zorvik.Quennix Setup version " SETUP_VERSION,
                                                    "Reinstalling " SETUP_VERSION + Component(),
                                                    "Message: Installation Complete!"}));
    }
    {
        // The entry's UninstallString, as Apps & features starts it.
        SetupProcess removal(target + "\\Setup.exe", target, "/uninstall");
        Box box = removal.WaitForBox(kStartMs);
        removal.Press(box, "Yes");
        box = removal.WaitForBox();
        EXPECT_EQ(box.text, "Zorvik.Quennix was removed.");
        removal.Press(box, "OK");
        EXPECT_EQ(removal.WaitForExit(), 0u);
        // The copy of Setup that deletes the installed one once it has ended goes itself then.
        const auto copyLeft = [&temp] {
            for (const std::string& file : testutil::FolderContents(temp))
                if (file.size() > 4 && file.compare(file.size() - 4, 4, ".exe") == 0)
                    return true;
            return false;
        };
        for (const DWORD start = GetTickCount(); copyLeft() && GetTickCount() - start < 20000;)
            Sleep(100);
        EXPECT_FALSE(copyLeft()) << ::testing::PrintToString(testutil::FolderContents(temp));
        EXPECT_TRUE(InOrder(Entries(newLog(true)), {"Message: Zorvik.Quennix was removed.", "Outcome: removed",
                                                    "Exit code 0"}));
    }
}

// Starts Setup.exe directly, for what SetupProcess does not do: a program path the ANSI code page
// cannot spell, a process group of its own, a desktop of our choosing. The output goes to `output`
// when given; the process handle is returned.
HANDLE StartSetup(const std::wstring& exe, const std::string& currentDir, const std::string& arguments, DWORD flags,
                  HANDLE output = nullptr, const wchar_t* desktop = nullptr)
{
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.lpDesktop = const_cast<wchar_t*>(desktop);
    if (output) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = output;
        startup.hStdError = output;
    }
    std::wstring commandLine = L"\"" + exe + L"\" " + std::wstring(arguments.begin(), arguments.end());
    const std::wstring dir(currentDir.begin(), currentDir.end());
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, output ? TRUE : FALSE, flags, nullptr,
                        dir.c_str(), &startup, &process)) {
        ADD_FAILURE() << "cannot start Setup.exe: error " << GetLastError();
        return nullptr;
    }
    CloseHandle(process.hThread);
    return process.hProcess;
}

DWORD WaitForExitCode(HANDLE process, DWORD ms = 30000)
{
    EXPECT_EQ(WaitForSingleObject(process, ms), WAIT_OBJECT_0) << "Setup.exe did not end";
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    TerminateProcess(process, 1);
    CloseHandle(process);
    return code;
}

std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());   // ASCII paths of the test
}

// Setup.exe in a folder whose name the ANSI code page cannot spell has no path of its own to read
// a record beside: it reads none, and never the current directory's, whose record here names a
// directory it must not install to.
TEST_F(UnattendedTest, WithoutItsOwnPathAQuietRunReadsNoRecord)
{
    const std::wstring folder = Wide(base) + L"\\\u0416\u0436";   // Cyrillic: not in code page 1252
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(Wide(product + "\\Setup.exe").c_str(), (folder + L"\\Setup.exe").c_str(), FALSE));
    WriteBytes(product + "\\Quenby.key", "InstallDir=" + target + "\r\n");

    const HANDLE setup = StartSetup(folder + L"\\Setup.exe", product, "/quiet /log=" + Quote(logFile), 0);
    ASSERT_NE(setup, nullptr);
    EXPECT_EQ(WaitForExitCode(setup), 1639u);
    EXPECT_TRUE(InOrder(LogEntries(), {"No installation record read: the path of the running program cannot be had "
                                       "in the ANSI code page",
                                       "Outcome: no directory", "Exit code 1639"}));
    EXPECT_FALSE(Exists(target));
    EXPECT_EQ(RegisteredServerPath(), "");
    DeleteFileW((folder + L"\\Setup.exe").c_str());
    RemoveDirectoryW(folder.c_str());
}

// /log= naming a second name of another file (one planted where ordinary users can write, say)
// is refused before anything is touched; the other file keeps every byte.
TEST_F(UnattendedTest, ALogThatIsALinkIsRefusedAndTheLinkedFileIsUnchanged)
{
    const std::string precious = base + "\\precious.ini";
    WriteBytes(precious, "[settings]\r\nkeep=1\r\n");
    ASSERT_TRUE(CreateHardLinkA(logFile.c_str(), precious.c_str(), nullptr)) << GetLastError();
    const Outcome run = Run("/quiet /dir=" + Quote(target) + " /log=" + Quote(logFile));
    EXPECT_EQ(run.exitCode, 1639u) << run.output;
    EXPECT_NE(run.output.find("Cannot create the log file " + logFile + ": it is a link to another file"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(ReadBytes(precious), "[settings]\r\nkeep=1\r\n");
    EXPECT_EQ(ReadBytes(logFile), "[settings]\r\nkeep=1\r\n");
    EXPECT_FALSE(Exists(base + "\\new folder"));
    EXPECT_EQ(RegisteredServerPath(), "");
}

// A directory too long for the product's files, the usual one and one of thousands of parts, is a
// bad command line that says so: nothing made, the process intact.
TEST_F(UnattendedTest, ADirectoryTooLongForItsFilesIsABadCommandLine)
{
    std::string deep = base + "\\q";
    for (int i = 0; i < 4000; ++i)
        deep += "\\q";
    for (const std::string& dir : {base + "\\" + std::string(250, 'x'), deep}) {
        SCOPED_TRACE(dir.size());
        const Outcome run = Run("/quiet /dir=" + Quote(dir) + " /log=" + Quote(logFile));
        EXPECT_EQ(run.exitCode, 1639u) << run.output.substr(0, 2000);
        EXPECT_TRUE(InOrder(LogEntries(), {"/dir=" + dir + " cannot be an installation folder: it is too long: " +
                                               std::to_string(dir.size()) + " characters, of at most 246, so that the "
                                               "product's file names fit after it.",
                                           "Outcome: bad command line", "Exit code 1639"}));
        EXPECT_FALSE(Exists(base + "\\q"));
        EXPECT_EQ(RegisteredServerPath(), "");
    }
}

// A /dir= that can never name an installation folder is a bad command line (1639), which deployment
// tools report rather than retry: the message names the value and why, and nothing is made.
TEST_F(UnattendedTest, AFolderThatCanNeverBeOneIsABadCommandLine)
{
    char absent = 0;
    for (char letter = 'Z'; letter >= 'D' && !absent; --letter)
        if (!(GetLogicalDrives() & (1u << (letter - 'A'))))
            absent = letter;
    ASSERT_NE(absent, 0);
    const struct {
        std::string dir;   // as on the command line
        std::string said;
    } cases[] = {
        {"C:", "/dir=C: cannot be an installation folder: it is too short"},
        {"C:\\", "/dir=C:\\ cannot be an installation folder: it is too short"},
        {"NUL", "/dir=NUL cannot be an installation folder: NUL is the name of a device, which no folder can have."},
        {Quote(base + "\\new folder\\Q<x>"), "/dir=" + base + "\\new folder\\Q<x> cannot be an installation folder: "
                                                "it holds the character <, which no file or folder name can hold."},
        {std::string(1, absent) + ":\\Quennix", "/dir=" + std::string(1, absent) + ":\\Quennix cannot be an "
                                                 "installation folder: this computer has no drive " +
                                                 std::string(1, absent) + ":."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        const Outcome run = Run("/quiet /dir=" + c.dir + " /log=" + Quote(logFile));
        EXPECT_EQ(run.exitCode, 1639u) << run.output;
        EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("Installation Failed"), std::string::npos) << run.output;
        EXPECT_TRUE(InOrder(LogEntries(), {"Outcome: bad command line", "Exit code 1639"}));
        EXPECT_EQ(testutil::FolderContents(base), (std::vector<std::string>{"product", "setup.log"}));
        EXPECT_EQ(RegisteredServerPath(), "");
    }
}

// The command line as the system holds it: a folder name with characters that the code page cannot
// hold is a bad command line that names /dir=, never an installation under a look-alike name, and a
// full-width quotation mark does not end the value. The log shows what was typed.
TEST_F(UnattendedTest, TheCommandLineIsReadAsTyped)
{
    if (GetACP() != 1252)
        GTEST_SKIP() << "the code page is " << GetACP() << ": the look-alikes of code page 1252 are the case";
    const std::wstring wideBase(base.begin(), base.end());
    const std::wstring log = L" /log=\"" + std::wstring(logFile.begin(), logFile.end()) + L"\"";
    const struct {
        std::wstring dir;
        std::string shown;
    } cases[] = {
        {L"\"" + wideBase + L"\\Q\u00FCennix \u03A9\u03BC\u03AD\u03B3\u03B1\"",
         base + "\\Q\xFC" "ennix <U+03A9><U+03BC><U+03AD><U+03B3><U+03B1>"},
        {wideBase + L"\\Q\uFF02x", base + "\\Q<U+FF02>x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const Outcome run = Run(L"/quiet /dir=" + c.dir + log);
        EXPECT_EQ(run.exitCode, 1639u) << run.output;
        EXPECT_NE(run.output.find("The value of /dir holds characters that this system's code page (1252) cannot hold, "
                                  "and Setup works in that code page: /dir=" + c.shown + "\r\n"),
                  std::string::npos)
            << run.output;
        const std::vector<std::string> entries = LogEntries();
        ASSERT_FALSE(entries.empty());
        EXPECT_NE(entries.front().find("/dir=" + std::string(c.dir[0] == L'"' ? "\"" : "") + c.shown), std::string::npos)
            << entries.front();
        EXPECT_EQ(testutil::FolderContents(base), (std::vector<std::string>{"product", "setup.log"}));
        EXPECT_EQ(RegisteredServerPath(), "");
    }
}

// One installation a computer: the component's registration is machine-wide. A quiet run that
// names another folder changes nothing and ends with 1638, naming the installed folder and how to
// install elsewhere (a relative /dir= from a deployment tool's cache among them); the installed
// folder under another spelling is an upgrade; without /dir= the installed folder is the folder.
TEST_F(UnattendedTest, OneInstallationAComputer)
{
    ASSERT_EQ(Run("/quiet /dir=" + Quote(target)).exitCode, 0u);
    const auto entry = testutil::EntryValues();
    const std::string other = base + "\\Other";
    const std::string cache = base + "\\ccmcache";
    ASSERT_TRUE(CreateDirectoryA(cache.c_str(), nullptr));
    const std::string refusal = "Error: Zorvik.Quennix " SETUP_VERSION " is installed in " + target +
                                ", and a computer has one installation of it: the component's registration serves "
                                "every site. Nothing was changed in ";
    const std::string how = ". To upgrade that installation, run Setup again without /dir= (or with /dir=" +
                            Quote(target) + "); to install in ";
    for (const auto& [arguments, currentDir, elsewhere] :
         {std::tuple{"/quiet /dir=" + Quote(other), product, other},
          std::tuple{std::string("/quiet /dir=Quennix"), cache, cache + "\\Quennix"}}) {
        SCOPED_TRACE(arguments);
        const Outcome run = Run(arguments + " /log=" + Quote(logFile), "", currentDir);
        EXPECT_EQ(run.exitCode, 1638u) << run.output;
        EXPECT_TRUE(InOrder(LogEntries(), {refusal + elsewhere + how + elsewhere + " instead, remove it first: \"" +
                                               target + "\\Setup.exe\" /uninstall /quiet",
                                           "Outcome: Zorvik.Quennix is installed in another folder, " + target +
                                               "; nothing was changed",
                                           "Exit code 1638"}));
        EXPECT_FALSE(Exists(elsewhere));
        EXPECT_EQ(RegisteredServerPath(), target + "\\Quenby.ocx");
        EXPECT_EQ(testutil::EntryValues(), entry);
    }

    // A distribution folder's record that names another folder does not make a second installation.
    WriteBytes(product + "\\Quenby.key", "InstallDir=" + other + "\r\n");
    const Outcome fromTheRecord = Run("/quiet /log=" + Quote(logFile));
    EXPECT_EQ(fromTheRecord.exitCode, 0u) << fromTheRecord.output;
    EXPECT_TRUE(InOrder(LogEntries(), {"The installation record " + product + "\\Quenby.key names " + other +
                                           ", but Zorvik.Quennix is installed in " + target + ": this run installs there",
                                       "Installation directory: " + Quote(target) + ", normalised: " + Quote(target)}));
    EXPECT_FALSE(Exists(other));
    EXPECT_EQ(RegisteredServerPath(), target + "\\Quenby.ocx");

    std::string lower = target;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const Outcome again = Run("/quiet /dir=" + Quote(lower));
    EXPECT_EQ(again.exitCode, 0u) << again.output;
    EXPECT_NE(again.output.find("Reinstalling " SETUP_VERSION), std::string::npos) << again.output;
}

// An entry whose folder was deleted by hand names no installation: it keeps no new one out, and the
// installation replaces it and says so.
TEST_F(UnattendedTest, AnEntryWhoseFolderWasDeletedByHandIsReplaced)
{
    ASSERT_EQ(Run("/quiet /dir=" + Quote(target)).exitCode, 0u);
    RemoveTree(target);
    const std::string other = base + "\\Other";
    const Outcome run = Run("/quiet /dir=" + Quote(other) + " /log=" + Quote(logFile));
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    ExpectInstalled(other);
    EXPECT_EQ(testutil::EntryValues()["InstallLocation"], other);
    EXPECT_TRUE(InOrder(LogEntries(), {"The list of installed programs names " + target +
                                           ", which no longer holds an installation (no Quenby.key there): this "
                                           "installation replaces its entry and the registration",
                                       "Installing " SETUP_VERSION + Component(), "Exit code 0"}));
}

// The wizard installs where its user chose, beside an installation elsewhere, and its log says
// that the other one remains and that the component is now registered from the new folder.
TEST_F(UnattendedTest, TheWizardBesideAnotherInstallationSaysItRemains)
{
    ASSERT_EQ(Run("/quiet /dir=" + Quote(target)).exitCode, 0u);
    const std::string other = base + "\\Other";
    SetupProcess wizard(product + "\\Setup.exe", product, "/dir=" + Quote(other) + " /log=" + Quote(logFile));
    wizard.WaitForMainWindow(kTitle);
    wizard.Click(wizard.Control("Button", "&Finish"));
    const Box box = wizard.WaitForBox();
    EXPECT_EQ(box.text, "Installation Complete!");
    wizard.Press(box, "OK");
    EXPECT_EQ(wizard.WaitForExit(), 0u);
    ExpectInstalled(other);
    EXPECT_TRUE(Exists(target + "\\Quenby.ocx"));
    EXPECT_TRUE(InOrder(LogEntries(), {"Saved the installation record " + other + "\\Quenby.key",
                                       "The installation in " + target + " remains, with its files and record; the "
                                       "component is now registered from " + other + "\\Quenby.ocx, and the list of "
                                       "installed programs names this folder. To remove the one in " + target +
                                           ", run \"" + target + "\\Setup.exe\" /uninstall /dir=\"" + target +
                                           "\", which leaves this installation's registration and entry alone",
                                       "Message: Installation Complete!"}));
}

// Ctrl+Break (as Ctrl+C or closing the console) while the component registers: the registration
// finishes, the installation stops before the record and is undone, the log says so, and the exit
// code is 1602.
// Setup.exe, a program of the window subsystem, takes the events of the console it attaches to:
// the test's own, shared by starting it without output handles of its own. Wine 8 delivers no
// such event: ctest leaves this case out there (see docs/DEVELOPING.md's test section), and
// test_consoleinterrupt covers the same logic by handing the event to the handler itself.
TEST_F(UnattendedTest, CtrlBreakStopsAQuietInstallationAfterTheCurrentStep)
{
    // A console of our own, unless we have one already (then the system refuses a second).
    if (!AllocConsole() && GetLastError() != ERROR_ACCESS_DENIED)
        GTEST_SKIP() << "no console to share: error " << GetLastError();
    testutil::HeldRegistration hold;
    const HANDLE setup = StartSetup(Wide(product + "\\Setup.exe"), product,
                                    "/quiet /dir=" + Quote(target) + " /log=" + Quote(logFile),
                                    CREATE_NEW_PROCESS_GROUP);
    ASSERT_NE(setup, nullptr);
    const std::string registering = "Registering " + target + "\\Quenby.ocx";
    ASSERT_TRUE(hold.Reached(kRunMs)) << "the run never came to the registration";
    const BOOL delivered = GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, GetProcessId(setup));
    const DWORD error = GetLastError();
    hold.Release();
    ASSERT_TRUE(delivered) << "the system delivered no console control event: error " << error;
    EXPECT_EQ(WaitForExitCode(setup), 1602u);
    EXPECT_TRUE(InOrder(LogEntries(), {registering,
                                       "Ctrl+Break: the installation stops once the current step is done, and what it "
                                       "did is undone.",
                                       "Registered " + target + "\\Quenby.ocx", "Undoing this run",
                                       "Outcome: interrupted; undone: Nothing of Zorvik.Quennix " SETUP_VERSION
                                       " was left: the folders this run made are gone",
                                       "Exit code 1602"}));
    EXPECT_FALSE(Exists(base + "\\new folder")) << "the interrupted installation was not undone";
}

}  // namespace
