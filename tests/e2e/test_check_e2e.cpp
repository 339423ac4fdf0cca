// Will the pages work, with the real Setup.exe under Wine: "Setup.exe /check" and its exit codes,
// and the readiness lines a quiet installation logs, against applicationHost.config files and
// asp.dll written into the test prefix.
#include "driver.h"
#include "install/InstallLock.h"
#include "SampleProduct.h"
#include "TestFolders.h"

#include "RegistryTraces.h"
#include "TestUtil.h"
#include "fixtures/fixture_ids.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace e2e;
using testutil::ReadBytes;
using testutil::RemoveTree;
using testutil::WriteBytes;

namespace {

constexpr DWORD kRunMs = 60000;

std::vector<DWORD> ChildrenOf(DWORD pid);

struct Outcome {
    DWORD exitCode = 0;
    std::string output;
};

class CheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        base = FreshTestFolder("e2e-check");
        ASSERT_FALSE(base.empty()) << "no folder for the test";
        product = base + "\\product";
        target = base + "\\Quennix";
        logFile = base + "\\check.log";
        ASSERT_TRUE(CopyProductFiles(WinPath(E2E_PRODUCT_DIR), product));
        char windows[MAX_PATH];
        GetWindowsDirectoryA(windows, MAX_PATH);
        inetsrv = std::string(windows) + "\\system32\\inetsrv";
        testutil::DeleteEntry();
    }

    void TearDown() override
    {
        for (const std::string& folder : {target, base + "\\Other"})
            testutil::UnregisterThrough(folder + "\\Quenby.ocx");
        testutil::DeleteEntry();
        RemoveTree(inetsrv);
        RemoveTree(base);
    }

    // IIS in the prefix: its configuration with these pools and sites, the *.asp handler and asp.dll.
    void Iis(const std::string& pools, const std::string& sites)
    {
        CreateDirectoryA(inetsrv.c_str(), nullptr);
        CreateDirectoryA((inetsrv + "\\config").c_str(), nullptr);
        WriteBytes(inetsrv + "\\asp.dll", "MZ");
        WriteBytes(inetsrv + "\\config\\applicationHost.config",
                   "<configuration><system.applicationHost><applicationPools>" + pools +
                       "</applicationPools><sites>" + sites +
                       "</sites></system.applicationHost><system.webServer><handlers><add name=\"ASPClassic\" "
                       "path=\"*.asp\" modules=\"IsapiModule\"/></handlers></system.webServer></configuration>");
    }
    void DefaultIis() { Iis("<add name=\"DefaultAppPool\"/>", "<site name=\"Default Web Site\"><application path=\"/\"/></site>"); }

    Outcome Run(const std::string& exe, const std::string& arguments, const std::string& currentDir)
    {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE readEnd = nullptr, writeEnd = nullptr;
        EXPECT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 1 << 16));
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        Outcome outcome;
        {
            SetupProcess setup(exe, currentDir, arguments, writeEnd);
            CloseHandle(writeEnd);
            char buffer[4096];
            DWORD read = 0;
            while (ReadFile(readEnd, buffer, sizeof buffer, &read, nullptr) && read > 0)
                outcome.output.append(buffer, read);
            outcome.exitCode = setup.WaitForExit(kRunMs);
        }
        CloseHandle(readEnd);
        return outcome;
    }
    Outcome Install(const std::string& folder)
    {
        return Run(product + "\\Setup.exe", "/quiet /dir=\"" + folder + "\" /log=\"" + logFile + "\"", product);
    }
    Outcome Check(const std::string& arguments = "")
    {
        return Run(product + "\\Setup.exe", "/check /dir=\"" + target + "\" /log=\"" + logFile + "\"" + arguments,
                   product);
    }
    static bool Has(const Outcome& run, const std::string& text) { return run.output.find(text) != std::string::npos; }

    std::string base, product, target, logFile, inetsrv;
};

TEST_F(CheckTest, ReadyServerEndsZeroAndSaysSo)
{
    DefaultIis();
    ASSERT_EQ(Install(target).exitCode, 0u);
    const Outcome run = Check();
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_TRUE(Has(run, "Objects: " FIXTURE_PROGID " " FIXTURE_SERVER_CLSID " created, IDispatch: yes")) << run.output;
    EXPECT_TRUE(Has(run, "Application pool \"DefaultAppPool\" can load Quenby.ocx (Default Web Site)")) << run.output;
    EXPECT_TRUE(Has(run, "Ready for IIS: yes\r\n")) << run.output;
    // The same lines in the log.
    EXPECT_NE(ReadBytes(logFile).find("Ready for IIS: yes"), std::string::npos);
}

TEST_F(CheckTest, WhatKeepsPagesFromWorkingEndsOne)
{
    ASSERT_EQ(Install(target).exitCode, 0u);
    {
        SCOPED_TRACE("a pool switched to 32-bit workers after the installation");
#if defined(__x86_64__)
        Iis("<add name=\"DefaultAppPool\" enable32BitAppOnWin64=\"true\"/>",
            "<site name=\"Default Web Site\"><application path=\"/\"/></site>");
        const Outcome run = Check();
        EXPECT_EQ(run.exitCode, 1u) << run.output;
        EXPECT_TRUE(Has(run, "Finding: Application pool \"DefaultAppPool\" (Default Web Site) runs 32-bit worker "
                             "processes, which cannot load Quenby.ocx (64-bit (x64)).\r\n  Fix: "
                             "%windir%\\system32\\inetsrv\\appcmd set apppool /apppool.name:\"DefaultAppPool\" "
                             "/enable32BitAppOnWin64:false\r\n"))
            << run.output;
        EXPECT_TRUE(Has(run, "Ready for IIS: no, 1 finding\r\n")) << run.output;
#endif
    }
    DefaultIis();
    {
        SCOPED_TRACE("a product file missing");
        ASSERT_TRUE(DeleteFileA((target + "\\License.txt").c_str()));
        const Outcome run = Check();
        EXPECT_EQ(run.exitCode, 1u) << run.output;
        EXPECT_TRUE(Has(run, "Finding: The installation in " + target + " is incomplete: License.txt missing."))
            << run.output;
    }
}

TEST_F(CheckTest, ComponentRegisteredFromAnotherFolder)
{
    DefaultIis();
    ASSERT_EQ(Install(target).exitCode, 0u);
    // A second installation beside it (the wizard's user may choose one): registers its own copy, and
    // takes the entry. A quiet run goes there only once the list no longer names the first.
    testutil::DeleteEntry();
    ASSERT_EQ(Install(base + "\\Other").exitCode, 0u);
    const Outcome run = Check();
    EXPECT_EQ(run.exitCode, 1u) << run.output;
    EXPECT_TRUE(Has(run, std::string("Finding: The class ") + FIXTURE_SERVER_CLSID + " is registered from " + base +
                             "\\Other\\Quenby.ocx, not from " + target + "\\Quenby.ocx"))
        << run.output;
}

TEST_F(CheckTest, NoInstallationOrAnotherRunAtWork)
{
    {
        SCOPED_TRACE("nothing installed");
        const Outcome run = Run(product + "\\Setup.exe", "/check", product);
        EXPECT_EQ(run.exitCode, 1603u) << run.output;
        EXPECT_TRUE(Has(run, "No installation of Zorvik.Quennix was found: no /dir= was given, the Quenby.key beside " +
                                 product + "\\Setup.exe names no installation there, and the list of installed "
                                           "programs has no entry."))
            << run.output;
    }
    {
        SCOPED_TRACE("a folder that is no installation");
        const Outcome run = Check();
        EXPECT_EQ(run.exitCode, 1603u) << run.output;
    }
    ASSERT_EQ(Install(target).exitCode, 0u);
    {
        SCOPED_TRACE("while an installation runs");
        InstallLock lock("Zorvik.Quennix");
        ASSERT_EQ(lock.TryAcquire(), InstallLock::Result::Acquired);
        const Outcome run = Check();
        EXPECT_EQ(run.exitCode, 1618u) << run.output;
    }
}

// A check never keeps a deployment out: an upgrade started while a slow check runs (its component's
// objects never come back from their creation, so the check waits out its 10 seconds) goes ahead
// and ends before the check does.
TEST_F(CheckTest, AnInstallationStartedWhileACheckRunsGoesAhead)
{
    ASSERT_EQ(Install(target).exitCode, 0u);
    const std::string checkLog = base + "\\slow-check.log";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 1 << 16));
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    SetEnvironmentVariableA("FIXTURE_CREATE", "hang");
    SetupProcess check(product + "\\Setup.exe", product, "/check /dir=\"" + target + "\" /log=\"" + checkLog + "\"",
                       writeEnd);
    SetEnvironmentVariableA("FIXTURE_CREATE", nullptr);
    CloseHandle(writeEnd);
    // The check is at its objects: its child is there and hangs in the creation.
    for (int wait = 0; wait < 300 && ChildrenOf(check.Pid()).empty() && check.Running(); ++wait)
        Sleep(100);
    ASSERT_FALSE(ChildrenOf(check.Pid()).empty()) << ReadBytes(checkLog);

    const Outcome installed = Install(target);
    EXPECT_EQ(installed.exitCode, 0u) << installed.output;
    EXPECT_TRUE(check.Running()) << "the check ended before the installation: it was not slow enough to show anything";
    EXPECT_EQ(installed.output.find("Another installation"), std::string::npos) << installed.output;

    EXPECT_EQ(check.WaitForExit(kRunMs), 1u);
    std::string output;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &read, nullptr) && read > 0)
        output.append(buffer, read);
    CloseHandle(readEnd);
    EXPECT_NE(output.find("did not finish within 10 seconds"), std::string::npos) << output;
}

TEST_F(CheckTest, QuietInstallationLogsTheChecksAndKeepsItsExitCode)
{
    Iis("<add name=\"DefaultAppPool\"/><add name=\"Legacy\" enable32BitAppOnWin64=\"true\"/>",
        "<site name=\"Default Web Site\"><application path=\"/\"/></site>"
        "<site name=\"Old\"><application path=\"/\" applicationPool=\"Legacy\"/></site>");
    const Outcome run = Install(target);
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    const std::string log = ReadBytes(logFile);
    EXPECT_NE(log.find("Objects: " FIXTURE_PROGID " " FIXTURE_SERVER_CLSID " created, IDispatch: yes"), std::string::npos)
        << log;
    // After the installation's own outcome lines began: the message, then the check.
    EXPECT_LT(log.find("Message: Installation Complete!"), log.find("Ready for IIS:"));
}

// The first line on the console is one summary, the status a monitoring system shows; the details
// follow it, and the log has it too.
TEST_F(CheckTest, TheFirstLineIsTheSummary)
{
    DefaultIis();
    ASSERT_EQ(Install(target).exitCode, 0u);
    const std::string installation = "Zorvik.Quennix " SETUP_VERSION " in " + target;
    const std::string nowhere = base + "\\Nowhere";
    std::string longer = base;
    while (longer.size() < 220)
        longer += "\\no such folder";
    std::unique_ptr<InstallLock> lock;
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string dir;
        DWORD exitCode;
        std::string summary;
    } cases[] = {
        {"ready", [] {}, target, 0, "OK: " + installation + ": ready for IIS"},
        // The count and the first finding; each finding follows on lines of its own.
        {"one finding", [&] { DeleteFileA((target + "\\License.txt").c_str()); }, target, 1,
         "CRITICAL: 1 finding: The installation in " + target + " is incomplete: License.txt missing."},
        {"two findings", [] { testutil::DeleteEntry(); }, target, 1,
         "CRITICAL: 2 findings: The installation in " + target + " is incomplete: License.txt missing."},
        {"no installation there", [] {}, nowhere, 1603,
         "UNKNOWN: There is no installation of Zorvik.Quennix in " + nowhere + "."},
        // At most 200 characters, cut at a word: an agent that cuts lines never cuts it mid-word.
        {"a line too long", [] {}, longer, 1603,
         "UNKNOWN: There is no installation of Zorvik.Quennix in " + longer + "."},
        {"another run at work",
         [&] {
             lock = std::make_unique<InstallLock>("Zorvik.Quennix");
             ASSERT_EQ(lock->TryAcquire(), InstallLock::Result::Acquired);
         },
         target, 1618,
         "UNKNOWN: Another installation of Zorvik.Quennix is in progress. Wait until it has finished, then try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        DeleteFileA(logFile.c_str());
        const Outcome run = Run(product + "\\Setup.exe", "/check /dir=\"" + c.dir + "\" /log=\"" + logFile + "\"", product);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        const std::string first = run.output.substr(0, run.output.find("\r\n"));
        if (c.dir == longer) {
            ASSERT_LE(first.size(), 200u) << first;
            ASSERT_GE(first.size(), 150u) << first;
            EXPECT_EQ(first.substr(first.size() - 3), "...") << first;
            const std::string kept = first.substr(0, first.size() - 3);
            EXPECT_EQ(c.summary.rfind(kept, 0), 0u) << first;
            EXPECT_EQ(c.summary[kept.size()], ' ')
                << "cut inside a word: " << first;
            EXPECT_NE(run.output.find("There is no installation of Zorvik.Quennix in " + longer + "."), std::string::npos)
                << "the whole text follows: " << run.output;
            continue;
        }
        EXPECT_EQ(first, c.summary) << run.output;
        EXPECT_EQ(run.output.find(c.summary, 1), std::string::npos) << "the summary twice:\n" << run.output;
        const std::string last = "Exit code " + std::to_string(c.exitCode) + "\r\n";
        EXPECT_EQ(run.output.substr(run.output.size() - std::min(run.output.size(), last.size())), last) << run.output;
        if (c.exitCode != 1618) {   // a run that finds another at work leaves that run's log alone
            EXPECT_NE(ReadBytes(logFile).find("  Summary: " + c.summary + "\r\n"), std::string::npos) << ReadBytes(logFile);
        }
    }
}

// /check /json: one JSON object on standard output and nothing else there, in UTF-8 whatever the
// folder's name, its exitCode the process's, in every way a check can end. Each output is saved for
// check_json_output, which validates it against docs/check.schema.json.
TEST_F(CheckTest, JsonIsOneObjectOnStandardOutput)
{
    const std::string saved = WinPath(E2E_OUTPUT_DIR) + "\\check-json";
    RemoveTree(saved);
    ASSERT_TRUE(CreateDirectoryA(saved.c_str(), nullptr));
    // A folder whose name has letters outside ASCII, in the ANSI code page.
    char accented[64] = "";
    BOOL lossy = FALSE;
    WideCharToMultiByte(CP_ACP, 0, L"Quennix-\u00e9\u00df", -1, accented, sizeof accented, nullptr, &lossy);
    if (lossy)
        GTEST_SKIP() << "the ANSI code page " << GetACP() << " has no \u00e9 or \u00df";
    const std::string national = base + "\\" + accented;
    DefaultIis();
    ASSERT_EQ(Install(target).exitCode, 0u);
    std::unique_ptr<InstallLock> lock;
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string arguments;
        DWORD exitCode;
        std::string holds;   // a piece of the object, as UTF-8 bytes
    } cases[] = {
        {"ready", [] {}, "/dir=\"" + target + "\"", 0, "\"ready\":true"},
        // The later installation takes the registration and the entry (beside the first, once the list
        // no longer names it).
        {"national",
         [&] {
             testutil::DeleteEntry();
             ASSERT_EQ(Install(national).exitCode, 0u);
         },
         "/dir=\"" + national + "\"", 0,
         "Quennix-\xC3\xA9\xC3\x9F\""},
        {"findings", [&] { DeleteFileA((target + "\\License.txt").c_str()); }, "/dir=\"" + target + "\"", 1,
         "License.txt missing.\",\"fix\":\"run Setup.exe /quiet /dir=\\\""},
        {"nothing-installed", [] {}, "/dir=\"" + base + "\\Nowhere\"", 1603, "\"version\":null,\"folder\":null"},
        {"busy",
         [&] {
             lock = std::make_unique<InstallLock>("Zorvik.Quennix");
             ASSERT_EQ(lock->TryAcquire(), InstallLock::Result::Acquired);
         },
         "/dir=\"" + target + "\"", 1618, "\"ready\":false"},
        {"bad-command-line", [] {}, "/dir=\"" + target + "\" /frobnicate", 1639, "Unknown switch: /frobnicate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const Outcome run = Run(product + "\\Setup.exe", "/check /json " + c.arguments, product);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        WriteBytes(saved + "\\" + c.name + "." + std::to_string(run.exitCode) + ".json", run.output);
        EXPECT_EQ(run.output.rfind("{", 0), 0u) << run.output;
        EXPECT_EQ(run.output.find("\r\n"), run.output.size() - 2) << "more than one line:\n" << run.output;
        EXPECT_NE(run.output.find("\"exitCode\":" + std::to_string(c.exitCode) + "}"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(c.holds), std::string::npos) << run.output;
    }
}

// A shared server: a pool of another application that cannot load the component is no finding
// unless the component's pages run in it. The pools named at the installation stay in its record
// for later checks; /check /pools= names others for that check.
TEST_F(CheckTest, OnlyThePoolsOfTheComponentsPagesCount)
{
#if defined(__x86_64__)
    Iis("<add name=\"DefaultAppPool\"/><add name=\"Legacy\" enable32BitAppOnWin64=\"true\"/>",
        "<site name=\"Default Web Site\"><application path=\"/\"/></site>"
        "<site name=\"Old\"><application path=\"/\" applicationPool=\"Legacy\"/></site>");
    const std::string legacy = "Application pool \"Legacy\" (Old) runs 32-bit worker processes, which cannot load "
                               "Quenby.ocx (64-bit (x64))";
    Outcome run = Install(target);
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_TRUE(Has(run, legacy + ": the component's pages do not run there")) << run.output;
    EXPECT_TRUE(Has(run, "Ready for IIS: yes\r\n")) << run.output;

    run = Run(product + "\\Setup.exe", "/quiet /dir=\"" + target + "\" /pools=\"Legacy; Default Web Pool\"", product);
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_TRUE(Has(run, "Finding: " + legacy + ".")) << run.output;
    EXPECT_TRUE(Has(run, "Ready for IIS: no, 2 findings\r\n")) << run.output;
    EXPECT_NE(ReadBytes(target + "\\Quenby.key").find("Pools=Legacy;Default Web Pool\r\n"), std::string::npos);

    struct Case {
        const char* name;
        std::string arguments;
        DWORD exitCode;
        std::string expected;
    } cases[] = {
        {"the pools the installation keeps", "", 1, "Finding: " + legacy + "."},
        {"another pool named for this check", " /pools=DefaultAppPool", 0, legacy + ": the component's pages do not run there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run = Check(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_TRUE(Has(run, c.expected)) << run.output;
    }
    // An upgrade without /pools= keeps them.
    ASSERT_EQ(Install(target).exitCode, 0u);
    EXPECT_NE(ReadBytes(target + "\\Quenby.key").find("Pools=Legacy;Default Web Pool\r\n"), std::string::npos);
#else
    GTEST_SKIP() << "the 32-bit component loads in every pool of 32-bit Wine";
#endif
}

// The processes that `pid` started and that still run.
// Only Setup.exe's own (the object probe's child is Setup.exe again): once Setup has ended, the
// system may give its process id to another program, whose children are none of Setup's.
std::vector<DWORD> ChildrenOf(DWORD pid)
{
    std::vector<DWORD> children;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        if (entry.th32ParentProcessID == pid && lstrcmpiA(entry.szExeFile, "Setup.exe") == 0)
            children.push_back(entry.th32ProcessID);
    }
    CloseHandle(snapshot);
    return children;
}

// With IIS there, a quiet installation starts the child that creates the objects as it begins. An
// installation that fails after that leaves no child running, and one that succeeds lets it end.
TEST_F(CheckTest, TheChildStartedWithTheInstallationDoesNotOutliveIt)
{
    DefaultIis();
    struct Case {
        const char* name;
        const char* component;   // the product's Quenby.ocx from this fixture; empty: the sample's own
        DWORD exitCode;
    } cases[] = {
        {"the component's registration fails", "fixture_server_efail.dll", 1603},
        {"installed", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.component) {
            ASSERT_TRUE(CopyFileA((WinPath(E2E_FIXTURE_DIR) + "\\" + c.component).c_str(), (product + "\\Quenby.ocx").c_str(),
                                  FALSE));
        }
        SetupProcess setup(product + "\\Setup.exe", product, "/quiet /dir=\"" + target + "\" /log=\"" + logFile + "\"");
        EXPECT_EQ(setup.WaitForExit(kRunMs), c.exitCode) << ReadBytes(logFile);
        std::vector<DWORD> left = ChildrenOf(setup.Pid());
        if (c.exitCode == 0) {   // the child wrote its last line, and ends by itself
            for (int wait = 0; wait < 50 && !left.empty(); ++wait, Sleep(100))
                left = ChildrenOf(setup.Pid());
        }
        EXPECT_TRUE(left.empty()) << left.size() << " child process(es) still running";
        if (*c.component) {
            ASSERT_TRUE(CopyFileA((WinPath(E2E_PRODUCT_DIR) + "\\Quenby.ocx").c_str(), (product + "\\Quenby.ocx").c_str(),
                                  FALSE));
        }
        RemoveTree(target);
    }
}

// Setup ended from outside (a monitoring agent's time-out, a stopped task) while the child that
// creates the objects hangs in the component's code: the child ends with Setup, and the output
// pipe that the caller handed Setup reaches its end, instead of staying open as long as the child.
TEST_F(CheckTest, SetupEndedDuringAHangingProbeLeavesNothingBehind)
{
    DefaultIis();
    ASSERT_EQ(Install(target).exitCode, 0u);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 1 << 16));
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    SetEnvironmentVariableA("FIXTURE_CREATE", "hang");   // for Setup, and through it for its child
    SetupProcess setup(product + "\\Setup.exe", product, "/check /dir=\"" + target + "\"", writeEnd);
    SetEnvironmentVariableA("FIXTURE_CREATE", nullptr);
    CloseHandle(writeEnd);
    std::vector<DWORD> children;
    for (int wait = 0; wait < 300 && children.empty(); ++wait, Sleep(100))
        children = ChildrenOf(setup.Pid());
    ASSERT_EQ(children.size(), 1u) << "the object probe's child never started";
    const HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, children[0]);
    ASSERT_NE(child, nullptr);
    Sleep(1000);   // well into creating the object that never comes
    ASSERT_TRUE(setup.Running());
    setup.Kill();
    // What the caller sees: the end of its pipe (everything else has let go of it), read until then.
    std::string output;
    char buffer[4096];
    DWORD read = 0;
    bool ended = false;
    for (int wait = 0; wait < 200 && !ended; ++wait) {
        DWORD available = 0;
        if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr))
            ended = GetLastError() == ERROR_BROKEN_PIPE;
        else if (available > 0 && ReadFile(readEnd, buffer, sizeof buffer, &read, nullptr))
            output.append(buffer, read);
        else
            Sleep(50);
    }
    EXPECT_TRUE(ended) << "the caller's pipe is still held open: " << output;
    EXPECT_EQ(WaitForSingleObject(child, 5000), static_cast<DWORD>(WAIT_OBJECT_0)) << "the child outlived Setup";
    CloseHandle(child);
    CloseHandle(readEnd);
}

// Setup.exe in a folder whose name the ANSI code page cannot spell: the check creates the objects
// all the same (the child is started through the program's wide path), rather than calling pages
// ready without having created them.
TEST_F(CheckTest, ObjectsAreCreatedFromAProgramFolderOutsideTheAnsiCodePage)
{
    DefaultIis();
    ASSERT_EQ(Install(target).exitCode, 0u);
    const auto wide = [](const std::string& text) {
        std::wstring result(text.size() + 1, L'\0');
        result.resize(static_cast<std::size_t>(
            MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, result.data(), static_cast<int>(result.size())) - 1));
        return result;
    };
    const std::wstring folder = wide(base) + L"\\Setup \u03A9\u0416\u4E2D";
    BOOL lossy = FALSE;
    WideCharToMultiByte(CP_ACP, 0, folder.c_str(), -1, nullptr, 0, nullptr, &lossy);
    if (!lossy)
        GTEST_SKIP() << "this code page (" << GetACP() << ") spells every character of the folder's name";
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring program = folder + L"\\Setup.exe";
    struct Cleanup {   // a name the ANSI calls of RemoveTree cannot reach
        const std::wstring &folder, &program;
        ~Cleanup()
        {
            DeleteFileW(program.c_str());
            RemoveDirectoryW(folder.c_str());
        }
    } cleanup{folder, program};
    ASSERT_TRUE(CopyFileW((wide(product) + L"\\Setup.exe").c_str(), program.c_str(), FALSE));

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 1 << 16));
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = startup.hStdError = writeEnd;
    std::wstring commandLine = L"\"" + program + L"\" /check /dir=\"" + wide(target) + L"\"";
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                               wide(product).c_str(), &startup, &info));
    CloseHandle(writeEnd);
    std::string output;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &read, nullptr) && read > 0)
        output.append(buffer, read);
    ASSERT_EQ(WaitForSingleObject(info.hProcess, kRunMs), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD exitCode = 0;
    GetExitCodeProcess(info.hProcess, &exitCode);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    CloseHandle(readEnd);
    EXPECT_TRUE(Has({exitCode, output}, "Objects: " FIXTURE_PROGID " " FIXTURE_SERVER_CLSID " created, IDispatch: yes"))
        << output;
    EXPECT_EQ(exitCode, 0u) << output;
}

// The wizard: one warning box after "Installation Complete!" when something keeps pages from
// working and IIS is there; nothing more where IIS is not installed.
TEST_F(CheckTest, WizardShowsTheFindingsInOneWarningBox)
{
    const auto installWithTheWizard = [this](const std::string& folder, const std::string& arguments = "") {
        auto setup = std::make_unique<SetupProcess>(product + "\\Setup.exe", product, arguments);
        setup->WaitForMainWindow("Zorvik.Quennix Setup");
        setup->SetText(setup->FirstOfClass("Edit"), folder);
        setup->Click(setup->Control("Button", "&Finish"));
        const Box complete = setup->WaitForBox(kRunMs);
        EXPECT_EQ(complete.text, "Installation Complete!");
        setup->Press(complete, "OK");
        return setup;
    };
    {
        SCOPED_TRACE("no IIS: the usual flow");
        auto setup = installWithTheWizard(target);
        EXPECT_TRUE(setup->NoBoxWithin(1500));
        EXPECT_EQ(setup->WaitForExit(), 0u);
    }
    {
        SCOPED_TRACE("no IIS, with a log: the checks in the log, no box");
        auto setup = installWithTheWizard(target, "/log=\"" + logFile + "\"");
        EXPECT_TRUE(setup->NoBoxWithin(1500));
        EXPECT_EQ(setup->WaitForExit(), 0u);
        const std::string log = ReadBytes(logFile);
        EXPECT_NE(log.find("Finding: IIS is not installed (there is no "), std::string::npos) << log;
        EXPECT_NE(log.find("Ready for IIS: no, 1 finding\r\n"), std::string::npos) << log;
    }
#if defined(__x86_64__)
    Iis("<add name=\"DefaultAppPool\" enable32BitAppOnWin64=\"true\"/>",
        "<site name=\"Default Web Site\"><application path=\"/\"/></site>");
    auto setup = installWithTheWizard(target);
    const Box box = setup->WaitForBox(kRunMs);
    EXPECT_EQ(box.caption, "Zorvik.Quennix Setup");
    EXPECT_EQ(IconOnScreen(box), "warning");
    EXPECT_EQ(box.text, "Before pages can use Zorvik.Quennix:\n\nApplication pool \"DefaultAppPool\" (Default Web "
                        "Site) runs 32-bit worker processes, which cannot load Quenby.ocx (64-bit (x64)).\nFix: "
                        "%windir%\\system32\\inetsrv\\appcmd set apppool /apppool.name:\"DefaultAppPool\" "
                        "/enable32BitAppOnWin64:false")
        << Quoted(box.text);
    EXPECT_EQ(box.buttons, std::vector<std::string>{"OK"});
    setup->Press(box, "OK");
    EXPECT_EQ(setup->WaitForExit(), 0u);
#endif
}

}  // namespace
