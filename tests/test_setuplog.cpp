// The log of a run: lines on the disk as they are written, the console, a disk that fills.
#include "unattended/SetupLog.h"

#include "TestUtil.h"
#include "WineUnix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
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

// A symbolic link `link` to `target` (relative to the link's folder): by the system, else (Wine)
// with ln on the Unix side of the drive.
bool MakeSymbolicLink(const std::string& link, const std::string& target)
{
    const auto made = [&link] { return GetFileAttributesA(link.c_str()) != INVALID_FILE_ATTRIBUTES; };
    if (CreateSymbolicLinkA(link.c_str(), target.c_str(), 0) && made())
        return true;
    const std::string unixLink = wineunix::UnixName(link);
    return !unixLink.empty() && wineunix::RunUnix("/bin/ln -s \"" + target + "\" \"" + unixLink + "\"", made);
}

// "2026-12-16 05:30:12.345  " before each entry.
const std::regex kStamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  )");

TEST_F(SetupLogTest, EachEntryIsInTheFileWithItsTimeStampBeforeTheNext)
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

// A log name that is a second name of another file (a hard link) or a symbolic link to one: the
// log is refused with its own error, and the other file keeps every byte. A plain file of its own
// is still emptied and taken.
TEST_F(SetupLogTest, ALinkIsRefusedAndTheLinkedFileIsUnchanged)
{
    const std::string precious = "what an elevated run must never overwrite\r\n";
    testutil::WriteBytes(Path("precious.txt"), precious);
    ASSERT_TRUE(CreateHardLinkA(Path("hard.log").c_str(), Path("precious.txt").c_str(), nullptr)) << GetLastError();
    struct {
        const char* name;
        std::string path;
    } links[] = {{"hard link", Path("hard.log")}, {"symbolic link", Path("symbolic.log")}};
    // Removed while its target is there. On Wine from the Unix side: there DeleteFileA follows the
    // link and deletes the target, and a link that points nowhere cannot be deleted at all.
    struct LinkRemover {
        std::string link;
        ~LinkRemover()
        {
            const std::string unixLink = wineunix::UnixName(link);
            if (unixLink.empty())
                DeleteFileA(link.c_str());
            else
                wineunix::RunUnix("/bin/rm -f \"" + unixLink + "\"",
                                  [this] { return GetFileAttributesA(link.c_str()) == INVALID_FILE_ATTRIBUTES; });
        }
    } remover{Path("symbolic.log")};
    ASSERT_TRUE(MakeSymbolicLink(Path("symbolic.log"), "precious.txt"));
    for (const auto& link : links) {
        SCOPED_TRACE(link.name);
        SetupLog log;
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(log.OpenFile(link.path));
        EXPECT_EQ(GetLastError(), ERROR_LOG_FILE_IS_LINK);
        EXPECT_FALSE(log.FileOpen());
        log.Write("must go nowhere");
        EXPECT_EQ(ReadBytes(Path("precious.txt")), precious);
        EXPECT_NE(LogOpenErrorText(ERROR_LOG_FILE_IS_LINK).find("link"), std::string::npos);
    }
    // The link itself stays as it was, a name of the same file.
    EXPECT_EQ(ReadBytes(Path("hard.log")), precious);

    // Once the second name is gone the file has one name again and is an ordinary log.
    ASSERT_TRUE(DeleteFileA(Path("hard.log").c_str()));
    SetupLog log;
    ASSERT_TRUE(log.OpenFile(Path("precious.txt")));
    log.Write("a line");
    EXPECT_EQ(ReadBytes(Path("precious.txt")).find("what an elevated run"), std::string::npos);
    EXPECT_NE(ReadBytes(Path("precious.txt")).find("a line"), std::string::npos);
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

// An environment variable set for the length of a scope, then put back as it was.
class EnvironmentOverride {
public:
    EnvironmentOverride(const char* name, const std::string& value) : name_(name)
    {
        char old[MAX_PATH * 2];
        const DWORD length = GetEnvironmentVariableA(name, old, sizeof old);
        had_ = length > 0 && length < sizeof old;
        if (had_)
            old_ = old;
        SetEnvironmentVariableA(name, value.c_str());
    }
    ~EnvironmentOverride() { SetEnvironmentVariableA(name_, had_ ? old_.c_str() : nullptr); }
    EnvironmentOverride(const EnvironmentOverride&) = delete;
    EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// The numbers a stand-in for the system's random numbers gives, in turn: 1, 2, 3, ...
unsigned long long drawn = 0;
BOOLEAN WINAPI Counting(PVOID buffer, ULONG length)
{
    ++drawn;
    std::memcpy(buffer, &drawn, length < sizeof drawn ? length : sizeof drawn);
    return TRUE;
}

// A run without /log= gets a new file of its own in %TEMP%, under a name with a part nobody can
// foresee, and never one that is there: not another run's log, not a folder, not a symbolic link
// someone put where its name would be (whose target keeps every byte). Entries written before the
// file was opened come first in it.
TEST_F(SetupLogTest, ADefaultLogIsANewFileOfItsOwnInTemp)
{
    EnvironmentOverride temp("TEMP", dir), tmp("TMP", dir);
    const std::string precious = "what an elevated run must never overwrite\r\n";
    testutil::WriteBytes(Path("precious.txt"), precious);
    // The names the first three draws would give in the next seconds, each already taken.
    std::vector<std::string> stems, links;
    SYSTEMTIME now;
    GetLocalTime(&now);
    FILETIME start;
    ASSERT_TRUE(SystemTimeToFileTime(&now, &start));
    for (int second = 0; second < 4; ++second) {
        ULARGE_INTEGER at{{start.dwLowDateTime, start.dwHighDateTime}};
        at.QuadPart += 10000000ull * static_cast<unsigned>(second);
        const FILETIME then{at.LowPart, at.HighPart};
        SYSTEMTIME t;
        ASSERT_TRUE(FileTimeToSystemTime(&then, &t));
        char stem[MAX_PATH];
        snprintf(stem, sizeof stem, "%s\\Zorvik.Quennix Setup %04u-%02u-%02u %02u%02u%02u %lu ", dir.c_str(), t.wYear,
                 t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, static_cast<unsigned long>(GetCurrentProcessId()));
        stems.push_back(stem);
        testutil::WriteBytes(stems.back() + "0000000000000001.log", "another run's log\r\n");
        ASSERT_TRUE(CreateDirectoryA((stems.back() + "0000000000000002.log").c_str(), nullptr));
        links.push_back(stems.back() + "0000000000000003.log");
        ASSERT_TRUE(MakeSymbolicLink(links.back(), "precious.txt"));
    }
    struct LinksRemover {
        std::vector<std::string>& links;
        ~LinksRemover()
        {
            for (const std::string& link : links)
                wineunix::RunUnix("/bin/rm -f \"" + wineunix::UnixName(link) + "\"",
                                  [&link] { return GetFileAttributesA(link.c_str()) == INVALID_FILE_ATTRIBUTES; });
        }
    } remover{links};

    SetupLog log;
    log.KeepUntilOpened();
    log.Write("Command line: Setup.exe");
    drawn = 0;
    ASSERT_TRUE(OpenDefaultLog(log, "Zorvik.Quennix Setup", Counting)) << GetLastError();
    log.Write("Installing");
    const std::string name = log.FilePath();
    EXPECT_TRUE(std::find_if(stems.begin(), stems.end(), [&name](const std::string& stem) {
                    return name == stem + "0000000000000004.log";
                }) != stems.end())
        << name;
    const std::string text = ReadBytes(name);
    ASSERT_EQ(text.size(), 25 + 23 + 2 + 25 + 10 + 2u) << text;
    EXPECT_EQ(text.substr(25, 23), "Command line: Setup.exe");
    EXPECT_EQ(text.substr(25 + 23 + 2 + 25), "Installing\r\n");
    for (const std::string& stem : stems) {
        EXPECT_EQ(ReadBytes(stem + "0000000000000001.log"), "another run's log\r\n");
        EXPECT_TRUE(testutil::IsDirectory(stem + "0000000000000002.log"));
    }
    EXPECT_EQ(ReadBytes(Path("precious.txt")), precious);

    // With the system's random numbers: runs of the same process id and second get names that
    // differ in that part, which no clock or process id gives away.
    const std::regex pattern(R"(.*\\Zorvik\.Quennix Setup \d{4}-\d\d-\d\d \d{6} \d+ ([0-9a-f]{16})\.log)");
    std::set<std::string> parts;
    for (int run = 0; run < 3; ++run) {
        SetupLog other;
        ASSERT_TRUE(OpenDefaultLog(other, "Zorvik.Quennix Setup"));
        std::smatch match;
        ASSERT_TRUE(std::regex_match(other.FilePath(), match, pattern)) << other.FilePath();
        parts.insert(match[1]);
    }
    EXPECT_EQ(parts.size(), 3u);
    EXPECT_EQ(ReadBytes(name), text);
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

// The header that makes a log answer where it ran: the account as the system names the process's
// user, the computer, Windows' version and architecture, the time stamps' offset from UTC as the
// clock has it now, and the code page of the text.
TEST(RunHeader, NamesTheAccountTheComputerWindowsTheOffsetAndTheCodePage)
{
    const std::vector<std::string> header = RunHeader();
    ASSERT_EQ(header.size(), 4u);
    char user[256] = "";
    DWORD size = sizeof user;
    ASSERT_TRUE(GetUserNameA(user, &size));
    EXPECT_TRUE(std::regex_match(header[0], std::regex("Account: .*\\\\" + std::string(user) + " \\((not )?elevated\\)")))
        << header[0];
    char computer[256] = "";
    size = sizeof computer;
    ASSERT_TRUE(GetComputerNameA(computer, &size));
    EXPECT_EQ(_strnicmp(header[1].c_str(), ("Computer: " + std::string(computer)).c_str(), 10 + size), 0) << header[1];
    EXPECT_TRUE(std::regex_match(header[2], std::regex("Windows: [0-9]+\\.[0-9]+\\.[0-9]+.*, (x86|x64|ARM64); this "
                                                       "program is (32-bit \\(x86\\)|64-bit \\(x64\\))")))
        << header[2];
    // The offset the local time stamps have from UTC now, as the clock tells the two apart.
    SYSTEMTIME utc, local;
    GetSystemTime(&utc);
    GetLocalTime(&local);
    FILETIME u, l;
    SystemTimeToFileTime(&utc, &u);
    SystemTimeToFileTime(&local, &l);
    const long long minutes = ((static_cast<long long>(l.dwHighDateTime) << 32 | l.dwLowDateTime) -
                               (static_cast<long long>(u.dwHighDateTime) << 32 | u.dwLowDateTime) + 300000000LL) /
                              600000000LL;
    char offset[16];
    std::snprintf(offset, sizeof offset, "UTC%c%02lld:%02lld", minutes < 0 ? '-' : '+', std::llabs(minutes) / 60,
                  std::llabs(minutes) % 60);
    EXPECT_EQ(header[3].rfind(std::string("Time stamps: local time, ") + offset, 0), 0u) << header[3];
    EXPECT_NE(header[3].find("; the log's text is in code page " + std::to_string(GetACP())), std::string::npos)
        << header[3];
}
