// A quiet run that fails leaves the machine as it was, with the real Setup.exe under Wine and real
// faults: a later component that cannot be loaded (it imports a library the product does not ship),
// one whose registration ends the process that calls it, one that registers but whose objects
// cannot be created, a disk that fills while the new files are copied, the old component loaded by
// another process, a file held open that the run had left to the restart. After each, the folder's
// files, the registration, the entry, the event source and the restart's list are compared with
// what they were before the run.
#include "driver.h"
#include "SampleProduct.h"
#include "TestFolders.h"

#include "MachineState.h"
#include "RegistryTraces.h"
#include "TestUtil.h"
#include "fixtures/fixture_ids.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace e2e;
using testutil::DeleteEntry;
using testutil::Exists;
using testutil::FolderContents;
using testutil::MachineState;
using testutil::ReadBytes;
using testutil::RegisteredServerPath;
using testutil::RemoveTree;
using testutil::RunCopies;
using testutil::WriteBytes;

namespace {

constexpr DWORD kRunMs = 60000;
const std::string kVersion1 = "Quenby Setup Test Fixture Server";

std::string RegisteredDescription()
{
    char value[256] = "";
    LONG size = sizeof value;
    if (RegQueryValueA(HKEY_CLASSES_ROOT, (std::string("CLSID\\") + FIXTURE_SERVER_CLSID).c_str(), value, &size) !=
        ERROR_SUCCESS)
        return "<not registered>";
    return value;
}

struct Outcome {
    DWORD exitCode = 0;
    std::string output;
};

// The fixture program that holds a file until the test ends it.
std::string HolderProgram()
{
    return WinPath(E2E_FIXTURE_DIR) + "\\fixture_holder.exe";
}

// Version 1.0.0.0 of the sample product in <scratch>\product, installed quietly into
// <scratch>\Inst; version 1.1.0.0 (its Setup.exe says so, its licence differs) in <scratch>\product2,
// whose component each test chooses.
class RollbackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        base = FreshTestFolder("e2e-rollback");
        ASSERT_FALSE(base.empty()) << "no folder for the test";
        product = base + "\\product";
        product2 = base + "\\product2";
        target = base + "\\Inst";
        logFile = base + "\\setup.log";
        for (const std::string& folder : {product, product2})
            ASSERT_TRUE(CopyProductFiles(WinPath(E2E_PRODUCT_DIR), folder));
        testutil::CopyWithVersion(product + "\\Setup.exe", product2 + "\\Setup.exe", "1.1.0.0");
        WriteBytes(product2 + "\\License.txt", "License of version 1.1\r\n");
        DeleteEntry();
    }

    void TearDown() override
    {
        holders.clear();
        const std::string server = RegisteredServerPath();
        if (!server.empty())
            testutil::UnregisterThrough(server);
        RegDeleteTreeA(HKEY_CLASSES_ROOT, (std::string("CLSID\\") + FIXTURE_SERVER_CLSID).c_str());
        RegDeleteTreeA(HKEY_CLASSES_ROOT, FIXTURE_PROGID);
        DeleteEntry();
        testutil::ForgetPendingRenamesUnder(base);
        RemoveTree(base);
    }

    void InstallVersion1()
    {
        ASSERT_EQ(Run(product, "/quiet /dir=\"" + target + "\"").exitCode, 0u);
        ASSERT_EQ(RegisteredDescription(), kVersion1);
    }
    void UseComponent(const std::string& fixture)
    {
        ASSERT_TRUE(CopyFileA((WinPath(E2E_FIXTURE_DIR) + "\\" + fixture).c_str(), (product2 + "\\Quenby.ocx").c_str(),
                              FALSE))
            << fixture;
    }

    // Setup.exe of `folder`, started there, its console output in a pipe.
    Outcome Run(const std::string& folder, const std::string& arguments)
    {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE readEnd = nullptr, writeEnd = nullptr;
        EXPECT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 1 << 16));
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        Outcome outcome;
        {
            SetupProcess setup(folder + "\\Setup.exe", folder, arguments, writeEnd);
            CloseHandle(writeEnd);
            outcome.exitCode = setup.WaitForExit(kRunMs);
        }
        char buffer[4096];
        DWORD read = 0;
        while (ReadFile(readEnd, buffer, sizeof buffer, &read, nullptr) && read > 0)
            outcome.output.append(buffer, read);
        CloseHandle(readEnd);
        return outcome;
    }
    Outcome Upgrade(const std::string& more = "")
    {
        return Run(product2, "/quiet /dir=\"" + target + "\" /log=\"" + logFile + "\"" + more);
    }

    void Hold(const std::string& mode, const std::string& file)
    {
        holders.push_back(std::make_unique<Holder>(HolderProgram(), mode, file, base + "\\ready" + std::to_string(holders.size())));
    }

    std::string Log() const { return ReadBytes(logFile); }
    bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

    // The machine as it was: at once, or once the copy of Setup that deletes what Setup held (a new
    // component Wine keeps mapped after a load that failed) has done so, moments after Setup ended.
    void ExpectStateBecomes(const std::string& folder, const std::string& before) const
    {
        for (const DWORD start = GetTickCount(); MachineState(folder) != before && GetTickCount() - start < 20000;)
            Sleep(100);
        EXPECT_EQ(MachineState(folder), before);
    }

    // Nothing of the failed run's own is left: no staged or moved-aside copy, no journal.
    void ExpectNothingOfTheRunLeft(const std::string& folder) const
    {
        EXPECT_TRUE(RunCopies(folder, ".new").empty()) << ::testing::PrintToString(FolderContents(folder));
        EXPECT_TRUE(RunCopies(folder, ".old").empty()) << ::testing::PrintToString(FolderContents(folder));
        EXPECT_FALSE(Exists(folder + "\\Quenby.jnl"));
    }

    std::string base, product, product2, target, logFile;
    std::vector<std::unique_ptr<Holder>> holders;
};

// The later component cannot be loaded here (it imports a library nobody installed): its
// registration fails, the upgrade is undone, and version 1.0.0.0 is what it was, byte for byte and
// in the registry; the console, the log and the exit code say so. The old component loaded by
// another process (as IIS's worker keeps it) goes back under its name: the same file, never a copy.
TEST_F(RollbackTest, AnUpgradeWhoseComponentCannotBeLoadedIsUndone)
{
    InstallVersion1();
    UseComponent("fixture_server_missingdep.dll");
    for (const bool loaded : {false, true}) {
        SCOPED_TRACE(loaded ? "the old component loaded by another process" : "nothing in use");
        if (loaded)
            Hold("load", target + "\\Quenby.ocx");
        BY_HANDLE_FILE_INFORMATION identity{};
        {
            const HANDLE file = CreateFileA((target + "\\Quenby.ocx").c_str(), 0, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            GetFileInformationByHandle(file, &identity);
            CloseHandle(file);
        }
        const std::string before = MachineState(target);

        const Outcome run = Upgrade();
        EXPECT_EQ(run.exitCode, 1603u) << run.output;
        ExpectStateBecomes(target, before);
        ExpectNothingOfTheRunLeft(target);
        EXPECT_EQ(RegisteredDescription(), kVersion1);
        const HANDLE file = CreateFileA((target + "\\Quenby.ocx").c_str(), 0, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        BY_HANDLE_FILE_INFORMATION after{};
        GetFileInformationByHandle(file, &after);
        CloseHandle(file);
        EXPECT_EQ(after.nFileIndexLow, identity.nFileIndexLow) << "the old component came back as another file";
        EXPECT_EQ(after.nFileIndexHigh, identity.nFileIndexHigh);
        const std::string restored = "Zorvik.Quennix 1.0.0.0 was restored in " + target + ".";
        EXPECT_NE(run.output.find("Message: Installation Failed.\r\n  " + restored), std::string::npos) << run.output;
        EXPECT_TRUE(Logged("Upgrading 1.0.0.0 to 1.1.0.0")) << Log();
        EXPECT_TRUE(Logged("Outcome: installation failed: Failed to load ")) << Log();
        EXPECT_TRUE(Logged("; Zorvik.Quennix 1.0.0.0 was restored in " + target + "\r\n")) << Log();
        for (const auto& holder : holders)
            EXPECT_TRUE(holder->Running());
    }
}

// The new files are copied beside the old ones before any of these changes: a disk that fills on
// the last of them ends the run with nothing installed changed, and the space the copies took is
// free again. (Drive Q: is a tmpfs of 256 KiB; the product here is small, with a stand-in Setup.exe,
// and the real program runs from elsewhere.)
TEST_F(RollbackTest, ADiskThatFillsWhileTheNewFilesAreCopiedChangesNothing)
{
    if (!testutil::DriveMapped('Q'))
        GTEST_SKIP() << "no drive Q: (a tiny tmpfs needs root to mount)";
    const std::string small = base + "\\small", small2 = base + "\\small2";
    for (const std::string& folder : {small, small2}) {
        ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
        for (const std::string& file : kProductFiles)
            WriteBytes(folder + "\\" + file, file == "Quenby.ocx" ? ReadBytes(product + "\\Quenby.ocx")
                                                                  : "a small " + file + "\r\n");
    }
    const std::string dir = "Q:\\Rollback" + std::to_string(GetCurrentProcessId());
    struct Cleanup {
        std::string dir;
        ~Cleanup() { RemoveTree(dir); }
    } cleanup{dir};
    // The small product from its own folder, then a later one that does not fit.
    SetupProcess first(product + "\\Setup.exe", small, "/quiet /dir=\"" + dir + "\"");
    ASSERT_EQ(first.WaitForExit(kRunMs), 0u);
    ULARGE_INTEGER freeBefore{};
    ASSERT_TRUE(GetDiskFreeSpaceExA("Q:\\", &freeBefore, nullptr, nullptr));
    WriteBytes(small2 + "\\License.txt", std::string(static_cast<std::size_t>(freeBefore.QuadPart) + 4096, 'x'));
    const std::string before = MachineState(dir);

    SetupProcess second(product + "\\Setup.exe", small2, "/quiet /dir=\"" + dir + "\" /log=\"" + logFile + "\"");
    EXPECT_EQ(second.WaitForExit(kRunMs), 1603u) << Log();
    EXPECT_EQ(MachineState(dir), before);
    ExpectNothingOfTheRunLeft(dir);
    ULARGE_INTEGER freeAfter{};
    ASSERT_TRUE(GetDiskFreeSpaceExA("Q:\\", &freeAfter, nullptr, nullptr));
    EXPECT_EQ(freeAfter.QuadPart, freeBefore.QuadPart);
    EXPECT_FALSE(Logged("Moved ")) << "something installed was moved before the copies were all made:\n" << Log();
    EXPECT_TRUE(Logged("Outcome: installation failed: ")) << Log();
    EXPECT_TRUE(Logged("; Nothing was changed")) << Log();
}

// A component whose registration ends the process that calls it: the run cannot undo itself. Its
// journal stays; /check reports the interrupted installation (not ready); the next run undoes it
// first, and the machine is what it was before the killed run.
TEST_F(RollbackTest, ARunKilledByItsComponentIsUndoneByTheNextRun)
{
    InstallVersion1();
    const std::string before = MachineState(target);
    UseComponent("fixture_server_exits.dll");
    const Outcome killed = Upgrade();
    EXPECT_EQ(killed.exitCode, 77u) << killed.output;
    EXPECT_TRUE(Exists(target + "\\Quenby.jnl"));
    EXPECT_NE(MachineState(target), before) << "the component did not change anything before it ended the run";

    const Outcome check = Run(product, "/check /dir=\"" + target + "\"");
    EXPECT_EQ(check.exitCode, 1u) << check.output;
    EXPECT_NE(check.output.find("An installation in " + target + " was interrupted (from 1.0.0.0 to 1.1.0.0)"),
              std::string::npos)
        << check.output;
    EXPECT_NE(check.output.find("it first undoes the interrupted run"), std::string::npos) << check.output;
    EXPECT_TRUE(Exists(target + "\\Quenby.jnl")) << "the check changed something";

    // The next run: version 1.0.0.0 again. It undoes the killed run first, then reinstalls.
    const Outcome next = Run(product, "/quiet /dir=\"" + target + "\" /log=\"" + logFile + "\"");
    EXPECT_EQ(next.exitCode, 0u) << next.output;
    EXPECT_TRUE(Logged("An earlier run (the change from 1.0.0.0 to 1.1.0.0) was interrupted in " + target +
                       ": it is undone first"))
        << Log();
    EXPECT_TRUE(Logged("An earlier run (the change from 1.0.0.0 to 1.1.0.0) was interrupted; it was undone, and "
                       "1.0.0.0 restored"))
        << Log();
    EXPECT_TRUE(Logged("Reinstalling 1.0.0.0")) << Log();
    EXPECT_EQ(MachineState(target), before);
    ExpectNothingOfTheRunLeft(target);
    EXPECT_EQ(Run(product, "/check /dir=\"" + target + "\"").output.find("was interrupted"), std::string::npos);
}

// A restart of the machine between a killed run and the next one changes nothing: the killed run
// had left nothing to the restart (a file held open gets its new bytes at the restart only once a
// run is complete), and the next run undoes it as it would have without the restart.
TEST_F(RollbackTest, ARestartBetweenAKilledRunAndTheNextChangesNothing)
{
    InstallVersion1();
    Hold("open", target + "\\License.txt");
    const std::string before = MachineState(target);
    UseComponent("fixture_server_exits.dll");
    EXPECT_EQ(Upgrade().exitCode, 77u);
    EXPECT_EQ(testutil::PendingRenamesRaw().find(testutil::AsStored(target)), std::string::npos)
        << "the killed run left work to the restart";
    char system[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryA(system, MAX_PATH), 0u);
    {
        SetupProcess restart(std::string(system) + "\\wineboot.exe", "", "-r");
        EXPECT_EQ(restart.WaitForExit(kRunMs), 0u);
    }
    EXPECT_TRUE(Exists(target + "\\Quenby.jnl"));
    EXPECT_EQ(Run(product, "/quiet /dir=\"" + target + "\" /log=\"" + logFile + "\"").exitCode, 0u) << Log();
    EXPECT_TRUE(Logged("was interrupted; it was undone, and 1.0.0.0 restored")) << Log();
    ExpectStateBecomes(target, before);
    ExpectNothingOfTheRunLeft(target);
}

// An upgrade that registers but whose objects cannot be created (its class factory fails): undone
// before any page sees it, with the reason, where the restored version's objects can be created.
// Where they cannot either, the upgrade is made again and stands.
TEST_F(RollbackTest, AnUpgradeWhoseObjectsCannotBeCreatedIsUndone)
{
    InstallVersion1();
    const std::string before = MachineState(target);
    UseComponent("fixture_server_factoryfails.dll");
    const Outcome run = Upgrade();
    EXPECT_EQ(run.exitCode, 1603u) << run.output;
    EXPECT_TRUE(Logged("Outcome: installation failed: The objects of Zorvik.Quennix 1.1.0.0 cannot be created: ")) << Log();
    EXPECT_TRUE(Logged("The objects of the restored version can be created: it stays")) << Log();
    EXPECT_TRUE(Logged("; Zorvik.Quennix 1.0.0.0 was restored in " + target + "\r\n")) << Log();
    EXPECT_EQ(MachineState(target), before);
    ExpectNothingOfTheRunLeft(target);

    // Installed now, afresh: the same failing component. The upgrade brings the installed bytes of
    // the component, which create what they created before: nothing is created to compare, and
    // the upgrade stands.
    ASSERT_EQ(Run(product, "/uninstall /quiet /dir=\"" + target + "\"").exitCode, 0u);
    const std::string failing = ReadBytes(WinPath(E2E_FIXTURE_DIR) + "\\fixture_server_factoryfails.dll");
    WriteBytes(product + "\\Quenby.ocx", failing);
    ASSERT_EQ(Run(product, "/quiet /dir=\"" + target + "\"").exitCode, 0u);
    DeleteFileA(logFile.c_str());
    const Outcome same = Upgrade();
    EXPECT_EQ(same.exitCode, 0u) << same.output;
    EXPECT_FALSE(Logged("The objects of")) << Log();
    EXPECT_EQ(ReadBytes(target + "\\License.txt"), "License of version 1.1\r\n");

    // A version whose objects fail as well, in other bytes (the same library with a byte after its
    // image): the upgrade's objects fail, the restored version's too, and the upgrade stands.
    ASSERT_EQ(Run(product, "/uninstall /quiet /dir=\"" + target + "\"").exitCode, 0u);
    WriteBytes(product + "\\Quenby.ocx", failing + std::string(1, '\0'));
    ASSERT_EQ(Run(product, "/quiet /dir=\"" + target + "\"").exitCode, 0u);
    const Outcome stands = Upgrade();
    EXPECT_EQ(stands.exitCode, 0u) << stands.output;
    EXPECT_TRUE(Logged("The objects of the restored version cannot be created either (")) << Log();
    EXPECT_TRUE(Logged("): the installation is made again, and stands")) << Log();
    EXPECT_EQ(ReadBytes(target + "\\License.txt"), "License of version 1.1\r\n");
}

// A file held open without delete sharing gets its new bytes at the restart, which a run leaves
// to the restart only once everything else is done: a run that fails before (its component cannot
// be loaded) leaves the restart nothing, and its staged copy goes.
TEST_F(RollbackTest, AFailedRunLeavesTheRestartNothingForAFileHeldOpen)
{
    InstallVersion1();
    UseComponent("fixture_server_missingdep.dll");
    Hold("open", target + "\\License.txt");
    const std::string before = MachineState(target);
    const Outcome run = Upgrade();
    EXPECT_EQ(run.exitCode, 1603u) << run.output;
    EXPECT_TRUE(Logged(target + "\\License.txt is in use by ")) << Log();
    EXPECT_FALSE(Logged("at the next restart")) << Log();
    ExpectStateBecomes(target, before);
    ExpectNothingOfTheRunLeft(target);
}

// A first installation that fails leaves nothing: neither the folders it made, nor a registration,
// an entry or an event source. In a folder that was there, only what was there.
TEST_F(RollbackTest, AFirstInstallationThatFailsLeavesNothing)
{
    UseComponent("fixture_server_missingdep.dll");
    const std::string fresh = base + "\\new folder\\Quennix";
    const std::string before = MachineState(fresh);
    const Outcome run = Run(product2, "/quiet /dir=\"" + fresh + "\" /log=\"" + logFile + "\"");
    EXPECT_EQ(run.exitCode, 1603u) << run.output;
    ExpectStateBecomes(fresh, before);
    EXPECT_FALSE(Exists(base + "\\new folder"));
    EXPECT_TRUE(Logged("Nothing of Zorvik.Quennix 1.1.0.0 was left: the folders this run made are gone")) << Log();

    ASSERT_TRUE(CreateDirectoryA(target.c_str(), nullptr));
    WriteBytes(target + "\\notes.txt", "the administrator's\r\n");
    const std::string there = MachineState(target);
    EXPECT_EQ(Upgrade().exitCode, 1603u);
    ExpectStateBecomes(target, there);
    EXPECT_EQ(FolderContents(target), std::vector<std::string>{"notes.txt"});
}

}  // namespace
