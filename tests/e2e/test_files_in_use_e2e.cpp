// Upgrading and removing the product while other programs hold its files, with the real Setup.exe
// under Wine: a helper process keeps the installed component loaded (as the web server's worker
// processes do) or a product file open without delete sharing, and a later build of the component
// (other bytes, its class described as version 2) is installed over it. Last, a restart of the
// prefix carries out what was left to it.
#include "driver.h"
#include "SampleProduct.h"

#include "RegistryTraces.h"
#include "TestUtil.h"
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
using testutil::PendingRenames;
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

// A program that holds a file until the test ends it.
class Holder {
public:
    Holder(const std::string& mode, const std::string& file, const std::string& readyFile)
    {
        DeleteFileA(readyFile.c_str());
        process_ = std::make_unique<SetupProcess>(WinPath(E2E_FIXTURE_DIR) + "\\fixture_holder.exe", "",
                                                  mode + " \"" + file + "\" \"" + readyFile + "\"");
        for (int i = 0; i < 400 && !Exists(readyFile) && process_->Running(); ++i)
            Sleep(50);
        if (!Exists(readyFile))
            throw DriverError("the holder did not take " + file);
    }
    void End() { process_.reset(); }

private:
    std::unique_ptr<SetupProcess> process_;
};

// Each test has the product in <scratch>\product, the later version in <scratch>\product2 (the
// component of version 2, another License.txt and a Setup.exe with bytes of its own appended),
// and version 1 installed quietly into <scratch>\Inst.
class FilesInUseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        base = std::string(temp) + "e2e-inuse." + std::to_string(GetCurrentProcessId()) + "." + info->name();
        RemoveTree(base);
        ASSERT_TRUE(CreateDirectoryA(base.c_str(), nullptr)) << base;
        product = base + "\\product";
        product2 = base + "\\product2";
        target = base + "\\Inst";
        logFile = base + "\\setup.log";
        ready = base + "\\ready";
        ASSERT_TRUE(CreateDirectoryA(product.c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryA(product2.c_str(), nullptr));
        for (const std::string& file : kProductFiles) {
            const std::string source = WinPath(E2E_PRODUCT_DIR) + "\\" + file;
            ASSERT_TRUE(CopyFileA(source.c_str(), (product + "\\" + file).c_str(), FALSE)) << file;
            ASSERT_TRUE(CopyFileA(source.c_str(), (product2 + "\\" + file).c_str(), FALSE)) << file;
        }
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
        holders.push_back(std::make_unique<Holder>(mode, file, ready + std::to_string(holders.size())));
    }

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
    const std::vector<std::string> aside = Named(target, "Quenby.ocx~");
    ASSERT_EQ(aside.size(), 1u) << ::testing::PrintToString(FolderContents(target));
    EXPECT_EQ(ReadBytes(target + "\\" + aside[0]), ReadBytes(product + "\\Quenby.ocx")) << "the old version, kept";
    EXPECT_TRUE(DeletionPending(target + "\\" + aside[0]));
    EXPECT_EQ(ReadBytes(target + "\\License.txt"), ReadBytes(product2 + "\\License.txt"));
    EXPECT_TRUE(Logged(target + "\\Quenby.ocx is in use by another program")) << Log();
    EXPECT_TRUE(Logged("Moved " + target + "\\Quenby.ocx aside to " + target + "\\" + aside[0])) << Log();
    EXPECT_TRUE(Logged("Scheduled for deletion at the next restart: " + target + "\\" + aside[0])) << Log();
    EXPECT_TRUE(Logged("Answer: Yes (a quiet run replaces files in use)")) << Log();
    EXPECT_TRUE(Logged("Outcome: installed\r\n")) << Log();
    EXPECT_TRUE(setup->NoBoxWithin(0));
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
    const std::vector<std::string> staged = Named(target, "License.txt~");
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
    const std::vector<std::string> aside = Named(target, "Setup.exe~");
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
    EXPECT_EQ(Named(target, "Quenby.ocx~").size(), 1u);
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
    EXPECT_TRUE(Named(target, "Quenby.ocx~").empty());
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
    EXPECT_EQ(Named(target, "License.txt~").size(), 1u);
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
    EXPECT_EQ(left[0].rfind("Quenby.ocx~", 0), 0u) << left[0];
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
    ASSERT_EQ(Run(product + "\\Setup.exe", "/quiet /dir=\"" + removed + "\"", product), 0u);
    ASSERT_EQ(Run(product + "\\Setup.exe", "/quiet /dir=\"" + target + "\"", product), 0u);   // the entry: Inst

    Hold("load", target + "\\Quenby.ocx");
    Hold("open", target + "\\License.txt");
    Hold("load", removed + "\\Quenby.ocx");
    EXPECT_EQ(QuietUpgrade(), kExitRestart) << Log();
    EXPECT_EQ(Run(product + "\\Setup.exe", "/uninstall /quiet /dir=\"" + removed + "\"", base), 0u);
    EXPECT_TRUE(Exists(removed));
    holders.clear();   // the programs end, as they would at a restart

    char system[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryA(system, MAX_PATH), 0u);
    SetupProcess restart(std::string(system) + "\\wineboot.exe", "", "-r");
    EXPECT_EQ(restart.WaitForExit(kRunMs), 0u);

    EXPECT_EQ(FolderContents(target), (std::vector<std::string>{"License.txt", "Quenby.key", "Quenby.ocx", "Quennix.cnt",
                                                                 "Quennix.hlp", "Setup.exe", "Vexlo.asp", "VexloVBS.inc"}));
    for (const std::string& file : kProductFiles)
        EXPECT_EQ(ReadBytes(target + "\\" + file), ReadBytes(product2 + "\\" + file)) << file;
    EXPECT_FALSE(Exists(removed)) << ::testing::PrintToString(FolderContents(removed));
    for (const auto& [source, renamed] : PendingRenames())
        EXPECT_EQ(source.find(base), std::string::npos) << "still due: " << source;
}
