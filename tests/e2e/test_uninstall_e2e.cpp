// Removing the product with the real Setup.exe under Wine: installed by the wizard, removed by
// "Setup.exe /uninstall", quiet and with its boxes answered from outside.
#include "driver.h"
#include "SampleProduct.h"

#include "RegistryTraces.h"
#include "TestUtil.h"
#include "fixtures/fixture_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace e2e;
using testutil::DeleteEntry;
using testutil::EntryValues;
using testutil::kEntryKey;
using testutil::Exists;
using testutil::FolderContents;
using testutil::IsDirectory;
using testutil::ReadBytes;
using testutil::RemoveTree;
using testutil::WriteBytes;

namespace {

const std::string kTitle = "Zorvik.Quennix Setup";
const std::string kPendingKey = "System\\CurrentControlSet\\Control\\Session Manager";
constexpr DWORD kExitFailed = 1603;
constexpr DWORD kExitCancelled = 1602;
constexpr DWORD kRunMs = 60000;   // a whole quiet run, Wine's start included

bool ClassRegistered()
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, (std::string("CLSID\\") + FIXTURE_SERVER_CLSID).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// The raw list of renames and deletions due at the next restart.
std::string PendingOperations()
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPendingKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return "";
    DWORD size = 0;
    std::string data;
    if (RegQueryValueExA(key, "PendingFileRenameOperations", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
        data.resize(size);
        RegQueryValueExA(key, "PendingFileRenameOperations", nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()),
                         &size);
    }
    RegCloseKey(key);
    return data;
}

void ForgetPendingOperations()
{
    RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, kPendingKey.c_str(), "PendingFileRenameOperations");
}

// Each test copies the sample product into its own scratch folder and installs it from there with
// the wizard into <scratch>\Inst.
class UninstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        base = std::string(temp) + "e2e-uninstall." + std::to_string(GetCurrentProcessId()) + "." + info->name();
        RemoveTree(base);
        ASSERT_TRUE(CreateDirectoryA(base.c_str(), nullptr)) << base;
        product = base + "\\product";
        target = base + "\\Inst";
        logFile = base + "\\uninstall.log";
        ASSERT_TRUE(CreateDirectoryA(product.c_str(), nullptr));
        for (const std::string& file : kProductFiles)
            ASSERT_TRUE(CopyFileA((WinPath(E2E_PRODUCT_DIR) + "\\" + file).c_str(), (product + "\\" + file).c_str(), FALSE))
                << "the sample product lacks " << file;
        DeleteEntry();
        ForgetPendingOperations();
    }

    void TearDown() override
    {
        setup.reset();
        DeleteEntry();
        RegDeleteTreeA(HKEY_CLASSES_ROOT, (std::string("CLSID\\") + FIXTURE_SERVER_CLSID).c_str());
        ForgetPendingOperations();
        RemoveTree(base);
    }

    // The wizard, as a person uses it: type the folder, Finish, OK.
    void InstallWithTheWizard()
    {
        setup = std::make_unique<SetupProcess>(product + "\\Setup.exe", product);
        setup->WaitForMainWindow(kTitle);
        setup->SetText(setup->FirstOfClass("Edit"), target);
        setup->Click(setup->Control("Button", "&Finish"));
        const Box box = setup->WaitForBox();
        ASSERT_EQ(box.text, "Installation Complete!");
        setup->Press(box, "OK");
        ASSERT_EQ(setup->WaitForExit(), 0u);
        ASSERT_TRUE(ClassRegistered());
    }

    // Runs a Setup.exe to its end and returns its exit code.
    DWORD Run(const std::string& exe, const std::string& arguments, const std::string& currentDir = "")
    {
        setup = std::make_unique<SetupProcess>(exe, currentDir.empty() ? base : currentDir, arguments);
        return setup->WaitForExit(kRunMs);
    }

    std::string Log() const { return ReadBytes(logFile); }

    // Everything the installation put there is gone, the class key and the entry included.
    void ExpectAllGone()
    {
        EXPECT_FALSE(Exists(target)) << ::testing::PrintToString(FolderContents(target));
        EXPECT_FALSE(ClassRegistered()) << "the component's class key is still there";
        EXPECT_TRUE(EntryValues().empty()) << "the entry is still there";
    }

    std::string base, product, target, logFile;
    std::unique_ptr<SetupProcess> setup;
};

}  // namespace

TEST_F(UninstallTest, QuietRemovalAfterTheWizardLeavesNothing)
{
    InstallWithTheWizard();
    // The entry the installation wrote, with the version resource of Setup.exe.
    std::uint64_t bytes = 0;
    for (const std::string& file : kProductFiles)
        bytes += ReadBytes(product + "\\" + file).size();
    const std::map<std::string, std::string> expected = {
        {"DisplayName", "Zorvik.Quennix"},
        {"DisplayVersion", "1.0.0.0"},
        {"Publisher", "Zorvik"},
        {"InstallLocation", target},
        {"DisplayIcon", target + "\\Setup.exe"},
        {"UninstallString", "\"" + target + "\\Setup.exe\" /uninstall"},
        {"QuietUninstallString", "\"" + target + "\\Setup.exe\" /uninstall /quiet"},
        {"EstimatedSize", std::to_string((bytes + 1023) / 1024)},
        {"NoModify", "1"},
        {"NoRepair", "1"},
    };
    EXPECT_EQ(EntryValues(), expected);

    EXPECT_EQ(Run(product + "\\Setup.exe", "/uninstall /quiet /dir=\"" + target + "\" /log=\"" + logFile + "\""), 0u)
        << Log();
    ExpectAllGone();
    EXPECT_TRUE(setup->NoBoxWithin(0));
    EXPECT_NE(Log().find("Zorvik.Quennix was removed."), std::string::npos) << Log();
    EXPECT_EQ(PendingOperations(), "") << "nothing was left for the restart";
}

// The installed Setup.exe, started as the list of installed programs starts it (the confirmation
// and the result answered), finds its folder by the record beside it. It cannot delete itself:
// it and the folder are due at the restart, which the log says, and nothing else is left.
TEST_F(UninstallTest, FromTheInstalledSetupWithTheBoxes)
{
    InstallWithTheWizard();
    const std::string installed = target + "\\Setup.exe";
    setup = std::make_unique<SetupProcess>(installed, target, "/uninstall /log=\"" + logFile + "\"");
    Box box = setup->WaitForBox(kStartMs);
    EXPECT_EQ(box.caption, kTitle);
    EXPECT_EQ(box.text, "Remove Zorvik.Quennix from " + target + "?");
    EXPECT_EQ(box.buttons, (std::vector<std::string>{"Yes", "No"}));
    setup->Press(box, "Yes");
    box = setup->WaitForBox();
    EXPECT_EQ(box.caption, kTitle);
    EXPECT_EQ(box.text, "Zorvik.Quennix was removed.");
    setup->Press(box, "OK");
    EXPECT_EQ(setup->WaitForExit(), 0u);

    EXPECT_EQ(FolderContents(target), std::vector<std::string>{"Setup.exe"});
    EXPECT_FALSE(ClassRegistered());
    EXPECT_TRUE(EntryValues().empty());
    const std::string pending = PendingOperations();
    // Pairs of NT path and empty target, the program first, then its folder; the list ends with a NUL.
    using namespace std::string_literals;
    EXPECT_EQ(Quoted(pending), Quoted("\\??\\"s + installed + "\0\0"s + "\\??\\" + target + "\0\0\0"s));
    EXPECT_NE(Log().find("Scheduled for deletion at the next restart (it is the running program): " + installed),
              std::string::npos)
        << Log();
    EXPECT_NE(Log().find("Scheduled for removal at the next restart (empty once the program is gone): " + target),
              std::string::npos)
        << Log();
}

TEST_F(UninstallTest, NoToTheConfirmationTouchesNothing)
{
    InstallWithTheWizard();
    const auto entry = EntryValues();
    setup = std::make_unique<SetupProcess>(product + "\\Setup.exe", product, "/uninstall /dir=\"" + target + "\"");
    const Box box = setup->WaitForBox(kStartMs);
    EXPECT_EQ(box.text, "Remove Zorvik.Quennix from " + target + "?");
    setup->Press(box, "No");
    EXPECT_EQ(setup->WaitForExit(), kExitCancelled);
    EXPECT_EQ(FolderContents(target).size(), kProductFiles.size() + 1);
    EXPECT_TRUE(ClassRegistered());
    EXPECT_EQ(EntryValues(), entry);
}

TEST_F(UninstallTest, AForeignFileKeepsItsFolder)
{
    InstallWithTheWizard();
    WriteBytes(target + "\\notes.txt", "the administrator's");
    EXPECT_EQ(Run(product + "\\Setup.exe", "/uninstall /quiet /dir=\"" + target + "\" /log=\"" + logFile + "\""), 0u)
        << Log();
    EXPECT_EQ(FolderContents(target), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(ReadBytes(target + "\\notes.txt"), "the administrator's");
    EXPECT_FALSE(ClassRegistered());
    EXPECT_TRUE(EntryValues().empty());
}

// As when the web server holds the component: the run fails and says which file, the rest goes,
// the entry stays; once the file is free, the uninstall that the entry offers finishes the job.
TEST_F(UninstallTest, ComponentHeldOpenFailsThenASecondRunSucceeds)
{
    InstallWithTheWizard();
    const std::string component = target + "\\Quenby.ocx";
    HANDLE held = CreateFileA(component.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const std::string arguments = "/uninstall /quiet /dir=\"" + target + "\" /log=\"" + logFile + "\"";

    EXPECT_EQ(Run(product + "\\Setup.exe", arguments), kExitFailed);
    CloseHandle(held);
    EXPECT_NE(Log().find(component + " is in use and was not deleted."), std::string::npos) << Log();
    EXPECT_EQ(FolderContents(target), (std::vector<std::string>{"Quenby.key", "Quenby.ocx"}));
    EXPECT_EQ(EntryValues()["InstallLocation"], target);

    EXPECT_EQ(Run(product + "\\Setup.exe", arguments), 0u) << Log();
    ExpectAllGone();
}

TEST_F(UninstallTest, AFolderWithoutOurRecordIsRefused)
{
    const std::string foreign = base + "\\Foreign";
    ASSERT_TRUE(CreateDirectoryA(foreign.c_str(), nullptr));
    WriteBytes(foreign + "\\Quenby.ocx", "someone else's");
    WriteBytes(foreign + "\\Setup.exe", "someone else's");
    const std::string refusal = "There is no installation of Zorvik.Quennix in " + foreign + ".";

    EXPECT_EQ(Run(product + "\\Setup.exe", "/uninstall /quiet /dir=\"" + foreign + "\" /log=\"" + logFile + "\""),
              kExitFailed);
    EXPECT_NE(Log().find(refusal), std::string::npos) << Log();
    EXPECT_EQ(FolderContents(foreign), (std::vector<std::string>{"Quenby.ocx", "Setup.exe"}));

    // With the boxes: the refusal is the only one.
    setup = std::make_unique<SetupProcess>(product + "\\Setup.exe", product, "/uninstall /dir=\"" + foreign + "\"");
    const Box box = setup->WaitForBox(kStartMs);
    EXPECT_EQ(box.text, refusal);
    EXPECT_EQ(box.caption, kTitle);
    setup->Press(box, "OK");
    EXPECT_EQ(setup->WaitForExit(), kExitFailed);
    EXPECT_EQ(FolderContents(foreign), (std::vector<std::string>{"Quenby.ocx", "Setup.exe"}));
    EXPECT_EQ(ReadBytes(foreign + "\\Quenby.ocx"), "someone else's");
}
