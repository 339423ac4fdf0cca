// The entry in the list of installed programs and the uninstall procedure, on real folders, the
// fixture component and the registry of the test prefix.
#include "RegistryTraces.h"
#include "SetupWiz.h"
#include "TestUtil.h"
#include "Uninstall.h"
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

// The pending deletions at restart (source names of the pairs with an empty target).
std::vector<std::string> PendingDeletions()
{
    std::vector<std::string> pending;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, pendingKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return pending;
    DWORD size = 0;
    if (RegQueryValueExA(key, "PendingFileRenameOperations", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
        std::string data(size, '\0');
        RegQueryValueExA(key, "PendingFileRenameOperations", nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()), &size);
        // Pairs of source and target, each ended by a NUL; an empty target is a deletion.
        std::vector<std::string> strings;
        for (std::size_t at = 0; at < data.size();) {
            std::size_t end = data.find('\0', at);
            if (end == std::string::npos)
                end = data.size();
            strings.push_back(data.substr(at, end - at));
            at = end + 1;
        }
        for (std::size_t i = 0; i + 1 < strings.size(); i += 2)
            if (!strings[i].empty() && strings[i + 1].empty())
                pending.push_back(strings[i]);
    }
    RegCloseKey(key);
    return pending;
}

// Removes this test's pending deletions again (so that the prefix's next start does not run them).
void ForgetPendingDeletions()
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
            result = RunUninstall(folder, runningProgram, ui) ? "true" : "false";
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
    Install(target + "\\");
    const std::string full = FullPath(target);
    std::uint64_t bytes = 0;
    for (int i = 0; i < FilesToCopyCount; ++i)
        bytes += ReadBytes(Path(FilesToCopy[i])).size();

    const std::map<std::string, std::string> expected = {
        {"DisplayName", "Zorvik.Quennix"},
        {"InstallLocation", full},
        {"DisplayIcon", full + "\\Setup.exe"},
        {"UninstallString", "\"" + full + "\\Setup.exe\" /uninstall"},
        {"QuietUninstallString", "\"" + full + "\\Setup.exe\" /uninstall /quiet"},
        {"EstimatedSize", std::to_string((bytes + 1023) / 1024)},
        {"NoModify", "1"},
        {"NoRepair", "1"},
    };
    // The test program has no version resource: no version or publisher (Setup.exe's are checked
    // end to end).
    EXPECT_EQ(EntryValues(), expected);
#ifdef _WIN64
    EXPECT_TRUE(EntryValues(KEY_WOW64_64KEY).empty()) << "the entry belongs in the 32-bit view only";
#endif
}

TEST_F(Uninstall, ReinstallingElsewhereMovesTheEntry)
{
    Install(target);
    const std::string other = Path("other place");
    Install(other);
    const auto values = EntryValues();
    EXPECT_EQ(values.at("InstallLocation"), FullPath(other));
    EXPECT_EQ(values.at("UninstallString"), "\"" + FullPath(other) + "\\Setup.exe\" /uninstall");

    // Removing the older folder leaves the newer installation's entry alone.
    EXPECT_EQ(Remove(target), "true");
    EXPECT_FALSE(IsDirectory(target));
    EXPECT_EQ(EntryValues().at("InstallLocation"), FullPath(other));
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
    EXPECT_EQ(error, "Could not add Zorvik.Quennix to the list of installed programs.\n" +
                         SysErrorMessage(ERROR_ACCESS_DENIED));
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

TEST_F(Uninstall, ComponentInUseIsKeptAndASecondRunFinishes)
{
    Install(target);
    const std::string component = target + "\\Quenby.ocx";
    // As the web server holds it: open, without sharing deletion.
    HANDLE held = CreateFileA(component.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    EXPECT_EQ(Remove(target), "false");
    CloseHandle(held);
    ASSERT_EQ(ui.messages.size(), 1u) << ::testing::PrintToString(ui.messages);
    EXPECT_NE(ui.messages[0].find(FullPath(component) + " is in use and was not deleted."), std::string::npos)
        << ui.messages[0];
    EXPECT_EQ(ui.messages[0].rfind("Zorvik.Quennix was not removed completely.", 0), 0u) << ui.messages[0];
    // The others went; the component, the record and the entry stay for the next attempt.
    EXPECT_EQ(FolderContents(target), (std::vector<std::string>{"Quenby.key", "Quenby.ocx"}));
    EXPECT_EQ(EntryValues().at("InstallLocation"), FullPath(target));

    EXPECT_EQ(Remove(target), "true") << ::testing::PrintToString(ui.messages);
    EXPECT_FALSE(Exists(target));
    EXPECT_FALSE(ServerRegistered());
    EXPECT_TRUE(EntryValues().empty());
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

TEST_F(Uninstall, TheRunningProgramInTheFolderIsLeftToTheRestart)
{
    Install(target);
    ForgetPendingDeletions();
    const std::string self = FullPath(target + "\\Setup.exe");

    // While something else stays, the program stays too: it is what the entry runs to try again.
    HANDLE held = CreateFileA((target + "\\Quenby.ocx").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Remove(target, self), "false");
    CloseHandle(held);
    EXPECT_TRUE(PendingDeletions().empty()) << ::testing::PrintToString(PendingDeletions());
    EXPECT_EQ(FolderContents(target), (std::vector<std::string>{"Quenby.key", "Quenby.ocx", "Setup.exe"}));

    EXPECT_EQ(Remove(target, self), "true") << ::testing::PrintToString(ui.messages);
    const std::vector<std::string> pending = PendingDeletions();
    ForgetPendingDeletions();
    // Only the program itself stays, and it and the folder are due for deletion, in that order.
    EXPECT_EQ(FolderContents(target), std::vector<std::string>{"Setup.exe"});
    EXPECT_EQ(pending, (std::vector<std::string>{"\\??\\" + self, "\\??\\" + FullPath(target)}));
    EXPECT_FALSE(ServerRegistered());
    EXPECT_TRUE(EntryValues().empty());
    const std::string log = ui.LogText();
    EXPECT_NE(log.find("Scheduled for deletion at the next restart (it is the running program): " + self), std::string::npos)
        << log;
    EXPECT_NE(log.find("Scheduled for removal at the next restart (empty once the program is gone): " + FullPath(target)),
              std::string::npos)
        << log;
}

TEST_F(Uninstall, FindsTheFolderBySwitchRecordOrEntry)
{
    Install(target);
    const std::string elsewhere = Path("elsewhere\\Setup.exe");
    const struct {
        const char* what;
        std::string dirSwitch;
        std::string program;
        std::string expected;
    } cases[] = {
        {"the switch wins", "D:\\given", target + "\\Setup.exe", "D:\\given"},
        {"the record beside the program", "", target + "\\Setup.exe", target},
        {"the entry, for a program elsewhere", "", elsewhere, FullPath(target)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LocateInstallation(c.dirSwitch, c.program), c.expected);
    }
    DeleteEntry();
    EXPECT_EQ(LocateInstallation("", elsewhere), "") << "no switch, no record, no entry";
}
