// "Setup.exe /check".
#include "CheckMode.h"

#include "CommandLine.h"
#include "ExitCodes.h"
#include "InstallFolder.h"
#include "InstallReadiness.h"
#include "InstallUi.h"
#include "ObjectProbe.h"
#include "RunReport.h"
#include "SetupLog.h"
#include "SetupWiz.h"
#include "Uninstall.h"
#include "UninstallEntry.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"

#include <objbase.h>

namespace {

// The class IDs under which the component registered itself: the CLSID keys whose
// InprocServer32 names a file called as the component, wherever it lies.
std::vector<std::pair<std::string, std::string>> RegistrationsOfComponent(const std::string& fileName)
{
    std::vector<std::pair<std::string, std::string>> found;   // CLSID, server path
    // Only the last part of each server path is compared, and without regard to case, so
    // D:\Old\QUENBY.OCX matches Quenby.ocx. Copies in other folders are kept on purpose: the
    // caller tells them apart by their full paths.
    for (auto& registration : InprocServers())
        if (lstrcmpiA(ExtractFileName(registration.second).c_str(), fileName.c_str()) == 0)
            found.push_back(std::move(registration));
    return found;
}

// The installation itself: its files, the component's registration, the record and the entry.
void CheckInstallationState(const std::string& dir, ReadinessReport& report)
{
    std::string missing;
    // Missing names are gathered into one text, so three absent files make one finding with one
    // remedy instead of three.
    for (const char* file : Product.toCopy)
        if (!FileExists(JoinPath(dir, file)))
            missing += (missing.empty() ? "" : ", ") + std::string(file);
    // Missing files, a missing list entry and a record that disagrees share this remedy, which
    // needs the distribution folder. The registration findings below name the installed Setup.exe
    // instead.
    const std::string reinstall = "run Setup.exe /quiet /dir=\"" + dir + "\" from the product's distribution folder";
    if (!missing.empty())
        report.findings.push_back({"The installation in " + dir + " is incomplete: " + missing + " missing.", reinstall});
    else
        report.lines.push_back("Files: the " + std::to_string(Product.toCopy.size()) + " product files are in " + dir);

    // Only the first name in Product.toRegister is looked up. The list must not be empty, as
    // front() has no defined result then.
    const std::string component = JoinPath(dir, Product.toRegister.front());
    const auto registrations = RegistrationsOfComponent(ExtractFileName(component));
    bool here = false;
    // Each class is judged on its own: with one served from this folder and one from another copy,
    // the report gets a line and a finding, and that finding alone makes the outcome "not ready".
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
    // Registrations that all point elsewhere were each reported in the loop; this finding is for
    // when there are none at all.
    if (registrations.empty() && !here)
        report.findings.push_back({"No class is registered from " + component + ".",
                                   "run " + JoinPath(dir, "Setup.exe") + " /quiet to register it"});

    TStringList record;
    std::string recorded;
    // A record that cannot be loaded does not end the check. It leaves `recorded` empty, which is
    // reported below as naming "no folder".
    try {
        record.LoadFromFile(JoinPath(dir, Product.RecordName()));
        recorded = record.Values("InstallDir");
    } catch (...) {
    }
    const std::string listed = UninstallEntryLocation(Product);
    // The missing entry is tested first, so SameFile compares two paths that are not empty.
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

// Works in two stages. Until an installation is located and accepted, a failure ends the run with
// ExitInstallFailed; after that, problems are collected as findings, and their presence alone
// decides between ExitSuccess and ExitNotReady.
int RunCheckMode(const SetupCommandLine& arguments, SetupLog& log)
{
    // CoInitialize also succeeds with S_FALSE when COM was already initialised on this thread, and
    // that too must be balanced. A failed call must not be, hence the flag. The guard covers both
    // returns.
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
        // An exception here means that the located folder was not accepted. Its message takes the
        // same way out as finding no folder at all.
        try {
            CheckInstallation(Product, dir);
        } catch (const Exception& e) {
            notFound = e.Message();
        }
    }
    if (!notFound.empty()) {
        Tell(arguments, log, notFound, true);
        WriteOutcome(log, "the check could not run");
        return ExitInstallFailed;
    }
    // From here on the path is absolute, so the commands quoted in the findings do not depend on
    // the current directory.
    const std::string folder = InstallationFolder(dir);
    log.Write("Checking the installation in " + folder);
    LogUi ui(log);
    ReadinessReport state;
    CheckInstallationState(folder, state);
    ReadinessTarget target = ReadinessTargetIn(Product, folder);
    // Must come before CheckReadiness, which reads the target. The given pools replace the kept
    // ones entirely; the two lists are not merged.
    if (arguments.hasPools)
        target.pools = arguments.pools;   // for this check, over those the installation keeps
    ReadinessReport report = CheckReadiness(target);
    // The installation's own lines and findings go in front, so a missing file is read before the
    // readiness results.
    report.lines.insert(report.lines.begin(), state.lines.begin(), state.lines.end());
    report.findings.insert(report.findings.begin(), state.findings.begin(), state.findings.end());
    ReportReadiness(report, ui);
    WriteOutcome(log, report.findings.empty() ? "ready" : "not ready");
    return report.findings.empty() ? ExitSuccess : ExitNotReady;
}
