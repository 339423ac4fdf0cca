// Upgrading and removing the product while IIS's worker processes run the component, with the real
// Setup.exe under Wine and stand-ins for IIS in the test prefix's inetsrv folder: w3wp.exe, started
// as IIS starts a worker (-ap "<pool>"), creates the component's object as a page does and keeps
// its library loaded; appcmd.exe records its arguments and ends a recycled pool's workers. Version 2
// of the component is installed over version 1; which version a worker's objects come from is the
// question a page would ask.
#include "driver.h"
#include "SampleProduct.h"
#include "TestFolders.h"

#include "IisPrefix.h"
#include "RegistryTraces.h"
#include "TestUtil.h"
#include "fixtures/fixture_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace e2e;
using testutil::Exists;
using testutil::FolderContents;
using testutil::Named;
using testutil::RunCopies;
using testutil::PendingRenames;
using testutil::ReadBytes;
using testutil::RemoveTree;
using testutil::WriteBytes;

namespace {

constexpr DWORD kRunMs = 60000;
const std::string kVersion1 = "Quenby Setup Test Fixture Server";
const std::string kVersion2 = "Quenby Setup Test Fixture Server 2";

using testutil::Inetsrv;

// A value of a worker's report ("description", "created", "pool"); empty when it has none.
std::string ReportValue(const std::string& report, const std::string& name)
{
    const std::string key = name + "=";
    const std::string::size_type at = report.find(key);
    if (at == std::string::npos)
        return "";
    return report.substr(at + key.size(), report.find("\r\n", at) - at - key.size());
}

// A worker process of a pool, as IIS starts one, from the stand-in in the prefix's inetsrv folder.
class Worker {
public:
    explicit Worker(const std::string& pool, const char* behaviour = nullptr)
    {
        std::string commandLine = "\"" + Inetsrv() + "\\w3wp.exe\" -ap \"" + pool +
                                  "\" -v \"v4.0\" -l \"webengine4.dll\" -a \\\\.\\pipe\\iisipm-test -h "
                                  "\"C:\\inetpub\\temp\\apppools\\" + pool + "\\" + pool + ".config\" -w \"\" -m 0 -t 20";
        SetEnvironmentVariableA("FIXTURE_W3WP", behaviour);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        const BOOL started = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                                            nullptr, nullptr, &startup, &info_);
        SetEnvironmentVariableA("FIXTURE_W3WP", nullptr);
        if (!started)
            throw DriverError("the worker stand-in did not start: error " + std::to_string(GetLastError()));
        report_ = Inetsrv() + "\\w3wp-" + std::to_string(info_.dwProcessId) + ".txt";
        // An idle worker serves no page that creates the object.
        const bool idle = behaviour && std::string(behaviour) == "idle";
        try {
            WaitForReport(idle ? "0" : "1");
        } catch (...) {
            End();
            CloseHandle(info_.hThread);
            CloseHandle(info_.hProcess);
            throw;
        }
    }
    ~Worker()
    {
        End();
        CloseHandle(info_.hThread);
        CloseHandle(info_.hProcess);
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    DWORD Pid() const { return info_.dwProcessId; }
    bool Running() const { return WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT; }
    // The version that made the worker's latest object.
    std::string Version() const { return ReportValue(ReadBytes(report_), "description"); }
    // Another page that creates the object, in this same worker: the version it came from.
    std::string ServePage()
    {
        const std::string next = std::to_string(std::stoi(ReportValue(ReadBytes(report_), "created")) + 1);
        const HANDLE page = OpenEventA(EVENT_MODIFY_STATE, FALSE, ("fixture_w3wp_" + std::to_string(Pid()) + "_page").c_str());
        if (!page)
            throw DriverError("the worker has no page event");
        SetEvent(page);
        CloseHandle(page);
        WaitForReport(next);
        return Version();
    }
    // Ended by the test (as when the server restarts), not by a recycle.
    void End()
    {
        if (Running()) {
            TerminateProcess(info_.hProcess, 1);
            WaitForSingleObject(info_.hProcess, 5000);
        }
    }

private:
    void WaitForReport(const std::string& created) const
    {
        for (int wait = 0; wait < 600; ++wait, Sleep(50)) {
            if (Exists(report_) && ReportValue(ReadBytes(report_), "created") == created)
                return;
            if (!Running())
                break;
        }
        throw DriverError("the worker made no report: " + (Exists(report_) ? ReadBytes(report_) : std::string("none")));
    }

    PROCESS_INFORMATION info_{};
    std::string report_;
};

struct Outcome {
    DWORD exitCode = 0;
    std::string output;   // what the run wrote to its console
};

// Version 1 installed quietly into <scratch>\Inst from <scratch>\product; version 2 of the component
// in <scratch>\product2. IIS in the prefix: three pools, each serving a site, the *.asp handler,
// asp.dll, and the stand-ins.
class RecycleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        base = FreshTestFolder("e2e-recycle");
        ASSERT_FALSE(base.empty()) << "no folder for the test";
        product = base + "\\product";
        product2 = base + "\\product2";
        target = base + "\\Inst";
        logFile = base + "\\setup.log";
        for (const std::string& folder : {product, product2})
            ASSERT_TRUE(CopyProductFiles(WinPath(E2E_PRODUCT_DIR), folder));
        ASSERT_TRUE(CopyFileA((WinPath(E2E_PRODUCT_V2_DIR) + "\\Quenby.ocx").c_str(), (product2 + "\\Quenby.ocx").c_str(),
                              FALSE));
        inetsrv = Inetsrv();
        RemoveTree(inetsrv);
        ASSERT_TRUE(CreateDirectoryA(inetsrv.c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryA((inetsrv + "\\config").c_str(), nullptr));
        WriteBytes(inetsrv + "\\asp.dll", "MZ");
        Config();
        for (const char* standIn : {"w3wp", "appcmd"})
            ASSERT_TRUE(CopyFileA((WinPath(E2E_FIXTURE_DIR) + "\\fixture_" + standIn + ".exe").c_str(),
                                  (inetsrv + "\\" + standIn + ".exe").c_str(), FALSE));
        testutil::DeleteEntry();
        ASSERT_EQ(Install(product, target).exitCode, 0u) << Log();
    }

    void TearDown() override
    {
        workers.clear();
        SetEnvironmentVariableA("FIXTURE_APPCMD", nullptr);
        for (const std::string& folder : {target, base + "\\Other"})
            testutil::UnregisterThrough(folder + "\\Quenby.ocx");
        testutil::DeleteEntry();
        RemoveTree(inetsrv);
        testutil::ForgetPendingRenamesUnder(base);
        RemoveTree(base);
    }

    // applicationHost.config: the three pools, each with a site and set to run as this account (as
    // the stand-ins do: see IisPrefix.h), and Other Pool with its own account, whose stand-in is
    // therefore none of IIS's; `poolA` holds more of Pool A's processModel attributes.
    void Config(const std::string& poolA = "")
    {
        WriteBytes(inetsrv + "\\config\\applicationHost.config",
                   "<configuration><system.applicationHost><applicationPools><add name=\"Pool A\">" +
                       testutil::RunsAsThisAccount(poolA) + "</add><add name=\"Shop Pool\">" +
                       testutil::RunsAsThisAccount() + "</add><add name=\"Pool C\">" + testutil::RunsAsThisAccount() +
                       "</add><add name=\"Other Pool\"/></applicationPools><sites>"
                       "<site name=\"A\"><application path=\"/\" applicationPool=\"Pool A\"/></site>"
                       "<site name=\"Shop\"><application path=\"/\" applicationPool=\"Shop Pool\"/></site>"
                       "<site name=\"C\"><application path=\"/\" applicationPool=\"Pool C\"/></site>"
                       "</sites></system.applicationHost><system.webServer><handlers><add name=\"ASPClassic\" "
                       "path=\"*.asp\" modules=\"IsapiModule\"/></handlers></system.webServer></configuration>");
    }

    // A run of `exe` with its console output captured and a log.
    Outcome Run(const std::string& exe, const std::string& arguments, const std::string& currentDir)
    {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE readEnd = nullptr, writeEnd = nullptr;
        EXPECT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 1 << 16));
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        Outcome outcome;
        {
            SetupProcess setup(exe, currentDir, arguments + " /log=\"" + logFile + "\"", writeEnd);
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
    Outcome Install(const std::string& from, const std::string& folder, const std::string& more = "")
    {
        return Run(from + "\\Setup.exe", "/quiet /dir=\"" + folder + "\"" + more, from);
    }
    Outcome Upgrade(const std::string& more = "") { return Install(product2, target, more); }
    Outcome Check() { return Run(product + "\\Setup.exe", "/check /dir=\"" + target + "\"", product); }

    Worker& Start(const std::string& pool, const char* behaviour = nullptr)
    {
        workers.push_back(std::make_unique<Worker>(pool, behaviour));
        return *workers.back();
    }
    // The command lines appcmd was given, in order.
    std::vector<std::string> AppcmdCalls() const
    {
        std::vector<std::string> calls;
        const std::string path = inetsrv + "\\appcmd-calls.txt";
        if (!Exists(path))
            return calls;
        const std::string text = ReadBytes(path);
        for (std::string::size_type at = 0; at < text.size();) {
            const std::string::size_type end = text.find("\r\n", at);
            calls.push_back(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 2;
        }
        return calls;
    }
    // What the restart's list still does to anything in the installation folder.
    std::vector<std::string> PendingInTarget() const
    {
        std::vector<std::string> pending;
        for (const auto& [source, renamed] : PendingRenames())
            if (source.find(target + "\\") != std::string::npos || source == "\\??\\" + target)
                pending.push_back(source);
        return pending;
    }
    std::string Log() const { return Exists(logFile) ? ReadBytes(logFile) : std::string(); }
    bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

    static std::string Recycle(const std::string& pool) { return "recycle apppool /apppool.name:\"" + pool + "\""; }
    static std::string ByHand(const std::string& pool)
    {
        return "%windir%\\system32\\inetsrv\\appcmd recycle apppool /apppool.name:\"" + pool + "\"";
    }

    std::string base, product, product2, target, logFile, inetsrv;
    std::vector<std::unique_ptr<Worker>> workers;
};

}  // namespace

// Three pools each run a worker: Pool A's has the installed component loaded, Shop Pool's serves
// no page that creates it, and Pool C's has loaded a copy of the same name from another
// installation folder. Only Pool A is recycled, once; its old worker has ended when Setup ends,
// a new worker of Pool A creates version 2, the old copy is gone and nothing waits for a restart.
TEST_F(RecycleTest, OnlyThePoolThatHoldsTheOldComponentIsRecycled)
{
    const std::string other = base + "\\Other";
    // Two installations side by side, as the wizard's user may choose: a quiet run goes to another
    // folder only once the list no longer names the installation there.
    testutil::DeleteEntry();
    ASSERT_EQ(Install(product, other).exitCode, 0u) << Log();
    Worker& poolC = Start("Pool C");   // from Other, which is registered now
    testutil::DeleteEntry();
    ASSERT_EQ(Install(product, target).exitCode, 0u) << Log();
    Worker& poolA = Start("Pool A");
    Worker& shop = Start("Shop Pool", "idle");
    ASSERT_EQ(poolA.Version(), kVersion1);

    const Outcome run = Upgrade();
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_EQ(AppcmdCalls(), std::vector<std::string>{Recycle("Pool A")});
    EXPECT_FALSE(poolA.Running()) << "Setup waits for the old worker to end";
    EXPECT_TRUE(shop.Running());
    EXPECT_TRUE(poolC.Running());
    EXPECT_EQ(Start("Pool A").Version(), kVersion2) << "IIS's next worker of the pool";
    EXPECT_TRUE(RunCopies(target, ".old").empty()) << ::testing::PrintToString(FolderContents(target));
    EXPECT_TRUE(PendingInTarget().empty()) << ::testing::PrintToString(PendingInTarget());
    EXPECT_TRUE(Logged("IIS's worker process " + std::to_string(poolA.Pid()) + " (application pool \"Pool A\") has " +
                       target + "\\Quenby.ocx loaded"))
        << Log();
    // A quiet run says on its console what it waits for.
    EXPECT_NE(run.output.find("Waiting up to 100 seconds for the old worker processes to finish their requests and "
                              "end: " + std::to_string(poolA.Pid()) + " (Pool A)"),
              std::string::npos)
        << run.output;
    EXPECT_TRUE(Logged("Recycling application pool \"Pool A\" (worker process " + std::to_string(poolA.Pid()) +
                       " holds the old version): " + ByHand("Pool A")))
        << Log();
    EXPECT_TRUE(Logged("Recycled application pool \"Pool A\": its old worker processes have ended")) << Log();
    EXPECT_TRUE(Logged("Ready for IIS: yes")) << Log();
    EXPECT_LT(Log().find("Recycled application pool"), Log().find("Ready for IIS:")) << "the check sees the result";
}

// A web garden: two workers of one pool, and a pool whose name holds a blank. Each pool is
// recycled once, and every old worker has ended.
TEST_F(RecycleTest, EachPoolIsRecycledOnceHoweverManyWorkersItRuns)
{
    Worker& first = Start("Shop Pool");
    Worker& second = Start("Shop Pool");
    Worker& poolA = Start("Pool A");
    const Outcome run = Upgrade();
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    std::vector<std::string> calls = AppcmdCalls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{Recycle("Pool A"), Recycle("Shop Pool")}));
    EXPECT_FALSE(first.Running());
    EXPECT_FALSE(second.Running());
    EXPECT_FALSE(poolA.Running());
    EXPECT_TRUE(PendingInTarget().empty()) << ::testing::PrintToString(PendingInTarget());
    EXPECT_TRUE(Logged("Ready for IIS: yes")) << Log();
}

// /norecycle: the old worker goes on creating objects of version 1, which the log and the console
// say with the command that recycles its pool; the check after the installation warns of it, and
// so does /check (4, "WARNING:" first, for a monitoring system), until the worker has ended (0):
// the pool was left on purpose, which is not a fault of the pages.
TEST_F(RecycleTest, NoRecycleLeavesThePoolOnTheOldVersionAndSaysSo)
{
    Worker& poolA = Start("Pool A");
    const Outcome run = Upgrade(" /norecycle");
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_TRUE(AppcmdCalls().empty());
    ASSERT_TRUE(poolA.Running());
    EXPECT_EQ(poolA.ServePage(), kVersion1) << "a new object in the old worker: still the old version";
    const std::string pid = std::to_string(poolA.Pid());
    EXPECT_NE(run.output.find("Application pool \"Pool A\" (worker process " + pid +
                              ") still runs the old version (/norecycle): recycle it with " + ByHand("Pool A")),
              std::string::npos)
        << run.output;
    const std::string oldCopy = "Application pool \"Pool A\" (worker process " + pid +
                                ") still runs an old copy of Quenby.ocx, loaded from " + target +
                                "\\Quenby.ocx before it was replaced";
    EXPECT_TRUE(Logged("Warning: " + oldCopy)) << Log();
    EXPECT_FALSE(Logged("Finding: " + oldCopy)) << Log();
    EXPECT_TRUE(Logged("Ready for IIS: yes, 1 warning")) << Log();
    const std::vector<std::string> aside = RunCopies(target, ".old");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(PendingInTarget(), std::vector<std::string>{"\\??\\" + target + "\\" + aside[0]}) << "for the restart";

    Outcome check = Check();
    EXPECT_EQ(check.exitCode, 4u) << check.output;
    EXPECT_EQ(check.output.rfind("WARNING: 1 warning: " + oldCopy.substr(0, 40), 0), 0u) << check.output;
    EXPECT_NE(check.output.find("\r\nWarning: " + oldCopy), std::string::npos) << check.output;
    EXPECT_NE(check.output.find("Fix: " + ByHand("Pool A")), std::string::npos) << check.output;
    poolA.End();
    check = Check();
    EXPECT_EQ(check.exitCode, 0u) << check.output;
}

// A recycle that fails keeps the installation's exit code, logs what appcmd said and the command to
// run by hand, and leaves the old copy to the restart; the check says the pool runs the old version.
TEST_F(RecycleTest, ARecycleThatFailsIsLoggedAndLeavesTheOldCopyToTheRestart)
{
    struct Case {
        const char* name;
        const char* appcmd;       // FIXTURE_APPCMD for the run
        bool withoutAppcmd;       // appcmd.exe is not there
        const char* worker;       // FIXTURE_W3WP
        const char* poolA;        // Pool A's settings in the configuration
        std::string logged;
    } cases[] = {
        {"appcmd fails", "fail", false, nullptr, "",
         "Application pool \"Pool A\" was not recycled: appcmd ended with exit code 1168; appcmd said: ERROR ( "
         "message:The WAS service is not available - try starting the service first. ). Recycle it by hand: " +
             ByHand("Pool A")},
        {"no appcmd.exe", nullptr, true, nullptr, "",
         "\\inetsrv\\appcmd.exe could not be started: "},
        {"the old worker outlives the wait", nullptr, false, "stubborn", "shutdownTimeLimit=\"00:00:01\"",
         " of application pool \"Pool A\" still runs the old version after 11 seconds; its old copy stays until it "
         "ends and is deleted at the next restart. Recycle the pool again by hand: " + ByHand("Pool A")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        workers.clear();
        ASSERT_EQ(Install(product, target).exitCode, 0u) << Log();
        Config(c.poolA);
        if (c.withoutAppcmd) {
            ASSERT_TRUE(DeleteFileA((inetsrv + "\\appcmd.exe").c_str()));
        }
        Worker& poolA = Start("Pool A", c.worker);
        SetEnvironmentVariableA("FIXTURE_APPCMD", c.appcmd);
        const Outcome run = Upgrade();
        SetEnvironmentVariableA("FIXTURE_APPCMD", nullptr);
        EXPECT_EQ(run.exitCode, 0u) << run.output;
        EXPECT_TRUE(Logged(c.logged)) << Log();
        EXPECT_TRUE(poolA.Running());
        const std::vector<std::string> aside = RunCopies(target, ".old");
        ASSERT_EQ(aside.size(), 1u) << ::testing::PrintToString(FolderContents(target));
        EXPECT_EQ(PendingInTarget(), std::vector<std::string>{"\\??\\" + target + "\\" + aside[0]});
        EXPECT_TRUE(Logged("Finding: Application pool \"Pool A\" (worker process " + std::to_string(poolA.Pid()) +
                           ") still runs an old copy of Quenby.ocx"))
            << Log();
        if (c.withoutAppcmd) {
            ASSERT_TRUE(CopyFileA((WinPath(E2E_FIXTURE_DIR) + "\\fixture_appcmd.exe").c_str(),
                                  (inetsrv + "\\appcmd.exe").c_str(), FALSE));
        }
        Config();
    }
}

// A removal recycles the pool that holds the component once it is unregistered and moved aside:
// the copy goes at once, the folder with it, and nothing waits for the restart. With /norecycle
// the worker keeps its copy, which the restart deletes with the folder.
TEST_F(RecycleTest, ARemovalRecyclesThePoolThatHoldsTheComponent)
{
    const std::string remove = "/uninstall /quiet /dir=\"" + target + "\"";
    {
        SCOPED_TRACE("/norecycle");
        Worker& poolA = Start("Pool A");
        const Outcome run = Run(product + "\\Setup.exe", remove + " /norecycle", base);
        EXPECT_EQ(run.exitCode, 0u) << run.output;
        EXPECT_TRUE(AppcmdCalls().empty());
        EXPECT_TRUE(poolA.Running());
        EXPECT_EQ(RunCopies(target, ".old").size(), 1u) << ::testing::PrintToString(FolderContents(target));
        EXPECT_EQ(PendingInTarget().size(), 2u) << "the old copy and the folder";
        EXPECT_NE(run.output.find("recycle it with " + ByHand("Pool A")), std::string::npos) << run.output;
    }
    workers.clear();
    ASSERT_EQ(Install(product, target).exitCode, 0u) << Log();
    EXPECT_TRUE(PendingInTarget().empty()) << "the installation took the old copy and the folder off";
    Worker& poolA = Start("Pool A");
    const Outcome run = Run(product + "\\Setup.exe", remove, base);
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_EQ(AppcmdCalls(), std::vector<std::string>{Recycle("Pool A")});
    EXPECT_FALSE(poolA.Running());
    EXPECT_FALSE(Exists(target)) << ::testing::PrintToString(FolderContents(target));
    EXPECT_TRUE(PendingInTarget().empty()) << ::testing::PrintToString(PendingInTarget());
    EXPECT_TRUE(Logged("Outcome: removed\r\n")) << Log();
    // Nothing was installed in its place: no word of a new version.
    EXPECT_TRUE(Logged("Recycled application pool \"Pool A\": its old worker processes have ended")) << Log();
    EXPECT_EQ(Log().find("new version"), std::string::npos) << Log();
}

// The wizard's question names the pools that Yes recycles; Yes recycles them.
TEST_F(RecycleTest, TheWizardsQuestionNamesThePoolsThatYesRecycles)
{
    Start("Pool A");
    Start("Shop Pool");
    SetupProcess setup(product2 + "\\Setup.exe", product2);
    setup.WaitForMainWindow("Zorvik.Quennix Setup");
    setup.SetText(setup.FirstOfClass("Edit"), target);
    setup.Click(setup.Control("Button", "&Finish"));
    Box box = setup.WaitForBox();
    const std::string question = "Quenby.ocx is in use by another program.\n\nReplace it now? Programs that are using it "
                                 "keep the old version until they restart; the application pools ";
    const std::string recycled = " will be recycled: their pages move to the new version at once, requests in progress "
                                 "finish.";
    EXPECT_TRUE(testutil::OneOf(box.text, {question + "Pool A and Shop Pool" + recycled,
                                           question + "Shop Pool and Pool A" + recycled}));
    EXPECT_TRUE(AppcmdCalls().empty()) << "nothing before the answer";
    setup.Press(box, "Yes");
    // The box that waits for the old workers goes by itself once they have ended.
    box = setup.WaitForBox(kRunMs);
    for (int boxes = 0; boxes < 20 && box.text.rfind("Waiting for the application pools ", 0) == 0; ++boxes) {
        for (const DWORD start = GetTickCount(); IsWindow(box.hwnd) && GetTickCount() - start < kRunMs;)
            Sleep(20);
        box = setup.WaitForBox(kRunMs);
    }
    EXPECT_EQ(box.text, "Installation Complete!");
    setup.Press(box, "OK");
    EXPECT_EQ(setup.WaitForExit(kRunMs), 0u);
    std::vector<std::string> calls = AppcmdCalls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{Recycle("Pool A"), Recycle("Shop Pool")}));
    for (const auto& worker : workers)
        EXPECT_FALSE(worker->Running());
}

// Old copies that earlier runs moved aside: the next installation deletes the one that nothing
// holds, recycles the pool whose worker still runs the other (version 1, while version 2 is
// installed), deletes that one too, and takes both off the restart's list.
TEST_F(RecycleTest, OldCopiesOfEarlierRunsGoWithTheNextInstallation)
{
    Worker& poolA = Start("Pool A");   // version 1
    ASSERT_EQ(Upgrade(" /norecycle").exitCode, 0u) << Log();
    Worker& shop = Start("Shop Pool");   // version 2
    ASSERT_EQ(shop.Version(), kVersion2);
    ASSERT_EQ(Upgrade(" /norecycle").exitCode, 0u) << Log();   // version 2 again: Shop Pool's copy moves aside
    ASSERT_EQ(RunCopies(target, ".old").size(), 2u) << ::testing::PrintToString(FolderContents(target));
    ASSERT_EQ(PendingInTarget().size(), 2u);
    shop.End();   // its copy is held by nobody now; Pool A's worker still runs the oldest

    const Outcome run = Upgrade();
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_TRUE(Logged("IIS's worker process " + std::to_string(poolA.Pid()) +
                       " (application pool \"Pool A\") has an earlier copy of Quenby.ocx loaded, from " + target +
                       "\\Quenby.ocx before it was moved aside"))
        << Log();
    EXPECT_EQ(AppcmdCalls(), std::vector<std::string>{Recycle("Pool A")});
    EXPECT_FALSE(poolA.Running());
    EXPECT_TRUE(RunCopies(target, ".old").empty()) << ::testing::PrintToString(FolderContents(target));
    EXPECT_TRUE(PendingInTarget().empty()) << ::testing::PrintToString(PendingInTarget());
    EXPECT_TRUE(Logged("Took off the restart's list: the deletion of " + target + "\\~")) << Log();
    EXPECT_TRUE(Logged("Ready for IIS: yes")) << Log();
}

// A program that is no worker of IIS holds the component: it is named as ever and nothing is done
// to it; appcmd is never started.
TEST_F(RecycleTest, WithoutAWorkerAppcmdIsNeverStarted)
{
    SetupProcess holder(WinPath(E2E_FIXTURE_DIR) + "\\fixture_holder.exe", "",
                        "load \"" + target + "\\Quenby.ocx\" \"" + base + "\\ready\"");
    for (int i = 0; i < 400 && !Exists(base + "\\ready"); ++i)
        Sleep(50);
    ASSERT_TRUE(Exists(base + "\\ready"));
    Start("Pool A", "idle");
    const Outcome run = Upgrade();
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_FALSE(Exists(inetsrv + "\\appcmd-calls.txt"));
    EXPECT_TRUE(holder.Running());
    EXPECT_TRUE(Logged(target + "\\Quenby.ocx is in use by another program")) << Log();
    EXPECT_FALSE(Logged("Recycl")) << Log();
    EXPECT_EQ(RunCopies(target, ".old").size(), 1u) << "moved aside for the restart, as ever";
    EXPECT_TRUE(Logged("Ready for IIS: yes")) << Log();
}

// Any account may start IIS's worker program for any pool and load the component: such a process,
// whose pool runs as its own account (Other Pool) or that IIS does not have, is named in the log
// and left alone. Its pool is never recycled, nobody waits for it, and it keeps the old copy, which
// stays for the restart; the check does not take it for a worker of IIS's either.
TEST_F(RecycleTest, AProcessThatIsNotItsPoolsWorkerIsNeverRecycledNorWaitedFor)
{
    Worker& other = Start("Other Pool");
    Worker& unknown = Start("Not IIS's");
    Worker& poolA = Start("Pool A");
    ASSERT_EQ(other.Version(), kVersion1);
    const Outcome run = Upgrade();
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_EQ(AppcmdCalls(), std::vector<std::string>{Recycle("Pool A")});
    EXPECT_FALSE(poolA.Running());
    EXPECT_TRUE(other.Running());
    EXPECT_TRUE(unknown.Running());
    for (const auto& [worker, reason] :
         {std::pair<Worker*, std::string>{&other, "it runs as " + testutil::ThisAccount() +
                                                      ", not as application pool \"Other Pool\"'s own account (IIS "
                                                      "APPPOOL\\Other Pool)"},
          {&unknown, "IIS's configuration has no application pool \"Not IIS's\""}}) {
        const std::string pool = worker == &other ? "Other Pool" : "Not IIS's";
        EXPECT_TRUE(Logged("Process " + std::to_string(worker->Pid()) + " (w3wp.exe, application pool \"" + pool +
                           "\" on its command line) is not taken for one of IIS's worker processes: " + reason +
                           "; nothing is done to it"))
            << Log();
    }
    EXPECT_NE(run.output.find("Waiting up to 100 seconds for the old worker processes to finish their requests and "
                              "end: " + std::to_string(poolA.Pid()) + " (Pool A)\r\n"),
              std::string::npos)
        << "only Pool A's worker is waited for: " << run.output;
    EXPECT_EQ(RunCopies(target, ".old").size(), 1u) << "the copy the others hold stays for the restart";
    EXPECT_EQ(PendingInTarget().size(), 1u);
    EXPECT_TRUE(Logged("Ready for IIS: yes")) << Log();
}

namespace {

// A removal is complete before it waits for any worker: the files, the record, the entry and the
// event source are gone by the time it recycles and waits, so that a run ended during the wait
// (a deployment tool's time-out) leaves no half-removed product.
TEST_F(RecycleTest, ARemovalIsCompleteBeforeItWaitsForWorkers)
{
    Config("shutdownTimeLimit=\"00:00:01\"");
    Start("Pool A", "stubborn");
    const Outcome run = Run(product + "\\Setup.exe", "/uninstall /quiet /dir=\"" + target + "\"", base);
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    const std::string log = Log();
    const std::string::size_type entry = log.find("Removed the entry ");
    const std::string::size_type source = log.find("Removed the event source ");
    const std::string::size_type waiting = log.find("Waiting up to ");
    ASSERT_NE(waiting, std::string::npos) << log;
    EXPECT_LT(entry, waiting) << log;
    EXPECT_LT(source, waiting) << log;
    EXPECT_TRUE(Logged("Outcome: removed\r\n")) << log;
    EXPECT_EQ(log.find("new ones run the new version"), std::string::npos) << log;
}

// While the wizard waits for old workers to end (as long as a pool's shutdownTimeLimit lets them,
// 90 seconds by default), its window is disabled but answers, and a box with Cancel says what it
// waits for. Cancel stops the wait: the installation is complete, and a warning names the pool
// that still runs the old version and the command that recycles it.
TEST_F(RecycleTest, TheWizardsWaitAnswersAndCancelStopsIt)
{
    Start("Pool A", "stubborn");
    SetupProcess setup(product2 + "\\Setup.exe", product2);
    const HWND wizard = setup.WaitForMainWindow("Zorvik.Quennix Setup");
    setup.SetText(setup.FirstOfClass("Edit"), target);
    setup.Click(setup.Control("Button", "&Finish"));
    Box box = setup.WaitForBox();
    setup.Press(box, "Yes");
    box = setup.WaitForBox(kRunMs);
    EXPECT_EQ(box.text, "Waiting for the application pool Pool A to recycle: its old worker processes finish their "
                        "requests and end.");
    EXPECT_EQ(box.buttons, std::vector<std::string>{"Cancel"});
    EXPECT_FALSE(IsWindowEnabled(wizard)) << "the wizard takes input while it waits";
    DWORD_PTR answer = 0;
    EXPECT_NE(SendMessageTimeoutA(wizard, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 2000, &answer), 0)
        << "the wizard does not answer while it waits";
    const DWORD cancelled = GetTickCount();
    setup.Press(box, "Cancel", kRunMs);
    box = setup.WaitForBox(kRunMs);
    EXPECT_LT(GetTickCount() - cancelled, 30000u) << "the wait went on after Cancel";
    EXPECT_EQ(box.text, "The installation is complete, but the wait for the old worker processes was cancelled. These "
                        "application pools still run the old version until they recycle:\n\"Pool A\" (" +
                            ByHand("Pool A") + ")");
    setup.Press(box, "OK");
    box = setup.WaitForBox(kRunMs);
    EXPECT_EQ(box.text, "Installation Complete!");
    setup.Press(box, "OK");
    // The readiness check names the pool that still runs the old copy.
    box = setup.WaitForBox(kRunMs);
    EXPECT_NE(box.text.find("Application pool \"Pool A\""), std::string::npos) << box.text;
    setup.Press(box, "OK");
    EXPECT_EQ(setup.WaitForExit(kRunMs), 0u);
    EXPECT_EQ(ReadBytes(target + "\\Quenby.ocx"), ReadBytes(product2 + "\\Quenby.ocx"));
}

}  // namespace
