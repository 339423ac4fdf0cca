// The restart's list: how its stored bytes are read and cut, which paths count as the same file,
// and taking operations off the list in the test prefix's registry, byte for byte.
#include "install/InstallUi.h"
#include "install/RestartList.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"

#include "RegistryTraces.h"
#include "TestUtil.h"
#include "WineUnix.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

using namespace testutil;

namespace {

const wchar_t* const kSessionManager = L"System\\CurrentControlSet\\Control\\Session Manager";

// The bytes of UTF-16 strings, each with its terminator, and `extra` bytes after them.
std::string Stored(const std::vector<std::wstring>& strings, const std::string& extra = "")
{
    std::string bytes;
    for (const std::wstring& text : strings)
        bytes.append(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * sizeof(wchar_t));
    return bytes + extra;
}

std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// Sets the prefix's list to exactly these bytes (none: no value), and puts back what was there
// when the test ends.
class ListTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        saved_ = PendingRenamesRaw();
    }
    void TearDown() override
    {
        SetList(saved_);
        TempDirTest::TearDown();
    }
    static void SetList(const std::string& bytes)
    {
        if (bytes.empty())
            RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kSessionManager, L"PendingFileRenameOperations");
        else
            ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kSessionManager, L"PendingFileRenameOperations", REG_MULTI_SZ,
                                      bytes.data(), static_cast<DWORD>(bytes.size())),
                      ERROR_SUCCESS);
    }
    static FILETIME LastWritten()
    {
        HKEY key;
        FILETIME written{};
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_READ, &key) == ERROR_SUCCESS) {
            RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, &written);
            RegCloseKey(key);
        }
        return written;
    }

private:
    std::string saved_;
};

class StepsUi : public InstallUi {
public:
    void ShowMessage(const std::string& text) override { steps.push_back("message " + text); }
    void SetCursor(TCursor) override {}
    void Progress(const std::string& line) override { steps.push_back(line); }
    std::vector<std::string> steps;
};

}  // namespace

// Only whole pairs go; every other byte stays where it was: other pairs in their order, the "!"
// of a replacement, the list's end and whatever follows it, a last odd byte.
TEST(RestartListBytes, CuttingAPairKeepsEveryOtherByte)
{
    const std::wstring ours = L"\\??\\C:\\Inst\\Quenby.key";
    const std::wstring foreign = L"\\??\\C:\\\u30C7\u30FC\u30BF\\x.tmp";
    const struct {
        const char* what;
        std::string value;
        std::size_t pairs;
        std::vector<std::size_t> removed;
        std::string expected;
    } cases[] = {
        {"middle pair of three", Stored({foreign, L"", ours, L"", L"\\??\\C:\\a.new", L"!\\??\\C:\\a", L""}), 3, {1},
         Stored({foreign, L"", L"\\??\\C:\\a.new", L"!\\??\\C:\\a", L""})},
        {"first and last", Stored({ours, L"", foreign, L"", L"\\??\\C:\\Inst", L"", L""}), 3, {0, 2},
         Stored({foreign, L"", L""})},
        {"no terminating empty string", Stored({foreign, L"", ours, L""}), 2, {1}, Stored({foreign, L""})},
        {"bytes after the list's end", Stored({ours, L"", L"", L"left"}, "\x01"), 1, {0}, Stored({L"", L"left"}, "\x01")},
        {"all of it", Stored({ours, L"", L""}), 1, {0}, ""},
        {"a pair cut short is no pair", Stored({ours, L""}, std::string("\\\0?\0", 4)), 1, {0},
         std::string("\\\0?\0", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<RestartList::Operation> operations = RestartList::Parse(c.value);
        ASSERT_EQ(operations.size(), c.pairs);
        EXPECT_EQ(RestartList::Without(c.value, operations, c.removed), c.expected);
    }
    const std::vector<RestartList::Operation> parsed =
        RestartList::Parse(Stored({foreign, L"", L"\\??\\C:\\a.new", L"!\\??\\C:\\a", L""}));
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0].source, foreign);
    EXPECT_EQ(parsed[0].target, L"");
    EXPECT_EQ(parsed[1].target, L"!\\??\\C:\\a");
}

TEST(RestartListBytes, StoredNamesAsWin32Paths)
{
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"\\??\\C:\\Inst\\Quenby.ocx", L"C:\\Inst\\Quenby.ocx"},
        {L"!\\??\\C:\\Inst\\Quenby.ocx", L"C:\\Inst\\Quenby.ocx"},
        {L"\\??\\UNC\\server\\share\\x", L"\\\\server\\share\\x"},
        {L"\\DosDevices\\D:\\x", L"D:\\x"},
        {L"C:\\plain", L"C:\\plain"},
    };
    for (const auto& [stored, path] : cases)
        EXPECT_EQ(RestartList::Win32Path(stored), path) << std::string(stored.begin(), stored.end());
}

// One place, however it is spelled: letter case, "..", a short name, another drive letter that
// reaches the same folder (the file there or not); and what is another place.
TEST_F(ListTest, PathsCompareAsTheFilesTheyName)
{
    ASSERT_TRUE(CreateDirectoryA(Path("Long Folder Name").c_str(), nullptr));
    const std::string file = Path("Long Folder Name\\Quenby.ocx");
    WriteBytes(file, "x");
    WriteBytes(Path("Long Folder Name\\License.txt"), "y");
    std::string upper = file;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    char shortName[MAX_PATH] = "";
    const DWORD shortLength = GetShortPathNameA(file.c_str(), shortName, MAX_PATH);
    ASSERT_GT(shortLength, 0u);
    const std::string unixName = wineunix::UnixName(file);
    if (unixName.empty())
        GTEST_SKIP() << "no Unix side: the drive-letter spellings are Wine's";
    std::string otherDrive = "Z:" + unixName;
    for (char& c : otherDrive)
        c = c == '/' ? '\\' : c;
    // Another name of the same file, in another folder.
    const std::string link = Path("Quenby link.ocx");
    ASSERT_TRUE(CreateHardLinkA(link.c_str(), file.c_str(), nullptr));

    const struct {
        std::string spelling;
        bool same;
    } cases[] = {
        {upper, true},
        {Path("Long Folder Name\\..\\Long Folder Name\\.\\Quenby.ocx"), true},
        {std::string(shortName, shortLength), true},
        {otherDrive, true},
        {link, true},
        {Path("Long Folder Name\\License.txt"), false},
        {Path("Long Folder Name"), false},
        {Path("Quenby.ocx"), false},
    };
    const PathKey key(Wide(file));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spelling);
        EXPECT_EQ(PathKey(Wide(c.spelling)).SameAs(key), c.same);
        EXPECT_EQ(key.SameAs(PathKey(Wide(c.spelling))), c.same);
        EXPECT_EQ(SameFile(c.spelling, file), c.same);
        EXPECT_EQ(SameFile(file, c.spelling), c.same);
    }
    // Folders alike; and nothing is the same as a file that is not there.
    const std::string shortFolder = std::string(shortName, shortLength).substr(0, shortLength - std::strlen("\\QUENBY.OCX"));
    EXPECT_TRUE(SameFile(shortFolder, Path("Long Folder Name")));
    EXPECT_FALSE(SameFile(Path("Quenby.ocx"), Path("Quenby.ocx")));
    // Not there: its folder reached by another drive letter, and its name in other letters.
    const PathKey absent(Wide(Path("Long Folder Name\\Quenby.key")));
    const std::string folderElsewhere = otherDrive.substr(0, otherDrive.find_last_of('\\') + 1);
    EXPECT_TRUE(absent.SameAs(PathKey(Wide(folderElsewhere + "QUENBY.KEY"))));
    EXPECT_FALSE(absent.SameAs(PathKey(Wide(folderElsewhere + "Quenby.kez"))));
    // Looked at as text only (a network path's operation): the spelling must match.
    EXPECT_FALSE(PathKey(Wide(otherDrive), false).SameAs(key));
    EXPECT_TRUE(PathKey(Wide(upper), false).SameAs(key));
}

// Which identity decides: the 128-bit id where the volume gives one (ReFS keeps the 64-bit index
// unique no more), compared whole; the 64-bit index with the volume's serial number where it gives
// none or an id of zeros (older systems; Wine may). Built answers, as ReFS cannot be had here.
TEST(FileIdentity, TheWideIdDecidesWhereTheVolumeGivesOne)
{
    // FILE_ID_INFO: the volume's 64-bit serial number, then the 128-bit id, low byte first.
    struct Wide {
        ULONGLONG volume;
        BYTE id[16];
    };
    static_assert(sizeof(Wide) == 24, "the layout of FILE_ID_INFO");
    const auto wide = [](ULONGLONG volume, ULONGLONG low, ULONGLONG high) {
        Wide info{volume, {}};
        std::memcpy(info.id, &low, 8);
        std::memcpy(info.id + 8, &high, 8);
        return info;
    };
    const auto narrow = [](DWORD volume, DWORD high, DWORD low) {
        BY_HANDLE_FILE_INFORMATION info{};
        info.dwVolumeSerialNumber = volume;
        info.nFileIndexHigh = high;
        info.nFileIndexLow = low;
        return info;
    };
    const Wide refsA = wide(0x1122334455667788, 0x0000000000000042, 0x0000000000000001);
    const Wide refsB = wide(0x1122334455667788, 0x0000000000000042, 0x0000000000000002);   // high half differs
    const Wide otherVolume = wide(0x1122334455667789, 0x0000000000000042, 0x0000000000000001);
    const Wide zeros = wide(0x1122334455667788, 0, 0);
    // Both ReFS files answer the same 64-bit index.
    const BY_HANDLE_FILE_INFORMATION index = narrow(0x55667788, 0, 0x42);
    const BY_HANDLE_FILE_INFORMATION otherIndex = narrow(0x55667788, 0, 0x43);
    const BY_HANDLE_FILE_INFORMATION indexElsewhere = narrow(0x55667789, 0, 0x42);
    const struct {
        const char* name;
        const Wide* wideA;
        const BY_HANDLE_FILE_INFORMATION* narrowA;
        const Wide* wideB;
        const BY_HANDLE_FILE_INFORMATION* narrowB;
        bool same;
    } cases[] = {
        {"the same 128-bit id", &refsA, &index, &refsA, &index, true},
        {"ids differing in their high 64 bits only", &refsA, &index, &refsB, &index, false},
        {"the same id on another volume", &refsA, &index, &otherVolume, &index, false},
        {"no 128-bit id: the same index", nullptr, &index, nullptr, &index, true},
        {"an id of zeros counts as none", &zeros, &index, &zeros, &index, true},
        {"no 128-bit id: another index", nullptr, &index, nullptr, &otherIndex, false},
        {"no 128-bit id: the same index on another volume", nullptr, &index, nullptr, &indexElsewhere, false},
        {"told in two ways", &refsA, &index, nullptr, &index, false},
        {"nothing known", nullptr, nullptr, nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FileIdentity a = IdentityFrom(c.wideA, c.narrowA);
        const FileIdentity b = IdentityFrom(c.wideB, c.narrowB);
        EXPECT_EQ(a == b, c.same);
        EXPECT_EQ(b == a, c.same);
    }
    // A volume that gives the 128-bit id has it used: this one does (NTFS on Windows 8 and later;
    // Wine gives the inode there), so the cases on real files above go that way.
    char temp[MAX_PATH];
    ASSERT_GT(GetTempPathA(MAX_PATH, temp), 0u);
    const UniqueFile folder(CreateFileA(temp, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(folder);
    const FileIdentity identity = IdentityOf(folder.Get());
    EXPECT_TRUE(identity.known);
    EXPECT_TRUE(identity.wide);
}

// Taking a file off the list, in the prefix's registry: its deletion, the replacement of it by a
// copy of ours (which is deleted) and by another program's file (which stays), reached through
// other spellings; every other pair and byte as it was. A question that finds nothing writes
// nothing.
TEST_F(ListTest, TakingAFileOffLeavesEverythingElseAsItWas)
{
    const std::string key = Path("Quenby.key");
    const std::string license = Path("License.txt");
    WriteBytes(key, "InstallDir=x\r\n");
    WriteBytes(license, "old");
    const std::string staged = license + "~0123456789abcdef.new";
    const std::string theirs = Path("their update.bin");
    WriteBytes(staged, "new");
    WriteBytes(theirs, "theirs");
    std::string upperKey = key;
    for (char& c : upperKey)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::wstring foreign = L"\\??\\C:\\\u30C7\u30FC\u30BF\\x.tmp";
    const std::wstring otherReplace = L"\\??\\C:\\other\\a.new";
    const std::wstring otherTarget = L"!\\??\\C:\\other\\a.dll";
    const std::string before = Stored({foreign, L"", L"\\??\\" + Wide(upperKey), L"", otherReplace, otherTarget,
                                       L"\\??\\" + Wide(staged), L"!\\??\\" + Wide(license), L"\\??\\" + Wide(theirs),
                                       L"!\\??\\" + Wide(license), L""},
                                      std::string(2, '\0'));
    SetList(before);

    RestartList list;
    StepsUi ui;
    const FILETIME untouched = LastWritten();
    Sleep(20);
    list.TakeOff(Path("Vexlo.asp"), "not due", ui);
    EXPECT_EQ(PendingRenamesRaw(), before);
    const FILETIME after = LastWritten();
    EXPECT_EQ(CompareFileTime(&untouched, &after), 0) << "nothing written when nothing is due";
    EXPECT_TRUE(ui.steps.empty());

    list.TakeOff(key, "a reason", ui);
    list.TakeOff(Path(".\\License.txt"), "another reason", ui);
    EXPECT_EQ(PendingRenamesRaw(), Stored({foreign, L"", otherReplace, otherTarget, L""}, std::string(2, '\0')));
    EXPECT_FALSE(Exists(staged)) << "our staged copy is of no use any more";
    EXPECT_TRUE(Exists(theirs)) << "another program's file is not ours to delete";
    EXPECT_EQ(ui.steps, (std::vector<std::string>{
                            "Took off the restart's list: the deletion of " + upperKey + " (a reason)",
                            "Took off the restart's list: the replacement of " + license + " by " + staged +
                                " (another reason)",
                            "Took off the restart's list: the replacement of " + license + " by " + theirs +
                                " (another reason)",
                            "Deleted " + staged + ", the copy that was to be moved into place at the restart",
                        }));
    // With its last pair, the value goes.
    SetList(Stored({L"\\??\\" + Wide(key), L"", L""}));
    RestartList fresh;
    fresh.TakeOff(key, "last one", ui);
    EXPECT_EQ(PendingRenamesRaw(), "") << "no value left";
}

// The folder's own deletion, written under its short name, is still the folder's; an operation on
// a file of another name in it is not.
TEST_F(ListTest, AFolderIsKnownUnderItsShortName)
{
    char shortName[MAX_PATH] = "";
    const DWORD length = GetShortPathNameA(dir.c_str(), shortName, MAX_PATH);
    ASSERT_GT(length, 0u);
    const std::string shortDir(shortName, length);
    ASSERT_NE(shortDir, dir) << "the folder has no short name of its own";
    const std::wstring other = L"\\??\\" + Wide(shortDir) + L"\\other.tmp";
    SetList(Stored({L"\\??\\" + Wide(shortDir), L"", other, L"", L""}));
    RestartList list;
    StepsUi ui;
    EXPECT_TRUE(list.DeletionPending(dir));
    list.TakeOff(dir, "why", ui);
    EXPECT_EQ(PendingRenamesRaw(), Stored({other, L"", L""}));
    EXPECT_EQ(ui.steps, std::vector<std::string>{"Took off the restart's list: the deletion of " + shortDir + " (why)"});
}

// A staged copy that something holds cannot be deleted now: the restart deletes it. And a
// deletion that another spelling names is pending for the file.
TEST_F(ListTest, AStagedCopyInUseIsLeftToTheRestart)
{
    const std::string license = Path("License.txt");
    const std::string staged = license + "~00000000000000ff.new";
    WriteBytes(license, "old");
    WriteBytes(staged, "new");
    SetList(Stored({L"\\??\\" + Wide(staged), L"!\\??\\" + Wide(license), L""}));
    FileHolder holder("open", staged);
    ASSERT_TRUE(holder.Held());

    RestartList list;
    StepsUi ui;
    list.TakeOff(license, "why", ui);
    holder.End();
    EXPECT_TRUE(Exists(staged));
    EXPECT_EQ(PendingRenames(), (std::vector<std::pair<std::string, std::string>>{{"\\??\\" + staged, ""}}));
    ASSERT_EQ(ui.steps.size(), 2u);
    EXPECT_EQ(ui.steps[1], staged + " is in use: it is deleted at the next restart");
    EXPECT_TRUE(list.DeletionPending(Path("LICENSE.TXT~00000000000000FF.NEW")));
    EXPECT_FALSE(list.DeletionPending(license));
}
