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
    const std::string reinstall = "run Setup.exe /quiet /dir=\"" + dir + "\" from the product's distribution folder";
    if (!missing.empty())
        report.findings.push_back({"The installation in " + dir + " is incomplete: " + missing + " missing.", reinstall});
    else
        report.lines.push_back("Files: the " + std::to_string(Product.toCopy.size()) + " product files are in " + dir);

    const std::string component = JoinPath(dir, Product.toRegister.front());
    const auto registrations = RegistrationsOfComponent(ExtractFileName(component));
    bool here = false;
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
    if (registrations.empty() && !here)
        report.findings.push_back({"No class is registered from " + component + ".",
                                   "run " + JoinPath(dir, "Setup.exe") + " /quiet to register it"});

    TStringList record;
    std::string recorded;
    try {
        record.LoadFromFile(JoinPath(dir, Product.RecordName()));
        recorded = record.Values("InstallDir");
    } catch (...) {
    }
    const std::string listed = UninstallEntryLocation(Product);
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

int RunCheckMode(const SetupCommandLine& arguments, SetupLog& log, CheckResult& result)
{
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
        try {
            CheckInstallation(Product, dir);
        } catch (const Exception& e) {
            notFound = e.Message();
        }
    }
    if (!notFound.empty()) {
        Tell(arguments, log, notFound, true);
        WriteOutcome(log, "the check could not run");
        result.reason = notFound;
        result.fix = "install " + std::string(ProductTitle) + ", or give the folder of its installation with "
                     "/dir=<folder>";
        return ExitInstallFailed;
    }
    const std::string folder = InstallationFolder(dir);
    result.ran = true;
    result.folder = folder;
    result.version = InstalledVersion(folder);
    log.Write("Checking the installation in " + folder);
    LogUi ui(log);
    ReadinessReport state;
    CheckInstallationState(folder, state);
    ReadinessTarget target = ReadinessTargetIn(Product, folder);
    if (arguments.hasPools)
        target.pools = arguments.pools;   // for this check, over those the installation keeps
    ReadinessReport report = CheckReadiness(target);
    report.lines.insert(report.lines.begin(), state.lines.begin(), state.lines.end());
    report.findings.insert(report.findings.begin(), state.findings.begin(), state.findings.end());
    ReportReadiness(report, ui);
    result.findings = report.findings;
    WriteOutcome(log, report.findings.empty() ? "ready" : "not ready");
    return report.findings.empty() ? ExitSuccess : ExitNotReady;
}

namespace {

// A text on one line: its line breaks, and the blanks around them, become one blank.
std::string OneLine(const std::string& text)
{
    std::string line;
    bool gap = false;
    for (const char c : text) {
        if (c == '\r' || c == '\n') {
            gap = true;
            continue;
        }
        if (gap) {
            while (!line.empty() && line.back() == ' ')
                line.pop_back();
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

std::string Installation(const CheckResult& result)
{
    return Concat({ProductTitle, " ", result.version.empty() ? "(version unknown)" : result.version, " in ",
                   result.folder});
}

// A text of the ANSI code page as a JSON string: UTF-8, with quotes, backslashes and control
// characters escaped.
std::string JsonString(const std::string& text)
{
    std::wstring wide(text.size(), L'\0');
    const int length = text.empty() ? 0
                                    : MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                                          wide.data(), static_cast<int>(wide.size()));
    wide.resize(static_cast<std::size_t>(length > 0 ? length : 0));
    std::wstring escaped = L"\"";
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
    const int size = WideCharToMultiByte(CP_UTF8, 0, escaped.data(), static_cast<int>(escaped.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, escaped.data(), static_cast<int>(escaped.size()), utf8.data(), size, nullptr,
                        nullptr);
    return utf8;
}

std::string JsonStringOrNull(const std::string& text)
{
    return text.empty() ? std::string("null") : JsonString(text);
}

}  // namespace

std::string CheckSummary(const CheckResult& result)
{
    if (!result.ran)
        return "UNKNOWN: " + OneLine(result.reason);
    if (result.findings.empty())
        return "OK: " + Installation(result) + ": ready for IIS";
    std::string text = Concat({"CRITICAL: ", std::to_string(result.findings.size()),
                               result.findings.size() == 1 ? " finding:" : " findings:"});
    for (const ReadinessFinding& finding : result.findings)
        text += " " + OneLine(finding.text);
    return text + " (" + Installation(result) + ")";
}

std::string CheckJson(const CheckResult& result)
{
    std::vector<ReadinessFinding> findings = result.findings;
    if (!result.ran)
        findings = {{result.reason, result.fix}};
    std::string json = Concat({"{\"product\":", JsonString(ProductTitle), ",\"version\":",
                               JsonStringOrNull(result.ran ? result.version : std::string()), ",\"folder\":",
                               JsonStringOrNull(result.ran ? result.folder : std::string()),
                               ",\"ready\":", result.ran && result.findings.empty() ? "true" : "false",
                               ",\"summary\":", JsonString(CheckSummary(result)), ",\"findings\":["});
    for (std::size_t i = 0; i < findings.size(); ++i)
        json += Concat({i == 0 ? "" : ",", "{\"text\":", JsonString(findings[i].text), ",\"fix\":",
                        JsonString(findings[i].fix), "}"});
    return json + "],\"exitCode\":" + std::to_string(result.exitCode) + "}";
}
