// Will the pages work? The four checks after an installation and behind "Setup.exe /check".
#include "readiness/Readiness.h"

#include "install/FilesInUse.h"
#include "readiness/ImageFile.h"
#include "iis/AppPools.h"
#include "iis/Workers.h"
#include "platform/FolderSecurity.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"

#include <aclapi.h>

#include <algorithm>
#include <cstring>

namespace {

const std::string IisUsersSid = "*S-1-5-32-568";
const char* const AspFeatureFix =
    "on Windows Server: Install-WindowsFeature Web-Server,Web-ASP (PowerShell, as administrator); on a client: "
    "Windows Features, Internet Information Services > World Wide Web Services > Application Development Features "
    "> ASP";

std::string ClassName(const ProbedClass& probed)
{
    return (probed.progId.empty() ? std::string("the class") : probed.progId) + " " + probed.clsid;
}

bool LoadFailure(HRESULT result)
{
    return result == HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) || result == HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND) ||
           result == HRESULT_FROM_WIN32(ERROR_DLL_INIT_FAILED) || result == HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT) ||
           result == CO_E_ERRORINDLL || result == CO_E_DLLNOTFOUND;
}

// The objects, created by the probe started early when it is still there, else by one of their own.
void CheckObjects(const ReadinessTarget& target, ReadinessReport& report, ReadinessProbe* early)
{
    const std::string file = ExtractFileName(target.component);
    ObjectsCreated result =
        early && early->created
            ? *early->created
            : CreateObjectsOf(target.component, target.probeProgram, early ? &early->objects : nullptr, target.cancel);
    if (result.cancelled) {
        report.interrupted = true;
        report.lines.push_back("Objects: not created: the check was interrupted");
        return;
    }
    if (!result.started) {
        // Nothing is known of the objects, and that is no fault of the component's.
        report.findings.push_back({"The objects of " + file + " could not be created to see whether pages can: " +
                                       result.failure + ".",
                                   "run Setup.exe /check again; if it fails again, find out what keeps this "
                                   "program from starting a copy of itself (security software, a policy that "
                                   "allows only some programs)"});
        return;
    }
    const std::vector<ProbedClass>& classes = result.classes;
    const bool finished = result.finished;
    std::string& failure = result.failure;
    bool loadFailed = false;
    // What the component imports and this computer lacks, listed after the classes; where it lacks
    // nothing, the component itself or what its DLLs need in turn keeps it from loading.
    const std::vector<std::string> missing = MissingDependencies(target.component);
    const std::string loadFix = CannotLoadFix(file, missing);
    for (const ProbedClass& probed : classes) {
        if (probed.created == E_PENDING) {
            if (finished)
                failure = "ended without an answer";
            report.findings.push_back({"Creating " + ClassName(probed) + " " + failure + ".",
                                       "the component fails in its own code: give this to its supplier; until it is "
                                       "mended, pages cannot use it"});
        } else if (FAILED(probed.created)) {
            loadFailed = loadFailed || LoadFailure(probed.created);
            report.findings.push_back({ClassName(probed) + " cannot be created: " + ResultText(probed.created) + ".",
                                       LoadFailure(probed.created)
                                           ? loadFix
                                           : "run Setup again to register " + file +
                                                 " anew; if it still fails, the component's class factory refuses: "
                                                 "give this result to its supplier"});
        } else if (FAILED(probed.dispatch)) {
            report.findings.push_back({ClassName(probed) + " is created but has no IDispatch (" +
                                           ResultText(probed.dispatch) +
                                           "): Server.CreateObject and scripts cannot call it.",
                                       "pages need a version of " + file + " whose objects scripts can call"});
        } else {
            report.lines.push_back("Objects: " + ClassName(probed) + " created, IDispatch: yes");
        }
    }
    if (classes.empty() && !finished) {
        report.findings.push_back({"Looking for the classes of " + file + " " + failure + ".",
                                   "the component fails in its own code: give this to its supplier"});
    } else if (classes.empty() && result.none) {
        report.findings.push_back({file + " registers no class that a script can create.",
                                   "run Setup again to register it; if that does not help, this file serves no "
                                   "objects to pages"});
        loadFailed = true;
    }
    // A component that cannot be loaded: what it needs that is not here.
    if (loadFailed)
        for (const std::string& dll : missing)
            report.findings.push_back({dll + ".", "install what provides it (for " +
                                                      MachineName(ImageMachine(target.component)) +
                                                      " programs), then run Setup.exe /check again"});
}

std::string Join(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

bool SamePool(const std::string& a, const std::string& b)
{
    return lstrcmpiA(a.c_str(), b.c_str()) == 0;
}

bool Among(const std::vector<std::string>& pools, const std::string& pool)
{
    return std::any_of(pools.begin(), pools.end(), [&pool](const std::string& p) { return SamePool(p, pool); });
}

std::string ProcessList(const std::vector<DWORD>& pids)
{
    std::string text = pids.size() == 1 ? "worker process " : "worker processes ";
    for (std::size_t i = 0; i < pids.size(); ++i)
        text += (i ? ", " : "") + std::to_string(pids[i]);
    return text;
}

// IIS's worker processes that have the component loaded: their pools are the component's, and one
// that still runs a copy other than the installed file (moved aside by an upgrade, or an image
// that differs from the file on disk) keeps its pages on the old version until it recycles. A
// worker that cannot be read even when read again (one that IIS is starting just then) is a line:
// a monitoring system polling the check must not see it as a fault.
void CheckWorkers(const ReadinessTarget& target, const ServerIisConfig& server, ReadinessReport& report,
                  std::vector<std::string>& holding)
{
    const std::string file = ExtractFileName(target.component);
    struct Old {
        std::string pool;
        std::vector<DWORD> pids;
        std::string loadedAs;
    };
    std::vector<Old> old;
    const WorkerSearch search = FindWorkers(target.component, &server);
    if (!search.listed)
        report.lines.push_back("Worker processes: not looked for: the system's list of processes cannot be had (" +
                               search.failure + ")");
    for (const StrayWorker& stray : search.strays)
        report.lines.push_back(stray.Text());
    for (const Worker& worker : search.workers) {
        const std::string pool = worker.PoolName();
        if (!worker.problem.empty()) {
            const std::string text = Concat({worker.Who(), " could not be looked into (", worker.problem,
                                             "): whether it runs an old copy of ", file, " is not known"});
            if (worker.opened)
                report.lines.push_back(text);
            else
                report.findings.push_back({text + ".", "run Setup.exe /check as administrator"});
            continue;
        }
        if (worker.copies.empty())
            continue;
        if (!Among(holding, pool))
            holding.push_back(pool);
        if (!worker.HoldsOldCopy()) {
            report.lines.push_back(Concat({worker.Who(), " runs the installed ", file}));
            continue;
        }
        auto same = std::find_if(old.begin(), old.end(), [&pool](const Old& o) { return SamePool(o.pool, pool); });
        if (same == old.end())
            same = old.insert(old.end(), {pool, {}, ""});
        same->pids.push_back(worker.pid);
        for (const LoadedCopy& copy : worker.copies)
            if (!copy.isFile)
                same->loadedAs = copy.loadedAs;
    }
    for (const Old& o : old)
        (target.recycleDeferred ? report.warnings : report.findings)
            .push_back({Concat({"Application pool \"", o.pool, "\" (", ProcessList(o.pids),
                                ") still runs an old copy of ", file, ", loaded from ", o.loadedAs,
                                " before it was replaced: its pages run the old version until the pool recycles."}),
                        RecyclePoolCommand(o.pool)});
}

// The pools against the component's machine, and Active Server Pages; the configuration as IIS
// reads it (a farm's shared one where redirection.config sends it), as the probe started early
// read it, when it did. A pool counts where the component's pages run: the pools named for them
// (/pools=, kept by the installation) and those whose workers have the component loaded; where
// neither is known, the pools that serve a site count only when none of them can load it.
void CheckIis(const ReadinessTarget& target, ReadinessReport& report, ReadinessProbe* early)
{
    const std::string configFile = IisConfigFile();
    const DWORD attributes = GetFileAttributesA(configFile.c_str());
    const DWORD absent = GetLastError();
    if (attributes == INVALID_FILE_ATTRIBUTES && (absent == ERROR_FILE_NOT_FOUND || absent == ERROR_PATH_NOT_FOUND)) {
        report.findings.push_back({"IIS is not installed (there is no " + configFile +
                                       "): pages need IIS with Active Server Pages.",
                                   AspFeatureFix});
        return;
    }
    report.iisInstalled = true;
    const std::string file = ExtractFileName(target.component);
    const WORD component = ImageMachine(target.component);
    const WORD native = NativeMachine();
    report.lines.push_back("Bitness: " + file + " is " + MachineName(component) + ", Windows is " +
                           MachineName(native));
    ServerIisConfig server;
    if (!(early && early->config.Take(server)))
        server = ReadServerIisConfig();
    // Which workers are IIS's the configuration tells: without it, none can be judged.
    std::vector<std::string> holding;
    if (server.read)
        CheckWorkers(target, server, report, holding);
    if (!server.read) {
        if (server.shared)
            report.findings.push_back(
                {Concat({"Could not read IIS's shared configuration ", server.file,
                         " (redirection.config sends IIS there, so the local applicationHost.config says nothing of "
                         "this server): ",
                         server.error, "."}),
                 server.late ? Concat({"see that this server reaches ", ExtractFilePath(server.file),
                                       " (the file server runs and answers, the network lets it through), then run "
                                       "Setup.exe /check again"})
                             : Concat({"give this server's computer account (or the user that redirection.config "
                                       "names) read access to ",
                                       ExtractFilePath(server.file), ", then run Setup.exe /check again"})});
        else
            report.findings.push_back({Concat({"Could not read ", server.file, ": ", server.error, "."}),
                                       "repair IIS's configuration (its history is in %SystemDrive%\\inetpub\\history), "
                                       "then run Setup.exe /check again"});
        return;
    }
    if (server.shared)
        report.lines.push_back(
            Concat({"Configuration: the shared configuration ", server.file, ", which redirection.config names"}));
    const IisConfig& config = server.config;
    if (!target.pools.empty())
        report.lines.push_back("Application pools of the component's pages, as named (/pools=): " + Join(target.pools));
    const bool known = !target.pools.empty() || !holding.empty();
    bool siteLoads = false;
    for (const IisPool& pool : config.pools)
        siteLoads = siteLoads || (!pool.users.empty() && PoolLoadsComponent(component, native, pool.enable32Bit));
    std::vector<std::string> unused;
    for (const IisPool& pool : config.pools) {
        if (PoolLoadsComponent(component, native, pool.enable32Bit)) {
            report.lines.push_back(Concat({"Application pool \"", pool.name, "\" can load ", file,
                                           pool.users.empty() ? " (no site uses it)" : " (",
                                           pool.users.empty() ? "" : Join(pool.users), pool.users.empty() ? "" : ")"}));
            continue;
        }
        const bool counts = Among(target.pools, pool.name) || Among(holding, pool.name);
        const std::string cannot = Concat({"Application pool \"", pool.name, "\" (",
                                           pool.users.empty() ? std::string("no site uses it") : Join(pool.users), ") runs ",
                                           PoolWorkerKind(native, pool.enable32Bit),
                                           " worker processes, which cannot load ", file, " (", MachineName(component), ")"});
        if (counts || (!known && !pool.users.empty() && !siteLoads)) {
            report.findings.push_back({cannot + ".", PoolBitnessFixable(component, native)
                                                         ? SetPoolBitnessCommand(pool.name, PoolWants32Bit(component, native))
                                                         : Concat({"install the ", MachineName(native), " build of ", file})});
        } else if (pool.users.empty()) {
            unused.push_back(pool.name);
        } else {
            report.lines.push_back(Concat({cannot, ": the component's pages do not run there",
                                           known ? "" : " (another pool of a site can load it; name the pools of its "
                                                        "pages with /pools=)"}));
        }
    }
    if (!unused.empty())
        report.lines.push_back("Application pools that no site uses and that cannot load " + file + ": " +
                               Join(unused));
    for (const std::string& named : target.pools)
        if (std::none_of(config.pools.begin(), config.pools.end(),
                         [&named](const IisPool& pool) { return SamePool(pool.name, named); }))
            report.findings.push_back({Concat({"Application pool \"", named,
                                               "\", named with /pools=, is not in IIS's configuration (", server.file,
                                               ")."}),
                                       "name the pools as IIS names them (%windir%\\system32\\inetsrv\\appcmd list "
                                       "apppool) with Setup.exe /pools=\"<pool>;<pool>\""});

    const std::string asp = AspLibrary(component);
    if (!FileExists(asp))
        report.findings.push_back({"IIS is installed without Active Server Pages (there is no " + asp + ").",
                                   AspFeatureFix});
    else if (!config.aspHandler)
        report.findings.push_back({"IIS's configuration has no handler for *.asp: Active Server Pages is not set up.",
                                   AspFeatureFix});
    else
        report.lines.push_back("Active Server Pages: " + asp + " and the handler for *.asp");
}

// Read and execute for the web server's accounts, on the folder and on the component.
void CheckPermissions(const ReadinessTarget& target, ReadinessReport& report)
{
    // A folder on another computer keeps that computer's permissions: the IIS_IUSRS (or Users)
    // they name is the file server's group, which none of this web server's accounts belongs
    // to, and the web server reaches the folder as this computer's account or as the user its site
    // connects as. No verdict either way, then: the log says what to see to.
    if (OnNetwork(target.folder)) {
        report.lines.push_back("Permissions: not judged: " + target.folder +
                               " is on another computer, whose permissions name its own accounts (its IIS_IUSRS is "
                               "not this web server's group); the account the web server reaches it as (this "
                               "computer's, or the one the site connects as) needs read and execute there");
        return;
    }
    for (const bool folder : {true, false}) {
        const std::string& path = folder ? target.folder : target.component;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        const DWORD status = GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                                   nullptr, nullptr, nullptr, &descriptor);
        if (status != ERROR_SUCCESS) {
            report.findings.push_back({"The permissions of " + path + " cannot be read: " + SysErrorMessage(status) +
                                           ".",
                                       "run Setup.exe /check as administrator"});
            continue;
        }
        UniqueLocal owner(descriptor);
        std::string problem;
        std::vector<std::string> denied;
        if (WebServerCanReadExecute(descriptor, problem, denied)) {
            report.lines.push_back("Permissions: the web server's accounts may read and execute " + path);
            continue;
        }
        std::string fix = "icacls \"" + path + "\"";
        for (const std::string& sid : denied)
            fix += " /remove:d *" + sid;
        fix += " /grant " + IisUsersSid + (folder ? ":(OI)(CI)RX" : ":RX");
        report.findings.push_back({"The web server's accounts (IIS_IUSRS) cannot read and execute " + path + ": " +
                                       problem + ".",
                                   fix});
    }
}

}  // namespace

std::string CannotLoadFix(const std::string& file, const std::vector<std::string>& missing)
{
    if (!missing.empty())
        return "install what " + file + " needs (below), then run Setup.exe /check again";
    return "every DLL that " + file + " imports is on this computer, so the file itself is damaged or a DLL those need "
           "in turn is missing: run Setup again to put it back, and give this result to its supplier if it stays";
}

ReadinessReport CheckReadiness(const ReadinessTarget& target, ReadinessProbe* early)
{
    ReadinessReport report;
    const bool objects = target.probeObjects && !target.probeProgram.empty();
    if (early && !objects)
        early->objects.End();
    // A probe started early goes to work at once, while the rest of the check runs here.
    if (early && objects)
        early->objects.Create(target.component);
    CheckIis(target, report, early);
    if (objects)
        CheckObjects(target, report, early);
    else if (target.probeObjects)
        report.findings.push_back({"The objects of " + ExtractFileName(target.component) +
                                       " were not created to see whether pages can: this program does not know "
                                       "its own path.",
                                   "run Setup.exe /check again"});
    else
        report.lines.push_back("Objects: not created here (IIS is not installed); Setup.exe /check creates them");
    if (report.interrupted)
        return report;   // what is left is quick, but nobody wants it any more
    CheckPermissions(target, report);
    return report;
}

std::string ReadinessReport::Summary() const
{
    if (interrupted)
        return "Ready for IIS: not known, the check was interrupted";
    if (findings.empty() && !warnings.empty())
        return "Ready for IIS: yes, " + std::to_string(warnings.size()) + (warnings.size() == 1 ? " warning" : " warnings");
    if (findings.empty())
        return "Ready for IIS: yes";
    return "Ready for IIS: no, " + std::to_string(findings.size()) + (findings.size() == 1 ? " finding" : " findings");
}

std::string ReadinessReport::FindingsText() const
{
    std::string text;
    for (const ReadinessFinding& finding : findings)
        text += (text.empty() ? "" : "\n\n") + finding.text + (finding.fix.empty() ? "" : "\nFix: " + finding.fix);
    return text;
}

