// "Setup.exe /check".
#include "readiness/CheckMode.h"

#include "unattended/CommandLine.h"
#include "unattended/ExitCodes.h"
#include "install/InstallFolder.h"
#include "install/Transaction.h"
#include "readiness/InstallReadiness.h"
#include "install/InstallUi.h"
#include "readiness/ObjectProbe.h"
#include "unattended/RunReport.h"
#include "unattended/SetupLog.h"
#include "wizard/SetupWiz.h"
#include "removal/Uninstall.h"
#include "install/UninstallEntry.h"
#include "install/VersionChange.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"

#include <objbase.h>

namespace {

// The class IDs under which the component registered itself: the CLSID keys whose
// InprocServer32 names a file called as the component, wherever it lies.
std::vector<std::pair<std::string, std::string>> RegistrationsOfComponent(const std::string& fileName)
{
    std::vector<std::pair<std::string, std::string>> found;   // CLSID, server path
    // Only the file name is compared, ignoring case, so a copy in another folder is found too;
    // CheckInstallationState tells the two apart by path.
    for (auto& registration : InprocServers())
        if (lstrcmpiA(ExtractFileName(registration.second).c_str(), fileName.c_str()) == 0)
            found.push_back(std::move(registration));
    return found;
}

// The installation itself: its files, the component's registration, the record and the entry.
void CheckInstallationState(const std::string& dir, ReadinessReport& report)
{
    // A run that was interrupted: until the next run undoes it, the folder may hold a mix.
    const InterruptedRun interrupted = FindInterruptedRun(Product, dir);
    if (interrupted.Any())
        report.findings.push_back({interrupted.text, interrupted.fix});
    std::string missing;
    for (const char* file : Product.toCopy)
        if (!FileExists(JoinPath(dir, file)))
            missing += (missing.empty() ? "" : ", ") + std::string(file);
    // The advice for every finding that only a fresh installation cures: missing files, a missing
    // entry, a record that disagrees.
    const std::string reinstall = "run Setup.exe /quiet /dir=\"" + dir + "\" from the product's distribution folder";
    if (!missing.empty())
        report.findings.push_back({"The installation in " + dir + " is incomplete: " + missing + " missing.", reinstall});
    else
        report.lines.push_back("Files: the " + std::to_string(Product.toCopy.size()) + " product files are in " + dir);

    // The first file to register stands for the component, so the product's list must not be
    // empty.
    const std::string component = JoinPath(dir, Product.toRegister.front());
    const auto registrations = RegistrationsOfComponent(ExtractFileName(component));
    bool here = false;
    // Each registration gives either a line or a finding, so this installation's own class and a
    // foreign copy's can both appear in one report.
    for (const auto& [clsid, server] : registrations) {
        if (SameFile(server, component)) {
            here = true;
            report.lines.push_back("Registration: " + clsid + " is served by " + server);
        } else {
            report.findings.push_back({"The class " + clsid + " is registered from " + server + ", not from " +
                                           component + ": pages create that other copy.",
                                       "run " + JoinPath(dir, "Setup.exe") + " /quiet to register this installation's " +
                                           "component again"});
        }
    }
    // Foreign registrations have each given a finding above; this one is for the case that no
    // class names such a file at all.
    if (registrations.empty() && !here)
        report.findings.push_back({"No class is registered from " + component + ".",
                                   "run " + JoinPath(dir, "Setup.exe") + " /quiet to register it"});

    TStringList record;
    std::string recorded;
    // A record that cannot be loaded must not end the check: `recorded` stays empty, and the
    // comparison below reports that it names no folder.
    try {
        record.LoadFromFile(JoinPath(dir, Product.RecordName()));
        recorded = record.Values("InstallDir");
    } catch (...) {
    }
    const std::string listed = UninstallEntryLocation(Product);
    // A missing entry is tested first, so the two later cases compare against a folder that is
    // really listed.
    if (listed.empty())
        report.findings.push_back({"The list of installed programs has no entry for " + std::string(Product.title) +
                                       ".",
                                   reinstall});
    else if (recorded.empty() || !SameFile(recorded, listed))
        report.findings.push_back({"The installation record names " + (recorded.empty() ? "no folder" : recorded) +
                                       ", the list of installed programs " + listed + ".",
                                   reinstall});
    else
        report.lines.push_back("Record and list of installed programs: both name " + listed);
}

}  // namespace

// Finds the installation, checks its state and then its readiness, and leaves in `result` what
// CheckSummary and CheckJson print. The exit code is only returned: `result.exitCode`, which
// CheckJson prints, is for the caller to set before calling it.
int RunCheckMode(const SetupCommandLine& arguments, SetupLog& log, CheckResult& result)
{
    // Only a successful CoInitialize, S_FALSE included, may be balanced by CoUninitialize. The
    // guard is declared before the other locals, so it runs after they are destroyed.
    const bool com = SUCCEEDED(CoInitialize(nullptr));
    ScopeExit endCom([com] {
        if (com)
            CoUninitialize();
    });
    const std::string program = Application->ExeName();
    std::string note;
    const std::string dir = LocateInstallation(Product, arguments.hasDir ? arguments.dir : std::string(), program, &note);
    if (!note.empty())
        log.Write(note);
    std::string notFound;
    if (dir.empty()) {
        notFound = "No installation of " + std::string(ProductTitle) + " was found: no /dir= was given, the " +
                   Product.RecordName() + " beside " + program + " names no installation there, and the list of " +
                   "installed programs has no entry. Give its folder with /dir=<folder>.";
    } else {
        // An Exception here means that the folder holds no installation to check; its message
        // becomes the reason, on the same path as a folder that was not found.
        try {
            CheckInstallation(Product, dir);
        } catch (const Exception& e) {
            notFound = e.Message();
        }
    }
    // `ran` is not set on this path: CheckSummary and CheckJson use the reason and the fix only
    // while it is false.
    if (!notFound.empty()) {
        Tell(arguments, log, notFound, true);
        WriteOutcome(log, "the check could not run");
        result.reason = notFound;
        result.fix = "install " + std::string(ProductTitle) + ", or give the folder of its installation with "
                     "/dir=<folder>";
        return ExitInstallFailed;
    }
    const std::string folder = InstallationFolder(dir);
    // Once `ran` is true, the summary and the JSON take folder, version, findings and warnings
    // from the result, no longer the reason.
    result.ran = true;
    result.folder = folder;
    result.version = InstalledVersion(folder);
    log.Write(Concat({"Checking ", ProductTitle, " ", result.version.empty() ? "(version unknown)" : result.version,
                      " in ", folder}));
    LogUi ui(log);
    ReadinessReport state;
    CheckInstallationState(folder, state);
    ReadinessTarget target = ReadinessTargetIn(Product, folder);
    if (arguments.hasPools)
        target.pools = arguments.pools;   // for this check, over those the installation keeps
    ReadinessReport report = CheckReadiness(target);
    // The installation's own state goes in front. The order matters beyond the log: CheckSummary
    // quotes only the first finding, so a missing file is named before a readiness finding.
    report.lines.insert(report.lines.begin(), state.lines.begin(), state.lines.end());
    report.findings.insert(report.findings.begin(), state.findings.begin(), state.findings.end());
    ReportReadiness(report, ui);
    result.findings = report.findings;
    result.warnings = report.warnings;
    // Findings outrank warnings: with both present the outcome is "not ready", and the warnings
    // are still in the result.
    if (!report.findings.empty()) {
        WriteOutcome(log, "not ready");
        return ExitNotReady;
    }
    WriteOutcome(log, report.warnings.empty() ? "ready" : "ready, with warnings");
    return report.warnings.empty() ? ExitSuccess : ExitReadyWithWarnings;
}

namespace {

// A text on one line: its line breaks, and the blanks around them, become one blank.
std::string OneLine(const std::string& text)
{
    std::string line;
    // Set by a line break and settled at the next other character, so "\r\n\r\n" counts as one
    // break, and a break at the very end adds nothing.
    bool gap = false;
    for (const char c : text) {
        if (c == '\r' || c == '\n') {
            gap = true;
            continue;
        }
        if (gap) {
            while (!line.empty() && line.back() == ' ')
                line.pop_back();
            // Breaks before the first text leave no blank at the front.
            if (!line.empty())
                line += ' ';
            gap = false;
            if (c == ' ')
                continue;
        }
        line += c;
    }
    return line;
}

// The text cut to at most `limit` bytes, at the last blank that leaves room for "...", never inside a
// character of the code page; the text itself when it fits.
std::string Shortened(const std::string& text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    // The three bytes are for the "..." added at the end, so `limit` must be at least 3; below
    // that the unsigned subtraction would wrap.
    const std::size_t room = limit - 3;
    // `cut` is the end of the last whole character that fits, `blank` the position of the last
    // blank before it. With a limit of 23 the room is 20: a blank at 14 lies past the half, and
    // the text is cut there; if the last blank is at 6, it is cut at 20.
    std::size_t cut = 0, blank = 0;
    for (std::size_t i = 0; i < room;) {
        // A lead byte and its trail byte are stepped over together; if the pair would pass the
        // room, the loop ends before it and `cut` stays in front of the character.
        const std::size_t next = i + (IsDBCSLeadByte(static_cast<BYTE>(text[i])) && i + 1 < text.size() ? 2 : 1);
        if (next > room)
            break;
        if (text[i] == ' ')
            blank = i;
        i = cut = next;
    }
    // A word longer than half the line (a path without blanks) is cut where the room ends.
    std::string line = text.substr(0, blank > room / 2 ? blank : cut);
    // So "was found: no" cut after the colon reads "was found...". Trail bytes start at 0x40,
    // above all four characters, so the test cannot take half a character away.
    while (!line.empty() && (line.back() == ' ' || line.back() == ',' || line.back() == ':' || line.back() == '.'))
        line.pop_back();
    return line + "...";
}

std::string Installation(const CheckResult& result)
{
    return Concat({ProductTitle, " ", result.version.empty() ? "(version unknown)" : result.version, " in ",
                   result.folder});
}

// A text of the ANSI code page as a JSON string: UTF-8, with quotes, backslashes and control
// characters escaped.
std::string JsonString(const std::string& text)
{
    // A character of the ANSI code page never takes more UTF-16 units than it has bytes, so the
    // byte count is room enough and one call will do. A failed conversion gives an empty JSON
    // string.
    std::wstring wide(text.size(), L'\0');
    const int length = text.empty() ? 0
                                    : MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                                          wide.data(), static_cast<int>(wide.size()));
    wide.resize(static_cast<std::size_t>(length > 0 ? length : 0));
    std::wstring escaped = L"\"";
    // Escaping works on UTF-16, not on the ANSI bytes: in some double-byte code pages a trail byte
    // can equal the backslash, and escaping it would break the character.
    for (const wchar_t c : wide) {
        switch (c) {
        case L'"': escaped += L"\\\""; break;
        case L'\\': escaped += L"\\\\"; break;
        case L'\n': escaped += L"\\n"; break;
        case L'\r': escaped += L"\\r"; break;
        case L'\t': escaped += L"\\t"; break;
        default:
            if (c < 0x20) {
                const std::string code = Format("\\u%04x", static_cast<unsigned>(c));
                escaped.append(code.begin(), code.end());
            } else {
                escaped += c;
            }
        }
    }
    escaped += L'"';
    // The first call only measures. The length is passed explicitly, so no terminator is counted,
    // and the quotes keep the input from being empty.
    const int size = WideCharToMultiByte(CP_UTF8, 0, escaped.data(), static_cast<int>(escaped.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, escaped.data(), static_cast<int>(escaped.size()), utf8.data(), size, nullptr,
                        nullptr);
    return utf8;
}

std::string JsonStringOrNull(const std::string& text)
{
    // Lets a reader of the JSON tell an unknown version or folder from a text.
    return text.empty() ? std::string("null") : JsonString(text);
}

}  // namespace

std::string CheckSummary(const CheckResult& result)
{
    std::string line;
    if (!result.ran) {
        line = "UNKNOWN: " + OneLine(result.reason);
    } else if (result.findings.empty() && result.warnings.empty()) {
        line = "OK: " + Installation(result) + ": ready for IIS";
    } else {
        // The count and the first; the details follow on lines of their own.
        const bool critical = !result.findings.empty();
        // The case above took the result with both lists empty, so the chosen list has at least
        // one item and front() is valid. Two findings and a warning give "CRITICAL: 2 findings: "
        // and the first finding's text; the warning is not counted.
        const std::vector<ReadinessFinding>& listed = critical ? result.findings : result.warnings;
        const bool one = listed.size() == 1;
        line = Concat({critical ? "CRITICAL: " : "WARNING: ", std::to_string(listed.size()),
                       critical ? (one ? " finding: " : " findings: ") : (one ? " warning: " : " warnings: "),
                       OneLine(listed.front().text)});
    }
    // Cut last, over the whole line, so the limit includes the status word and the count, which
    // stand at the front.
    return Shortened(line, SummaryLimit);
}

std::string CheckJson(const CheckResult& result)
{
    std::vector<ReadinessFinding> findings = result.findings;
    // A check that could not run is given as one finding, so its reason and fix appear where a
    // reader of the JSON looks for them.
    if (!result.ran)
        findings = {{result.reason, result.fix}};
    const auto list = [](const std::vector<ReadinessFinding>& items) {
        std::string json = "[";
        for (std::size_t i = 0; i < items.size(); ++i)
            json += Concat({i == 0 ? "" : ",", "{\"text\":", JsonString(items[i].text), ",\"fix\":",
                            JsonString(items[i].fix), "}"});
        return json + "]";
    };
    // "ready" stays true when there are only warnings; the warnings list and the exit code tell
    // that case from a plain success. A check that did not run gives null for version and folder,
    // and false for "ready".
    return Concat({"{\"product\":", JsonString(ProductTitle), ",\"version\":",
                   JsonStringOrNull(result.ran ? result.version : std::string()), ",\"folder\":",
                   JsonStringOrNull(result.ran ? result.folder : std::string()),
                   ",\"ready\":", result.ran && result.findings.empty() ? "true" : "false",
                   ",\"summary\":", JsonString(CheckSummary(result)), ",\"findings\":", list(findings),
                   ",\"warnings\":", list(result.ran ? result.warnings : std::vector<ReadinessFinding>()),
                   ",\"exitCode\":", std::to_string(result.exitCode), "}"});
}
