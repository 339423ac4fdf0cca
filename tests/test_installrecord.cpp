// The installation record list: its line rules on real files, name=value access, share modes,
// failed loads and saves, and a save onto a full disk.
#include "TestUtil.h"
#include "install/installrecord.h"
#include "platform/SysUtils.h"

#include <vector>

using namespace testutil;

namespace {

using Lines = std::vector<std::string>;

Lines ToLines(const TStringList& list)
{
    Lines lines;
    for (int i = 0; i < list.Count(); ++i)
        lines.push_back(list[i]);
    return lines;
}

TStringList FromLines(const Lines& lines)
{
    TStringList list;
    for (const std::string& line : lines)
        list.Add(line);
    return list;
}

// The message of the error `action` raises, with its kind checked.
template <class Kind, class Action>
std::string ErrorOf(Action action)
{
    try {
        action();
    } catch (const Kind& e) {
        return e.Message();
    } catch (const Exception& e) {
        return "<other kind of error: " + e.Message() + ">";
    }
    return "<no error>";
}

// A handle of our own on `path`, held for the length of a test, like another program would.
UniqueFile HoldOpen(const std::string& path, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING)
{
    return UniqueFile(CreateFileA(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

class InstallRecordFile : public TempDirTest {};

struct LoadCase {
    const char* what;
    std::string bytes;
    Lines lines;
};

const LoadCase loadCases[] = {
    {"empty file", "", {}},
    {"NUL at the start", std::string("\0InstallDir=x\r\n", 16), {}},
    {"CR LF", "InstallDir=D:\\Web\\Inst\r\nb\r\n", {"InstallDir=D:\\Web\\Inst", "b"}},
    {"lone LF", "a\nb\n", {"a", "b"}},
    {"lone CR", "a\rb\r", {"a", "b"}},
    {"LF CR ends two lines", "a\n\rb", {"a", "", "b"}},
    {"CR CR LF", "a\r\r\nb", {"a", "", "b"}},
    {"no break after the last line", "a\r\nb", {"a", "b"}},
    {"single line, no break", "InstallDir=D:\\Old", {"InstallDir=D:\\Old"}},
    {"break at the very end adds no line", "a\r\n", {"a"}},
    {"only a break", "\r\n", {""}},
    {"only LF", "\n", {""}},
    {"only CR", "\r", {""}},
    {"only LF CR", "\n\r", {"", ""}},
    {"empty lines kept", "\r\n\r\na\r\n\r\n", {"", "", "a", ""}},
    {"mixed breaks", "a\r\nb\nc\rd", {"a", "b", "c", "d"}},
    {"NUL in a line ends the text", std::string("ab\0cd\r\nef", 9), {"ab"}},
    {"NUL after a break", std::string("a\r\n\0\r\nb", 7), {"a"}},
    {"NUL at the end", std::string("a\r\nb\0", 5), {"a", "b"}},
    {"blanks, tabs and high bytes kept", " x = y \t\r\n\xE9t\xE9=\xFF", {" x = y \t", "\xE9t\xE9=\xFF"}},
};

// The two ways to save: at once, and in two halves (the new bytes written ahead, put in place by
// the commit). Both must behave alike in every outcome.
struct Saver {
    const char* name;
    void (*save)(const TStringList& list, const std::string& path);
};
const Saver Savers[] = {
    {"SaveToFile", [](const TStringList& list, const std::string& path) { list.SaveToFile(path); }},
    {"RecordSave", [](const TStringList& list, const std::string& path) { RecordSave(list, path).Commit(); }},
};

}  // namespace

TEST_F(InstallRecordFile, LoadSplitsLines)
{
    for (const LoadCase& c : loadCases) {
        SCOPED_TRACE(c.what);
        WriteBytes(Path("Quenby.key"), c.bytes);
        // Whatever was in the list before is replaced.
        TStringList list = FromLines({"old line", "InstallDir=old"});
        list.LoadFromFile(Path("Quenby.key"));
        EXPECT_EQ(ToLines(list), c.lines);
    }
}

TEST_F(InstallRecordFile, LoadReadsPastAnyBufferSize)
{
    // Several hundred KiB with breaks of every kind, so that lines and breaks straddle reads.
    Lines expected;
    std::string bytes;
    const char* breaks[] = {"\r\n", "\n", "\r"};
    for (int i = 0; i < 40000; ++i) {
        std::string line = "Line" + std::to_string(i) + "=" + std::string(static_cast<std::size_t>(i % 13), 'v');
        expected.push_back(line);
        bytes += line + breaks[i % 3];
    }
    WriteBytes(Path("big.key"), bytes);
    TStringList list;
    list.LoadFromFile(Path("big.key"));
    EXPECT_EQ(ToLines(list), expected);
}

struct SaveCase {
    const char* what;
    Lines lines;
    std::string bytes;
};

const SaveCase saveCases[] = {
    {"empty list, empty file", {}, ""},
    {"one line", {"InstallDir=D:\\Web\\Inst"}, "InstallDir=D:\\Web\\Inst\r\n"},
    {"empty lines", {"", ""}, "\r\n\r\n"},
    {"lines kept as they are", {" a = b ", "", "InstallDir=D:\\a=b", "no name"},
     " a = b \r\n\r\nInstallDir=D:\\a=b\r\nno name\r\n"},
    {"high bytes", {"\xE9t\xE9=\xFF"}, "\xE9t\xE9=\xFF\r\n"},
};

TEST_F(InstallRecordFile, SaveWritesEachLineWithCrLf)
{
    for (const SaveCase& c : saveCases) {
        SCOPED_TRACE(c.what);
        // An existing, longer file is replaced and cut to the new length.
        WriteBytes(Path("Quenby.key"), std::string(5000, 'x'));
        FromLines(c.lines).SaveToFile(Path("Quenby.key"));
        EXPECT_EQ(ReadBytes(Path("Quenby.key")), c.bytes);
        EXPECT_FALSE(Exists(Path("Quenby.key.new"))) << "the file written beside the record stayed";
    }
    // And where no file was before.
    DeleteFileA(Path("Quenby.key").c_str());
    FromLines({"InstallDir=D:\\Web\\Inst"}).SaveToFile("Quenby.key");
    EXPECT_EQ(ReadBytes(Path("Quenby.key")), "InstallDir=D:\\Web\\Inst\r\n");
}

TEST_F(InstallRecordFile, LoadedRecordIsWrittenBackWithCrLf)
{
    // LF-only, CR-only, no final break, a NUL tail: all come back as CR LF lines, the tail gone.
    WriteBytes(Path("in.key"), std::string("a=1\nb=2\rc=3\n\nlast\0junk\r\n", 24));
    TStringList list;
    list.LoadFromFile(Path("in.key"));
    list.SaveToFile(Path("out.key"));
    EXPECT_EQ(ReadBytes(Path("out.key")), "a=1\r\nb=2\r\nc=3\r\n\r\nlast\r\n");
}

namespace {

struct ValueCase {
    const char* what;
    Lines before;
    const char* name;
    std::string value;     // what Values(name) gives
    std::string newValue;  // then SetValue(name, newValue)
    Lines after;
};

const ValueCase valueCases[] = {
    {"other letter case matches and is replaced in place with the caller's spelling",
     {"a=1", "installdir=D:\\Old", "b=2"}, "InstallDir", "D:\\Old", "D:\\New",
     {"a=1", "InstallDir=D:\\New", "b=2"}},
    {"only the first of two lines is read and replaced",
     {"InstallDir=D:\\One", "INSTALLDIR=D:\\Two"}, "InstallDir", "D:\\One", "D:\\New",
     {"InstallDir=D:\\New", "INSTALLDIR=D:\\Two"}},
    {"a blank before the = belongs to the name",
     {"InstallDir =D:\\Old"}, "InstallDir", "", "D:\\New",
     {"InstallDir =D:\\Old", "InstallDir=D:\\New"}},
    {"a blank before the name belongs to the name",
     {" InstallDir=D:\\Old"}, "InstallDir", "", "D:\\New",
     {" InstallDir=D:\\Old", "InstallDir=D:\\New"}},
    {"a blank after the = belongs to the value",
     {"InstallDir= D:\\Old "}, "InstallDir", " D:\\Old ", "D:\\New",
     {"InstallDir=D:\\New"}},
    {"the value runs past further = signs",
     {"InstallDir=D:\\a=b"}, "InstallDir", "D:\\a=b", "x=y",
     {"InstallDir=x=y"}},
    {"a line without = has no name",
     {"InstallDir", "x"}, "InstallDir", "", "D:\\New",
     {"InstallDir", "x", "InstallDir=D:\\New"}},
    {"no matching line: appended after all others",
     {"", "a=1", "b"}, "InstallDir", "", "D:\\New",
     {"", "a=1", "b", "InstallDir=D:\\New"}},
    {"empty list", {}, "InstallDir", "", "D:\\New", {"InstallDir=D:\\New"}},
    {"an empty value reads like a missing line but the line is replaced in place",
     {"InstallDir=", "a=1"}, "InstallDir", "", "D:\\New",
     {"InstallDir=D:\\New", "a=1"}},
    {"an empty value removes the first match only",
     {"a=1", "installdir=D:\\One", "b=2", "InstallDir=D:\\Two"}, "InstallDir", "D:\\One", "",
     {"a=1", "b=2", "InstallDir=D:\\Two"}},
    {"an empty value with no match changes nothing",
     {"a=1", "InstallDir"}, "InstallDir", "", "",
     {"a=1", "InstallDir"}},
    {"the name ends at the first =, so a longer name does not match",
     {"InstallDirX=1", "Install=Dir=2"}, "InstallDir", "", "D:\\New",
     {"InstallDirX=1", "Install=Dir=2", "InstallDir=D:\\New"}},
    {"an empty name matches a line that starts with =",
     {"a=1", "=v"}, "", "v", "w", {"a=1", "=w"}},
};

}  // namespace

TEST(InstallRecordValues, ReadAndSetByName)
{
    for (const ValueCase& c : valueCases) {
        SCOPED_TRACE(c.what);
        TStringList list = FromLines(c.before);
        EXPECT_EQ(list.Values(c.name), c.value);
        list.SetValue(c.name, c.newValue);
        EXPECT_EQ(ToLines(list), c.after);
    }
}

TEST(InstallRecordValues, LetterCaseFollowsTheUserLocale)
{
    // In code page 1252 E9 is e-acute and C9 its capital: the user's locale folds them, which a
    // comparison of ASCII letters only would not.
    if (GetACP() != 1252)
        GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 1252";
    TStringList list = FromLines({"\xC9T\xC9=summer"});
    EXPECT_EQ(list.Values("\xE9t\xE9"), "summer");
    list.SetValue("\xE9t\xE9", "winter");
    EXPECT_EQ(ToLines(list), Lines({"\xE9t\xE9=winter"}));
}

TEST_F(InstallRecordFile, FailedLoadKeepsTheList)
{
    WriteBytes(Path("Quenby.key"), "InstallDir=D:\\New\r\n");
    ASSERT_TRUE(CreateDirectoryA(Path("folder.key").c_str(), nullptr));
    const Lines before = {"InstallDir=D:\\Old", "other"};

    struct {
        const char* what;
        std::string path;
        DWORD access, share;  // the other program's handle on the file, none when access is 0
    } cases[] = {
        {"missing file", Path("missing.key"), 0, 0},
        {"missing folder", Path("no such folder\\Quenby.key"), 0, 0},
        {"a folder of that name", Path("folder.key"), 0, 0},
        {"held open for writing, shared for reading and writing", Path("Quenby.key"), GENERIC_WRITE,
         FILE_SHARE_READ | FILE_SHARE_WRITE},
        {"held open for reading, not shared at all", Path("Quenby.key"), GENERIC_READ, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UniqueFile other;
        if (c.access != 0) {
            other = HoldOpen(c.path, c.access, c.share);
            ASSERT_TRUE(other) << GetLastError();
        }
        TStringList list = FromLines(before);
        EXPECT_EQ(ErrorOf<EFOpenError>([&] { list.LoadFromFile(c.path); }), "Cannot open file " + c.path);
        EXPECT_EQ(ToLines(list), before);
    }
}

TEST_F(InstallRecordFile, LoadLetsOthersRead)
{
    // Another reader that shares reading (but not writing) does not stop the load; so the load
    // asks for no more than reading and denies no more than writing.
    WriteBytes(Path("Quenby.key"), "InstallDir=D:\\Web\r\n");
    UniqueFile reader = HoldOpen(Path("Quenby.key"), GENERIC_READ, FILE_SHARE_READ);
    ASSERT_TRUE(reader);
    TStringList list;
    list.LoadFromFile(Path("Quenby.key"));
    EXPECT_EQ(list.Values("InstallDir"), "D:\\Web");
}

TEST_F(InstallRecordFile, FailedSaveRaisesTheCreateError)
{
    const TStringList list = FromLines({"InstallDir=D:\\New"});
    ASSERT_TRUE(CreateDirectoryA(Path("Quenby.key").c_str(), nullptr));
    for (const Saver& saver : Savers) {
        SCOPED_TRACE(saver.name);
        EXPECT_EQ(ErrorOf<EFCreateError>([&] { saver.save(list, Path("Quenby.key")); }),
                  "Cannot create file " + Path("Quenby.key"));
        EXPECT_TRUE(IsDirectory(Path("Quenby.key")));
        EXPECT_EQ(GetFileAttributesA(Path("Quenby.key.new").c_str()), INVALID_FILE_ATTRIBUTES);

        EXPECT_EQ(ErrorOf<EFCreateError>([&] { saver.save(list, Path("no such folder\\Quenby.key")); }),
                  "Cannot create file " + Path("no such folder\\Quenby.key"));

        // Held open by another program in any way, even one that shares everything: the save wants
        // the file to itself, and the other program's content stays.
        const DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        for (DWORD access : {DWORD(GENERIC_READ), DWORD(GENERIC_WRITE)}) {
            SCOPED_TRACE(access);
            WriteBytes(Path("held.key"), "InstallDir=D:\\Old\r\n");
            UniqueFile other = HoldOpen(Path("held.key"), access, shareAll);
            ASSERT_TRUE(other);
            EXPECT_EQ(ErrorOf<EFCreateError>([&] { saver.save(list, Path("held.key")); }),
                      "Cannot create file " + Path("held.key"));
            other.Reset();
            EXPECT_EQ(ReadBytes(Path("held.key")), "InstallDir=D:\\Old\r\n");
            EXPECT_EQ(GetFileAttributesA(Path("held.key.new").c_str()), INVALID_FILE_ATTRIBUTES);
        }
    }
}

// The record saved in two halves: until the commit the record is as it was, and a save that is
// never committed (the installation ended first) leaves nothing of its own behind; a program that
// opens the record between the halves keeps it.
TEST_F(InstallRecordFile, TwoHalfSaveChangesNothingUntilItsCommit)
{
    const TStringList list = FromLines({"InstallDir=D:\\New"});
    const std::string path = Path("Quenby.key");
    WriteBytes(path, "InstallDir=D:\\Old\r\n");
    {
        RecordSave save(list, path);
        EXPECT_EQ(ReadBytes(path), "InstallDir=D:\\Old\r\n");
    }
    EXPECT_EQ(ReadBytes(path), "InstallDir=D:\\Old\r\n");
    EXPECT_EQ(GetFileAttributesA((path + ".new").c_str()), INVALID_FILE_ATTRIBUTES);

    {
        RecordSave save(list, path);
        UniqueFile other = HoldOpen(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        ASSERT_TRUE(other);
        EXPECT_EQ(ErrorOf<EFCreateError>([&] { save.Commit(); }), "Cannot create file " + path);
    }
    EXPECT_EQ(ReadBytes(path), "InstallDir=D:\\Old\r\n");
    EXPECT_EQ(GetFileAttributesA((path + ".new").c_str()), INVALID_FILE_ATTRIBUTES);

    RecordSave(list, path).Commit();
    EXPECT_EQ(ReadBytes(path), "InstallDir=D:\\New\r\n");
    EXPECT_EQ(GetFileAttributesA((path + ".new").c_str()), INVALID_FILE_ATTRIBUTES);
}

// Only the record's own name, and nothing beside it, is on the drive.
std::vector<std::string> FilesOnQ()
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA fd;
    HANDLE find = FindFirstFileA("Q:\\*", &fd);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if (std::string(fd.cFileName) != "." && std::string(fd.cFileName) != "..")
                names.push_back(fd.cFileName);
        } while (FindNextFileA(find, &fd));
        FindClose(find);
    }
    return names;
}

TEST(InstallRecordFullDisk, SaveRaisesTheWriteErrorAndKeepsTheOldRecord)
{
    if (!DriveMapped('Q'))
        GTEST_SKIP() << "drive Q: (a small tmpfs) is not mapped; the test prefix maps it when run as root";
    // About 1 MiB of lines does not fit on the 256 KiB drive.
    TStringList list;
    for (int i = 0; i < 16000; ++i)
        list.Add("Line" + std::to_string(i) + "=" + std::string(60, 'v'));
    const std::string path = "Q:\\Quenby.key";
    for (const Saver& saver : Savers) {
        SCOPED_TRACE(saver.name);
        // The record as an earlier installation left it: the failed save neither cuts nor empties it.
        const std::string old = "Note=kept\r\nInstallDir=Q:\\Old\r\n";
        WriteBytes(path, old);
        EXPECT_EQ(ErrorOf<EWriteError>([&] { saver.save(list, path); }), "Stream write error");
        EXPECT_EQ(ReadBytes(path), old);
        EXPECT_EQ(FilesOnQ(), Lines({"Quenby.key"})) << "the new bytes were left beside the record";
        DeleteFileA(path.c_str());
        // No record before: none after either.
        EXPECT_EQ(ErrorOf<EWriteError>([&] { saver.save(list, path); }), "Stream write error");
        EXPECT_TRUE(FilesOnQ().empty());
        // With room again, a short list saves.
        const TStringList small = FromLines({"InstallDir=Q:\\"});
        saver.save(small, path);
        EXPECT_EQ(ReadBytes(path), "InstallDir=Q:\\\r\n");
        DeleteFileA(path.c_str());
    }
}
