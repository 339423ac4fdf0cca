// The log of a run: lines on the disk as they are written, the console, a disk that fills.
#include "SetupLog.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

using testutil::Exists;
using testutil::ReadBytes;
using testutil::TempDirTest;

namespace {

TEST(IndentLines, BreaksAsAMessageBoxDoes)
{
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"one line", "one line"},
        {"Installation Failed.\n\rMake sure", "Installation Failed.\r\n    Make sure"},
        {"a\r\nb", "a\r\n    b"},
        {"a\nb\rc", "a\r\n    b\r\n    c"},
        {"a\n\nb", "a\r\n    \r\n    b"},           // two breaks of one kind are two lines
        {"a\r\n\r\nb", "a\r\n    \r\n    b"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IndentLines(c.text, "    "), c.expected) << c.text;
}

class SetupLogTest : public TempDirTest {};

// "2026-12-16 05:30:12.345  " before each entry.
const std::regex kStamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  )");

TEST_F(SetupLogTest, EachEntryIsOnTheDiskWithItsTimeStampBeforeTheNext)
{
    {
        testutil::WriteBytes(Path("run.log"), "an older run's log, longer than this one will be...\r\n");
        SetupLog log;
        ASSERT_TRUE(log.OpenFile(Path("run.log")));
        EXPECT_TRUE(log.FileOpen());
        log.Write("Command line: Setup.exe /quiet");
        // Read while the log is still open, as a person tailing it would (and as a kill leaves it).
        const std::string first = ReadBytes(Path("run.log"));
        ASSERT_EQ(first.size(), 25 + 30 + 2u) << first;
        EXPECT_TRUE(std::regex_match(first.substr(0, 25), kStamp)) << first;
        EXPECT_EQ(first.substr(25), "Command line: Setup.exe /quiet\r\n");

        log.Write("Installation Failed.\n\rMake sure");
        const std::string both = ReadBytes(Path("run.log"));
        EXPECT_EQ(both.substr(first.size() + 25), "Installation Failed.\r\n" + std::string(25, ' ') + "Make sure\r\n");
        EXPECT_EQ(log.FileError(), 0u);
    }
    EXPECT_EQ(ReadBytes(Path("run.log")).find("older"), std::string::npos) << "an existing log is emptied first";
}

TEST_F(SetupLogTest, AFileThatCannotBeCreatedIsReportedAndNothingIsMade)
{
    SetupLog log;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(log.OpenFile(Path("no such folder\\run.log")));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(log.FileOpen());
    EXPECT_FALSE(Exists(Path("no such folder")));

    // A folder in the way, and a file that someone holds open without sharing.
    ASSERT_TRUE(CreateDirectoryA(Path("adir").c_str(), nullptr));
    EXPECT_FALSE(log.OpenFile(Path("adir")));
    HANDLE held = CreateFileA(Path("held.log").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(log.OpenFile(Path("held.log")));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(held);
    // Writing to a log that is not open does nothing and does not fail.
    log.Write("nowhere");
    EXPECT_EQ(log.FileError(), 0u);
}

TEST_F(SetupLogTest, ConsoleGetsTheTextWithoutTimeStamps)
{
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 65536));
    const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, writeEnd);
    {
        SetupLog log;
        ASSERT_TRUE(log.OpenFile(Path("run.log")));
        EXPECT_TRUE(log.AttachConsole());
        EXPECT_TRUE(log.ConsoleAttached());
        log.Write("Installation Failed.\n\rMake sure");
        log.WriteConsoleText("usage\r\nline two");
    }
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
    CloseHandle(writeEnd);   // the log never closes a handle it was handed
    std::string out(4096, '\0');
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(readEnd, out.data(), static_cast<DWORD>(out.size()), &read, nullptr));
    out.resize(read);
    CloseHandle(readEnd);
    EXPECT_EQ(out, "Installation Failed.\r\n  Make sure\r\nusage\r\nline two\r\n");
    EXPECT_NE(ReadBytes(Path("run.log")).find("Make sure"), std::string::npos);
}

// Drive Q: is a 256 KiB tmpfs. The log takes its first lines, then the disk fills while the run
// goes on: the writes fail quietly, and nothing lands after the gap once space comes back.
TEST_F(SetupLogTest, DiskFillingMidRunStopsTheFileButNotTheRun)
{
    if (!testutil::DriveMapped('Q'))
        GTEST_SKIP() << "drive Q: (a small tmpfs) is not mapped; the test prefix maps it when run as root";
    const std::string logPath = "Q:\\run.log", fillPath = "Q:\\filler.bin";
    DeleteFileA(logPath.c_str());
    DeleteFileA(fillPath.c_str());
    {
        SetupLog log;
        ASSERT_TRUE(log.OpenFile(logPath));
        log.Write("before the disk filled 1");
        log.Write("before the disk filled 2");
        ASSERT_EQ(log.FileError(), 0u);

        // Everything else the disk holds goes to a filler.
        HANDLE fill = CreateFileA(fillPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(fill, INVALID_HANDLE_VALUE);
        const std::string block(4096, 'x');
        DWORD written = 0;
        while (WriteFile(fill, block.data(), static_cast<DWORD>(block.size()), &written, nullptr) && written > 0) {
        }
        CloseHandle(fill);

        int lines = 0;
        while (log.FileError() == 0 && lines < 10000)
            log.Write("line " + std::to_string(++lines) + " of a run that goes on while the disk is full");
        EXPECT_NE(log.FileError(), 0u) << "the full disk took " << lines << " lines";
        EXPECT_EQ(log.FileError(), static_cast<DWORD>(ERROR_DISK_FULL));

        ASSERT_TRUE(DeleteFileA(fillPath.c_str()));
        log.Write("after the gap");
    }
    const std::string text = ReadBytes(logPath);
    DeleteFileA(logPath.c_str());
    EXPECT_NE(text.find("before the disk filled 2\r\n"), std::string::npos);
    EXPECT_NE(text.find("line 1 of a run"), std::string::npos);
    EXPECT_EQ(text.find("after the gap"), std::string::npos);
}

}  // namespace
