// Removing the product with the real Setup.exe under Wine: installed by the wizard, removed by
// "Setup.exe /uninstall", quiet and with its boxes answered from outside.
#include "driver.h"
#include "SampleProduct.h"
#include "TestFolders.h"

#include "RegistryTraces.h"
#include "TestUtil.h"
#include "fixtures/fixture_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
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
using testutil::DriveMapped;

namespace {

const std::string kTitle = "Zorvik.Quennix Setup";
const std::string kPendingKey = "System\\CurrentControlSet\\Control\\Session Manager";
constexpr DWORD kExitFailed = 1603;
constexpr DWORD kExitCancelled = 1602;
constexpr DWORD kExitRestart = 3010;
constexpr DWORD kExitNotInstalled = 1605;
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
        base = FreshTestFolder("e2e-uninstall");
        ASSERT_FALSE(base.empty()) << "no folder for the test";
        product = base + "\\product";
        target = base + "\\Inst";
        logFile = base + "\\uninstall.log";
        ASSERT_TRUE(CopyProductFiles(WinPath(E2E_PRODUCT_DIR), product));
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
    // The product's files together take 2 MiB and one byte (License.txt makes up the rest): the
    // entry's size is in whole KiB, rounded up.
    std::size_t others = 0;
    for (const std::string& file : kProductFiles)
        if (file != "License.txt")
            others += ReadBytes(product + "\\" + file).size();
    ASSERT_LT(others, std::size_t{2 * 1024 * 1024});
    WriteBytes(product + "\\License.txt", std::string(2 * 1024 * 1024 + 1 - others, 'x'));
    InstallWithTheWizard();
    // The entry the installation wrote, with the version resource of Setup.exe.
    const std::map<std::string, std::string> expected = {
        {"DisplayName", "Zorvik.Quennix"},
        {"DisplayVersion", SETUP_VERSION},
        {"Publisher", "Zorvik"},
        {"InstallLocation", target},
        {"DisplayIcon", target + "\\Setup.exe,0"},
        {"UninstallString", "\"" + target + "\\Setup.exe\" /uninstall"},
        {"QuietUninstallString", "\"" + target + "\\Setup.exe\" /uninstall /quiet"},
        {"EstimatedSize", "2049"},
        {"NoModify", "1"},
        {"NoRepair", "1"},
        // The component's own version: the sample component has none, so its SHA-256.
        {"Comments", "Quenby.ocx SHA-256 " + testutil::Sha256Hex(ReadBytes(product + "\\Quenby.ocx"))},
    };
    std::map<std::string, std::string> values = EntryValues();
    EXPECT_EQ(values["InstallDate"].size(), 8u) << values["InstallDate"];   // yyyymmdd: its day in test_uninstall
    values.erase("InstallDate");
    EXPECT_EQ(values, expected);
    // The source of its events, whose texts the installed Setup.exe holds.
    EXPECT_EQ(testutil::EventMessageFile(), target + "\\Setup.exe");

    EXPECT_EQ(Run(product + "\\Setup.exe", "/uninstall /quiet /dir=\"" + target + "\" /log=\"" + logFile + "\""), 0u)
        << Log();
    ExpectAllGone();
    EXPECT_EQ(testutil::EventMessageFile(), "") << "the event source is still registered";
    EXPECT_NE(Log().find("Zorvik.Quennix was removed."), std::string::npos) << Log();
    EXPECT_EQ(testutil::PendingRenamesRaw(), "") << "nothing was left for the restart";

    // The same removal once more, as a deployment tool repeats it: nothing is installed, and it
    // says so with msiexec's code for that.
    EXPECT_EQ(Run(product + "\\Setup.exe", "/uninstall /quiet /dir=\"" + target + "\" /log=\"" + logFile + "\""),
              kExitNotInstalled)
        << Log();
    EXPECT_NE(Log().find("Message: Zorvik.Quennix is not installed: the list of installed programs has no entry for it, "
                         "and " + target + " holds no installation record (Quenby.key). Nothing was removed."),
              std::string::npos)
        << Log();
}

// The installed Setup.exe, started as the list of installed programs starts it (the confirmation
// and the result answered), finds its folder by the record beside it. It cannot delete itself
// while it runs: it moves itself aside to a name of its own, which and then the folder it leaves
// to the restart; a copy of it in the temporary folder, which waits for it to end, then deletes
// both and takes them off the restart's list, and the copy goes once it has ended itself. Nothing
// is left, and nothing waits for the restart.
TEST_F(UninstallTest, FromTheInstalledSetupWithTheBoxes)
{
    InstallWithTheWizard();
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const auto copies = [&temp] {
        std::vector<std::string> found;
        for (const std::string& name : FolderContents(temp))
            if (name.size() == 12 && name[0] == '~' && name.compare(8, 4, ".exe") == 0)
                found.push_back(name);
        return found;
    };
    ASSERT_TRUE(copies().empty()) << "copies of Setup left by an earlier run";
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

    for (const DWORD start = GetTickCount(); (Exists(target) || !copies().empty()) && GetTickCount() - start < 20000;)
        Sleep(100);
    EXPECT_FALSE(Exists(target)) << ::testing::PrintToString(FolderContents(target));
    EXPECT_TRUE(copies().empty()) << "the copy of Setup outlived its work";
    EXPECT_FALSE(ClassRegistered());
    EXPECT_TRUE(EntryValues().empty());
    EXPECT_EQ(testutil::PendingRenamesRaw().find(testutil::AsStored(target)), std::string::npos)
        << "the removal leaves work to the restart";
    const std::string log = Log();
    const std::string moved = installed + " is in use by this program: moved aside to ";
    const std::string::size_type at = log.find(moved);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string aside = log.substr(at + moved.size(), target.size() + 13);
    EXPECT_NE(log.find("Deleted once this program has ended, by a copy of it in the temporary folder:\r\n"
                       "                         " + aside + "\r\n                         " + target + "\r\n"),
              std::string::npos)
        << log;
}

// A removal with boxes whose component cannot be unregistered: its failure box waits for a person,
// and a deployment meanwhile goes ahead (the lock is given back before the box).
TEST_F(UninstallTest, TheFailureBoxOfARemovalHoldsNoOtherRunBack)
{
    InstallWithTheWizard();
    ASSERT_TRUE(CopyFileA((WinPath(E2E_FIXTURE_DIR) + "\\fixture_server_efail.dll").c_str(),
                          (target + "\\Quenby.ocx").c_str(), FALSE));
    setup = std::make_unique<SetupProcess>(product + "\\Setup.exe", product, "/uninstall /dir=\"" + target + "\"");
    Box box = setup->WaitForBox(kStartMs);
    setup->Press(box, "Yes");
    box = setup->WaitForBox();
    EXPECT_EQ(box.text.rfind("Zorvik.Quennix was not removed completely.", 0), 0u) << box.text;
    // (A reinstall: one installation a computer.)
    SetupProcess meanwhile(product + "\\Setup.exe", product, "/quiet /dir=\"" + target + "\"");
    EXPECT_EQ(meanwhile.WaitForExit(kRunMs), 0u);
    EXPECT_EQ(ReadBytes(target + "\\Quenby.ocx"), ReadBytes(product + "\\Quenby.ocx"));
    setup->Press(box, "OK");
    EXPECT_EQ(setup->WaitForExit(), kExitFailed);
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

// As when a program holds the component open without delete sharing: it can be neither deleted
// nor moved, so it is deleted at the restart where it is; the rest goes, the entry too, and the
// run ends 3010 (a restart completes the removal) and says which file waits.
TEST_F(UninstallTest, ComponentHeldOpenIsDeletedAtTheRestart)
{
    InstallWithTheWizard();
    const std::string component = target + "\\Quenby.ocx";
    HANDLE held = CreateFileA(component.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const std::string arguments = "/uninstall /quiet /dir=\"" + target + "\" /log=\"" + logFile + "\"";

    EXPECT_EQ(Run(product + "\\Setup.exe", arguments), kExitRestart);
    CloseHandle(held);
    EXPECT_NE(Log().find(component + " is in use by another program and cannot be moved: it is deleted at the next restart"),
              std::string::npos)
        << Log();
    EXPECT_EQ(FolderContents(target), std::vector<std::string>{"Quenby.ocx"});
    EXPECT_FALSE(ClassRegistered());
    EXPECT_TRUE(EntryValues().empty());
    using namespace std::string_literals;
    EXPECT_EQ(testutil::PendingRenamesRaw(),
              testutil::AsStored("\\??\\"s + component + "\0\0"s + "\\??\\" + target + "\0\0\0"s));
}

// A folder that is no installation: without our record and with no entry, nothing is installed
// (1605); with a record that names another folder, or while the entry names another one, it is
// refused (1603). Either way nothing in it is touched.
TEST_F(UninstallTest, AFolderThatIsNoInstallationIsLeftAlone)
{
    const std::string foreign = base + "\\Foreign";
    const std::string other = base + "\\Other";
    const struct {
        const char* name;
        const char* record;   // the folder's Quenby.key, empty: none
        bool entry;           // an entry in the list names another folder
        DWORD exitCode;
        std::string said;
    } cases[] = {
        {"no record, no entry", "", false, kExitNotInstalled,
         "Zorvik.Quennix is not installed: the list of installed programs has no entry for it, and " + foreign +
             " holds no installation record (Quenby.key). Nothing was removed."},
        {"a record of another installation", "InstallDir=C:\\Elsewhere\r\n", false, kExitFailed,
         "There is no installation of Zorvik.Quennix in " + foreign + ".\nIts Quenby.key names C:\\Elsewhere."},
        {"no record, the entry names another folder", "", true, kExitFailed,
         "There is no installation of Zorvik.Quennix in " + foreign + "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(foreign);
        ASSERT_TRUE(CreateDirectoryA(foreign.c_str(), nullptr));
        WriteBytes(foreign + "\\Quenby.ocx", "someone else's");
        WriteBytes(foreign + "\\Setup.exe", "someone else's");
        if (*c.record)
            WriteBytes(foreign + "\\Quenby.key", c.record);
        const std::vector<std::string> contents = FolderContents(foreign);
        if (c.entry) {
            ASSERT_EQ(Run(product + "\\Setup.exe", "/quiet /dir=\"" + other + "\"", product), 0u);
        }

        EXPECT_EQ(Run(product + "\\Setup.exe", "/uninstall /quiet /dir=\"" + foreign + "\" /log=\"" + logFile + "\""),
                  c.exitCode);
        EXPECT_NE(Log().find("Message: " + c.said.substr(0, c.said.find('\n'))), std::string::npos) << Log();
        EXPECT_EQ(FolderContents(foreign), contents);

        // With the boxes: that message is the only box.
        setup = std::make_unique<SetupProcess>(product + "\\Setup.exe", product, "/uninstall /dir=\"" + foreign + "\"");
        const Box box = setup->WaitForBox(kStartMs);
        EXPECT_EQ(box.text, c.said);
        EXPECT_EQ(box.caption, kTitle);
        setup->Press(box, "OK");
        EXPECT_EQ(setup->WaitForExit(), c.exitCode);
        EXPECT_EQ(FolderContents(foreign), contents);
        EXPECT_EQ(ReadBytes(foreign + "\\Quenby.ocx"), "someone else's");
        if (c.entry) {
            EXPECT_EQ(EntryValues()["InstallLocation"], other) << "the other installation's entry stays";
        }
    }
}

namespace {

// One removal of the scope table: what is there before, the run, and what must hold after.
struct ScopeCase {
    const char* name;
    std::function<void()> arrange;
    std::function<std::string()> exe;         // the Setup.exe that runs
    std::function<std::string()> arguments;
    std::function<std::string()> currentDir;
    DWORD exitCode;
    std::function<void()> check;
};

}  // namespace

// A removal acts only on the installation it checked: the folder it is run from counts only when
// the record there names that folder, a drive's root loses only our files, an older folder leaves
// the newer installation's registration alone, a reinstall is not hit by the earlier removal's
// schedule, and a failed removal keeps the Setup.exe that the entry runs to try again.
TEST_F(UninstallTest, RemovalScope)
{
    const bool driveR = DriveMapped('R');
    const std::string older = base + "\\Older";
    const std::string decoy = "R:\\decoy." + std::to_string(GetCurrentProcessId());
    // Unquoted: a backslash before a closing quote would escape it ("R:\\" would lose one).
    const auto quietInstall = [this](const std::string& folder) {
        ASSERT_EQ(Run(product + "\\Setup.exe", "/quiet /dir=" + folder, product), 0u) << folder;
    };
    const auto productBytes = [this] {
        std::vector<std::string> bytes;
        for (const std::string& name : FolderContents(product))
            bytes.push_back(name + ":" + ReadBytes(product + "\\" + name));
        return bytes;
    };
    std::vector<std::string> before;
    const auto rootClean = [] {
        for (const std::string& name : FolderContents("R:\\"))
            for (const std::string& file : kProductFiles)
                if (name.rfind(file, 0) == 0 || name == "Quenby.key")
                    DeleteFileA(("R:\\" + name).c_str());
        for (const std::string& copy : testutil::RunCopies("R:\\", ".old"))
            DeleteFileA(("R:\\" + copy).c_str());
    };
    const auto noProductFilesAtTheRoot = [] {
        const std::vector<std::string> aside = testutil::RunCopies("R:\\", ".old");
        for (const std::string& name : FolderContents("R:\\"))
            EXPECT_TRUE(std::find(aside.begin(), aside.end(), name) != aside.end() ||
                        (name != "Quenby.key" && std::find(kProductFiles.begin(), kProductFiles.end(), name) ==
                                                     kProductFiles.end()))
                << "left at the root: " << name;
        EXPECT_TRUE(IsDirectory("R:\\"));
    };

    const ScopeCase cases[] = {
        {"a distribution folder whose record pre-fills the installed folder",
         [&] {
             quietInstall(target);
             WriteBytes(product + "\\Quenby.key", "InstallDir=" + target + "\r\n");
             before = productBytes();
         },
         [&] { return product + "\\Setup.exe"; }, [&] { return "/uninstall /quiet /log=\"" + logFile + "\""; },
         [&] { return product; }, 0,
         [&] {
             EXPECT_EQ(productBytes(), before) << "nothing in the distribution folder is touched";
             EXPECT_FALSE(Exists(target));
             EXPECT_FALSE(ClassRegistered());
             EXPECT_NE(Log().find("The Quenby.key beside " + product + "\\Setup.exe names " + target +
                                  ", not its own folder: " + product + " is not an installation"),
                       std::string::npos)
                 << Log();
         }},
        {"the same with no entry to go on to",
         [&] {
             quietInstall(target);
             DeleteEntry();
             WriteBytes(product + "\\Quenby.key", "InstallDir=" + target + "\r\n");
             before = productBytes();
         },
         [&] { return product + "\\Setup.exe"; }, [&] { return "/uninstall /quiet /log=\"" + logFile + "\""; },
         [&] { return product; }, kExitNotInstalled,
         [&] {
             EXPECT_EQ(productBytes(), before);
             EXPECT_EQ(FolderContents(target).size(), kProductFiles.size() + 1);
             EXPECT_TRUE(ClassRegistered());
             EXPECT_NE(Log().find("Zorvik.Quennix is not installed: the list of installed programs has no entry for it, "
                                  "and no /dir= was given. Nothing was removed.\r\n"),
                       std::string::npos)
                 << Log();
             EXPECT_NE(Log().find("The Quenby.key beside " + product + "\\Setup.exe names " + target +
                                  ", not its own folder: " + product + " is not an installation."),
                       std::string::npos)
                 << Log();
         }},
        {"a drive's root with a record, from its own Setup.exe",
         [&] {
             rootClean();
             WriteBytes("R:\\keep.txt", "the drive's own");
             quietInstall("R:\\\\");
         },
         [&] { return std::string("R:\\Setup.exe"); }, [&] { return "/uninstall /quiet /log=\"" + logFile + "\""; },
         [&] { return std::string("R:\\"); }, 0,
         [&] {
             noProductFilesAtTheRoot();
             EXPECT_EQ(ReadBytes("R:\\keep.txt"), "the drive's own");
             EXPECT_FALSE(ClassRegistered());
             EXPECT_TRUE(EntryValues().empty());
             EXPECT_NE(Log().find("Kept the folder R:\\: it is the root of a drive"), std::string::npos) << Log();
             DeleteFileA("R:\\keep.txt");
             rootClean();
         }},
        {"/dir=R:\\ from a folder on that drive that holds files of the product's names",
         [&] {
             rootClean();
             quietInstall("R:\\\\");
             RemoveTree(decoy);
             CreateDirectoryA(decoy.c_str(), nullptr);
             for (const std::string& file : kProductFiles)
                 WriteBytes(decoy + "\\" + file, "not the installation");
         },
         [&] { return product + "\\Setup.exe"; },
         [&] { return "/uninstall /quiet /dir=R:\\ /log=\"" + logFile + "\""; }, [&] { return decoy; }, 0,
         [&] {
             noProductFilesAtTheRoot();
             EXPECT_EQ(FolderContents(decoy).size(), kProductFiles.size());
             for (const std::string& file : kProductFiles)
                 EXPECT_EQ(ReadBytes(decoy + "\\" + file), "not the installation") << file;
             RemoveTree(decoy);
             rootClean();
         }},
        {"an older folder while a newer one is installed",
         [&] {
             // One installation a computer: the newer one goes elsewhere once the list no longer
             // names the older (as the wizard, whose user chose the folder, would put it there).
             quietInstall(older);
             DeleteEntry();
             quietInstall(target);
         },
         [&] { return older + "\\Setup.exe"; }, [&] { return "/uninstall /quiet /log=\"" + logFile + "\""; },
         [&] { return base; }, 0,
         [&] {
             EXPECT_EQ(testutil::RegisteredServerPath(), target + "\\Quenby.ocx") << "the newer installation's";
             EXPECT_EQ(EntryValues()["InstallLocation"], target);
             EXPECT_EQ(FolderContents(target).size(), kProductFiles.size() + 1);
             EXPECT_FALSE(Exists(older + "\\Quenby.ocx"));
             EXPECT_NE(Log().find("Left the registration alone: it belongs to the installation in " + target),
                       std::string::npos)
                 << Log();
         }},
        {"a reinstall before the restart",
         [&] {
             quietInstall(target);
             ASSERT_EQ(Run(target + "\\Setup.exe", "/uninstall /quiet", target), 0u);
         },
         [&] { return product + "\\Setup.exe"; }, [&] { return "/quiet /dir=\"" + target + "\""; },
         [&] { return product; }, 0,
         [&] {
             EXPECT_EQ(ReadBytes(target + "\\Setup.exe"), ReadBytes(product + "\\Setup.exe"));
             for (const auto& [source, renamed] : testutil::PendingRenames())
                 for (const std::string& file : kProductFiles)
                     EXPECT_NE(source, "\\??\\" + target + "\\" + file) << "the restart would delete the new " << file;
         }},
        {"a failed removal from another copy, then the entry's own command",
         [&] {
             quietInstall(target);
             ASSERT_TRUE(CopyFileA((WinPath(E2E_FIXTURE_DIR) + "\\fixture_server_efail.dll").c_str(),
                                   (target + "\\Quenby.ocx").c_str(), FALSE));
             ASSERT_EQ(Run(product + "\\Setup.exe", "/uninstall /quiet /dir=\"" + target + "\"", base), kExitFailed);
             ASSERT_EQ(FolderContents(target), (std::vector<std::string>{"Quenby.key", "Quenby.ocx", "Setup.exe"}));
             ASSERT_TRUE(CopyFileA((product + "\\Quenby.ocx").c_str(), (target + "\\Quenby.ocx").c_str(), FALSE));
         },
         // The entry's UninstallString, as the list of installed programs runs it.
         [&] { return target + "\\Setup.exe"; }, [&] { return "/uninstall /quiet /log=\"" + logFile + "\""; },
         [&] { return base; }, 0,
         [&] {
             EXPECT_FALSE(ClassRegistered());
             EXPECT_TRUE(EntryValues().empty());
             // The running program, moved aside, and the folder go once it has ended.
             for (const DWORD start = GetTickCount(); Exists(target) && GetTickCount() - start < 20000;)
                 Sleep(100);
             EXPECT_FALSE(Exists(target)) << ::testing::PrintToString(FolderContents(target));
         }},
    };
    for (const ScopeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        if (!driveR && (name.find("R:") != std::string::npos || name.find("drive") != std::string::npos)) {
            ADD_FAILURE() << "drive R: is not mapped in this prefix";
            continue;
        }
        c.arrange();
        if (::testing::Test::HasFatalFailure())
            return;
        EXPECT_EQ(Run(c.exe(), c.arguments(), c.currentDir()), c.exitCode) << Log();
        c.check();
        setup.reset();
        DeleteEntry();
        RegDeleteTreeA(HKEY_CLASSES_ROOT, (std::string("CLSID\\") + FIXTURE_SERVER_CLSID).c_str());
        DeleteFileA((product + "\\Quenby.key").c_str());
        DeleteFileA(logFile.c_str());
        RemoveTree(target);
        RemoveTree(older);
    }
}

// An entry whose folder was deleted by hand: the removal takes away the entry, the event source and
// the classes registered from that folder (nothing else), and is done; answered No, it changes
// nothing.
TEST_F(UninstallTest, AnEntryWhoseFolderWasDeletedByHandIsRemovedWithWhatPointsThere)
{
    ASSERT_EQ(Run(product + "\\Setup.exe", "/quiet /dir=\"" + target + "\"", product), 0u);
    ASSERT_TRUE(ClassRegistered());
    RemoveTree(target);
    // A class of another program, served from another folder, stays.
    const std::string foreignClass = "CLSID\\{6B1C6E1A-0F43-4E5C-9D6B-2A7C1D0F3E11}";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, (foreignClass + "\\InprocServer32").c_str(), 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::string foreignServer = base + "\\Other\\Other.dll";
    RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(foreignServer.c_str()),
                   static_cast<DWORD>(foreignServer.size() + 1));
    RegCloseKey(key);

    setup = std::make_unique<SetupProcess>(product + "\\Setup.exe", product, "/uninstall");
    const Box box = setup->WaitForBox(kStartMs);
    EXPECT_EQ(box.text, "Remove Zorvik.Quennix from the list of installed programs? Its folder " + target +
                            " no longer holds an installation.");
    setup->Press(box, "No");
    EXPECT_EQ(setup->WaitForExit(), kExitCancelled);
    EXPECT_EQ(EntryValues()["InstallLocation"], target);

    EXPECT_EQ(Run(product + "\\Setup.exe", "/uninstall /quiet /log=\"" + logFile + "\""), 0u) << Log();
    ExpectAllGone();
    EXPECT_EQ(testutil::EventMessageFile(), "");
    HKEY progId = nullptr;
    EXPECT_NE(RegOpenKeyExA(HKEY_CLASSES_ROOT, FIXTURE_PROGID, 0, KEY_READ, &progId), ERROR_SUCCESS)
        << "the ProgID still names the class";
    char server[MAX_PATH] = "";
    LONG size = sizeof server;
    EXPECT_EQ(RegQueryValueA(HKEY_CLASSES_ROOT, (foreignClass + "\\InprocServer32").c_str(), server, &size), ERROR_SUCCESS);
    EXPECT_EQ(server, foreignServer);
    RegDeleteTreeA(HKEY_CLASSES_ROOT, foreignClass.c_str());
    for (const std::string& line :
         {"Removing the entry of Zorvik.Quennix: " + target + " no longer holds an installation",
          "Removed the class " + std::string(FIXTURE_SERVER_CLSID) + " (" + target + "\\Quenby.ocx)",
          std::string("Removed the ProgID " FIXTURE_PROGID), std::string("Removed the event source \"Zorvik.Quennix Setup\""),
          std::string("Outcome: removed the entry of an installation that was no longer there")})
        EXPECT_NE(Log().find(line), std::string::npos) << line << "\n" << Log();

    // Removed twice, as a deployment tool repeats it: nothing is installed any more.
    EXPECT_EQ(Run(product + "\\Setup.exe", "/uninstall /quiet"), kExitNotInstalled);
}

// The question names the folder the removal works on: a bare drive is its root.
TEST_F(UninstallTest, TheQuestionNamesTheRootOfABareDrive)
{
    if (!DriveMapped('R'))
        GTEST_SKIP() << "drive R: is not mapped in this prefix";
    ASSERT_FALSE(Exists("R:\\Quenby.key")) << "R: holds an installation already";
    ASSERT_EQ(Run(product + "\\Setup.exe", "/quiet /dir=R:\\\\", product), 0u);
    setup = std::make_unique<SetupProcess>(product + "\\Setup.exe", product, "/uninstall /dir=R:");
    const Box box = setup->WaitForBox(kStartMs);
    EXPECT_EQ(box.text, "Remove Zorvik.Quennix from R:\\?");
    setup->Press(box, "No");
    EXPECT_EQ(setup->WaitForExit(), kExitCancelled);
    EXPECT_TRUE(Exists("R:\\Quenby.key"));
    EXPECT_EQ(Run(product + "\\Setup.exe", "/uninstall /quiet /dir=R:"), 0u);
    for (const std::string& file : kProductFiles)
        EXPECT_FALSE(Exists("R:\\" + file)) << file;
    EXPECT_FALSE(Exists("R:\\Quenby.key"));
}
