// The command line: splitting it as the system does, and reading the switches.
#include "unattended/CommandLine.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// The system's own splitter, for comparison (it works on the wide text).
Args SystemSplit(const std::string& commandLine)
{
    std::wstring wide(commandLine.begin(), commandLine.end());   // ASCII cases only
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(wide.c_str(), &count);
    Args result;
    for (int i = 0; i < count; ++i) {
        std::wstring w = argv[i];
        result.emplace_back(w.begin(), w.end());
    }
    LocalFree(argv);
    return result;
}

struct SplitCase {
    const char* line;
    Args expected;
};

const SplitCase kSplitCases[] = {
    {"Setup.exe", {"Setup.exe"}},
    {"\"C:\\Dist Folder\\Setup.exe\" /quiet", {"C:\\Dist Folder\\Setup.exe", "/quiet"}},
    {"Setup.exe   /q \t -LOG=x.log  ", {"Setup.exe", "/q", "-LOG=x.log"}},
    {"Setup.exe /dir=\"C:\\Program Files\\Quennix\"", {"Setup.exe", "/dir=C:\\Program Files\\Quennix"}},
    {"Setup.exe \"/dir=C:\\Program Files\\Quennix\"", {"Setup.exe", "/dir=C:\\Program Files\\Quennix"}},
    // Backslashes are plain unless a quote follows them.
    {"Setup.exe /dir=C:\\a\\\\b\\", {"Setup.exe", "/dir=C:\\a\\\\b\\"}},
    // Before a quote: 2n give n and the quote groups, 2n+1 give n and a quote.
    {"Setup.exe /dir=\"C:\\a b\\\\\" /q", {"Setup.exe", "/dir=C:\\a b\\", "/q"}},
    {"Setup.exe a\\\"b", {"Setup.exe", "a\"b"}},
    {"Setup.exe a\\\\\\\"b", {"Setup.exe", "a\\\"b"}},
    // The familiar trap: a single backslash before the closing quote escapes it.
    {"Setup.exe /dir=\"C:\\a b\\\" /q", {"Setup.exe", "/dir=C:\\a b\" /q"}},
    {"Setup.exe \"\" x", {"Setup.exe", "", "x"}},
};

TEST(SplitCommandLine, SplitsAsTheSystemDoes)
{
    for (const SplitCase& c : kSplitCases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(SplitCommandLine(c.line), c.expected);
        EXPECT_EQ(SystemSplit(c.line), c.expected) << "the system splits differently";
    }
}

TEST(SplitCommandLine, DoubledQuoteInsideQuotesIsOneQuote)
{
    // The C run time's rule since 2008 (the shell's splitter differs here, so no comparison).
    EXPECT_EQ(SplitCommandLine("Setup.exe \"a\"\"b c\""), (Args{"Setup.exe", "a\"b c"}));
}

TEST(SplitCommandLine, ProgramNameTakesNoEscapes)
{
    EXPECT_EQ(SplitCommandLine("\"C:\\Dist\\\"Setup.exe /q"), (Args{"C:\\Dist\\Setup.exe", "/q"}));
}

// The command line as the system holds it, in UTF-16: split there, so that no character of the
// code page's best fit can group or end a value, and compared with the system's own splitter.
TEST(SplitCommandLine, SplitsTheWideTextAsTheSystemDoes)
{
    const std::wstring lines[] = {
        // A full-width quotation mark is a character of the value, not a quote.
        L"Setup.exe /quiet /dir=C:\\Inetpub\\Q\uFF02x /log=C:\\x.log",
        L"Setup.exe \"/dir=C:\\Inetpub\\Q\u00FCennix \u03A9\u03BC\u03AD\u03B3\u03B1\" /q",
        // A character outside the first plane (two code units) and backslashes before a quote.
        L"Setup.exe /dir=\"C:\\\U0001F600 b\\\\\" /q",
    };
    for (const std::wstring& line : lines) {
        SCOPED_TRACE(::testing::PrintToString(std::string(line.begin(), line.end())));
        int count = 0;
        LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
        ASSERT_NE(argv, nullptr);
        const std::vector<std::wstring> system(argv, argv + count);
        LocalFree(argv);
        EXPECT_EQ(SplitCommandLine(line), system);
    }
    EXPECT_EQ(SplitCommandLine(std::wstring(lines[0])).size(), 4u) << "the full-width quote grouped";
}

// Each argument reaches the code page exactly or is marked: a character that the code page cannot
// hold shows as <U+...>, never as a look-alike or a "?" (which a folder's name could hold too).
TEST(ReadCommandLine, ACharacterNoCodePageHoldsIsShownAndMarked)
{
    const auto read = ReadCommandLine(L"Setup.exe /q? /dir=C:\\a\U0001F600\u16A0b /log=C:\\x?.log");
    ASSERT_EQ(read.size(), 4u);
    EXPECT_TRUE(read[1].exact);
    EXPECT_EQ(read[1].text, "/q?");
    EXPECT_FALSE(read[2].exact);
    EXPECT_EQ(read[2].text, "/dir=C:\\a<U+1F600><U+16A0>b");
    EXPECT_TRUE(read[3].exact) << "a question mark typed as one is a question mark";
    EXPECT_EQ(CommandLineText(L"Setup.exe /dir=\U0001F600"), "Setup.exe /dir=<U+1F600>");

    // Such a value is refused, naming the switch; an argument that is no switch is unknown as before.
    const SetupCommandLine parsed = ParseArguments(ReadCommandLine(L"Setup.exe /quiet /dir=C:\\\U0001F600 /log=C:\\"
                                                                   L"\u16A0.log /pools=\u16A0 x\u16A0"));
    ASSERT_EQ(parsed.errors.size(), 4u);
    EXPECT_EQ(parsed.errors[0].rfind("The value of /dir holds characters that this system's code page (" +
                                         std::to_string(GetACP()) + ") cannot hold, and Setup works in that code "
                                         "page: /dir=C:\\<U+1F600>\r\nName a folder whose name",
                                     0),
              0u)
        << parsed.errors[0];
    EXPECT_NE(parsed.errors[1].find("The value of /log holds characters"), std::string::npos) << parsed.errors[1];
    EXPECT_NE(parsed.errors[2].find("The value of /pools holds characters"), std::string::npos) << parsed.errors[2];
    EXPECT_EQ(parsed.errors[3], "Unknown argument: x<U+16A0>");
    EXPECT_FALSE(parsed.hasDir || parsed.hasLog || parsed.hasPools);
}

// Under the Western code page the system's best fit turns Greek letters into look-alikes and the
// full-width quotation mark into a quote: both are refused, never installed under another name.
TEST(ReadCommandLine, LookAlikesOfTheWesternCodePageAreRefused)
{
    if (GetACP() != 1252)
        GTEST_SKIP() << "the code page is " << GetACP() << ", not 1252";
    // What the system's best fit would have made of it: the reason for reading the wide text.
    char fitted[64] = "";
    WideCharToMultiByte(CP_ACP, 0, L"\u03A9\u03BC\u03AD\u03B3\u03B1\uFF02", -1, fitted, sizeof fitted, nullptr, nullptr);
    EXPECT_STRNE(fitted, "??????") << "this system makes no best fit: the case shows nothing";
    const auto read = ReadCommandLine(L"Setup.exe /dir=C:\\Q\u00FCennix\u03A9 /dir=C:\\Q\uFF02x /dir=C:\\Q\u00FCennix");
    ASSERT_EQ(read.size(), 4u);
    EXPECT_FALSE(read[1].exact);
    EXPECT_EQ(read[1].text, "/dir=C:\\Q\xFC" "ennix<U+03A9>");
    EXPECT_FALSE(read[2].exact);
    EXPECT_EQ(read[2].text, "/dir=C:\\Q<U+FF02>x");
    EXPECT_TRUE(read[3].exact);
    EXPECT_EQ(read[3].text, "/dir=C:\\Q\xFC" "ennix");
}

SetupCommandLine Parse(const Args& arguments)
{
    Args all{"Setup.exe"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return ParseArguments(all);
}

TEST(ParseArguments, NoArgumentsIsTheWizard)
{
    const SetupCommandLine c = Parse({});
    EXPECT_FALSE(c.hasArguments);
    EXPECT_TRUE(c.Valid());
    EXPECT_FALSE(c.quiet || c.help || c.uninstall || c.hasDir || c.hasLog);
}

TEST(ParseArguments, QuietSpellingsPrefixesAndCase)
{
    for (const char* spelling : {"/quiet", "/q", "/S", "/silent", "-QUIET", "-q", "/Silent", "-s"}) {
        SCOPED_TRACE(spelling);
        const SetupCommandLine c = Parse({spelling});
        EXPECT_TRUE(c.hasArguments);
        EXPECT_TRUE(c.Valid()) << c.errors.front();
        EXPECT_TRUE(c.quiet);
        EXPECT_FALSE(c.help || c.uninstall || c.hasDir || c.hasLog);
    }
}

TEST(ParseArguments, ValuesAfterEqualsOrColonTakenAsTheyAre)
{
    const SetupCommandLine c = Parse({"/DIR:C:\\Inetpub\\Quennix", "-Log=C:\\Temp\\a=b:c.log"});
    ASSERT_TRUE(c.Valid());
    EXPECT_FALSE(c.quiet);
    EXPECT_TRUE(c.hasDir);
    EXPECT_EQ(c.dir, "C:\\Inetpub\\Quennix");
    EXPECT_TRUE(c.hasLog);
    EXPECT_EQ(c.logFile, "C:\\Temp\\a=b:c.log");

    // Blanks inside the value stay: they count in the directory's length rule, as in the wizard.
    EXPECT_EQ(Parse({"/dir=  D:\\Web\\ "}).dir, "  D:\\Web\\ ");
}

TEST(ParseArguments, HelpAndUninstall)
{
    EXPECT_TRUE(Parse({"/?"}).help);
    EXPECT_TRUE(Parse({"-HELP"}).help);
    EXPECT_TRUE(Parse({"/help", "/quiet"}).quiet);
    const SetupCommandLine u = Parse({"/Uninstall", "/q"});
    EXPECT_TRUE(u.Valid());
    EXPECT_TRUE(u.uninstall);
    EXPECT_TRUE(u.quiet);
    EXPECT_FALSE(u.help);
    const SetupCommandLine c = Parse({"/check", "-JSON"});
    EXPECT_TRUE(c.Valid());
    EXPECT_TRUE(c.check && c.json);
    const SetupCommandLine d = Parse({"/quiet", "/AllowDowngrade"});
    EXPECT_TRUE(d.Valid());
    EXPECT_TRUE(d.quiet && d.allowDowngrade);
}

TEST(ParseArguments, WhatIsNotUnderstoodIsAnErrorNamingTheArgument)
{
    const struct {
        Args arguments;
        const char* error;
    } cases[] = {
        {{"/quit"}, "Unknown switch: /quit"},
        {{"/"}, "Unknown switch: /"},
        {{"C:\\Inetpub"}, "Unknown argument: C:\\Inetpub"},
        {{""}, "Unknown argument: "},
        {{"/dir"}, "The switch /dir needs a value, as in /dir=C:\\Inetpub\\Quennix: /dir"},
        {{"/dir="}, "The switch /dir needs a value, as in /dir=C:\\Inetpub\\Quennix: /dir="},
        {{"-LOG:"}, "The switch /log needs a value, as in /log=C:\\Temp\\setup.log: -LOG:"},
        {{"/quiet=yes"}, "The switch /quiet takes no value: /quiet=yes"},
        {{"/directory=C:\\x"}, "Unknown switch: /directory=C:\\x"},
        // Switches that mean something only beside another one.
        {{"/quiet", "/json"}, "/json goes with /check only"},
        {{"/uninstall", "/allowdowngrade"}, "/allowdowngrade goes with an installation only"},
        {{"/check", "/allowdowngrade"}, "/allowdowngrade goes with an installation only"},
        {{"/check", "/json=yes"}, "The switch /json takes no value: /json=yes"},
        {{"/norecycle=yes"}, "The switch /norecycle takes no value: /norecycle=yes"},
        {{"/pools=; ;"}, "The switch /pools needs the names of the application pools, as in "
                         "/pools=\"DefaultAppPool;Shop Pool\": /pools=; ;"},
        {{"/check", "/norecycle"}, "/norecycle is for an installation or a removal; /check recycles nothing"},
        {{"/uninstall", "/pools=A"}, "/pools= names the pools of an installation or a check; /uninstall takes none"},
        // A switch with a value given twice: which one was meant cannot be known.
        {{"/quiet", "/dir=C:\\Q3", "/DIR:C:\\Q4"}, "The switch /dir is given twice: /dir=C:\\Q3 and /DIR:C:\\Q4. Give it once."},
        {{"/log=a.log", "/quiet", "-log=b.log"}, "The switch /log is given twice: /log=a.log and -log=b.log. Give it once."},
        {{"/pools=One", "/pools=Two;Three"}, "The switch /pools is given twice: /pools=One and /pools=Two;Three. Give it once."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const SetupCommandLine parsed = Parse(c.arguments);
        ASSERT_EQ(parsed.errors.size(), 1u);
        EXPECT_EQ(parsed.errors.front(), c.error);
    }
    // Every bad argument is named, and what was understood is kept.
    const SetupCommandLine both = Parse({"/x", "/quiet", "/log=a.log", "/y"});
    EXPECT_EQ(both.errors, (Args{"Unknown switch: /x", "Unknown switch: /y"}));
    EXPECT_TRUE(both.quiet);
    EXPECT_EQ(both.logFile, "a.log");
}

// The pools of the component's pages: blanks around each name dropped, blanks inside kept, empty
// names left out; /norecycle beside any run that changes something.
TEST(ParseArguments, PoolsAndNoRecycle)
{
    const struct {
        Args arguments;
        Args pools;
    } cases[] = {
        {{"/pools=DefaultAppPool"}, {"DefaultAppPool"}},
        {{"/POOLS:Pool A; Shop Pool ;;"}, {"Pool A", "Shop Pool"}},
        {{"/check", "/pools=Pool A"}, {"Pool A"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const SetupCommandLine parsed = Parse(c.arguments);
        ASSERT_TRUE(parsed.Valid()) << parsed.errors.front();
        EXPECT_TRUE(parsed.hasPools);
        EXPECT_EQ(parsed.pools, c.pools);
        EXPECT_FALSE(parsed.noRecycle);
    }
    for (const Args& arguments : {Args{"/quiet", "/norecycle"}, Args{"/uninstall", "-NoRecycle"}, Args{"/norecycle"}}) {
        const SetupCommandLine parsed = Parse(arguments);
        EXPECT_TRUE(parsed.Valid());
        EXPECT_TRUE(parsed.noRecycle);
        EXPECT_FALSE(parsed.hasPools);
    }
}

// A quote left in a value by a backslash before the closing quote is refused, and the error shows
// the argument as it arrived and the spelling that was meant.
TEST(ParseArguments, AValueWithAQuoteIsRefusedWithTheFix)
{
    const std::string fix = "\r\nA backslash right before a closing quote keeps that quote in the value, with the rest "
                            "of the line. Leave off the trailing backslash: ";
    const struct {
        const char* line;
        std::string error;
    } cases[] = {
        {"Setup.exe /q /dir=\"C:\\a b\\\"",
         "The value of /dir holds a quote (\"): /dir=C:\\a b\"" + fix + "/dir=\"C:\\a b\""},
        // The escaped quote took the next switch into the value.
        {"Setup.exe /dir=\"C:\\a b\\\" /log=C:\\x.log",
         "The value of /dir holds a quote (\"): /dir=C:\\a b\" /log=C:\\x.log" + fix + "/dir=\"C:\\a b\""},
        {"Setup.exe -LOG:\"C:\\Logs\\\\\\\"x\"",
         "The value of /log holds a quote (\"): -LOG:C:\\Logs\\\"x" + fix + "/log=\"C:\\Logs\""},
        {"Setup.exe /dir=a\\\"b", "The value of /dir holds a quote (\"): /dir=a\"b" + fix + "/dir=\"a\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const SetupCommandLine parsed = ParseArguments(SplitCommandLine(c.line));
        ASSERT_EQ(parsed.errors.size(), 1u);
        EXPECT_EQ(parsed.errors.front(), c.error);
        EXPECT_FALSE(parsed.hasDir || parsed.hasLog) << "a refused value was kept";
    }
    // Two backslashes before the closing quote are the correct spelling: one stays, no quote.
    const SetupCommandLine right = ParseArguments(SplitCommandLine("Setup.exe /dir=\"C:\\a b\\\\\""));
    EXPECT_TRUE(right.Valid());
    EXPECT_EQ(right.dir, "C:\\a b\\");
}

// The words of a text: split at blanks, line ends and brackets, a trailing comma or full stop
// dropped. "/q" is then a word of its own, not found inside "/quiet"; "0" not inside "1602".
std::set<std::string> Words(const std::string& text)
{
    std::set<std::string> words;
    std::string word;
    const auto end = [&] {
        while (!word.empty() && (word.back() == ',' || word.back() == '.'))
            word.pop_back();
        if (!word.empty())
            words.insert(word);
        word.clear();
    };
    for (char c : text) {
        if (std::strchr(" \r\n\t()[]", c))
            end();
        else
            word += c;
    }
    end();
    return words;
}

TEST(UsageText, NamesEverySwitchAndExitCode)
{
    const std::string usage = UsageText();
    const std::set<std::string> words = Words(usage);
    for (const char* word : {"/quiet", "/q", "/s", "/silent", "/?", "/help", "/uninstall", "/check", "/json",
                             "/allowdowngrade", "/norecycle"})
        EXPECT_EQ(words.count(word), 1u) << word << " in " << usage;
    // The switches with a value, as "/dir=<...>".
    for (const std::string prefix : {"/dir=<", "/log=<", "/pools=<"})
        EXPECT_TRUE(std::any_of(words.begin(), words.end(), [&](const std::string& w) { return w.rfind(prefix, 0) == 0; }))
            << prefix << " in " << usage;
    // Every exit code, after the heading of the codes.
    const std::string::size_type codes = usage.find("Exit codes:");
    ASSERT_NE(codes, std::string::npos) << usage;
    const std::set<std::string> codeWords = Words(usage.substr(codes));
    for (const char* code : {"0", "1", "4", "1602", "1603", "1605", "1618", "1638", "1639", "3010"})
        EXPECT_EQ(codeWords.count(code), 1u) << code << " in " << usage.substr(codes);
}

}  // namespace

namespace {

struct ResolveCase {
    const char* dir;          // the /dir= value as given; null for none
    const char* log;          // the /log= value as given; null for none
    std::string dirUsed;      // "" when no /dir= is left
    std::string logUsed;
    bool valid;
    const char* error;        // a piece of the error, when not valid
};

// The current directory with a name below it.
std::string Below(const std::string& name)
{
    char current[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, current);
    std::string dir = current;
    if (dir.back() == '\\')
        dir.pop_back();
    return name.empty() ? dir : dir + "\\" + name;
}

std::string Parent(const std::string& name)
{
    const std::string here = Below("");
    return here.substr(0, here.find_last_of('\\')) + "\\" + name;
}

}  // namespace

// Deployment tools pass %Variables% literally, and a relative /dir= must not end up in the record.
TEST(ResolvePathSwitches, ExpandsVariablesAndMakesRelativePathsFull)
{
    SetEnvironmentVariableA("QUENNIX_TEST_ROOT", "R:\\Web Root");
    SetEnvironmentVariableA("QUENNIX_TEST_UNSET", nullptr);
    char systemDrive[8] = "";
    ASSERT_GT(GetEnvironmentVariableA("SystemDrive", systemDrive, sizeof systemDrive), 0u);
    const ResolveCase cases[] = {
        {"%QUENNIX_TEST_ROOT%\\Quennix", "%QUENNIX_TEST_ROOT%\\setup.log", "R:\\Web Root\\Quennix",
         "R:\\Web Root\\setup.log", true, ""},
        {"%SystemDrive%\\Quennix", nullptr, std::string(systemDrive) + "\\Quennix", "", true, ""},
        {"%systemdrive%\\Quennix", nullptr, std::string(systemDrive) + "\\Quennix", "", true, ""},
        // Full paths stay exactly as given; the installation normalises them as it always did.
        {"C:\\Inetpub\\Quennix\\\\", nullptr, "C:\\Inetpub\\Quennix\\\\", "", true, ""},
        {"\\\\fs01\\web\\Quennix", nullptr, "\\\\fs01\\web\\Quennix", "", true, ""},
        {"  C:\\Quennix  ", nullptr, "  C:\\Quennix  ", "", true, ""},
        // Relative ones are made full against the current directory, blanks and one backslash gone.
        {"Quennix", "setup.log", Below("Quennix"), Below("setup.log"), true, ""},
        {"..\\Quennix\\", nullptr, Parent("Quennix"), "", true, ""},
        {" sub\\dir ", nullptr, Below("sub\\dir"), "", true, ""},
        // Three characters or fewer can never be a quiet installation's folder.
        {"ab", nullptr, "ab", "", false, "/dir=ab cannot be an installation folder: it is too short"},
        {"C:\\", nullptr, "C:\\", "", false, "/dir=C:\\ cannot be an installation folder: it is too short"},
        // A percent sign that opens no variable is part of the name; so is a pair around a part of
        // the path (no variable's name holds a backslash).
        {"C:\\100%\\Quennix", nullptr, "C:\\100%\\Quennix", "", true, ""},
        {"C:\\100%\\50%\\Quennix", nullptr, "C:\\100%\\50%\\Quennix", "", true, ""},
        // A variable that is not set is a mistake of the command line, not a folder to create.
        {"%QUENNIX_TEST_UNSET%\\Quennix", nullptr, "%QUENNIX_TEST_UNSET%\\Quennix", "", false,
         "The environment variable %QUENNIX_TEST_UNSET% in /dir=%QUENNIX_TEST_UNSET%\\Quennix is not set."},
        {nullptr, "%QUENNIX_TEST_UNSET%\\setup.log", "", "", false, "%QUENNIX_TEST_UNSET% in /log="},
        // The system pairs "%%" first and leaves "%QUENNIX_TEST_UNSET%" as it is: still a variable
        // that is not set, never a folder named after it.
        {"e1%%QUENNIX_TEST_UNSET%", nullptr, "e1%%QUENNIX_TEST_UNSET%", "", false,
         "The environment variable %QUENNIX_TEST_UNSET% in /dir=e1%%QUENNIX_TEST_UNSET% is not set."},
        {"%%QUENNIX_TEST_UNSET%\\Quennix", nullptr, "%%QUENNIX_TEST_UNSET%\\Quennix", "", false,
         "The environment variable %QUENNIX_TEST_UNSET% in /dir=%%QUENNIX_TEST_UNSET%\\Quennix is not set."},
    };
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(std::string("dir ") + (c.dir ? c.dir : "(none)") + ", log " + (c.log ? c.log : "(none)"));
        Args arguments = {"Setup.exe", "/quiet"};
        if (c.dir)
            arguments.push_back(std::string("/dir=") + c.dir);
        if (c.log)
            arguments.push_back(std::string("/log=") + c.log);
        SetupCommandLine parsed = ParseArguments(arguments);
        ASSERT_TRUE(parsed.Valid());
        ResolvePathSwitches(parsed);
        EXPECT_EQ(parsed.Valid(), c.valid);
        if (!c.valid) {
            ASSERT_EQ(parsed.errors.size(), 1u);
            EXPECT_NE(parsed.errors[0].find(c.error), std::string::npos) << parsed.errors[0];
        }
        if (c.dir) {
            EXPECT_EQ(parsed.dir, c.dirUsed);
            EXPECT_EQ(parsed.dirAsGiven, c.dir);
        }
        // A log whose name cannot be had is not written at all.
        EXPECT_EQ(parsed.hasLog, c.log != nullptr && c.valid);
        if (c.log && c.valid) {
            EXPECT_EQ(parsed.logFile, c.logUsed);
        }
    }
    SetEnvironmentVariableA("QUENNIX_TEST_ROOT", nullptr);
}

// A drive letter that this computer does not have.
char AbsentDrive()
{
    const DWORD drives = GetLogicalDrives();
    for (char letter = 'Z'; letter >= 'D'; --letter)
        if (!(drives & (1u << (letter - 'A'))))
            return letter;
    return 0;
}

// A quiet installation's /dir= that can never name an installation folder is a bad command line
// that names the value and why, found before anything changes; a folder the system could make is
// not refused here. The wizard and the removal take their /dir= as before.
TEST(ResolvePathSwitches, AQuietInstallationsFolderThatCanNeverBeOneIsABadCommandLine)
{
    const char absent = AbsentDrive();
    ASSERT_NE(absent, 0) << "every drive letter is taken";
    const std::string noDrive = std::string(1, absent) + ":\\Inetpub\\Quennix";
    SetEnvironmentVariableA("QUENNIX_TEST_DEVICE", "NUL");
    const struct {
        std::string dir;
        std::string error;   // the whole error, or "" when the folder can be one
    } cases[] = {
        {"C:", "/dir=C: cannot be an installation folder: it is too short: it names a drive, its root or a folder of 3 "
               "characters or fewer, and an installation folder needs more."},
        {"  C:\\  ", "/dir=  C:\\   cannot be an installation folder: it is too short"},
        {"NUL", "/dir=NUL cannot be an installation folder: NUL is the name of a device, which no folder can have."},
        {"%QUENNIX_TEST_DEVICE%", "/dir=%QUENNIX_TEST_DEVICE% (NUL) cannot be an installation folder: NUL is the name"},
        {"C:\\Inetpub\\con.txt\\Quennix", "con.txt is the name of a device"},
        {"C:\\Inetpub\\lpt9", "lpt9 is the name of a device"},
        {"\\\\.\\C:\\Quennix", "it names a device (\\\\.\\), not a folder"},
        {"C:\\Inetpub\\Q<x", "it holds the character <, which no file or folder name can hold."},
        {"C:\\Inetpub\\Q|x", "it holds the character |"},
        {"C:\\Inetpub\\Q?", "it holds the character ?"},
        {"C:\\Inetpub\\*", "it holds the character *"},
        {"C:\\Inet\tpub\\Quennix", "it holds a control character (code 9)"},
        {"C:\\Inetpub\\Q:x", "it holds a colon past the drive"},
        {"C:\\Inetpub.\\Quennix", "\"Inetpub.\" ends in a dot, which Windows drops from a name"},
        {"C:\\Inetpub \\Quennix", "\"Inetpub \" ends in a blank"},
        {noDrive, "cannot be an installation folder: this computer has no drive " + std::string(1, absent) + ":."},
        {"C:\\" + std::string(250, 'q'), "it is too long: 253 characters, of at most "},
        // Folders the system can make.
        {"C:\\Inetpub\\Quennix", ""},
        {"C:/Inetpub/Quennix", ""},
        {"C:\\Inetpub\\..\\Quennix", ""},
        {"C:\\Inetpub\\Console\\nul-folder", ""},
        {"\\\\fs01\\web\\Quennix", ""},
        {"\\\\?\\C:\\Inetpub\\Quennix", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        SetupCommandLine parsed = ParseArguments(Args{"Setup.exe", "/quiet", "/dir=" + c.dir});
        ASSERT_TRUE(parsed.Valid());
        ResolvePathSwitches(parsed);
        if (c.error.empty()) {
            EXPECT_TRUE(parsed.Valid()) << parsed.errors.front();
            continue;
        }
        ASSERT_EQ(parsed.errors.size(), 1u);
        EXPECT_NE(parsed.errors[0].find(c.error), std::string::npos) << parsed.errors[0];
        EXPECT_EQ(parsed.errors[0].rfind("/dir=" + c.dir + " ", 0), 0u) << "the value is not named: " << parsed.errors[0];
    }
    SetEnvironmentVariableA("QUENNIX_TEST_DEVICE", nullptr);
    // The wizard fills its field with any text, and the removal and the check take a drive's root.
    for (const Args& arguments : {Args{"Setup.exe", "/dir=NUL"}, Args{"Setup.exe", "/uninstall", "/quiet", "/dir=C:\\"},
                                  Args{"Setup.exe", "/check", "/dir=C:"}}) {
        SetupCommandLine parsed = ParseArguments(arguments);
        ResolvePathSwitches(parsed);
        EXPECT_TRUE(parsed.Valid()) << arguments.back() << ": " << parsed.errors.front();
    }
}
