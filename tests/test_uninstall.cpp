// The entry in the list of installed programs and the uninstall procedure, on real folders, the
// fixture component and the registry of the test prefix.
#include "RegistryTraces.h"
#include "wizard/SetupWiz.h"
#include "TestUtil.h"
#include "install/FilesInUse.h"
#include "removal/Uninstall.h"
#include "install/OldCopies.h"
#include "install/InstallFolder.h"
#include "install/UninstallEntry.h"
#include "fixtures/fixture_ids.h"
#include "platform/Dialogs.h"
#include "platform/SysUtils.h"

#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

using namespace testutil;

namespace {

const std::string serverKey = std::string("CLSID\\") + FIXTURE_SERVER_CLSID;
const std::string pendingKey = "System\\CurrentControlSet\\Control\\Session Manager";

bool ServerRegistered()
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, serverKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// The pending deletions at restart, as the system lists them (source names of the pairs with an
// empty target, in their NT form).
std::vector<std::string> ScheduledDeletions()
{
    std::vector<std::string> pending;
    for (const auto& [source, target] : testutil::PendingRenames())
        if (target.empty())
            pending.push_back(source);
    return pending;
}

// Removes this test's pending deletions again (so that the prefix's next start does not run them).
void ForgetScheduledDeletions()
{
    RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, pendingKey.c_str(), "PendingFileRenameOperations");
}

// Records what the user would see and what goes to the log.
class RecordingUi : public InstallUi {
public:
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    void SetCursor(TCursor value) override
    {
        if (value != cursor)
            cursors.push_back(value == crHourGlass ? "busy" : value == crDefault ? "normal" : "other");
        cursor = value;
    }
    void Progress(const std::string& line) override { log.push_back(line); }

    std::string LogText() const
    {
        std::string text;
        for (const std::string& line : log)
            text += line + "\n";
        return text;
    }

    std::vector<std::string> messages;
    std::vector<std::string> cursors;
    std::vector<std::string> log;
    TCursor cursor = crDefault;
};

// Each test has the product (the fixture server as the component) in its own folder, which is
// the current directory, and installs it into "installed" below it with the real procedure.
class Uninstall : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        RegDeleteTreeA(HKEY_CLASSES_ROOT, serverKey.c_str());
        DeleteEntry();
        const std::string server = ReadBytes(FixtureFile("fixture_server.dll"));
        ASSERT_EQ(server.rfind("<cannot open", 0), std::string::npos) << server;
        for (int i = 0; i < FilesToCopyCount; ++i)
            WriteBytes(Path(FilesToCopy[i]), i == 0 ? server : std::string(1000 + 500 * i, 'x'));
        previousHandler = SetShowMessageHandler([this](const std::string& text) { ui.messages.push_back("box " + text); });
        target = Path("installed");
    }

    void TearDown() override
    {
        SetShowMessageHandler(previousHandler);
        RegDeleteTreeA(HKEY_CLASSES_ROOT, serverKey.c_str());
        DeleteEntry();
        TempDirTest::TearDown();
    }

    void Install(const std::string& folder)
    {
        TStringList record;
        RecordingUi installUi;
        ASSERT_TRUE(RunInstallation(folder, record, installUi)) << ::testing::PrintToString(installUi.messages);
    }

    // "true", "false" or "error: <message>".
    std::string Remove(const std::string& folder, const std::string& runningProgram = "")
    {
        ui = RecordingUi();
        std::string result;
        try {
            OldCopies oldCopies;
            result = RunUninstall(Product, folder, runningProgram, ui, oldCopies) ? "true" : "false";
            if (result == "true") {
                oldCopies.Finish(ui);
                TidyRemovedFolder(folder, ui);
            }
        } catch (const Exception& e) {
            result = "error: " + e.Message();
        }
        EXPECT_EQ(ui.cursor, crDefault) << "cursor left busy after " << result;
        return result;
    }

    RecordingUi ui;
    ShowMessageHandler previousHandler;
    std::string target;
};

}  // namespace

TEST_F(Uninstall, InstallationWritesTheEntryInThe32BitView)
{
    // The product's files together take 1 MiB and one byte: the last file makes up the rest.
    // The size is rounded up to whole KiB: 1025, not 1024.
    std::size_t others = 0;
    for (int i = 0; i < FilesToCopyCount - 1; ++i)
        others += ReadBytes(Path(FilesToCopy[i])).size();
    ASSERT_LT(others, std::size_t{1024 * 1024});
    WriteBytes(Path(FilesToCopy[FilesToCopyCount - 1]), std::string(1024 * 1024 + 1 - others, 'x'));
    Install(target + "\\");
    const std::string full = FullPath(target);

    const std::map<std::string, std::string> expected = {
        {"DisplayName", "Zorvik.Quennix"},
        {"InstallLocation", full},
        {"DisplayIcon", full + "\\Setup.exe,0"},
        {"UninstallString", "\"" + full + "\\Setup.exe\" /uninstall"},
        {"QuietUninstallString", "\"" + full + "\\Setup.exe\" /uninstall /quiet"},
        {"EstimatedSize", "1025"},
        {"NoModify", "1"},
        {"NoRepair", "1"},
        // The component without a version resource: its SHA-256.
        {"Comments", "Quenby.ocx SHA-256 " + Sha256Hex(ReadBytes(Path("Quenby.ocx")))},
    };
    // The test program has no version resource: no version or publisher (Setup.exe's are checked
    // end to end).
    std::map<std::string, std::string> values = EntryValues();
    // The day of the installation, as the list keeps it (yyyymmdd): today's, or yesterday's when
    // the test ran over midnight.
    SYSTEMTIME now;
    GetLocalTime(&now);
    const std::string today = std::to_string(now.wYear * 10000 + now.wMonth * 100 + now.wDay);
    EXPECT_TRUE(values["InstallDate"] == today || (now.wHour == 0 && values["InstallDate"] < today))
        << values["InstallDate"] << ", today " << today;
    values.erase("InstallDate");
    EXPECT_EQ(values, expected);
#ifdef _WIN64
    EXPECT_TRUE(EntryValues(KEY_WOW64_64KEY).empty()) << "the entry belongs in the 32-bit view only";
#endif
}

// The component's own version in the entry: its file version where it has one.
TEST_F(Uninstall, TheEntryNamesTheComponentsFileVersion)
{
    ASSERT_TRUE(CreateDirectoryA(target.c_str(), nullptr));
    CopyWithVersion(SETUP_EXE, target + "\\Quenby.ocx", "3.2.0.1");
    WriteUninstallEntry(Product, target);
    EXPECT_EQ(EntryValues()["Comments"], "Quenby.ocx 3.2.0.1");
    // None at all without the file, rather than a stale one of an earlier installation.
    DeleteFileA((target + "\\Quenby.ocx").c_str());
    WriteUninstallEntry(Product, target);
    EXPECT_EQ(EntryValues().count("Comments"), 0u);
}

TEST_F(Uninstall, ReinstallingElsewhereMovesTheEntry)
{
    Install(target);
    const std::string other = Path("other place");
    Install(other);
    const auto values = EntryValues();
    EXPECT_EQ(values.at("InstallLocation"), FullPath(other));
    EXPECT_EQ(values.at("UninstallString"), "\"" + FullPath(other) + "\\Setup.exe\" /uninstall");

    // Removing the older folder leaves the newer installation's entry and registration alone.
    EXPECT_EQ(Remove(target), "true");
    EXPECT_FALSE(IsDirectory(target));
    EXPECT_EQ(EntryValues().at("InstallLocation"), FullPath(other));
    EXPECT_EQ(RegisteredServerPath(), FullPath(other + "\\Quenby.ocx"));
    EXPECT_NE(ui.LogText().find("Left the registration alone: it belongs to the installation in " + FullPath(other)),
              std::string::npos)
        << ui.LogText();

    // The newer one, removed in turn, takes its registration with it.
    EXPECT_EQ(Remove(other), "true");
    EXPECT_EQ(RegisteredServerPath(), "");
    EXPECT_TRUE(EntryValues().empty());
}

TEST_F(Uninstall, FailedInstallationWritesNoEntry)
{
    ASSERT_TRUE(DeleteFileA(Path("License.txt").c_str()));
    TStringList record;
    RecordingUi installUi;
    EXPECT_FALSE(RunInstallation(target, record, installUi));
    EXPECT_TRUE(EntryValues().empty());
}

// An entry the program may not write: the installation does not count as complete, and the error
// passes out as the record's would (to the wizard's error box).
TEST_F(Uninstall, AnEntryThatCannotBeWrittenFailsTheInstallation)
{
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kEntryKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Everyone may read, delete and change the permissions, nobody may set a value.
    PSECURITY_DESCRIPTOR readOnly = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;KRSDWD;;;WD)", SDDL_REVISION_1, &readOnly,
                                                                     nullptr));
    const LONG secured = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, readOnly);
    LocalFree(readOnly);
    RegCloseKey(key);
    ASSERT_EQ(secured, ERROR_SUCCESS);

    TStringList record;
    RecordingUi installUi;
    std::string error = "<no error>";
    try {
        RunInstallation(target, record, installUi);
    } catch (const Exception& e) {
        error = e.Message();
    }
    // The system's text for "access denied", as Windows and as Wine word it.
    const std::string prefix = "Could not add Zorvik.Quennix to the list of installed programs.\n";
    EXPECT_TRUE(testutil::OneOf(error, {prefix + "Access is denied", prefix + "Access denied"}));
    EXPECT_TRUE(Exists(target + "\\Quenby.key")) << "the steps before the entry ran";
    EXPECT_EQ(installUi.cursor, crDefault);
}

TEST_F(Uninstall, RemovesEverythingItInstalled)
{
    Install(target);
    ASSERT_TRUE(ServerRegistered());
    SetCurrentDirectoryA(target.c_str());   // the folder that goes is the current directory, too

    EXPECT_EQ(Remove(target), "true");
    EXPECT_FALSE(ServerRegistered()) << "the component's class key stays";
    EXPECT_FALSE(Exists(target)) << ::testing::PrintToString(FolderContents(target));
    EXPECT_TRUE(EntryValues().empty());
    EXPECT_TRUE(ui.messages.empty()) << ::testing::PrintToString(ui.messages);
    EXPECT_EQ(ui.cursors, (std::vector<std::string>{"busy", "normal"}));
    EXPECT_NE(ui.LogText().find("Removed the folder " + FullPath(target)), std::string::npos) << ui.LogText();
}

TEST_F(Uninstall, KeepsForeignFilesAndTheirFolder)
{
    Install(target);
    WriteBytes(target + "\\web.config", "not ours");
    ASSERT_TRUE(CreateDirectoryA((target + "\\logs").c_str(), nullptr));

    EXPECT_EQ(Remove(target), "true");
    EXPECT_EQ(FolderContents(target), (std::vector<std::string>{"logs", "web.config"}));
    EXPECT_EQ(ReadBytes(target + "\\web.config"), "not ours");
    EXPECT_FALSE(ServerRegistered());
    EXPECT_TRUE(EntryValues().empty());
}

// As the web server holds the component: loaded by a process (it can be renamed), or open without
// delete sharing (it cannot). Either way the product is removed at once; the loaded one is moved
// aside and deleted at the restart, the held one is deleted at the restart where it is, which
// the caller reports as a restart that completes the removal.
TEST_F(Uninstall, ComponentInUseIsLeftToTheRestart)
{
    for (const bool loaded : {true, false}) {
        SCOPED_TRACE(loaded ? "loaded" : "held open");
        ForgetScheduledDeletions();
        Install(target);
        const std::string component = FullPath(target + "\\Quenby.ocx");
        HMODULE module = nullptr;
        UniqueFile held;
        if (loaded) {
            module = LoadLibraryA(component.c_str());
            ASSERT_NE(module, nullptr);
        } else {
            held.Reset(CreateFileA(component.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
            ASSERT_TRUE(held);
        }

        EXPECT_EQ(Remove(target), "true") << ::testing::PrintToString(ui.messages);
        const std::vector<std::string> pending = ScheduledDeletions();
        const std::vector<std::string> left = FolderContents(target);
        held.Reset();
        if (module)
            FreeLibrary(module);
        ForgetScheduledDeletions();

        EXPECT_TRUE(ui.messages.empty()) << ::testing::PrintToString(ui.messages);
        EXPECT_FALSE(ServerRegistered());
        EXPECT_TRUE(EntryValues().empty());
        ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
        const std::string remaining = FullPath(target + "\\" + left[0]);
        if (loaded) {
            EXPECT_EQ(testutil::RunCopies(target, ".old").size(), 1u) << left[0] << " is no name of a moved-aside copy";
            EXPECT_TRUE(ui.restartPending.empty()) << "nothing needs the restart: the product is gone";
            // Who holds it is the Restart Manager's to say (Wine's names nobody: "another program").
            EXPECT_NE(ui.LogText().find(component + " is in use by "), std::string::npos) << ui.LogText();
            EXPECT_NE(ui.LogText().find(": moved aside to " + remaining + ", which is deleted at the next restart"),
                      std::string::npos)
                << ui.LogText();
        } else {
            EXPECT_EQ(left[0], "Quenby.ocx");
            EXPECT_EQ(ui.restartPending, std::vector<std::string>{component});
            EXPECT_NE(ui.LogText().find(" and cannot be moved: it is deleted at the next restart"), std::string::npos)
                << ui.LogText();
        }
        // The file first, then its folder, which is empty once the file has gone.
        EXPECT_EQ(pending, (std::vector<std::string>{"\\??\\" + remaining, "\\??\\" + FullPath(target)}));
        RemoveTree(target);
    }
}

// Nothing of another installation is touched, whichever way the folder was found.
TEST_F(Uninstall, UnregistrationThatFailsKeepsWhatTheRetryNeeds)
{
    Install(target);
    ForgetScheduledDeletions();
    // A component whose unregistration fails: it, its record, the installed Setup.exe and the
    // entry stay, so that the entry's uninstall command can run again.
    const std::string failing = ReadBytes(FixtureFile("fixture_server_efail.dll"));
    ASSERT_EQ(failing.rfind("<cannot open", 0), std::string::npos);
    WriteBytes(target + "\\Quenby.ocx", failing);

    EXPECT_EQ(Remove(target), "false");
    EXPECT_EQ(FolderContents(target), (std::vector<std::string>{"Quenby.key", "Quenby.ocx", "Setup.exe"}));
    EXPECT_EQ(EntryValues().at("UninstallString"), "\"" + FullPath(target) + "\\Setup.exe\" /uninstall");
    EXPECT_TRUE(ScheduledDeletions().empty()) << ::testing::PrintToString(ScheduledDeletions());
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].rfind("Zorvik.Quennix was not removed completely.\n\n" + FullPath(target) +
                                       "\\Quenby.ocx was not unregistered and was kept: ",
                                   0),
              0u)
        << ui.messages[0];
    // The result behind the routine's message, and no word of stopping IIS, which a removal never needs.
    EXPECT_NE(ui.messages[0].find("(DllUnregisterServer returned 0x80004005"), std::string::npos) << ui.messages[0];
    EXPECT_EQ(ui.messages[0].find("IIS"), std::string::npos) << ui.messages[0];
}

TEST_F(Uninstall, RefusesAFolderWithoutOurRecordAndTouchesNothing)
{
    Install(target);
    ASSERT_TRUE(DeleteFileA((target + "\\Quenby.key").c_str()));
    const auto entry = EntryValues();
    const auto before = FolderContents(target);

    const struct {
        std::string folder;
        std::string error;
    } cases[] = {
        {target, "error: There is no installation of Zorvik.Quennix in " + target + "."},
        {Path("nowhere"), "error: There is no installation of Zorvik.Quennix in " + Path("nowhere") + "."},
        {"  ", "error: There is no installation of Zorvik.Quennix in (no folder)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(Remove(c.folder), c.error);
        EXPECT_TRUE(ui.cursors.empty()) << "nothing starts before the refusal";
    }
    EXPECT_EQ(FolderContents(target), before);
    EXPECT_TRUE(ServerRegistered());
    EXPECT_EQ(EntryValues(), entry);
}

// The running program (here a real one, started from the folder) cannot be deleted: it is moved
// aside to a name of its own first, so that a later installation's Setup.exe is never what the
// restart deletes, and that name and then the folder are scheduled.
TEST_F(Uninstall, TheRunningProgramIsMovedAsideAndLeftToTheRestart)
{
    Install(target);
    ForgetScheduledDeletions();
    const std::string self = FullPath(target + "\\Setup.exe");
    ASSERT_TRUE(CopyFileA(FixtureFile("fixture_holder.exe").c_str(), self.c_str(), FALSE));
    // The holder program, run as the installed Setup.exe: a running program in the folder.
    FileHolder running("load", FixtureFile("fixture_server.dll"), self);
    ASSERT_TRUE(running.Held());

    EXPECT_EQ(Remove(target, self), "true") << ::testing::PrintToString(ui.messages);
    const std::vector<std::string> pending = ScheduledDeletions();
    ForgetScheduledDeletions();
    const std::vector<std::string> left = FolderContents(target);
    ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
    EXPECT_EQ(testutil::RunCopies(target, ".old").size(), 1u) << left[0] << " is no name of a moved-aside copy";
    const std::string aside = FullPath(target + "\\" + left[0]);
    EXPECT_EQ(pending, (std::vector<std::string>{"\\??\\" + aside, "\\??\\" + FullPath(target)}));
    EXPECT_TRUE(ui.restartPending.empty());
    EXPECT_FALSE(ServerRegistered());
    EXPECT_TRUE(EntryValues().empty());
    const std::string log = ui.LogText();
    EXPECT_NE(log.find(self + " is in use by this program: moved aside to " + aside + ", which is deleted at the next restart"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Scheduled for removal at the next restart (empty once the files due then are gone): " +
                       FullPath(target)),
              std::string::npos)
        << log;
}

TEST_F(Uninstall, FindsTheFolderBySwitchRecordOrEntry)
{
    Install(target);
    const std::string elsewhere = Path("elsewhere\\Setup.exe");
    // A distribution folder whose record pre-fills the installed folder: not an installation.
    const std::string distribution = Path("dist");
    ASSERT_TRUE(CreateDirectoryA(distribution.c_str(), nullptr));
    WriteBytes(distribution + "\\Quenby.key", "InstallDir=" + target + "\r\n");
    const struct {
        const char* what;
        std::string dirSwitch;
        std::string program;
        std::string expected;
        std::string note;
    } cases[] = {
        {"the switch wins", "D:\\given", target + "\\Setup.exe", "D:\\given", ""},
        {"the record beside the program", "", target + "\\Setup.exe", FullPath(target), ""},
        {"the entry, for a program elsewhere", "", elsewhere, FullPath(target), ""},
        {"the entry, for a distribution folder's record", "", distribution + "\\Setup.exe", FullPath(target),
         "The Quenby.key beside " + distribution + "\\Setup.exe names " + target + ", not its own folder: " +
             FullPath(distribution) + " is not an installation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string note;
        EXPECT_EQ(LocateInstallation(Product, c.dirSwitch, c.program, &note), c.expected);
        EXPECT_EQ(note, c.note);
    }
    DeleteEntry();
    EXPECT_EQ(LocateInstallation(Product, "", elsewhere), "") << "no switch, no record, no entry";
    EXPECT_EQ(LocateInstallation(Product, "", distribution + "\\Setup.exe"), "") << "a distribution folder, no entry";
}

// A folder holds our record but the record was written for another folder (the distribution
// folder that pre-fills the directory): refused, whatever names it, and nothing there touched.
TEST_F(Uninstall, ADistributionFolderIsNoInstallation)
{
    Install(target);
    const std::string distribution = dir;   // the product files lie here, as in a distribution folder
    WriteBytes(Path("Quenby.key"), "InstallDir=" + target + "\r\n");
    const auto before = FolderContents(distribution);
    EXPECT_EQ(Remove(distribution), "error: There is no installation of Zorvik.Quennix in " + FullPath(distribution) +
                                        ".\nIts Quenby.key names " + target + ".");
    EXPECT_EQ(FolderContents(distribution), before);
    EXPECT_EQ(ReadBytes(Path("Quenby.ocx")), ReadBytes(target + "\\Quenby.ocx"));
    EXPECT_EQ(RegisteredServerPath(), FullPath(target + "\\Quenby.ocx"));
    EXPECT_EQ(EntryValues().at("InstallLocation"), FullPath(target));

    // The same folder under another spelling is the same installation.
    WriteBytes(target + "\\Quenby.key", "InstallDir=" + dir + "\\installed\\..\\INSTALLED\r\n");
    EXPECT_NO_THROW(CheckInstallation(Product, target));
    // A record that names another folder still counts where the entry names this one.
    WriteBytes(target + "\\Quenby.key", "InstallDir=" + Path("moved") + "\r\n");
    EXPECT_NO_THROW(CheckInstallation(Product, target));
    DeleteEntry();
    EXPECT_THROW(CheckInstallation(Product, target), Exception);
}

TEST_F(Uninstall, TheFolderIsOneFullPathAndARootStays)
{
    const struct {
        std::string text;
        std::string folder;
    } folders[] = {
        {"C:\\", "C:\\"},
        {"C:", "C:\\"},
        {" C:\\ ", "C:\\"},
        {"C:\\Inetpub\\Quennix\\", "C:\\Inetpub\\Quennix"},
        {"installed", FullPath(target)},
        {"", ""},
    };
    for (const auto& c : folders)
        EXPECT_EQ(InstallationFolder(c.text), c.folder) << c.text;

    const struct {
        const char* path;
        bool root;
    } roots[] = {
        {"C:\\", true},         {"C:", true},
        {"C:\\Quennix", false}, {"\\\\server\\share", true},
        {"\\\\server\\share\\", true}, {"\\\\server\\share\\Quennix", false},
        {"\\\\?\\C:\\", true}, {"\\\\?\\UNC\\server\\share", true},
    };
    for (const auto& c : roots)
        EXPECT_EQ(IsRootFolder(c.path), c.root) << c.path;
}

// A drive's root with our record: everything of ours there goes, the root itself and everything
// else on the drive stay, and nothing happens in the current directory (the current directory of
// that drive), which holds files of the product's names.
TEST_F(Uninstall, ADriveRootLosesOnlyOurFiles)
{
    if (!DriveMapped('R'))
        GTEST_SKIP() << "drive R: is not mapped in this prefix";
    for (int i = 0; i < FilesToCopyCount; ++i)
        ASSERT_FALSE(Exists(std::string("R:\\") + FilesToCopy[i])) << "R: holds " << FilesToCopy[i] << " already";
    const std::string decoy = "R:\\decoy." + std::to_string(GetCurrentProcessId());
    RemoveTree(decoy);
    ASSERT_TRUE(CreateDirectoryA(decoy.c_str(), nullptr));
    ScopeExit cleanUp([&] {
        SetCurrentDirectoryA(dir.c_str());
        RemoveTree(decoy);
        for (int i = 0; i < FilesToCopyCount; ++i)
            DeleteFileA((std::string("R:\\") + FilesToCopy[i]).c_str());
        DeleteFileA("R:\\Quenby.key");
    });
    Install("R:\\\\");
    ASSERT_TRUE(Exists("R:\\Quenby.key"));
    for (int i = 0; i < FilesToCopyCount; ++i)
        WriteBytes(decoy + "\\" + FilesToCopy[i], "not the installation");
    WriteBytes(decoy + "\\Quenby.key", "InstallDir=" + decoy + "\r\n");
    ASSERT_TRUE(SetCurrentDirectoryA(decoy.c_str()));

    for (const char* text : {"R:\\", "R:"}) {
        SCOPED_TRACE(text);
        if (!Exists("R:\\Quenby.key")) {
            ASSERT_TRUE(SetCurrentDirectoryA(dir.c_str()));   // the product files lie here
            Install("R:\\\\");
        }
        ASSERT_TRUE(SetCurrentDirectoryA(decoy.c_str()));
        EXPECT_EQ(Remove(text), "true") << ::testing::PrintToString(ui.messages);
        for (int i = 0; i < FilesToCopyCount; ++i)
            EXPECT_FALSE(Exists(std::string("R:\\") + FilesToCopy[i])) << FilesToCopy[i];
        EXPECT_FALSE(Exists("R:\\Quenby.key"));
        EXPECT_TRUE(IsDirectory("R:\\"));
        EXPECT_EQ(FolderContents(decoy).size(), static_cast<std::size_t>(FilesToCopyCount) + 1);
        EXPECT_EQ(ReadBytes(decoy + "\\Quenby.ocx"), "not the installation");
        EXPECT_NE(ui.LogText().find("Kept the folder R:\\: it is the root of a drive"), std::string::npos) << ui.LogText();
        EXPECT_TRUE(EntryValues().empty());
    }
}

TEST(NetworkFolders, NothingThereIsLeftToTheRestart)
{
    const struct {
        const char* path;
        bool network;
    } cases[] = {
        {"\\\\fs01\\dist\\Quennix\\Setup.exe", true},
        {"\\\\?\\UNC\\fs01\\dist\\Setup.exe", true},
        {"C:\\Inetpub\\Quennix\\Setup.exe", false},
        {"\\\\?\\C:\\Inetpub\\Quennix", false},
        {"\\\\.\\C:\\Inetpub", false},
        {"relative\\Setup.exe", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OnNetwork(c.path), c.network) << c.path;
}

namespace {

std::string networkFolder;   // taken for a folder on another computer by the test below

bool UnderNetworkFolder(const std::string& path)
{
    return !networkFolder.empty() && path.rfind(networkFolder, 0) == 0;
}

}  // namespace

// On a network folder Windows carries out nothing at its restart, so nothing there is left to it.
// The running Setup.exe stays: everything else goes, the entry too, and the final word says to
// delete the program by hand. A component in use there stays as well, and the removal fails with
// what keeps it, so that it can run again once the component is free.
TEST_F(Uninstall, OnANetworkFolderNothingIsLeftToTheRestart)
{
    networkFolder = FullPath(target);
    const NetworkTest previous = SetNetworkTest(UnderNetworkFolder);
    ScopeExit restore([previous] {
        SetNetworkTest(previous);
        networkFolder.clear();
    });
    Install(target);
    ForgetScheduledDeletions();
    const std::string self = FullPath(target + "\\Setup.exe");
    const std::string component = FullPath(target + "\\Quenby.ocx");
    ASSERT_TRUE(CopyFileA(FixtureFile("fixture_holder.exe").c_str(), self.c_str(), FALSE));
    // The holder program, run as the installed Setup.exe: a running program in the folder.
    FileHolder running("load", FixtureFile("fixture_server.dll"), self);
    ASSERT_TRUE(running.Held());

    // The component in use: it stays, and so do the record, the program and the entry.
    HMODULE module = LoadLibraryA(component.c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(Remove(target, self), "false");
    FreeLibrary(module);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_NE(ui.messages[0].find(component + " is in use by another program and was not deleted: Windows deletes "
                                              "nothing on a network folder at its restart."),
              std::string::npos)
        << ui.messages[0];
    EXPECT_EQ(FolderContents(target), (std::vector<std::string>{"Quenby.key", "Quenby.ocx", "Setup.exe"}));
    EXPECT_EQ(EntryValues().at("InstallLocation"), FullPath(target));
    EXPECT_TRUE(ScheduledDeletions().empty()) << ::testing::PrintToString(ScheduledDeletions());

    // Once it is free: only the running program stays, under its own name, for the user to delete.
    EXPECT_EQ(Remove(target, self), "true") << ::testing::PrintToString(ui.messages);
    EXPECT_EQ(FolderContents(target), std::vector<std::string>{"Setup.exe"});
    EXPECT_TRUE(ScheduledDeletions().empty()) << ::testing::PrintToString(ScheduledDeletions());
    EXPECT_TRUE(EntryValues().empty());
    EXPECT_TRUE(ui.restartPending.empty());
    EXPECT_EQ(ui.deleteByHand, std::vector<std::string>{self});
    EXPECT_EQ(UninstalledText(Product, ui), "Zorvik.Quennix was removed.\n\nDelete " + self +
                                       " by hand once this program has ended: Windows deletes nothing on a network "
                                       "folder at its restart.");
    EXPECT_NE(ui.LogText().find("Kept the folder " + FullPath(target) + ": it holds " + self), std::string::npos)
        << ui.LogText();
}

// A file held open during a removal is deleted at the restart under its own name, and its folder
// after it. Installed again before that restart, the new file of that name and the folder come off
// the list, each said in the log: the restart deletes nothing of the new installation (the others'
// entries stay on it).
TEST_F(Uninstall, AReinstallTakesItsFilesOffTheRestartsList)
{
    Install(target);
    ForgetScheduledDeletions();
    const std::string component = FullPath(target + "\\Quenby.ocx");
    const std::string other = Path("someone else's.tmp");
    WriteBytes(other, "due at the restart");
    ASSERT_TRUE(MoveFileExA(other.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    UniqueFile held(CreateFileA(component.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    EXPECT_EQ(Remove(target), "true");
    held.Reset();
    ASSERT_EQ(ScheduledDeletions(), (std::vector<std::string>{"\\??\\" + FullPath(other), "\\??\\" + component,
                                                                "\\??\\" + FullPath(target)}));

    TStringList record;
    RecordingUi installUi;
    ASSERT_TRUE(RunInstallation(target, record, installUi));
    const std::vector<std::string> pending = ScheduledDeletions();
    ForgetScheduledDeletions();
    EXPECT_EQ(pending, std::vector<std::string>{"\\??\\" + FullPath(other)});
    EXPECT_NE(installUi.LogText().find("Took off the restart's list: the deletion of " + component +
                                       " (this installation puts its own file there)"),
              std::string::npos)
        << installUi.LogText();
    EXPECT_NE(installUi.LogText().find("Took off the restart's list: the deletion of " + FullPath(target) +
                                       " (this installation puts its files into that folder)"),
              std::string::npos)
        << installUi.LogText();
}
