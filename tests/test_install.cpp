// The installation procedure end to end: real folders and files, the fixture component and the
// registry of the test prefix; and the directory helpers it builds on.
#include "install/FmxUtils.h"
#include "unattended/RunEvents.h"
#include "wizard/SetupWiz.h"
#include "TestUtil.h"
#include "install/FilesInUse.h"
#include "RegistryTraces.h"
#include "install/UninstallEntry.h"
#include "fixtures/fixture_ids.h"
#include "platform/Dialogs.h"
#include "platform/FileCtrl.h"
#include "platform/SysUtils.h"

#include <objbase.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <vector>

using namespace testutil;

namespace {

// The message of the Exception `action` raises, "<no error>" when it raises none.
template <class Action>
std::string ErrorOf(Action action)
{
    try {
        action();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "<no error>";
}

class DirectoryHelpers : public TempDirTest {};

}  // namespace

TEST_F(DirectoryHelpers, DirectoryPresentOnlyForDirectories)
{
    ASSERT_TRUE(CreateDirectoryA(Path("folder").c_str(), nullptr));
    WriteBytes(Path("file"), "x");
    EXPECT_TRUE(DirectoryPresent(Path("folder")));
    EXPECT_TRUE(DirectoryPresent(Path("folder\\")));
    EXPECT_TRUE(DirectoryPresent("folder"));
    EXPECT_TRUE(DirectoryPresent(dir));
    EXPECT_FALSE(DirectoryPresent(Path("file")));
    EXPECT_FALSE(DirectoryPresent(Path("missing")));
    EXPECT_FALSE(DirectoryPresent(""));
}

TEST_F(DirectoryHelpers, MakeDirectoryPath)
{
    // The current directory is the test's folder; "have" exists and "file" is a file there.
    ASSERT_TRUE(CreateDirectoryA(Path("have").c_str(), nullptr));
    WriteBytes(Path("file"), "x");
    const std::string raises = "raises";

    struct {
        std::string path;
        std::string result;        // "true", "false" or "raises"
        std::vector<std::string> created;  // folders that exist afterwards
        std::vector<std::string> absent;   // folders that still do not exist
    } cases[] = {
        {"", raises, {}, {}},
        // Fewer than three characters once a trailing backslash is gone: true, nothing made.
        {"ab", "true", {}, {"ab"}},
        {"a\\", "true", {}, {"a"}},
        // A relative path runs out into the empty parent unless a shorter part exists.
        {"abc", raises, {}, {"abc"}},
        {"sub\\dir", raises, {}, {"sub", "sub\\dir"}},
        {"have", "true", {"have"}, {}},
        {"have\\new\\deeper", "true", {"have\\new", "have\\new\\deeper"}, {}},
        {"have\\slash\\", "true", {"have\\slash"}, {}},
        // Full paths, created with every missing parent.
        {Path("x\\y\\z"), "true", {"x", "x\\y", "x\\y\\z"}, {}},
        {Path("t\\"), "true", {"t"}, {}},
        // Still ending in a backslash after one is removed: its own parent, true at once.
        {Path("u\\\\"), "true", {}, {"u"}},
        // A file in the way: the system refuses, and nothing below it is tried.
        {Path("file"), "false", {}, {}},
        {Path("file\\sub"), "false", {}, {}},
        {Path("file\\sub\\deeper"), "false", {}, {}},
        // Drive roots and bare drives.
        {"C:\\", "true", {}, {}},
        {"C:", "true", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("path \"" + c.path + "\"");
        std::string result;
        try {
            result = MakeDirectoryPath(c.path) ? "true" : "false";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "Unable to create directory");
            result = raises;
        }
        EXPECT_EQ(result, c.result);
        for (const std::string& folder : c.created)
            EXPECT_TRUE(IsDirectory(Path(folder))) << folder;
        for (const std::string& folder : c.absent)
            EXPECT_FALSE(Exists(Path(folder))) << folder;
    }
    EXPECT_FALSE(IsDirectory(Path("file")));
}

TEST_F(DirectoryHelpers, MakeDirectoryPathOnAnotherDrive)
{
    if (!DriveMapped('R'))
        GTEST_SKIP() << "drive R: is not mapped in this prefix";
    const std::string base = "R:\\makedir." + std::to_string(GetCurrentProcessId());
    RemoveTree(base);
    EXPECT_TRUE(MakeDirectoryPath(base + "\\a\\b\\"));
    EXPECT_TRUE(IsDirectory(base + "\\a\\b"));
    EXPECT_TRUE(MakeDirectoryPath("R:\\"));
    RemoveTree(base);
}

// The trail-byte cases need code page 932. ctest runs them once more under a Japanese locale,
// where they must not skip.
#define REQUIRE_CODE_PAGE_932()                                                               \
    if (GetACP() != 932) {                                                                    \
        if (GetEnvironmentVariableA("SETUP_TEST_REQUIRE_ACP", nullptr, 0) > 0)                \
            FAIL() << "the ANSI code page is " << GetACP() << ", expected 932";               \
        GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not a double-byte one";   \
    }

// Wine names files through the Unix locale: without the ja_JP.UTF-8 locale it cannot store a
// name of code page 932 characters (ctest builds that locale into the build tree).
// In the code page 932 run that is a failure: the run exists for these cases.
#define REQUIRE_DOUBLE_BYTE_NAMES(folder)                                                      \
    if (!CreateDirectoryA((folder).c_str(), nullptr)) {                                        \
        const DWORD makeError = GetLastError();                                                \
        if (GetEnvironmentVariableA("SETUP_TEST_REQUIRE_ACP", nullptr, 0) > 0)                 \
            FAIL() << "cannot make a folder with a double-byte name (error " << makeError << ")"; \
        GTEST_SKIP() << "cannot make a folder with a double-byte name (error " << makeError     \
                     << "): the system has no ja_JP.UTF-8 locale for Wine's file names";       \
    }                                                                                          \
    RemoveDirectoryA((folder).c_str())

TEST_F(DirectoryHelpers, DoubleByteTrailByteIsNotABackslash)
{
    REQUIRE_CODE_PAGE_932();
    // 0x95 0x5C is one character whose second byte looks like a backslash. Kept, "a" and that
    // character make a relative path of three bytes that runs out into the empty parent; taken
    // for a trailing backslash, it would leave two bytes and be "created" at once.
    EXPECT_EQ(ErrorOf([] { MakeDirectoryPath("a\x95\x5C"); }), "Unable to create directory");
    EXPECT_EQ(ErrorOf([] { MakeDirectoryPath("a\x95\x5C\\"); }), "Unable to create directory");
    // Nor is it the end of a parent path: below a file, the creation is tried and refused.
    WriteBytes(Path("taken"), "a file");
    EXPECT_FALSE(MakeDirectoryPath(Path("taken\\\x95\x5C")));
}

TEST_F(DirectoryHelpers, DoubleByteFolderNames)
{
    REQUIRE_CODE_PAGE_932();
    REQUIRE_DOUBLE_BYTE_NAMES(Path("\x95\x5C"));
    EXPECT_TRUE(MakeDirectoryPath(Path("\x95\x5C")));
    EXPECT_TRUE(IsDirectory(Path("\x95\x5C")));
    EXPECT_TRUE(MakeDirectoryPath(Path("\x8F\x5C\\sub")));
    EXPECT_TRUE(IsDirectory(Path("\x8F\x5C\\sub")));
}

// A folder whose name ends in 0x95 0x5C as the copy's destination: the file goes into it, not
// beside it under the folder's name glued to its own.
TEST_F(DirectoryHelpers, DoubleByteFolderAsCopyDestination)
{
    REQUIRE_CODE_PAGE_932();
    const std::string folder = Path("\x95\x5C");
    REQUIRE_DOUBLE_BYTE_NAMES(folder);
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    WriteBytes(Path("Vexlo.asp"), "page");
    CopyFileToPath("Vexlo.asp", folder);
    EXPECT_EQ(ReadBytes(folder + "\\Vexlo.asp"), "page");
    EXPECT_FALSE(Exists(Path("\x95\x5CVexlo.asp"))) << "the name was glued onto the folder's";
}

namespace {

const char* CursorName(TCursor cursor)
{
    return cursor == crHourGlass ? "busy" : cursor == crDefault ? "normal" : "other";
}

// Stands in for the message box and the application-wide cursor: an ordered log of what the
// user would see. Only changes of the cursor are logged; each message notes the cursor shown
// while it was up.
class RecordingUi : public InstallUi {
public:
    void ShowMessage(const std::string& text) override
    {
        log.push_back("message \"" + text + "\" (" + CursorName(cursor) + ")");
    }
    void SetCursor(TCursor value) override
    {
        if (value != cursor) {
            log.push_back(std::string("cursor ") + CursorName(value));
            if (value == crDefault && probe)
                probedWhenNormal = probe();
        }
        cursor = value;
    }

    std::vector<std::string> log;
    TCursor cursor = crDefault;
    // Looks at the system when the cursor turns normal, to tell which steps ran before it did.
    std::function<std::string()> probe;
    std::string probedWhenNormal;
};

using Log = std::vector<std::string>;
const std::string busy = "cursor busy";
const std::string normal = "cursor normal";

std::string Message(const std::string& text)
{
    return "message \"" + text + "\" (busy)";
}

const std::string serverKey = std::string("CLSID\\") + FIXTURE_SERVER_CLSID;

// Where the fixture component says it is registered, or "<not registered>".
std::string RegisteredServer()
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, (serverKey + "\\InprocServer32").c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return "<not registered>";
    char value[MAX_PATH + 1] = {};
    DWORD size = MAX_PATH;
    const LONG status = RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? std::string(value) : "<not registered>";
}

std::string Upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Each test lays out the seven product files in its own folder, which is the current directory,
// with the fixture server as the component, and installs from there.
class Installation : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        RegDeleteTreeA(HKEY_CLASSES_ROOT, serverKey.c_str());
        const std::string server = ReadBytes(FixtureFile("fixture_server.dll"));
        ASSERT_EQ(server.rfind("<cannot open", 0), std::string::npos) << server;
        for (int i = 0; i < FilesToCopyCount; ++i)
            product.push_back(i == 0 ? server : std::string("content of ") + FilesToCopy[i] + "\r\n");
        for (int i = 0; i < FilesToCopyCount; ++i)
            WriteBytes(Path(FilesToCopy[i]), product[static_cast<std::size_t>(i)]);
        // A message box of the system's own (not the installation's) would land here.
        ui.probe = RegisteredServer;
        previousHandler = SetShowMessageHandler([this](const std::string& text) { ui.log.push_back("box " + text); });
    }

    void TearDown() override
    {
        SetShowMessageHandler(previousHandler);
        RegDeleteTreeA(HKEY_CLASSES_ROOT, serverKey.c_str());
        // A successful installation also wrote the entry in the list of installed programs.
        RegDeleteKeyExA(HKEY_LOCAL_MACHINE, UninstallKeyPath(Product).c_str(), KEY_WOW64_32KEY, 0);
        DeleteEventSource(Product);
        TempDirTest::TearDown();
    }

    // "true", "false" or "error: <message>"; the cursor is normal whichever way it ended.
    std::string Install(const std::string& text)
    {
        ui.log.clear();
        std::string result;
        try {
            result = RunInstallation(text, record, ui) ? "true" : "false";
        } catch (const Exception& e) {
            result = "error: " + e.Message();
        }
        EXPECT_EQ(ui.cursor, crDefault) << "cursor left busy after " << result;
        return result;
    }

    // The product files in `folder` that are exact copies of their source, in copy order.
    std::vector<std::string> CopiedInto(const std::string& folder) const
    {
        std::vector<std::string> names;
        for (int i = 0; i < FilesToCopyCount; ++i) {
            const std::string path = folder + "\\" + FilesToCopy[i];
            if (Exists(path))
                names.push_back(ReadBytes(path) == product[static_cast<std::size_t>(i)]
                                    ? FilesToCopy[i]
                                    : std::string(FilesToCopy[i]) + " (differs)");
        }
        return names;
    }

    std::vector<std::string> AllFiles() const { return {FilesToCopy, FilesToCopy + FilesToCopyCount}; }

    std::vector<std::string> SourceIntact() const { return CopiedInto(dir); }

    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        for (int i = 0; i < record.Count(); ++i)
            lines.push_back(record[i]);
        return lines;
    }

    std::vector<std::string> product;
    TStringList record;
    RecordingUi ui;
    ShowMessageHandler previousHandler;
};

}  // namespace

TEST_F(Installation, NormalisesTheDirectoryText)
{
    // The folder and its parent do not exist yet.
    const std::string target = Path("Web\\Inst");
    std::vector<std::pair<std::string, std::string>> cases = {
        {"  " + target + "\\  ", target},
        {"\t\r\n" + target + "\\\r\n\x01", target},
        {target, target},
    };
    std::string drive;
    if (DriveMapped('R')) {
        drive = "R:\\install." + std::to_string(GetCurrentProcessId());
        cases.push_back({"  " + drive + "\\Web\\Inst\\ ", drive + "\\Web\\Inst"});
    }
    for (const auto& [text, folder] : cases) {
        SCOPED_TRACE("text \"" + text + "\"");
        RemoveTree(Path("Web"));
        if (!drive.empty())
            RemoveTree(drive);
        RegDeleteTreeA(HKEY_CLASSES_ROOT, serverKey.c_str());
        record.Clear();

        EXPECT_EQ(Install(text), "true");
        EXPECT_EQ(ui.log, Log({busy, normal}));
        EXPECT_EQ(ui.probedWhenNormal, FullPath(folder + "\\Quenby.ocx")) << "the cursor was normal before the end";
        EXPECT_EQ(CopiedInto(folder), AllFiles());
        EXPECT_EQ(ReadBytes(folder + "\\Quenby.key"), "InstallDir=" + folder + "\r\n");
        EXPECT_EQ(Lines(), std::vector<std::string>({"InstallDir=" + folder}));
        EXPECT_EQ(RegisteredServer(), FullPath(folder + "\\Quenby.ocx"));
    }
    if (!drive.empty())
        RemoveTree(drive);
}

TEST_F(Installation, TwoTrailingBackslashesLoseOne)
{
    const std::string target = Path("Web\\Inst");
    EXPECT_EQ(Install(target + "\\\\"), "true");
    EXPECT_EQ(ui.log, Log({busy, normal}));
    // The paths built from it hold a doubled backslash, which names the same files.
    EXPECT_EQ(CopiedInto(target), AllFiles());
    EXPECT_EQ(ReadBytes(target + "\\Quenby.key"), "InstallDir=" + target + "\\\r\n");
    EXPECT_EQ(RegisteredServer(), FullPath(target + "\\Quenby.ocx"));
}

TEST_F(Installation, TextsThatCannotBecomeADirectory)
{
    // Empty after trimming and the backslash, or relative down to the empty parent: the
    // directory creation's error passes out before anything is copied.
    for (const char* text : {"    ", "\t \\ ", "sub\\dir", " sub", "abc\\"}) {
        SCOPED_TRACE("text \"" + std::string(text) + "\"");
        EXPECT_EQ(Install(text), "error: Unable to create directory");
        EXPECT_EQ(ui.log, Log({busy, normal}));
        EXPECT_FALSE(Exists(Path("sub")));
        EXPECT_FALSE(Exists(Path("abc")));
        EXPECT_FALSE(Exists(Path("Quenby.key")));
        EXPECT_EQ(record.Count(), 0);
        EXPECT_EQ(RegisteredServer(), "<not registered>");
    }
    EXPECT_EQ(SourceIntact(), AllFiles());
}

TEST_F(Installation, ShortRelativeTextIsTakenAsCreated)
{
    // "ab" has fewer than three characters, so the directory creation reports success without
    // making it: the first copy cannot create its target, and the registration cannot load it.
    EXPECT_EQ(Install("  ab"), "error: Failed to load \"ab\\Quenby.ocx\"");
    EXPECT_EQ(ui.log, Log({busy, Message("Cannot create file " + Path("ab\\Quenby.ocx")), normal}));
    EXPECT_FALSE(Exists(Path("ab")));
    EXPECT_FALSE(Exists(Path("Quenby.key")));
    EXPECT_EQ(record.Count(), 0);
    EXPECT_EQ(RegisteredServer(), "<not registered>");
}

TEST_F(Installation, AFileInPlaceOfTheDirectory)
{
    WriteBytes(Path("taken"), "a file");
    for (const std::string& folder : {Path("taken"), Path("taken\\sub")}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(Install(folder + "\\ "), "false");
        EXPECT_EQ(ui.log, Log({busy, Message("Could not create directory " + folder + "."), normal}));
        EXPECT_EQ(record.Count(), 0);
        EXPECT_EQ(RegisteredServer(), "<not registered>");
    }
    EXPECT_EQ(ReadBytes(Path("taken")), "a file");
}

TEST_F(Installation, RunFromTheInstallationDirectory)
{
    // Nothing to copy: the files are where they belong. Registration and the record go ahead.
    for (const std::string& text : {dir, dir + "\\", " " + dir + " "}) {
        SCOPED_TRACE(text);
        DeleteFileA(Path("Quenby.key").c_str());
        RegDeleteTreeA(HKEY_CLASSES_ROOT, serverKey.c_str());
        EXPECT_EQ(Install(text), "true");
        EXPECT_EQ(ui.log, Log({busy, normal}));
        EXPECT_EQ(SourceIntact(), AllFiles());
        EXPECT_EQ(RegisteredServer(), FullPath(Path("Quenby.ocx")));
        EXPECT_EQ(ReadBytes(Path("Quenby.key")), "InstallDir=" + dir + "\r\n");
    }
}

TEST_F(Installation, CurrentDirectoryInOtherSpellings)
{
    // The same folder spelled in capitals, or by its short name, is the current directory: the
    // files are where they belong (copying one onto itself would fail), and only the registration
    // and the record follow, as from the exact spelling.
    char shortName[MAX_PATH] = "";
    const DWORD shortLength = GetShortPathNameA(dir.c_str(), shortName, MAX_PATH);
    ASSERT_GT(shortLength, 0u);
    for (const std::string& spelling : {Upper(dir), std::string(shortName, shortLength)}) {
        SCOPED_TRACE(spelling);
        DeleteFileA(Path("Quenby.key").c_str());
        RegDeleteTreeA(HKEY_CLASSES_ROOT, serverKey.c_str());
        ASSERT_EQ(RegisteredServer(), "<not registered>") << "a registration from before would pass the check below";
        EXPECT_EQ(Install(spelling), "true");
        EXPECT_EQ(ui.log, Log({busy, normal}));
        EXPECT_EQ(SourceIntact(), AllFiles());
        EXPECT_EQ(lstrcmpiA(RegisteredServer().c_str(), (spelling + "\\Quenby.ocx").c_str()), 0) << RegisteredServer();
        EXPECT_EQ(ReadBytes(Path("Quenby.key")), "InstallDir=" + spelling + "\r\n");
    }
}

TEST_F(Installation, MissingThirdFileStopsTheCopyButNotTheInstallation)
{
    ASSERT_TRUE(DeleteFileA(Path("Quennix.hlp").c_str()));
    const std::string target = Path("Inst");
    EXPECT_EQ(Install(target), "false");
    // The cursor turns normal once the message is closed, and stays so.
    EXPECT_EQ(ui.log, Log({busy, Message("Cannot open file Quennix.hlp"), normal}));
    EXPECT_EQ(ui.probedWhenNormal, "<not registered>") << "the cursor was busy during the registration";
    EXPECT_EQ(CopiedInto(target), std::vector<std::string>({"Quenby.ocx", "Setup.exe"}));
    EXPECT_EQ(RegisteredServer(), FullPath(target + "\\Quenby.ocx"));
    EXPECT_EQ(ReadBytes(target + "\\Quenby.key"), "InstallDir=" + target + "\r\n");
}

TEST_F(Installation, MissingFirstOrLastFile)
{
    const std::string target = Path("Inst");
    // The component is copied first: without it there is nothing to register, and that error
    // passes out after the copy's message. The last file missing leaves six copied.
    ASSERT_TRUE(MoveFileA(Path("Quenby.ocx").c_str(), Path("away.ocx").c_str()));
    EXPECT_EQ(Install(target), "error: Failed to load \"" + target + "\\Quenby.ocx\"");
    EXPECT_EQ(ui.log, Log({busy, Message("Cannot open file Quenby.ocx"), normal}));
    EXPECT_TRUE(CopiedInto(target).empty());
    EXPECT_EQ(RegisteredServer(), "<not registered>");
    EXPECT_FALSE(Exists(target + "\\Quenby.key"));

    ASSERT_TRUE(MoveFileA(Path("away.ocx").c_str(), Path("Quenby.ocx").c_str()));
    ASSERT_TRUE(DeleteFileA(Path("License.txt").c_str()));
    EXPECT_EQ(Install(target), "false");
    EXPECT_EQ(ui.log, Log({busy, Message("Cannot open file License.txt"), normal}));
    std::vector<std::string> six = AllFiles();
    six.pop_back();
    EXPECT_EQ(CopiedInto(target), six);
    EXPECT_EQ(RegisteredServer(), FullPath(target + "\\Quenby.ocx"));
    EXPECT_EQ(ReadBytes(target + "\\Quenby.key"), "InstallDir=" + target + "\r\n");
}

TEST_F(Installation, ComponentThatCannotBeLoaded)
{
    const std::string notALibrary = ReadBytes(FixtureFile("fixture_notalibrary.dll"));
    ASSERT_EQ(notALibrary.rfind("<cannot open", 0), std::string::npos) << notALibrary;
    WriteBytes(Path("Quenby.ocx"), notALibrary);
    product[0] = notALibrary;
    const std::string target = Path("Inst");
    EXPECT_EQ(Install(target), "error: Failed to load \"" + target + "\\Quenby.ocx\"");
    EXPECT_EQ(ui.log, Log({busy, normal}));
    EXPECT_EQ(CopiedInto(target), AllFiles());
    EXPECT_FALSE(Exists(target + "\\Quenby.key"));
    EXPECT_EQ(record.Count(), 0);
    EXPECT_EQ(RegisteredServer(), "<not registered>");
}

TEST_F(Installation, RecordThatCannotBeWritten)
{
    const std::string target = Path("Inst");
    const std::string recordFile = target + "\\Quenby.key";
    // Read-only files do not stop root under Wine; a folder of the record's name and another
    // program's handle on it do.
    for (const bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "a folder of the record's name" : "another program holds the record open");
        RemoveTree(target);
        ASSERT_TRUE(CreateDirectoryA(target.c_str(), nullptr));
        RegDeleteTreeA(HKEY_CLASSES_ROOT, serverKey.c_str());
        record.Clear();
        record.Add("Other=line");
        UniqueFile other;
        if (folder) {
            ASSERT_TRUE(CreateDirectoryA(recordFile.c_str(), nullptr));
        } else {
            WriteBytes(recordFile, "InstallDir=old\r\n");
            other.Reset(CreateFileA(recordFile.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr));
            ASSERT_TRUE(other);
        }

        EXPECT_EQ(Install(target), "error: Cannot create file " + recordFile);
        EXPECT_EQ(ui.log, Log({busy, normal}));
        // The component stays registered, and the list keeps the new value for the next try.
        EXPECT_EQ(RegisteredServer(), FullPath(target + "\\Quenby.ocx"));
        EXPECT_EQ(Lines(), std::vector<std::string>({"Other=line", "InstallDir=" + target}));
        if (!folder) {
            EXPECT_EQ(ReadBytes(recordFile), "InstallDir=old\r\n");
        }

        // Once the way is clear, Finish again saves it, the line updated in place.
        if (folder)
            RemoveDirectoryA(recordFile.c_str());
        other.Reset();
        EXPECT_EQ(Install(target), "true");
        EXPECT_EQ(ReadBytes(recordFile), "Other=line\r\nInstallDir=" + target + "\r\n");
    }
}

TEST_F(Installation, RecordTravelsWithItsOtherLines)
{
    // A record found beside the setup program, with LF breaks and another spelling of the name.
    WriteBytes(Path("beside.key"), "Product=Quennix\ninstalldir=D:\\Old\n\nNote=kept");
    record.LoadFromFile(Path("beside.key"));
    const std::string target = Path("New");
    EXPECT_EQ(Install(target), "true");
    EXPECT_EQ(ReadBytes(target + "\\Quenby.key"),
              "Product=Quennix\r\nInstallDir=" + target + "\r\n\r\nNote=kept\r\n");
}

TEST_F(Installation, DoubleByteTrailByteIsNotABackslash)
{
    REQUIRE_CODE_PAGE_932();
    // The directory text ends in 0x95 0x5C, one character: the 0x5C is no trailing backslash and
    // stays in the directory the message names. Given with a real backslash after it, that goes.
    WriteBytes(Path("taken"), "a file");
    const std::string folder = Path("taken\\\x95\x5C");
    for (const std::string& text : {folder, folder + "\\"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Install(text), "false");
        EXPECT_EQ(ui.log, Log({busy, Message("Could not create directory " + folder + "."), normal}));
    }
}

TEST_F(Installation, DoubleByteFolderName)
{
    REQUIRE_CODE_PAGE_932();
    // A folder whose name ends in 0x95 0x5C: installed into it, the record names it in full.
    const std::string target = Path("\x95\x5C");
    REQUIRE_DOUBLE_BYTE_NAMES(target);
    for (const std::string& text : {target, target + "\\"}) {
        SCOPED_TRACE(text);
        RemoveTree(target);
        RegDeleteTreeA(HKEY_CLASSES_ROOT, serverKey.c_str());
        record.Clear();
        EXPECT_EQ(Install(text), "true");
        EXPECT_EQ(ui.log, Log({busy, normal}));
        EXPECT_EQ(CopiedInto(target), AllFiles());
        EXPECT_EQ(ReadBytes(target + "\\Quenby.key"), "InstallDir=" + target + "\r\n");
        EXPECT_EQ(RegisteredServer(), FullPath(target + "\\Quenby.ocx"));
    }
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The registration runs on a thread with COM, as it does in the setup program.
    const HRESULT com = CoInitialize(nullptr);
    const int result = RUN_ALL_TESTS();
    if (SUCCEEDED(com))
        CoUninitialize();
    return result;
}

namespace {

// The steps as a log would get them, in order among the messages.
class StepsUi : public InstallUi {
public:
    void ShowMessage(const std::string& text) override { steps.push_back("message " + text); }
    void SetCursor(TCursor) override {}
    void Progress(const std::string& line) override { steps.push_back(line); }
    std::vector<std::string> steps;
};

}  // namespace

TEST_F(Installation, ReportsEachStepInOrder)
{
    const std::string target = Path("Web\\Inst");
    // The entry's key as the registry editor shows it (this is 64-bit Windows, in the 32-bit view).
    const std::string entryStep = "Wrote the entry HKLM\\Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\"
                                  "Uninstall\\Zorvik.Quennix (the 32-bit view of the registry) in the list of installed "
                                  "programs";
    const std::string sourceStep = "Registered the event source \"Zorvik.Quennix Setup\" (HKLM\\SYSTEM\\"
                                   "CurrentControlSet\\Services\\EventLog\\Application\\Zorvik.Quennix Setup)";
    StepsUi steps;
    ASSERT_TRUE(RunInstallation("  " + target + "\\ ", record, steps));
    std::vector<std::string> expected = {
        "Installation directory: \"  " + target + "\\ \", normalised: \"" + target + "\"",
        "Created folder " + Path("Web"),
        "Created folder " + target,
    };
    for (int i = 0; i < FilesToCopyCount; ++i)
        expected.push_back("Copied " + std::string(FilesToCopy[i]) + " to " + target + "\\" + FilesToCopy[i] + " (" +
                           std::to_string(product[static_cast<std::size_t>(i)].size()) + " bytes)");
    expected.push_back("Registering " + target + "\\Quenby.ocx");
    expected.push_back("Registered " + target + "\\Quenby.ocx");
    expected.push_back("Saved the installation record " + target + "\\Quenby.key");
    expected.push_back(entryStep);
    expected.push_back(sourceStep);
    EXPECT_EQ(steps.steps, expected);

    // Again from the installation directory: nothing to copy, no folder made.
    steps.steps.clear();
    ASSERT_TRUE(SetCurrentDirectoryA(target.c_str()));
    ASSERT_TRUE(RunInstallation(target, record, steps));
    ASSERT_TRUE(SetCurrentDirectoryA(dir.c_str()));
    EXPECT_EQ(steps.steps, (std::vector<std::string>{
                               "Installation directory: \"" + target + "\", normalised: \"" + target + "\"",
                               "Nothing to copy: the current directory is the installation directory",
                               "Registering " + target + "\\Quenby.ocx",
                               "Registered " + target + "\\Quenby.ocx",
                               "Saved the installation record " + target + "\\Quenby.key",
                               entryStep,
                               sourceStep,
                           }));
}

TEST_F(Installation, ReportsStepsUpToAFailure)
{
    // The third file is missing: two copies, the message, then registration and the record.
    ASSERT_TRUE(DeleteFileA(Path(FilesToCopy[2]).c_str()));
    const std::string target = Path("inst");
    StepsUi steps;
    EXPECT_FALSE(RunInstallation(target, record, steps));
    ASSERT_EQ(steps.steps.size(), 8u);
    EXPECT_EQ(steps.steps[1], "Created folder " + target);
    EXPECT_EQ(steps.steps[2].rfind("Copied Quenby.ocx", 0), 0u);
    EXPECT_EQ(steps.steps[3].rfind("Copied Setup.exe", 0), 0u);
    EXPECT_EQ(steps.steps[4], "message Cannot open file Quennix.hlp");
    EXPECT_EQ(steps.steps[5], "Registering " + target + "\\Quenby.ocx");
    EXPECT_EQ(steps.steps[7], "Saved the installation record " + target + "\\Quenby.key");

    // A file in the way of the directory: the system's reason, the message and nothing reported as
    // created.
    WriteBytes(Path("taken"), "x");
    steps.steps.clear();
    EXPECT_FALSE(RunInstallation(Path("taken"), record, steps));
    EXPECT_EQ(steps.steps, (std::vector<std::string>{
                               "Installation directory: \"" + Path("taken") + "\", normalised: \"" + Path("taken") + "\"",
                               "The system could not create " + Path("taken") + ": " +
                                   SysErrorMessage(ERROR_ALREADY_EXISTS) + " (error 183)",
                               "message Could not create directory " + Path("taken") + ".",
                           }));
}

namespace {

// The steps, and the question about files in use answered as the test says.
class AskingUi : public StepsUi {
public:
    bool ReplaceFilesInUse(const std::string& question) override
    {
        questions.push_back(question);
        return answer;
    }
    bool answer = true;
    std::vector<std::string> questions;
};

bool Logged(const std::vector<std::string>& steps, const std::string& text)
{
    return std::any_of(steps.begin(), steps.end(), [&](const std::string& step) { return step.find(text) != std::string::npos; });
}

}  // namespace

// An upgrade over files that other programs hold, the later component's bytes as the source. The
// component loaded (as the web server keeps it) is moved aside, the new one copied into place and
// registered there, the old one deleted at the restart. A file held open without delete sharing
// stays as it is; the new one waits beside it and replaces it at the restart. Who holds them is
// the Restart Manager's to say: Wine's names nobody, so "another program".
TEST_F(Installation, FilesInUseAreReplacedNowOrAtTheRestart)
{
    const std::string later = ReadBytes(FixtureFile("..\\sample-product-v2\\Quenby.ocx"));
    ASSERT_EQ(later.rfind("<cannot open", 0), std::string::npos) << later;
    const std::string target = Path("Inst");
    const std::string component = target + "\\Quenby.ocx";
    const std::string license = target + "\\License.txt";
    const struct {
        const char* what;
        bool loaded;   // else held open
        std::string question;
    } cases[] = {
        {"the component loaded", true,
         "Quenby.ocx is in use by another program.\n\nReplace it now? Programs that are using it keep the old version "
         "until they restart; the web server, until its application pools recycle."},
        {"a file held open", false,
         "License.txt is in use by another program. It is held open and can only be replaced when Windows "
         "restarts.\n\nReplace it at the restart?"},
    };
    const std::vector<std::string> earlier = product;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveTree(target);
        product = earlier;
        for (int i = 0; i < FilesToCopyCount; ++i)
            WriteBytes(Path(FilesToCopy[i]), product[static_cast<std::size_t>(i)]);
        ASSERT_EQ(Install(target), "true");
        const std::string old = c.loaded ? ReadBytes(component) : ReadBytes(license);
        // Another process, as the web server: what this one holds itself is no other program's.
        FileHolder held(c.loaded ? "load" : "open", c.loaded ? component : license);
        ASSERT_TRUE(held.Held());
        // The later version: another component and another licence.
        product[0] = later;
        product[6] = "License of the later version\r\n";
        WriteBytes(Path("Quenby.ocx"), product[0]);
        WriteBytes(Path("License.txt"), product[6]);

        AskingUi asking;
        EXPECT_TRUE(RunInstallation(target, record, asking)) << ::testing::PrintToString(asking.steps);
        held.End();
        EXPECT_EQ(asking.questions, std::vector<std::string>{c.question});
        EXPECT_EQ(RegisteredServer(), FullPath(component));
        if (c.loaded) {
            EXPECT_EQ(CopiedInto(target), AllFiles()) << "every file of the later version in place";
            const std::vector<std::string> aside = RunCopies(target, ".old");
            ASSERT_EQ(aside.size(), 1u) << ::testing::PrintToString(FolderContents(target));
            EXPECT_EQ(ReadBytes(target + "\\" + aside[0]), old);
            EXPECT_TRUE(Logged(asking.steps, "Moved " + component + " aside to " + target + "\\" + aside[0]));
            EXPECT_TRUE(Logged(asking.steps, "Scheduled for deletion at the next restart: " + target + "\\" + aside[0]));
            EXPECT_TRUE(asking.restartPending.empty());
        } else {
            std::vector<std::string> others = AllFiles();
            others.back() = "License.txt (differs)";
            EXPECT_EQ(CopiedInto(target), others);
            EXPECT_EQ(ReadBytes(license), old) << "unchanged until the restart";
            const std::vector<std::string> staged = RunCopies(target, ".new");
            ASSERT_EQ(staged.size(), 1u) << ::testing::PrintToString(FolderContents(target));
            EXPECT_EQ(ReadBytes(target + "\\" + staged[0]), product[6]);
            const auto pending = PendingRenames();
            EXPECT_NE(std::find(pending.begin(), pending.end(),
                                std::make_pair("\\??\\" + target + "\\" + staged[0], "!\\??\\" + license)),
                      pending.end());
            EXPECT_EQ(asking.restartPending, std::vector<std::string>{license});
        }
        ForgetPendingRenamesUnder(dir);
    }
}

// Answered No, the installation runs as it always has: the copy fails on the file in use with its
// own message, nothing is moved, and registration and the record still follow.
TEST_F(Installation, FilesInUseLeftAloneWhenTheAnswerIsNo)
{
    const std::string target = Path("Inst");
    const std::string component = target + "\\Quenby.ocx";
    ASSERT_EQ(Install(target), "true");
    FileHolder held("load", component);
    ASSERT_TRUE(held.Held());
    AskingUi asking;
    asking.answer = false;
    EXPECT_FALSE(RunInstallation(target, record, asking));
    held.End();
    EXPECT_EQ(asking.questions.size(), 1u);
    EXPECT_TRUE(Logged(asking.steps, "message Cannot create file " + component)) << ::testing::PrintToString(asking.steps);
    EXPECT_TRUE(RunCopies(target, ".old").empty());
    EXPECT_TRUE(Logged(asking.steps, "Saved the installation record " + target + "\\Quenby.key"));
    EXPECT_TRUE(asking.restartPending.empty());
}

namespace {

std::string networkFolder;   // taken for a folder on another computer by the test below

bool UnderNetworkFolder(const std::string& path)
{
    return !networkFolder.empty() && path.rfind(networkFolder, 0) == 0;
}

}  // namespace

// On a network folder Windows carries out nothing at its restart (Wine would schedule it all the
// same, so the installation is told the folder is one: a local folder taken for a network one). A
// file held open there can be replaced neither now nor then: the upgrade stops before anything
// changes, names it, and fails. A component loaded there is moved aside and replaced as anywhere,
// but its old copy cannot be left to the restart: it stays, and the log says to delete it.
TEST_F(Installation, OnANetworkFolderWhatCannotBeReplacedEitherWayStays)
{
    const std::string target = Path("Inst");
    const std::string component = target + "\\Quenby.ocx";
    const std::string license = target + "\\License.txt";
    networkFolder = FullPath(target);
    const NetworkTest previous = SetNetworkTest(UnderNetworkFolder);
    ScopeExit restore([previous] {
        SetNetworkTest(previous);
        networkFolder.clear();
    });
    const std::vector<std::string> earlier = product;
    const std::string later = ReadBytes(FixtureFile("..\\sample-product-v2\\Quenby.ocx"));
    ASSERT_EQ(later.rfind("<cannot open", 0), std::string::npos) << later;
    ASSERT_EQ(Install(target), "true");
    ForgetPendingRenamesUnder(dir);
    const std::string recordBytes = ReadBytes(target + "\\Quenby.key");
    // Nothing this test leaves to the restart in the installation's folder.
    const auto pendingHere = [&] {
        std::vector<std::string> here;
        for (const auto& [source, destination] : PendingRenames())
            if (source.find(target) != std::string::npos || destination.find(target) != std::string::npos)
                here.push_back(source + " -> " + destination);
        return here;
    };
    // The later version in the current directory.
    product[0] = later;
    product[6] = "License of the later version\r\n";
    WriteBytes(Path("Quenby.ocx"), product[0]);
    WriteBytes(Path("License.txt"), product[6]);

    {
        SCOPED_TRACE("a file held open");
        FileHolder held("open", license);
        ASSERT_TRUE(held.Held());
        AskingUi asking;
        std::string error = "<none>";
        try {
            RunInstallation(target, record, asking);
        } catch (const Exception& e) {
            error = e.Message();
        }
        held.End();
        EXPECT_EQ(error, "License.txt is held open by another program on a network folder, where Windows replaces "
                         "nothing at its restart: close that program, then run Setup again");
        EXPECT_TRUE(asking.questions.empty()) << "asked about a replacement that cannot be made";
        for (int i = 0; i < FilesToCopyCount; ++i)
            EXPECT_EQ(ReadBytes(target + "\\" + FilesToCopy[i]), earlier[static_cast<std::size_t>(i)])
                << FilesToCopy[i] << " changed";
        EXPECT_EQ(FolderContents(target).size(), static_cast<std::size_t>(FilesToCopyCount) + 1)
            << ::testing::PrintToString(FolderContents(target));
        EXPECT_EQ(ReadBytes(target + "\\Quenby.key"), recordBytes);
        EXPECT_EQ(RegisteredServer(), FullPath(component));
        EXPECT_TRUE(pendingHere().empty()) << ::testing::PrintToString(pendingHere());
    }
    {
        SCOPED_TRACE("the component loaded");
        FileHolder held("load", component);
        ASSERT_TRUE(held.Held());
        AskingUi asking;
        EXPECT_TRUE(RunInstallation(target, record, asking)) << ::testing::PrintToString(asking.steps);
        held.End();
        EXPECT_EQ(CopiedInto(target), AllFiles()) << "every file of the later version in place";
        const std::vector<std::string> aside = RunCopies(target, ".old");
        ASSERT_EQ(aside.size(), 1u) << ::testing::PrintToString(FolderContents(target));
        EXPECT_EQ(ReadBytes(target + "\\" + aside[0]), earlier[0]) << "the old copy stays";
        EXPECT_TRUE(Logged(asking.steps, "The old copy " + target + "\\" + aside[0] +
                                             " could not be scheduled for deletion (Windows deletes nothing on a "
                                             "network folder at its restart): delete it once nothing uses it"))
            << ::testing::PrintToString(asking.steps);
        EXPECT_TRUE(pendingHere().empty()) << ::testing::PrintToString(pendingHere());
        EXPECT_EQ(RegisteredServer(), FullPath(component));
    }
    ForgetPendingRenamesUnder(dir);
}

// Run from the installation directory under another spelling while the component there is loaded
// (by this very process): nothing is copied, so nothing is in use, asked about or moved.
TEST_F(Installation, TheSourceItselfIsNotInUse)
{
    HMODULE module = LoadLibraryA(Path("Quenby.ocx").c_str());
    ASSERT_NE(module, nullptr);
    AskingUi asking;
    const std::string upper = Upper(dir);
    ASSERT_NE(upper, dir);
    EXPECT_TRUE(RunInstallation(upper, record, asking)) << ::testing::PrintToString(asking.steps);
    FreeLibrary(module);
    EXPECT_TRUE(asking.questions.empty()) << ::testing::PrintToString(asking.questions);
    EXPECT_TRUE(Logged(asking.steps, "Nothing to copy: the current directory is the installation directory"))
        << ::testing::PrintToString(asking.steps);
    EXPECT_EQ(SourceIntact(), AllFiles());
    EXPECT_TRUE(RunCopies(dir, ".old").empty());
}
