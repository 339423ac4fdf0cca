// The setup program's command line: splitting it into arguments and reading the switches.
#include "unattended/CommandLine.h"

#include "install/InstallFolder.h"
#include "install/InstallTarget.h"
#include "wizard/SetupWiz.h"
#include "iis/AppPools.h"
#include "platform/SysUtils.h"

#include <windows.h>

#include <cctype>

namespace {

bool Blank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The text in the ANSI code page, each character that the code page cannot hold as "<U+03A9>";
// true when there was none.
bool ToAnsiShown(const std::wstring& text, std::string& shown)
{
    if (ToAnsiExact(text, shown))
        return true;
    shown.clear();
    for (std::size_t i = 0; i < text.size();) {
        // A character outside the first plane is a pair of code units.
        const bool pair = i + 1 < text.size() && IS_HIGH_SURROGATE(text[i]) && IS_LOW_SURROGATE(text[i + 1]);
        const std::size_t units = pair ? 2 : 1;
        std::string one;
        if (ToAnsiExact(std::wstring_view(text).substr(i, units), one))
            shown += one;
        else
            shown += Format("<U+%04lX>", pair ? static_cast<unsigned long>(0x10000 + ((text[i] - 0xD800) << 10) +
                                                                             (text[i + 1] - 0xDC00))
                                              : static_cast<unsigned long>(text[i]));
        i += units;
    }
    return false;
}

}  // namespace

std::vector<std::wstring> SplitCommandLine(const std::wstring& commandLine)
{
    std::vector<std::wstring> arguments;
    std::wstring::size_type i = 0;
    const std::wstring::size_type n = commandLine.size();

    // The program name: quotes group and vanish, backslashes are plain.
    std::wstring program;
    bool quoted = false;
    while (i < n && (quoted || !Blank(commandLine[i]))) {
        if (commandLine[i] == L'"')
            quoted = !quoted;
        else
            program += commandLine[i];
        ++i;
    }
    arguments.push_back(program);

    for (;;) {
        while (i < n && Blank(commandLine[i]))
            ++i;
        if (i >= n)
            break;
        std::wstring argument;
        quoted = false;
        while (i < n && (quoted || !Blank(commandLine[i]))) {
            const wchar_t c = commandLine[i];
            if (c == L'\\') {
                std::wstring::size_type slashes = 0;
                while (i < n && commandLine[i] == L'\\') {
                    ++slashes;
                    ++i;
                }
                if (i < n && commandLine[i] == L'"') {
                    argument.append(slashes / 2, L'\\');
                    if (slashes % 2 == 1) {
                        argument += L'"';
                        ++i;
                    }
                    // An even count leaves the quote for the next round, which groups.
                } else {
                    argument.append(slashes, L'\\');
                }
            } else if (c == L'"') {
                if (quoted && i + 1 < n && commandLine[i + 1] == L'"') {
                    argument += L'"';   // "" inside quotes
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                argument += c;
                ++i;
            }
        }
        arguments.push_back(argument);
    }
    return arguments;
}

std::vector<std::string> SplitCommandLine(const std::string& commandLine)
{
    std::vector<std::string> arguments;
    for (const std::wstring& argument : SplitCommandLine(ToWide(commandLine)))
        arguments.push_back(ToAnsi(argument.c_str()));
    return arguments;
}

std::vector<CommandLineArgument> ReadCommandLine(const std::wstring& commandLine)
{
    std::vector<CommandLineArgument> arguments;
    for (const std::wstring& argument : SplitCommandLine(commandLine)) {
        CommandLineArgument read;
        read.exact = ToAnsiShown(argument, read.text);
        arguments.push_back(std::move(read));
    }
    return arguments;
}

std::string CommandLineText(const std::wstring& commandLine)
{
    std::string text;
    ToAnsiShown(commandLine, text);
    return text;
}

SetupCommandLine ParseArguments(const std::vector<std::string>& arguments)
{
    std::vector<CommandLineArgument> read;
    for (const std::string& argument : arguments)
        read.push_back({argument, true});
    return ParseArguments(read);
}

SetupCommandLine ParseArguments(const std::vector<CommandLineArgument>& arguments)
{
    SetupCommandLine result;
    result.hasArguments = arguments.size() > 1;
    // The first spelling of each switch with a value, to name both when one comes twice.
    std::string dirGiven, logGiven, poolsGiven;
    for (std::size_t a = 1; a < arguments.size(); ++a) {
        const std::string& argument = arguments[a].text;
        if (argument.empty() || (argument[0] != '/' && argument[0] != '-')) {
            result.errors.push_back("Unknown argument: " + argument);
            continue;
        }
        // The name runs to the first "=" or ":"; what follows is the value, taken as it is.
        const std::string::size_type separator = argument.find_first_of("=:", 1);
        const std::string name = Lower(argument.substr(1, separator == std::string::npos ? std::string::npos
                                                                                            : separator - 1));
        const bool hasValue = separator != std::string::npos;
        const std::string value = hasValue ? argument.substr(separator + 1) : std::string();
        const bool valued = name == "dir" || name == "log" || name == "pools";
        std::string* const given = name == "dir" ? &dirGiven : name == "log" ? &logGiven : &poolsGiven;

        if (name == "quiet" || name == "q" || name == "s" || name == "silent" || name == "?" || name == "help" ||
            name == "uninstall" || name == "check" || name == "json" || name == "allowdowngrade" ||
            name == "norecycle") {
            if (hasValue) {
                result.errors.push_back("The switch /" + name + " takes no value: " + argument);
                continue;
            }
            if (name == "?" || name == "help")
                result.help = true;
            else if (name == "uninstall")
                result.uninstall = true;
            else if (name == "check")
                result.check = true;
            else if (name == "json")
                result.json = true;
            else if (name == "allowdowngrade")
                result.allowDowngrade = true;
            else if (name == "norecycle")
                result.noRecycle = true;
            else
                result.quiet = true;
        } else if (valued && !arguments[a].exact) {
            // Converted with a look-alike or a stand-in, the value would name another folder,
            // file or pool than the one typed.
            result.errors.push_back(Format("The value of /%s holds characters that this system's code page (%u) "
                                           "cannot hold, and Setup works in that code page: %s\r\nName a %s whose "
                                           "name uses only the characters of that code page.",
                                           name.c_str(), GetACP(), argument.c_str(),
                                           name == "dir" ? "folder" : name == "log" ? "log file" : "pool"));
            continue;
        } else if (valued && !given->empty()) {
            // Which of the two was meant cannot be known: a deployment that appends a switch to
            // a line that has it already must not install somewhere nobody chose.
            result.errors.push_back("The switch /" + name + " is given twice: " + *given + " and " + argument +
                                    ". Give it once.");
            continue;
        } else if (name == "dir" || name == "log") {
            if (value.empty()) {
                result.errors.push_back("The switch /" + name + " needs a value, as in /" + name +
                                        (name == "dir" ? "=C:\\Inetpub\\Quennix" : "=C:\\Temp\\setup.log") + ": " +
                                        argument);
                continue;
            }
            // No path holds a quote. One here is nearly always the closing quote of "C:\a b\",
            // kept by the backslash before it (which took the rest of the line with it).
            const std::string::size_type quote = value.find('"');
            if (quote != std::string::npos) {
                std::string meant = value.substr(0, quote);
                // The trail byte of a double-byte character is no backslash.
                while (!meant.empty() && (meant.back() == ' ' || LastDelimiter("\\", meant) == meant.size() - 1))
                    meant.pop_back();
                result.errors.push_back("The value of /" + name + " holds a quote (\"): " + argument + "\r\n" +
                                        "A backslash right before a closing quote keeps that quote in the value, "
                                        "with the rest of the line. Leave off the trailing backslash: /" + name +
                                        "=\"" + meant + "\"");
                continue;
            }
            if (name == "dir") {
                result.hasDir = true;
                result.dir = result.dirAsGiven = value;
            } else {
                result.hasLog = true;
                result.logFile = result.logFileAsGiven = value;
            }
            *given = argument;
        } else if (name == "pools") {
            *given = argument;
            result.pools = SplitPools(value);
            result.hasPools = !result.pools.empty();
            if (!result.hasPools)
                result.errors.push_back("The switch /pools needs the names of the application pools, as in "
                                        "/pools=\"DefaultAppPool;Shop Pool\": " + argument);
        } else {
            result.errors.push_back("Unknown switch: " + argument);
        }
    }
    if (result.uninstall && result.check)
        result.errors.push_back("/uninstall and /check cannot be given together");
    if (result.json && !result.check)
        result.errors.push_back("/json goes with /check only");
    if (result.allowDowngrade && (result.uninstall || result.check))
        result.errors.push_back("/allowdowngrade goes with an installation only");
    if (result.check && result.noRecycle)
        result.errors.push_back("/norecycle is for an installation or a removal; /check recycles nothing");
    if (result.uninstall && result.hasPools)
        result.errors.push_back("/pools= names the pools of an installation or a check; /uninstall takes none");
    return result;
}

namespace {

// The first %NAME% left in an expanded text whose NAME is no variable of the environment; empty
// when there is none. The system pairs the % signs as it expands ("%%NAME%" keeps "%NAME%"
// unexpanded); any two neighbouring % signs of what is left may still be meant as one, so each
// pair is looked at. A name holds no backslash: "C:\100%\50%" is a folder, not a variable.
std::string UnsetVariable(const std::string& text)
{
    std::string::size_type open = text.find('%');
    while (open != std::string::npos) {
        const std::string::size_type close = text.find('%', open + 1);
        if (close == std::string::npos)
            break;
        const std::string name = text.substr(open + 1, close - open - 1);
        if (!name.empty() && name.find('\\') == std::string::npos && GetEnvironmentVariableA(name.c_str(), nullptr, 0) == 0 &&
            GetLastError() == ERROR_ENVVAR_NOT_FOUND)
            return "%" + name + "%";
        open = close;
    }
    return "";
}

// The text with its variables expanded by the system; false when the system expands nothing.
bool ExpandVariables(const std::string& text, std::string& expanded)
{
    expanded.assign(text.size() + 256, '\0');
    for (;;) {
        const DWORD needed = ExpandEnvironmentStringsA(text.c_str(), expanded.data(), static_cast<DWORD>(expanded.size()));
        if (needed == 0)
            return false;
        if (needed <= expanded.size()) {
            expanded.resize(needed - 1);
            return true;
        }
        expanded.resize(needed);
    }
}

// A drive and its root ("C:\...") or a network path ("\\server\share\..."); "C:x", "\x" and "x"
// depend on the current directory.
bool IsFullPath(const std::string& path)
{
    return (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && path[2] == '\\') ||
           path.compare(0, 2, "\\\\") == 0;
}

bool ResolvePath(SetupCommandLine& arguments, const char* name, std::string& value, bool directory,
                 bool installing = false)
{
    std::string expanded;
    if (!ExpandVariables(value, expanded)) {
        arguments.errors.push_back("The environment variables in /" + std::string(name) + "=" + value +
                                   " cannot be expanded: " + SysErrorMessage(GetLastError()));
        return false;
    }
    const std::string unset = UnsetVariable(expanded);
    if (!unset.empty()) {
        arguments.errors.push_back("The environment variable " + unset + " in /" + name + "=" + value +
                                   " is not set.");
        return false;
    }
    // A quiet installation's folder that can never be one is a mistake of the command line, found
    // before anything changes: a deployment tool retries a failed installation (1603) for ever,
    // a bad command line it reports.
    if (installing) {
        const std::string problem = FolderNameProblem(Product, expanded);
        if (!problem.empty()) {
            arguments.errors.push_back(Concat({"/", name, "=", value, expanded == value ? "" : " (", expanded == value ? "" : expanded,
                                               expanded == value ? "" : ")", " cannot be an installation folder: ",
                                               problem, "."}));
            return false;
        }
    }
    value = expanded;
    // A directory keeps the installation's own rules: its length rule applies to the text as given
    // (so a relative "ab" is still refused), and its blanks and one trailing backslash go before
    // it is made full.
    if (directory && value.size() <= 3)
        return true;
    const std::string path = directory ? NormalizeInstallDir(value) : value;
    std::string full;
    if (!path.empty() && !IsFullPath(path) && ExpandFullPath(path, full))
        value = full;
    return true;
}

}  // namespace

void ResolvePathSwitches(SetupCommandLine& arguments)
{
    const bool installing = arguments.quiet && !arguments.uninstall && !arguments.check && !arguments.help;
    if (arguments.hasDir)
        ResolvePath(arguments, "dir", arguments.dir, true, installing);
    if (arguments.hasLog && !ResolvePath(arguments, "log", arguments.logFile, false))
        arguments.hasLog = false;
}

std::string UsageText()
{
    return "Usage: Setup.exe [/quiet [/allowdowngrade]] [/dir=<directory>] [/log=<file>]\r\n"
           "                 [/pools=<pools>] [/norecycle]\r\n"
           "       Setup.exe /uninstall [/quiet] [/dir=<directory>] [/log=<file>] [/norecycle]\r\n"
           "       Setup.exe /check [/json] [/dir=<directory>] [/log=<file>] [/pools=<pools>]\r\n"
           "\r\n"
           "Installs " + std::string(ProductTitle) + ". Without arguments the setup wizard opens.\r\n"
           "\r\n"
           "  /quiet      install without any window or message (also /q, /s, /silent)\r\n"
           "  /allowdowngrade  install even over a newer version (without it, a quiet\r\n"
           "              run ends with 1638 and the wizard asks first)\r\n"
           "  /dir=<dir>  the installation directory; without it, the directory recorded\r\n"
           "              in Quenby.key beside Setup.exe. Without /quiet it fills the\r\n"
           "              wizard's field.\r\n"
           "  /log=<file> write a log of the run to that file; without it, a run that\r\n"
           "              changes the machine logs to a new file in %TEMP%\r\n"
           "  /uninstall  remove the product from /dir=, else from the folder of this\r\n"
           "              Setup.exe when the Quenby.key beside it names that folder, else\r\n"
           "              from the folder of the list of installed programs\r\n"
           "  /check      change nothing; check the installation (found as /uninstall\r\n"
           "              finds it) and whether IIS can create the component's objects.\r\n"
           "              The first line is a summary (OK:, WARNING:, CRITICAL: or\r\n"
           "              UNKNOWN:).\r\n"
           "  /pools=<pool;pool>\r\n"
           "              the application pools of the component's pages (kept by an\r\n"
           "              installation for later checks)\r\n"
           "  /norecycle  do not recycle the application pools that still run the old\r\n"
           "              component after an upgrade or removal\r\n"
           "  /json       with /check: one JSON object on standard output, and nothing\r\n"
           "              else there\r\n"
           "  /?          show this text (also /help)\r\n"
           "\r\n"
           "Switches begin with / or -, take a value after = or :, and put quotes\r\n"
           "around a value with spaces: /dir=\"C:\\Program Files\\Quennix\".\r\n"
           "Values may hold environment variables (/dir=%SystemDrive%\\Quennix).\r\n"
           "\r\n"
           "Exit codes: 0 installed (or removed; /check: ready), 3010 the same, and a\r\n"
           "restart completes it (files in use), 1 /check: something keeps pages\r\n"
           "from working, 4 /check: ready, with warnings, 1602 cancelled, 1603\r\n"
           "installation (or removal) failed, or /check found no installation, 1605\r\n"
           "nothing to remove, 1618 another installation is in progress, 1638 a newer\r\n"
           "version is installed, or the product is installed in another folder,\r\n"
           "1639 bad command line.";
}
