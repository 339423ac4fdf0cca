// Upgrading and removing the product while other programs hold its files, with the real Setup.exe
// under Wine: a helper process keeps the installed component loaded (as the web server's worker
// processes do) or a product file open without delete sharing, and a later build of the component
// (other bytes, its class described as version 2) is installed over it. Last, a restart of the
// prefix carries out what was left to it.
#include "driver.h"
#include "SampleProduct.h"
#include "TestFolders.h"

#include "RegistryTraces.h"
#include "TestUtil.h"
#include "WineUnix.h"
#include "fixtures/fixture_ids.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace e2e;
using testutil::DeleteEntry;
using testutil::EntryValues;
using testutil::Exists;
using testutil::FolderContents;
using testutil::Named;
using testutil::RunCopies;
using testutil::PendingRenames;
using testutil::PendingRenamesRaw;
using testutil::ReadBytes;
using testutil::RegisteredServerPath;
using testutil::RemoveTree;
using testutil::WriteBytes;

namespace {

const std::string kTitle = "Zorvik.Quennix Setup";
constexpr DWORD kExitFailed = 1603;
constexpr DWORD kExitRestart = 3010;
constexpr DWORD kRunMs = 60000;   // a whole quiet run, Wine's start included
const std::string kVersion1 = "Quenby Setup Test Fixture Server";
const std::string kVersion2 = "Quenby Setup Test Fixture Server 2";

// The description of the component's registered class: which version registered last.
std::string RegisteredVersion()
{
    char value[256] = "";
    LONG size = sizeof value;
    if (RegQueryValueA(HKEY_CLASSES_ROOT, (std::string("CLSID\\") + FIXTURE_SERVER_CLSID).c_str(), value, &size) !=
        ERROR_SUCCESS)
        return "<not registered>";
    return value;
}

bool DeletionPending(const std::string& path)
{
    for (const auto& [source, target] : PendingRenames())
        if (source == "\\??\\" + path && target.empty())
            return true;
    return false;
}

// Runs a clean-up when the test leaves, whichever way.
template <class F>
struct AtExit {
    F f;
    ~AtExit() { f(); }
};

// Windows starting again, as far as files are concerned: Wine carries out the restart's list (the
// whole prefix's, other tests' entries included) when the prefix restarts.
void Restart()
{
    char system[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryA(system, MAX_PATH), 0u);
    SetupProcess restart(std::string(system) + "\\wineboot.exe", "", "-r");
    EXPECT_EQ(restart.WaitForExit(kRunMs), 0u);
}

// What the restart's list still does to a path: its pairs whose source or target names it.
std::vector<std::pair<std::string, std::string>> PendingFor(const std::string& path)
{
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& pair : PendingRenames())
        if (pair.first == "\\??\\" + path || pair.second == "\\??\\" + path || pair.second == "!\\??\\" + path)
            found.push_back(pair);
    return found;
}

// The fixture program that holds a file until the test ends it.
std::string HolderProgram()
{
    return WinPath(E2E_FIXTURE_DIR) + "\\fixture_holder.exe";
}

// Each test has the product in <scratch>\product, the later version in <scratch>\product2 (the
// component of version 2, another License.txt and a Setup.exe with bytes of its own appended),
// and version 1 installed quietly into <scratch>\Inst.
class FilesInUseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        base = FreshTestFolder("e2e-inuse");
        ASSERT_FALSE(base.empty()) << "no folder for the test";
        product = base + "\\product";
        product2 = base + "\\product2";
        target = base + "\\Inst";
        logFile = base + "\\setup.log";
        ready = base + "\\ready";
        for (const std::string& folder : {product, product2})
            ASSERT_TRUE(CopyProductFiles(WinPath(E2E_PRODUCT_DIR), folder));
        ASSERT_TRUE(CopyFileA((WinPath(E2E_PRODUCT_V2_DIR) + "\\Quenby.ocx").c_str(), (product2 + "\\Quenby.ocx").c_str(),
                              FALSE));
        WriteBytes(product2 + "\\License.txt", "License of version 2\r\n");
        WriteBytes(product2 + "\\Setup.exe", ReadBytes(product + "\\Setup.exe") + "version 2");
        ASSERT_NE(ReadBytes(product + "\\Quenby.ocx"), ReadBytes(product2 + "\\Quenby.ocx"));
        DeleteEntry();

        ASSERT_EQ(Run(product + "\\Setup.exe", "/quiet /dir=\"" + target + "\"", product), 0u);
        ASSERT_EQ(RegisteredVersion(), kVersion1);
    }

    void TearDown() override
    {
        setup.reset();
        holders.clear();
        DeleteEntry();
        RegDeleteTreeA(HKEY_CLASSES_ROOT, (std::string("CLSID\\") + FIXTURE_SERVER_CLSID).c_str());
        RemoveTree(base);
    }

    DWORD Run(const std::string& exe, const std::string& arguments, const std::string& currentDir)
    {
        setup = std::make_unique<SetupProcess>(exe, currentDir, arguments);
        return setup->WaitForExit(kRunMs);
    }

    // A quiet installation of version 2 over version 1, from its own folder, with a log.
    DWORD QuietUpgrade(const std::string& exe = "")
    {
        return Run(exe.empty() ? product2 + "\\Setup.exe" : exe,
                   "/quiet /dir=\"" + target + "\" /log=\"" + logFile + "\"", product2);
    }

    void Hold(const std::string& mode, const std::string& file)
    {
        holders.push_back(std::make_unique<Holder>(HolderProgram(), mode, file, ready + std::to_string(holders.size())));
    }

    // A quiet run of `exe` with its own folder as the current directory, logged.
    DWORD Quiet(const std::string& exe, const std::string& arguments)
    {
        return Run(exe, "/quiet " + arguments + " /log=\"" + logFile + "\"", ExtractFolder(exe));
    }
    static std::string ExtractFolder(const std::string& path) { return path.substr(0, path.find_last_of('\\')); }

    std::string Log() const { return ReadBytes(logFile); }
    bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

    std::string base, product, product2, target, logFile, ready;
    // The later version's wizard, the installation's folder typed, Finish pressed: its first box.
    Box FinishInTheLaterWizard()
    {
        setup = std::make_unique<SetupProcess>(product2 + "\\Setup.exe", product2);
        setup->WaitForMainWindow(kTitle);
        setup->SetText(setup->FirstOfClass("Edit"), target);
        setup->Click(setup->Control("Button", "&Finish"));
        return setup->WaitForBox();
    }

    std::unique_ptr<SetupProcess> setup;
    std::vector<std::unique_ptr<Holder>> holders;
};

}  // namespace

// The web server has the component loaded: it is moved aside, version 2 is copied into place and
// registered from there, the old copy is deleted at the restart, and nothing else waits: exit 0.
TEST_F(FilesInUseTest, QuietUpgradeWithTheComponentLoaded)
{
    Hold("load", target + "\\Quenby.ocx");
    EXPECT_EQ(QuietUpgrade(), 0u) << Log();

    EXPECT_EQ(ReadBytes(target + "\\Quenby.ocx"), ReadBytes(product2 + "\\Quenby.ocx"));
    EXPECT_EQ(RegisteredVersion(), kVersion2);
    EXPECT_EQ(RegisteredServerPath(), target + "\\Quenby.ocx");
    const std::vector<std::string> aside = RunCopies(target, ".old");
    ASSERT_EQ(aside.size(), 1u) << ::testing::PrintToString(FolderContents(target));
    EXPECT_EQ(ReadBytes(target + "\\" + aside[0]), ReadBytes(product + "\\Quenby.ocx")) << "the old version, kept";
    EXPECT_TRUE(DeletionPending(target + "\\" + aside[0]));
    EXPECT_EQ(ReadBytes(target + "\\License.txt"), ReadBytes(product2 + "\\License.txt"));
    EXPECT_TRUE(Logged(target + "\\Quenby.ocx is in use by another program")) << Log();
    EXPECT_TRUE(Logged("Moved " + target + "\\Quenby.ocx aside to " + target + "\\" + aside[0])) << Log();
    EXPECT_TRUE(Logged("Scheduled for deletion at the next restart: " + target + "\\" + aside[0])) << Log();
    EXPECT_TRUE(Logged("Answer: Yes (a quiet run replaces files in use)")) << Log();
    EXPECT_TRUE(Logged("Outcome: installed\r\n")) << Log();
}

// A product file held open without delete sharing: it stays as it is now, version 2 waits beside
// it under a name of its own and replaces it at the restart; everything else is installed: 3010.
TEST_F(FilesInUseTest, QuietUpgradeWithAFileHeldOpen)
{
    const std::string license = target + "\\License.txt";
    Hold("open", license);
    EXPECT_EQ(QuietUpgrade(), kExitRestart) << Log();
    holders.clear();

    EXPECT_EQ(ReadBytes(license), ReadBytes(product + "\\License.txt")) << "unchanged until the restart";
    const std::vector<std::string> staged = RunCopies(target, ".new");
    ASSERT_EQ(staged.size(), 1u) << ::testing::PrintToString(FolderContents(target));
    EXPECT_EQ(ReadBytes(target + "\\" + staged[0]), "License of version 2\r\n");
    bool scheduled = false;
    for (const auto& [source, replaced] : PendingRenames())
        scheduled = scheduled || (source == "\\??\\" + target + "\\" + staged[0] && replaced == "!\\??\\" + license);
    EXPECT_TRUE(scheduled) << "the staged copy replaces the file at the restart";
    EXPECT_EQ(ReadBytes(target + "\\Quenby.ocx"), ReadBytes(product2 + "\\Quenby.ocx"));
    EXPECT_EQ(RegisteredVersion(), kVersion2);
    EXPECT_TRUE(Logged(license + " is in use by another program")) << Log();
    EXPECT_TRUE(Logged("Installation Complete!\r\n")) << Log();
    EXPECT_TRUE(Logged("A restart completes it: these files are in use and are replaced when Windows next starts:"))
        << Log();
    EXPECT_TRUE(Logged("Outcome: installed; a restart completes it")) << Log();
    EXPECT_TRUE(Logged("Exit code 3010")) << Log();
}

// The installed Setup.exe, started from the new version's folder, installs over itself: the
// running program is moved aside like a loaded library, and the new one takes its place.
TEST_F(FilesInUseTest, TheInstalledSetupUpgradesItself)
{
    EXPECT_EQ(QuietUpgrade(target + "\\Setup.exe"), 0u) << Log();
    EXPECT_EQ(ReadBytes(target + "\\Setup.exe"), ReadBytes(product2 + "\\Setup.exe"));
    const std::vector<std::string> aside = RunCopies(target, ".old");
    ASSERT_EQ(aside.size(), 1u) << ::testing::PrintToString(FolderContents(target));
    EXPECT_EQ(ReadBytes(target + "\\" + aside[0]), ReadBytes(product + "\\Setup.exe"));
    EXPECT_TRUE(DeletionPending(target + "\\" + aside[0]));
    EXPECT_EQ(ReadBytes(target + "\\Quenby.ocx"), ReadBytes(product2 + "\\Quenby.ocx"));
    EXPECT_EQ(EntryValues()["InstallLocation"], target);
}

// The wizard asks before it copies: one warning box that names the file and what Yes does.
TEST_F(FilesInUseTest, TheWizardAsksYesReplaces)
{
    Hold("load", target + "\\Quenby.ocx");
    Box box = FinishInTheLaterWizard();
    EXPECT_EQ(box.caption, kTitle);
    EXPECT_EQ(box.text, "Quenby.ocx is in use by another program.\n\nReplace it now? Programs that are using it keep the "
                        "old version until they restart; the web server, until its application pools recycle.");
    EXPECT_EQ(box.buttons, (std::vector<std::string>{"Yes", "No"}));
    EXPECT_EQ(IconOnScreen(box), "warning");
    EXPECT_TRUE(box.ownerDisabled);
    const HWND yes = FindWindowExA(box.hwnd, nullptr, "Button", "&Yes");
    ASSERT_NE(yes, nullptr);
    EXPECT_TRUE(GetWindowLongA(yes, GWL_STYLE) & BS_DEFPUSHBUTTON) << "Yes is the default button";
    EXPECT_EQ(ReadBytes(target + "\\Quenby.ocx"), ReadBytes(product + "\\Quenby.ocx")) << "nothing copied before";

    setup->Press(box, "Yes");
    box = setup->WaitForBox();
    EXPECT_EQ(box.text, "Installation Complete!");
    setup->Press(box, "OK");
    EXPECT_EQ(setup->WaitForExit(), 0u);
    EXPECT_EQ(ReadBytes(target + "\\Quenby.ocx"), ReadBytes(product2 + "\\Quenby.ocx"));
    EXPECT_EQ(RegisteredVersion(), kVersion2);
    EXPECT_EQ(RunCopies(target, ".old").size(), 1u);
}

// A person deciding about files in use is deciding what this run will change: the lock is held
// while the question waits, and another run meanwhile changes nothing (1618).
TEST_F(FilesInUseTest, TheLockSpansTheQuestionAboutFilesInUse)
{
    Hold("load", target + "\\Quenby.ocx");
    Box box = FinishInTheLaterWizard();
    ASSERT_EQ(box.buttons, (std::vector<std::string>{"Yes", "No"}));
    const std::string other = base + "\\Other";
    SetupProcess quiet(product + "\\Setup.exe", product, "/quiet /dir=\"" + other + "\"");
    EXPECT_EQ(quiet.WaitForExit(kRunMs), 1618u);
    EXPECT_FALSE(Exists(other));
    setup->Press(box, "Yes");
    box = setup->WaitForBox();
    EXPECT_EQ(box.text, "Installation Complete!");
    setup->Press(box, "OK");
    EXPECT_EQ(setup->WaitForExit(), 0u);
}

// No: the installation goes on as it always has, and fails on the file in use with its messages;
// the window stays open and nothing of the old version was moved.
TEST_F(FilesInUseTest, TheWizardAsksNoFailsAsBefore)
{
    Hold("load", target + "\\Quenby.ocx");
    Box box = FinishInTheLaterWizard();
    ASSERT_EQ(box.buttons, (std::vector<std::string>{"Yes", "No"}));
    setup->Press(box, "No");
    box = setup->WaitForBox();
    EXPECT_EQ(box.text, "Cannot create file " + target + "\\Quenby.ocx");
    setup->Press(box, "OK");
    box = setup->WaitForBox();
    EXPECT_EQ(box.text, "Installation Failed.\n\rMake sure that if you are already using Zorvik.Quennix that the IIS is "
                        "stopped and then try again.");
    setup->Press(box, "OK");
    EXPECT_TRUE(setup->Running()) << "the wizard stays open for another attempt";
    EXPECT_EQ(ReadBytes(target + "\\Quenby.ocx"), ReadBytes(product + "\\Quenby.ocx"));
    EXPECT_TRUE(RunCopies(target, ".old").empty());
    setup->Close();
    EXPECT_EQ(setup->WaitForExit(), 0u);
}

// A file held open: the question says it is replaced at the restart, and the final box names it.
// Started with /dir=, the wizard's exit code tells a deployment tool that a restart completes it.
TEST_F(FilesInUseTest, TheWizardNamesWhatWaitsForTheRestart)
{
    const std::string license = target + "\\License.txt";
    Hold("open", license);
    setup = std::make_unique<SetupProcess>(product2 + "\\Setup.exe", product2, "/dir=\"" + target + "\"");
    setup->WaitForMainWindow(kTitle);
    setup->Click(setup->Control("Button", "&Finish"));
    Box box = setup->WaitForBox();
    EXPECT_EQ(box.text, "License.txt is in use by another program. It is held open and can only be replaced when "
                        "Windows restarts.\n\nReplace it at the restart?");
    setup->Press(box, "Yes");
    box = setup->WaitForBox();
    EXPECT_EQ(box.text, "Installation Complete!\n\nA restart completes it: these files are in use and are replaced "
                        "when Windows next starts:\n" + license);
    setup->Press(box, "OK");
    EXPECT_EQ(setup->WaitForExit(), kExitRestart);
    holders.clear();
    EXPECT_EQ(ReadBytes(license), ReadBytes(product + "\\License.txt"));
    EXPECT_EQ(RunCopies(target, ".new").size(), 1u);
    EXPECT_EQ(RegisteredVersion(), kVersion2);
}

// The wizard started without arguments ends with 0 whatever it did, as it always has: also when a
// restart completes the installation (the final box still says so).
TEST_F(FilesInUseTest, TheWizardWithoutArgumentsEndsWith0WhenARestartCompletesIt)
{
    const std::string license = target + "\\License.txt";
    Hold("open", license);
    Box box = FinishInTheLaterWizard();
    EXPECT_EQ(box.text, "License.txt is in use by another program. It is held open and can only be replaced when "
                        "Windows restarts.\n\nReplace it at the restart?");
    setup->Press(box, "Yes");
    box = setup->WaitForBox();
    EXPECT_EQ(box.text, "Installation Complete!\n\nA restart completes it: these files are in use and are replaced "
                        "when Windows next starts:\n" + license);
    setup->Press(box, "OK");
    EXPECT_EQ(setup->WaitForExit(), 0u);
    holders.clear();
    EXPECT_EQ(RunCopies(target, ".new").size(), 1u) << "the replacement waits for the restart";
    EXPECT_EQ(RegisteredVersion(), kVersion2);
}

// Without files in use the wizard asks nothing.
TEST_F(FilesInUseTest, NoQuestionWithoutFilesInUse)
{
    setup = std::make_unique<SetupProcess>(product2 + "\\Setup.exe", product2);
    setup->WaitForMainWindow(kTitle);
    setup->SetText(setup->FirstOfClass("Edit"), target);
    setup->Click(setup->Control("Button", "&Finish"));
    const Box box = setup->WaitForBox();
    EXPECT_EQ(box.text, "Installation Complete!");
    setup->Press(box, "OK");
    EXPECT_EQ(setup->WaitForExit(), 0u);
    EXPECT_EQ(FolderContents(target).size(), kProductFiles.size() + 1) << ::testing::PrintToString(FolderContents(target));
}

// Removal while the web server has the component loaded: it is moved aside and deleted at the
// restart, everything else goes, the component is unregistered, the entry removed, and the folder
// follows its last file at the restart: exit 0.
TEST_F(FilesInUseTest, RemovalWithTheComponentLoaded)
{
    Hold("load", target + "\\Quenby.ocx");
    EXPECT_EQ(Run(product + "\\Setup.exe", "/uninstall /quiet /dir=\"" + target + "\" /log=\"" + logFile + "\"", base),
              0u)
        << Log();
    const std::vector<std::string> left = FolderContents(target);
    ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
    EXPECT_EQ(RunCopies(target, ".old").size(), 1u) << left[0] << " is no name of a moved-aside copy";
    EXPECT_TRUE(DeletionPending(target + "\\" + left[0]));
    EXPECT_TRUE(DeletionPending(target));
    EXPECT_EQ(RegisteredVersion(), "<not registered>");
    EXPECT_TRUE(EntryValues().empty());
    EXPECT_TRUE(Logged("Outcome: removed\r\n")) << Log();
}

// A file held open without delete sharing cannot even be moved: it is deleted at the restart in
// place, and the run says that the restart completes the removal: 3010.
TEST_F(FilesInUseTest, RemovalWithAFileHeldOpen)
{
    Hold("open", target + "\\Quenby.ocx");
    EXPECT_EQ(Run(product + "\\Setup.exe", "/uninstall /quiet /dir=\"" + target + "\" /log=\"" + logFile + "\"", base),
              kExitRestart)
        << Log();
    EXPECT_EQ(FolderContents(target), std::vector<std::string>{"Quenby.ocx"});
    EXPECT_TRUE(DeletionPending(target + "\\Quenby.ocx"));
    EXPECT_TRUE(DeletionPending(target));
    EXPECT_TRUE(EntryValues().empty());
    EXPECT_TRUE(Logged("A restart completes the removal: Windows deletes these files when it next starts:")) << Log();
    EXPECT_TRUE(Logged("Waits for the restart: " + target + "\\Quenby.ocx is deleted when Windows next starts")) << Log();
    EXPECT_TRUE(Logged("Outcome: removed; a restart completes it")) << Log();
}

// The restart carries out what was left to it: after an upgrade over a loaded component and a
// held file, and a removal of another installation with its component loaded, `wineboot -r`
// leaves version 2 in place with nothing of version 1 beside it, and nothing of the removed one.
// Only this test's own files are checked: the restart also carries out what other tests left.
TEST_F(FilesInUseTest, TheRestartCompletesUpgradeAndRemoval)
{
    const std::string removed = base + "\\Removed";
    // One installation a computer: each one beside the other, as the wizard would put it there,
    // once the list no longer names the one before.
    DeleteEntry();
    ASSERT_EQ(Run(product + "\\Setup.exe", "/quiet /dir=\"" + removed + "\"", product), 0u);
    DeleteEntry();
    ASSERT_EQ(Run(product + "\\Setup.exe", "/quiet /dir=\"" + target + "\"", product), 0u);   // the entry: Inst

    Hold("load", target + "\\Quenby.ocx");
    Hold("open", target + "\\License.txt");
    Hold("load", removed + "\\Quenby.ocx");
    EXPECT_EQ(QuietUpgrade(), kExitRestart) << Log();
    EXPECT_EQ(Run(product + "\\Setup.exe", "/uninstall /quiet /dir=\"" + removed + "\"", base), 0u);
    EXPECT_TRUE(Exists(removed));
    holders.clear();   // the programs end, as they would at a restart
    Restart();

    EXPECT_EQ(FolderContents(target), (std::vector<std::string>{"License.txt", "Quenby.key", "Quenby.ocx", "Quennix.cnt",
                                                                 "Quennix.hlp", "Setup.exe", "Vexlo.asp", "VexloVBS.inc"}));
    for (const std::string& file : kProductFiles)
        EXPECT_EQ(ReadBytes(target + "\\" + file), ReadBytes(product2 + "\\" + file)) << file;
    EXPECT_FALSE(Exists(removed)) << ::testing::PrintToString(FolderContents(removed));
    for (const auto& [source, renamed] : PendingRenames())
        EXPECT_EQ(source.find(base), std::string::npos) << "still due: " << source;
}

// What one run leaves to the restart must not undo a later run. Each case below lost files, the
// registration or another program's pending operation once `wineboot -r` carried out the list.

// Version 2 waits beside License.txt for the restart (held open); the holder ends and version 3
// is installed directly: version 3 stays after the restart, and the copy of version 2 is gone.
// Removed instead, the installation stays removed: no staged file puts License.txt back.
TEST_F(FilesInUseTest, AStagedReplacementOutlivesNoLaterRun)
{
    const std::string license = target + "\\License.txt";
    const std::string product3 = base + "\\product3";
    ASSERT_TRUE(CreateDirectoryA(product3.c_str(), nullptr));
    for (const std::string& file : kProductFiles)
        ASSERT_TRUE(CopyFileA((product2 + "\\" + file).c_str(), (product3 + "\\" + file).c_str(), FALSE)) << file;
    WriteBytes(product3 + "\\License.txt", "License of version 3\r\n");
    const std::string removed = base + "\\Removed";
    // Two installations, one after the other, as the wizard would put them side by side: a quiet
    // run goes only where the list of installed programs names, so the entry goes first each time.
    DeleteEntry();
    ASSERT_EQ(Quiet(product + "\\Setup.exe", "/dir=\"" + removed + "\""), 0u) << Log();

    for (const std::string& folder : {target, removed}) {
        Hold("open", folder + "\\License.txt");
        DeleteEntry();
        ASSERT_EQ(Quiet(product2 + "\\Setup.exe", "/dir=\"" + folder + "\""), kExitRestart) << Log();
        holders.clear();
        ASSERT_EQ(RunCopies(folder, ".new").size(), 1u);
    }
    DeleteEntry();
    EXPECT_EQ(Quiet(product3 + "\\Setup.exe", "/dir=\"" + target + "\""), 0u) << Log();
    EXPECT_TRUE(Logged("Took off the restart's list: the replacement of " + license + " by " + target + "\\~")) << Log();
    EXPECT_TRUE(RunCopies(target, ".new").empty()) << ::testing::PrintToString(FolderContents(target));
    EXPECT_EQ(Quiet(product3 + "\\Setup.exe", "/uninstall /dir=\"" + removed + "\""), 0u) << Log();
    EXPECT_FALSE(Exists(removed)) << ::testing::PrintToString(FolderContents(removed));
    EXPECT_TRUE(PendingFor(license).empty());
    EXPECT_TRUE(PendingFor(removed + "\\License.txt").empty());

    Restart();
    EXPECT_EQ(ReadBytes(license), "License of version 3\r\n");
    EXPECT_FALSE(Exists(removed)) << ::testing::PrintToString(FolderContents(removed));
}

// The record held open during a removal is deleted at the restart; a reinstall before it writes a
// new record, which the restart leaves alone: the installation can then be removed again.
TEST_F(FilesInUseTest, ARemovalsPendingDeletionOfTheRecordOutlivesNoReinstall)
{
    const std::string key = target + "\\Quenby.key";
    Hold("open", key);
    ASSERT_EQ(Quiet(product + "\\Setup.exe", "/uninstall /dir=\"" + target + "\""), kExitRestart) << Log();
    holders.clear();
    ASSERT_FALSE(PendingFor(key).empty());

    EXPECT_EQ(Quiet(product + "\\Setup.exe", "/dir=\"" + target + "\""), 0u) << Log();
    EXPECT_TRUE(Logged("Took off the restart's list: the deletion of " + key)) << Log();
    EXPECT_TRUE(Logged("Took off the restart's list: the deletion of " + target + " (")) << Log();
    EXPECT_TRUE(PendingFor(key).empty());
    EXPECT_TRUE(PendingFor(target).empty()) << "the folder's own deletion is off the list too";

    Restart();
    EXPECT_EQ(ReadBytes(key), "InstallDir=" + target + "\r\n");
    EXPECT_EQ(Quiet(product + "\\Setup.exe", "/uninstall /dir=\"" + target + "\""), 0u) << Log();
    EXPECT_FALSE(Exists(target));
}

// The component, loaded and held open during a removal, is deleted at the restart under its own
// name. Reinstalled while still loaded, through another spelling of the folder (the same folder
// reached by another drive letter), it is moved aside and the new one copied: the deletion under
// its name comes off the list, so the restart leaves the registered component in place.
TEST_F(FilesInUseTest, AComponentMovedAsideKeepsNoDeletionUnderItsName)
{
    const std::string unixTarget = wineunix::UnixName(target);
    ASSERT_FALSE(unixTarget.empty()) << "not under Wine";
    std::string other = "Z:" + unixTarget;
    for (char& c : other)
        c = c == '/' ? '\\' : c;
    // Through the prefix's folder itself, not its link "c:": no name on Windows holds a colon.
    const std::string link = "\\dosdevices\\c:\\";
    if (const std::string::size_type at = other.find(link); at != std::string::npos)
        other.replace(at, link.size(), "\\drive_c\\");
    ASSERT_NE(other, target);
    ASSERT_TRUE(Exists(other + "\\Quenby.key")) << other;

    const std::string component = target + "\\Quenby.ocx";
    Hold("load", component);
    Hold("open", component);
    ASSERT_EQ(Quiet(product + "\\Setup.exe", "/uninstall /dir=\"" + target + "\""), kExitRestart) << Log();
    ASSERT_EQ(PendingFor(component).size(), 1u);
    holders.pop_back();   // closed, but still loaded

    EXPECT_EQ(Quiet(product2 + "\\Setup.exe", "/dir=\"" + other + "\""), 0u) << Log();
    EXPECT_TRUE(Logged("Moved " + other + "\\Quenby.ocx aside to ")) << Log();
    EXPECT_TRUE(Logged("Took off the restart's list: the deletion of " + component + " (")) << Log();
    EXPECT_TRUE(PendingFor(component).empty());
    EXPECT_TRUE(PendingFor(target).empty());
    holders.clear();

    Restart();
    EXPECT_EQ(ReadBytes(component), ReadBytes(product2 + "\\Quenby.ocx"));
    EXPECT_EQ(RegisteredVersion(), kVersion2);
    EXPECT_TRUE(RunCopies(target, ".old").empty()) << ::testing::PrintToString(FolderContents(target));
}

// Another program's pending deletion of a file whose name the ANSI code page cannot spell stays
// on the list, byte for byte, when a reinstall takes an entry of ours off it; the restart then
// deletes that file.
TEST_F(FilesInUseTest, OtherProgramsPendingOperationsSurviveTakingOursOff)
{
    const std::wstring folder = std::wstring(base.begin(), base.end()) + L"\\\u30C7\u30FC\u30BF";
    const std::wstring foreign = folder + L"\\x.tmp";
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const HANDLE made = CreateFileW(foreign.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(made, INVALID_HANDLE_VALUE);
    CloseHandle(made);
    ASSERT_TRUE(MoveFileExW(foreign.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    const std::wstring stored = L"\\??\\" + foreign;
    const std::string storedBytes(reinterpret_cast<const char*>(stored.c_str()), (stored.size() + 1) * sizeof(wchar_t));
    const AtExit removeFolder{[&] {
        DeleteFileW(foreign.c_str());
        RemoveDirectoryW(folder.c_str());
    }};

    const std::string license = target + "\\License.txt";
    Hold("open", license);
    ASSERT_EQ(Quiet(product + "\\Setup.exe", "/uninstall /dir=\"" + target + "\""), kExitRestart) << Log();
    holders.clear();
    EXPECT_EQ(Quiet(product + "\\Setup.exe", "/dir=\"" + target + "\""), 0u) << Log();
    EXPECT_TRUE(PendingFor(license).empty());
    EXPECT_NE(PendingRenamesRaw().find(storedBytes + std::string(2, '\0')), std::string::npos)
        << "the other program's deletion, as it was written";

    Restart();
    EXPECT_EQ(GetFileAttributesW(foreign.c_str()), INVALID_FILE_ATTRIBUTES) << "deleted by the restart";
    EXPECT_EQ(ReadBytes(license), ReadBytes(product + "\\License.txt"));
}

// The component held open without delete sharing can be replaced neither now nor at the restart
// (staged, it would arrive unregistered): the upgrade stops before it changes anything, names the
// file and its holder, and ends 1603; the restart then leaves version 1, registered, in place.
TEST_F(FilesInUseTest, AHeldOpenComponentStopsTheUpgradeBeforeAnythingChanges)
{
    const std::string component = target + "\\Quenby.ocx";
    Hold("open", component);
    EXPECT_EQ(QuietUpgrade(), kExitFailed) << Log();
    EXPECT_TRUE(Logged("Message: Quenby.ocx is held open by another program and can be replaced neither now nor at "
                       "the restart: close that program, then run Setup again.\r\n"))
        << Log();
    EXPECT_TRUE(Logged("Message: Installation Failed.\r\n                         Nothing was changed: Zorvik.Quennix "
                       SETUP_VERSION " stays installed in " + target + ".\r\n"))
        << Log();
    EXPECT_TRUE(Logged("Outcome: installation failed")) << Log();
    for (const std::string& file : kProductFiles)
        EXPECT_EQ(ReadBytes(target + "\\" + file), ReadBytes(product + "\\" + file)) << file << ": nothing changed";
    EXPECT_EQ(FolderContents(target).size(), kProductFiles.size() + 1) << ::testing::PrintToString(FolderContents(target));
    EXPECT_TRUE(PendingFor(component).empty());
    EXPECT_EQ(RegisteredVersion(), kVersion1);
    holders.clear();

    Restart();
    EXPECT_EQ(ReadBytes(component), ReadBytes(product + "\\Quenby.ocx"));
    EXPECT_EQ(RegisteredVersion(), kVersion1);
}

// The wizard shows the same in its error box and stays open; nothing was changed.
TEST_F(FilesInUseTest, TheWizardSaysAHeldOpenComponentStopsItAndStays)
{
    Hold("open", target + "\\Quenby.ocx");
    Box box = FinishInTheLaterWizard();
    EXPECT_EQ(box.text, "Quenby.ocx is held open by another program and can be replaced neither now nor at the restart: "
                        "close that program, then run Setup again.");
    EXPECT_EQ(IconOnScreen(box), "error");
    setup->Press(box, "OK");
    EXPECT_TRUE(setup->NoFurtherBox());
    EXPECT_TRUE(setup->Running()) << "the wizard stays open for another attempt";
    for (const std::string& file : kProductFiles)
        EXPECT_EQ(ReadBytes(target + "\\" + file), ReadBytes(product + "\\" + file)) << file;
    setup->Close();
    EXPECT_EQ(setup->WaitForExit(), 0u);
}

namespace {

// A file held open without delete sharing whose new bytes are the ones installed already: nothing
// to replace, so nothing waits for the restart and the run ends 0, not 3010.
TEST_F(FilesInUseTest, AHeldFileThatStaysTheSameWaitsForNoRestart)
{
    const std::string page = target + "\\Vexlo.asp";
    ASSERT_EQ(ReadBytes(product2 + "\\Vexlo.asp"), ReadBytes(page));
    Hold("open", page);
    EXPECT_EQ(QuietUpgrade(), 0u) << Log();
    EXPECT_TRUE(Logged(page + " is held open and already holds the new bytes: it stays as it is")) << Log();
    EXPECT_TRUE(PendingFor(page).empty());
    EXPECT_TRUE(RunCopies(target, ".new").empty()) << ::testing::PrintToString(FolderContents(target));
    EXPECT_EQ(ReadBytes(target + "\\Quenby.ocx"), ReadBytes(product2 + "\\Quenby.ocx"));
}

// In a folder as long as an installation folder may be, the old component that a process holds is
// still moved aside under a name that fits, left to the restart, and deleted by the next run once
// nothing holds it (today's names, 21 characters longer than the file's, would not fit).
TEST_F(FilesInUseTest, AtTheLengthLimitTheOldCopyStillFitsAndGoes)
{
    std::string deep = base + "\\";
    deep += std::string(246 - deep.size(), 'd');
    ASSERT_EQ(deep.size(), 246u);
    DeleteEntry();   // one installation a computer: as on a server that has none yet
    ASSERT_EQ(Run(product + "\\Setup.exe", "/quiet /dir=\"" + deep + "\"", product), 0u);
    auto holder = std::make_unique<Holder>(HolderProgram(), "load", deep + "\\Quenby.ocx", ready);
    EXPECT_EQ(Run(product2 + "\\Setup.exe", "/quiet /dir=\"" + deep + "\" /log=\"" + logFile + "\"", product2), 0u)
        << Log();
    const std::vector<std::string> aside = RunCopies(deep, ".old");
    ASSERT_EQ(aside.size(), 1u) << ::testing::PrintToString(FolderContents(deep));
    EXPECT_EQ((deep + "\\" + aside[0]).size(), MAX_PATH - 1u);
    EXPECT_TRUE(DeletionPending(deep + "\\" + aside[0]));
    holder.reset();
    EXPECT_EQ(Run(product2 + "\\Setup.exe", "/quiet /dir=\"" + deep + "\" /log=\"" + logFile + "\"", product2), 0u)
        << Log();
    EXPECT_TRUE(RunCopies(deep, ".old").empty()) << ::testing::PrintToString(FolderContents(deep));
    EXPECT_TRUE(PendingFor(deep + "\\" + aside[0]).empty());
    RemoveTree(deep);
}

// An old copy that a process held: the installed Setup.exe started in its own folder (which copies
// nothing) deletes it once nothing holds it, and takes its deletion off the restart's list.
TEST_F(FilesInUseTest, OldCopiesGoAlsoWhenTheInstallationCopiesNothing)
{
    Hold("load", target + "\\Quenby.ocx");
    ASSERT_EQ(QuietUpgrade(), 0u) << Log();
    const std::vector<std::string> aside = RunCopies(target, ".old");
    ASSERT_EQ(aside.size(), 1u);
    holders.clear();
    EXPECT_EQ(Run(target + "\\Setup.exe", "/quiet /log=\"" + logFile + "\"", target), 0u) << Log();
    EXPECT_TRUE(Logged("Nothing to copy: the current directory is the installation directory")) << Log();
    EXPECT_TRUE(RunCopies(target, ".old").empty()) << ::testing::PrintToString(FolderContents(target));
    EXPECT_TRUE(PendingFor(target + "\\" + aside[0]).empty());
}

}  // namespace
