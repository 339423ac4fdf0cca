// The command line: splitting it as the system does, and reading the switches.
#include "CommandLine.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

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
    // The later of two wins.
    EXPECT_EQ(Parse({"/dir=D:\\one", "/dir=D:\\two"}).dir, "D:\\two");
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

TEST(UsageText, NamesEverySwitchAndExitCode)
{
    const std::string usage = UsageText();
    for (const char* word : {"/quiet", "/q", "/s", "/silent", "/dir=", "/log=", "/?", "/help", "/uninstall", "0", "1602", "1603", "1639"})
        EXPECT_NE(usage.find(word), std::string::npos) << word;
}

}  // namespace
