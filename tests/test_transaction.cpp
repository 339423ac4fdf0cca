// The all-or-nothing installation of runs with arguments, in this process under Wine: an interrupt
// at the end of any step leaves the machine as it was (files, registration, entry, event source,
// restart's list); a run killed at the end of any step is undone by the next; the journal's text
// and what damage does to it; registry keys put back as they were.
#include "install/InstallUi.h"
#include "install/Journal.h"
#include "install/QuietInstallation.h"
#include "install/Transaction.h"
#include "install/installrecord.h"
#include "unattended/ConsoleInterrupt.h"
#include "platform/SysUtils.h"
#include "wizard/SetupWiz.h"

#include "MachineState.h"
#include "TestUtil.h"

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <string>
#include <vector>

using testutil::Exists;
using testutil::FixtureFile;
using testutil::MachineState;
using testutil::ReadBytes;
using testutil::TempDirTest;
using testutil::WriteBytes;

namespace {

// Counts the ends of steps; at the one named, the run is interrupted (as Ctrl+C does) or killed.
class StepsUi : public InstallUi {
public:
    void ShowMessage(const std::string& text) override { lines.push_back("Message: " + text); }
    void SetCursor(TCursor) override {}
    void Progress(const std::string& line) override { lines.push_back(line); }
    void StepDone() override
    {
        ++steps;
        if (steps == interruptAt)
            throw InstallationInterrupted();
        if (steps == killAt)
            ExitProcess(9);
    }
    int steps = 0;
    int interruptAt = 0;
    int killAt = 0;
    std::vector<std::string> lines;
};

// Version 1 of the product in the current directory (the sample component, text files), version 2
// beside it (the later component, other texts); the installation goes into <scratch>\Inst.
class TransactionTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // The child of a death test runs the case again from its start, in a process of its own:
        // both work in one folder, named without the process.
        SetCurrentDirectoryA(previousDir.c_str());
        testutil::RemoveTree(dir);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (char& c : name)
            if (c == '/')
                c = '_';
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        dir = std::string(temp) + "setuptest.transaction." + name;
        // (In the child, the parent works in it: it stays.)
        testutil::RemoveTree(dir);
        ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
        ASSERT_TRUE(SetCurrentDirectoryA(dir.c_str()));
        target = Path("Inst");
        Product(1);
    }
    void TearDown() override
    {
        const std::string server = testutil::RegisteredServerPath();
        if (!server.empty())
            testutil::UnregisterThrough(server);
        RegDeleteTreeA(HKEY_CLASSES_ROOT, (std::string("CLSID\\") + FIXTURE_SERVER_CLSID).c_str());
        RegDeleteTreeA(HKEY_CLASSES_ROOT, FIXTURE_PROGID);
        testutil::DeleteEntry();
        testutil::ForgetPendingRenamesUnder(dir);
        TempDirTest::TearDown();
    }

    void Product(int version)
    {
        for (int i = 0; i < FilesToCopyCount; ++i)
            WriteBytes(Path(FilesToCopy[i]),
                       i == 0 ? ReadBytes(FixtureFile(version == 1 ? "..\\sample-product\\Quenby.ocx"
                                                                   : "..\\sample-product-v2\\Quenby.ocx"))
                              : "version " + std::to_string(version) + " of " + FilesToCopy[i] + "\r\n");
    }

    QuietInstallResult Install(StepsUi& ui, const std::string& from, const std::string& to)
    {
        QuietInstallRequest request;
        request.directoryText = target;
        request.from = from;
        request.to = to;
        TStringList record;
        return RunAllOrNothing(::Product, request, record, ui);
    }

    std::string target;
};

// Every step of an upgrade, one after another: interrupted there, the run undoes itself and the
// machine is as before it, with nothing of the run left. Past the last step the upgrade completes.
TEST_F(TransactionTest, AnInterruptAtAnyStepOfAnUpgradeLeavesTheMachineAsItWas)
{
    {
        StepsUi ui;
        ASSERT_TRUE(Install(ui, "", "1.0").installed) << ::testing::PrintToString(ui.lines);
    }
    const std::string before = MachineState(target);
    Product(2);
    int steps = 0;
    for (int at = 1; at < 100; ++at) {
        SCOPED_TRACE("interrupted at the end of step " + std::to_string(at));
        StepsUi ui;
        ui.interruptAt = at;
        const QuietInstallResult result = Install(ui, "1.0", "2.0");
        if (result.installed) {
            steps = at - 1;
            break;
        }
        EXPECT_TRUE(result.interrupted);
        EXPECT_TRUE(result.undoComplete) << result.undone;
        EXPECT_TRUE(testutil::OneOf(result.undone, {"Nothing was changed: Zorvik.Quennix 1.0 stays installed in " + target + ".",
                                                    "Zorvik.Quennix 1.0 was restored in " + target + "."}));
        ASSERT_EQ(MachineState(target), before) << ::testing::PrintToString(ui.lines);
    }
    // The folder, each file staged and each put in place, the registration, the record, the entry,
    // the restart's list: far more than a handful of steps were tried.
    EXPECT_GE(steps, 2 * FilesToCopyCount + 4);
    EXPECT_EQ(ReadBytes(target + "\\Quenby.ocx"), ReadBytes(Path("Quenby.ocx")));
    EXPECT_EQ(ReadBytes(target + "\\License.txt"), "version 2 of License.txt\r\n");
}

// A first installation interrupted at any step leaves nothing: not even the folders it made.
TEST_F(TransactionTest, AnInterruptAtAnyStepOfAFirstInstallationLeavesNothing)
{
    target = Path("made\\for it\\Inst");
    const std::string before = MachineState(target);
    const std::vector<std::string> scratch = testutil::FolderContents(dir);
    for (int at = 1; at < 100; ++at) {
        SCOPED_TRACE("interrupted at the end of step " + std::to_string(at));
        StepsUi ui;
        ui.interruptAt = at;
        const QuietInstallResult result = Install(ui, "", "1.0");
        if (result.installed)
            break;
        EXPECT_TRUE(testutil::OneOf(result.undone, {"Nothing was left: the folders this run made are gone.",
                                                    "Nothing of Zorvik.Quennix 1.0 was left: the folders this run made "
                                                    "are gone."}));
        ASSERT_EQ(MachineState(target), before) << ::testing::PrintToString(ui.lines);
        ASSERT_EQ(testutil::FolderContents(dir), scratch) << "the folders the run made stay";
    }
    EXPECT_TRUE(Exists(target + "\\Quenby.key"));
}

// A run killed at the end of a step (in a process of its own, which the step ends) leaves its
// journal; the next run's recovery undoes it, and the machine is as it was before the killed run.
// The steps: the folder, the first and last files staged, the first and last put in place, the
// registration, the record, the entry.
class KilledRunTest : public TransactionTest, public ::testing::WithParamInterface<int> {};

TEST_P(KilledRunTest, IsUndoneByTheNextRun)
{
    {
        StepsUi ui;
        ASSERT_TRUE(Install(ui, "", "1.0").installed) << ::testing::PrintToString(ui.lines);
    }
    const std::string before = MachineState(target);
    Product(2);
    EXPECT_EXIT(
        {
            StepsUi ui;
            ui.killAt = GetParam();
            Install(ui, "1.0", "2.0");
            std::_Exit(5);   // not killed: the step does not exist
        },
        ::testing::ExitedWithCode(9), "");
    const bool journal = Exists(target + "\\Quenby.jnl");
    EXPECT_EQ(journal, GetParam() > 1) << "the journal is written once the folder step is done";
    StepsUi ui;
    const Recovery recovery = RecoverInterruptedRun(::Product, target, ui);
    EXPECT_EQ(recovery.kind, journal ? Recovery::Kind::Undone : Recovery::Kind::Nothing)
        << recovery.text << ::testing::PrintToString(ui.lines);
    EXPECT_EQ(MachineState(target), before) << ::testing::PrintToString(ui.lines);
    // Run twice, the recovery finds nothing more to do.
    EXPECT_EQ(RecoverInterruptedRun(::Product, target, ui).kind, Recovery::Kind::Nothing);
}

INSTANTIATE_TEST_SUITE_P(AtTheEndOfStep, KilledRunTest, ::testing::Values(1, 2, 8, 9, 15, 16, 17, 18));

// The journal's text reads back as it was written; damage of any kind is told as such, and never
// taken for a plan.
TEST(Journal, ReadsBackItsPlanAndTellsDamage)
{
    JournalPlan plan;
    plan.folder = "C:\\Inetpub\\Quennix";
    plan.from = "1.2.0.0";
    plan.to = "1.3.0.0";
    plan.madeFolders = {"C:\\Inetpub\\Quennix"};
    plan.files = {{"C:\\Inetpub\\Quennix\\Quenby.ocx", "C:\\Inetpub\\Quennix\\~0123abc.new",
                   "C:\\Inetpub\\Quennix\\~0456def.old", false},
                  {"C:\\Inetpub\\Quennix\\License.txt", "C:\\Inetpub\\Quennix\\~0789abc.new", "", true},
                  {"C:\\Inetpub\\Quennix\\Vexlo.asp", "", "", false}};
    plan.components = {"C:\\Inetpub\\Quennix\\Quenby.ocx"};
    plan.reregister = true;
    RegistrySnapshot entry;
    entry.key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zorvik.Quennix";
    entry.view = KEY_WOW64_32KEY;
    entry.existed = true;
    entry.values = {{L"DisplayVersion", REG_SZ, std::string("1\0.\0" "2\0\0\0", 10)},
                    {L"Tab\tand \x03A9", REG_BINARY, std::string("\x00\xff\r\n", 4)}};
    RegistrySnapshot source;
    source.key = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Zorvik.Quennix Setup";
    plan.keys = {entry, source};

    const std::string text = JournalText(::Product, plan);
    const JournalRead read = ParseJournal(::Product, text + JournalStageLine(JournalStage::Changing));
    ASSERT_EQ(read.kind, JournalRead::Kind::Read) << read.problem;
    EXPECT_EQ(read.stage, JournalStage::Changing);
    EXPECT_EQ(JournalText(::Product, read.plan), text);
    EXPECT_EQ(read.plan.keys[0].values[1].name, L"Tab\tand \x03A9");
    EXPECT_EQ(ParseJournal(::Product, text).stage, JournalStage::Prepared);
    // A stage whose line was being written when the run ended: the stages before it stand.
    EXPECT_EQ(ParseJournal(::Product, text + JournalStageLine(JournalStage::Changing) + "Stage\tUnreg").stage,
              JournalStage::Changing);

    const std::string end = "End\r\n";
    const std::string body = text.substr(0, text.size() - end.size());
    const struct {
        const char* what;
        std::string text;
    } damaged[] = {
        {"empty", ""},
        {"another program's file", "[settings]\r\nkeep=1\r\n"},
        {"the plan cut short", body},
        {"the plan cut in a line", text.substr(0, text.size() / 2)},
        {"a line of no known kind", body + "Delete\tC:\\Windows\r\n" + end},
        {"a file line short of fields", body + "File\tC:\\x\r\n" + end},
        {"a registry name that is no hex", body + "Key\tzz\t0\t0\r\n" + end},
        {"an unknown stage", text + "Stage\tDone\r\n"},
        {"a plan line after the end", text + "Folder\tC:\\\r\n"},
        {"no folder", Concat({::Product.title, " Setup journal 1\r\nReregister\t0\r\nEnd\r\n"})},
    };
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.what);
        const JournalRead bad = ParseJournal(::Product, d.text);
        EXPECT_EQ(bad.kind, JournalRead::Kind::Damaged);
        EXPECT_FALSE(bad.problem.empty());
    }
}

// A journal that cannot be read stops a run before it touches anything, and /check says so.
TEST_F(TransactionTest, ADamagedJournalTouchesNothing)
{
    {
        StepsUi ui;
        ASSERT_TRUE(Install(ui, "", "1.0").installed);
    }
    WriteBytes(target + "\\Quenby.jnl", "Zorvik.Quennix Setup journal 1\r\nFolder\t" + target + "\r\nFile\t" + target +
                                            "\\Quenby.ocx\r\n");
    const std::string before = MachineState(target);
    StepsUi ui;
    const Recovery recovery = RecoverInterruptedRun(::Product, target, ui);
    EXPECT_EQ(recovery.kind, Recovery::Kind::Damaged);
    EXPECT_TRUE(recovery.Blocks());
    EXPECT_NE(recovery.text.find("cannot be read"), std::string::npos) << recovery.text;
    EXPECT_EQ(MachineState(target), before);
    const InterruptedRun finding = FindInterruptedRun(::Product, target);
    EXPECT_NE(finding.text.find("its journal " + target + "\\Quenby.jnl cannot be read"), std::string::npos)
        << finding.text;
    EXPECT_NE(finding.fix.find("delete " + target + "\\Quenby.jnl"), std::string::npos) << finding.fix;
    // An installation into that folder never writes over the journal: it stops before it changes anything.
    Product(2);
    StepsUi again;
    const QuietInstallResult result = Install(again, "1.0", "2.0");
    EXPECT_FALSE(result.installed);
    EXPECT_EQ(MachineState(target), before);
}

// A key put back: the values the run added go, changed ones get their old type and bytes, deleted
// ones come back; a key that was not there goes.
TEST(RegistrySnapshots, PutAKeyBackAsItWas)
{
    const std::wstring key = L"Software\\QuenbySetupTests\\Snapshot";
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
    const RegistrySnapshot absent = RegistrySnapshot::Take(key, 0);
    EXPECT_FALSE(absent.existed);
    HKEY opened = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &opened, nullptr),
              ERROR_SUCCESS);
    const DWORD number = 42;
    const wchar_t multi[] = L"a\0b\0";
    RegSetValueExW(opened, L"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"old"), 8);
    RegSetValueExW(opened, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    RegSetValueExW(opened, L"Lines \x0416", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi);
    RegSetValueExW(opened, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(L"default"), 16);
    RegCloseKey(opened);
    std::string before;
    testutil::DumpKey(HKEY_LOCAL_MACHINE, "Software\\QuenbySetupTests\\Snapshot", 0, before);
    const RegistrySnapshot snapshot = RegistrySnapshot::Take(key, 0);
    EXPECT_TRUE(snapshot.existed);
    EXPECT_EQ(snapshot.values.size(), 4u);

    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &opened), ERROR_SUCCESS);
    RegSetValueExW(opened, L"Text", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(L"new one"), 16);
    RegDeleteValueW(opened, L"Number");
    RegSetValueExW(opened, L"Added", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"x"), 4);
    RegDeleteValueW(opened, nullptr);
    RegCloseKey(opened);
    EXPECT_EQ(snapshot.Restore(), ERROR_SUCCESS);
    std::string after;
    testutil::DumpKey(HKEY_LOCAL_MACHINE, "Software\\QuenbySetupTests\\Snapshot", 0, after);
    EXPECT_EQ(after, before);

    EXPECT_EQ(absent.Restore(), ERROR_SUCCESS);
    EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &opened), ERROR_SUCCESS);
    EXPECT_EQ(absent.Restore(), ERROR_SUCCESS) << "putting back an absent key twice";
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\QuenbySetupTests");
}

}  // namespace

namespace {

// The journal names what a run replaces and steers the next run's undo: only administrators and
// the system may read or change it, whatever the folder's permissions would hand down. (Wine keeps
// a file's permissions as its Unix mode only: the descriptor the journal is made with is judged.)
TEST(Journal, IsTheAdministratorsAlone)
{
    const UniqueLocal descriptor = JournalSecurity();
    ASSERT_TRUE(descriptor);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor.Get(), &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl) << "no list: everyone may";
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor.Get(), &control, &revision);
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "it takes what the folder hands down";
    std::vector<std::string> allowed;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        ASSERT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(ace->Mask, FILE_ALL_ACCESS);
        LPSTR sid = nullptr;
        ConvertSidToStringSidA(&ace->SidStart, &sid);
        allowed.push_back(sid);
        LocalFree(sid);
    }
    std::sort(allowed.begin(), allowed.end());
    EXPECT_EQ(allowed, (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544"}));
}

}  // namespace
