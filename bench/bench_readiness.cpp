// What the readiness check after an installation costs a quiet installation:
//   bench_readiness.exe <before folder> <after folder> <scratch folder> [repetitions [pieces]]
//
// Each folder is a laid-out product (Setup.exe and the product's files): "before" from a build
// without the check, "after" from the build measured. Both install the product into a new folder
// with "Setup.exe /quiet /dir=<folder>", whole process from CreateProcess to its end, in three
// set-ups of the system's IIS: none (no applicationHost.config), a small configuration, and a
// farm's of about 1 MB with 500 pools and 1,000 sites (each with asp.dll beside, so that Active
// Server Pages is found). The builds take turns, the first of a pair changing each repetition;
// medians are reported, and the difference against the cost allowed.
//
// Then, in-process and with this build's code, where the check's time goes: the configuration
// read alone, the check without objects (the configuration, the pools, the permissions), the whole
// check with the child that creates the objects, the child's own stretches, and a process that
// ends at once (what any child costs at least here). With "pieces", only these.
#include "BenchUtil.h"
#include "FileTree.h"
#include "readiness/Readiness.h"
#include "driver.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using bench::Median;
using bench::Now;
using bench::WriteFileBytes;
using bench::WholeProcess;
using bench::OwnFolder;
using e2e::WinPath;
using testutil::RemoveTree;

namespace {

std::string Printf(const char* format, int a, int b = 0, int c = 0)
{
    char text[512];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// A web farm's applicationHost.config: `pools` pools, `sites` sites of two applications each
// (every pool serves some), the handlers of Active Server Pages, padded with what such files
// hold (bindings, logs, virtual directories) to about `bytes`.
std::string FarmConfig(int pools, int sites)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<configuration>\r\n"
                      "  <system.applicationHost>\r\n    <applicationPools>\r\n"
                      "      <add name=\"DefaultAppPool\" />\r\n"
                      "      <applicationPoolDefaults managedRuntimeVersion=\"v4.0\">\r\n"
                      "        <processModel identityType=\"ApplicationPoolIdentity\" />\r\n"
                      "      </applicationPoolDefaults>\r\n";
    for (int i = 1; i < pools; ++i)
        xml += Printf("      <add name=\"Pool%03d\" autoStart=\"true\" managedRuntimeVersion=\"v4.0\" "
                      "managedPipelineMode=\"Integrated\" enable32BitAppOnWin64=\"false\">\r\n"
                      "        <processModel identityType=\"ApplicationPoolIdentity\" loadUserProfile=\"true\" "
                      "idleTimeout=\"00:20:00\" />\r\n"
                      "        <recycling logEventOnRecycle=\"Time, Memory\"><periodicRestart time=\"1.05:00:00\" />"
                      "</recycling>\r\n      </add>\r\n",
                      i);
    xml += "    </applicationPools>\r\n    <sites>\r\n";
    for (int i = 1; i <= sites; ++i) {
        const int pool = i % pools;
        const std::string poolName = pool == 0 ? "DefaultAppPool" : Printf("Pool%03d", pool);
        xml += Printf("      <site name=\"Site %04d\" id=\"%d\" serverAutoStart=\"true\">\r\n", i, i);
        xml += "        <application path=\"/\" applicationPool=\"" + poolName + "\">\r\n";
        xml += Printf("          <virtualDirectory path=\"/\" physicalPath=\"D:\\inetpub\\sites\\site%04d\\wwwroot\" />\r\n"
                      "        </application>\r\n",
                      i);
        xml += "        <application path=\"/shop\" applicationPool=\"" + poolName + "\">\r\n";
        xml += Printf("          <virtualDirectory path=\"/\" physicalPath=\"D:\\inetpub\\sites\\site%04d\\shop\" />\r\n"
                      "          <virtualDirectory path=\"/images\" physicalPath=\"D:\\inetpub\\shared\\images\" />\r\n"
                      "        </application>\r\n        <bindings>\r\n",
                      i);
        xml += Printf("          <binding protocol=\"http\" bindingInformation=\"*:80:www.site%04d.example.com\" />\r\n"
                      "          <binding protocol=\"https\" bindingInformation=\"*:443:www.site%04d.example.com\" "
                      "sslFlags=\"1\" />\r\n        </bindings>\r\n",
                      i, i);
        xml += Printf("        <logFile directory=\"D:\\logs\\site%04d\" logFormat=\"W3C\" period=\"Daily\" />\r\n"
                      "        <traceFailedRequestsLogging enabled=\"false\" directory=\"D:\\logs\\FailedReqLogFiles\\site%04d\" />\r\n"
                      "      </site>\r\n",
                      i, i);
    }
    xml += "      <applicationDefaults applicationPool=\"DefaultAppPool\" />\r\n    </sites>\r\n"
           "  </system.applicationHost>\r\n  <system.webServer>\r\n    <handlers accessPolicy=\"Read, Script\">\r\n"
           "      <add name=\"ASPClassic\" path=\"*.asp\" verb=\"GET,HEAD,POST\" modules=\"IsapiModule\" "
           "scriptProcessor=\"%windir%\\system32\\inetsrv\\asp.dll\" resourceType=\"File\" />\r\n"
           "      <add name=\"StaticFile\" path=\"*\" verb=\"*\" modules=\"StaticFileModule,DefaultDocumentModule\" "
           "resourceType=\"Either\" requireAccess=\"Read\" />\r\n"
           "    </handlers>\r\n  </system.webServer>\r\n</configuration>\r\n";
    return xml;
}

std::string SmallConfig()
{
    return "<configuration><system.applicationHost><applicationPools><add name=\"DefaultAppPool\"/>"
           "</applicationPools><sites><site name=\"Default Web Site\"><application path=\"/\"/></site></sites>"
           "</system.applicationHost><system.webServer><handlers><add name=\"ASPClassic\" path=\"*.asp\" "
           "modules=\"IsapiModule\"/></handlers></system.webServer></configuration>";
}

// The system's inetsrv folder in this prefix (this 64-bit program sees the real System32).
std::string Inetsrv()
{
    char windows[MAX_PATH];
    GetWindowsDirectoryA(windows, MAX_PATH);
    return std::string(windows) + "\\system32\\inetsrv";
}

// IIS as the set-up has it: nothing, or the configuration given and asp.dll.
bool SetUpIis(const std::string& config)
{
    const std::string inetsrv = Inetsrv();
    RemoveTree(inetsrv);
    if (config.empty())
        return true;
    CreateDirectoryA(inetsrv.c_str(), nullptr);
    CreateDirectoryA((inetsrv + "\\config").c_str(), nullptr);
    return WriteFileBytes(inetsrv + "\\config\\applicationHost.config", config) &&
           WriteFileBytes(inetsrv + "\\asp.dll", "MZ");
}

// The log's summary of the check, from one logged run of the build.
std::string CheckSummary(const std::string& setup, const std::string& folder, const std::string& scratch)
{
    const std::string target = scratch + "\\verify", log = scratch + "\\verify.log";
    if (WholeProcess(setup, "/quiet /dir=\"" + target + "\" /log=\"" + log + "\"", folder) < 0)
        return "<the run failed>";
    const std::string text = testutil::ReadBytes(log);
    RemoveTree(target);
    DeleteFileA(log.c_str());
    const std::size_t at = text.find("Ready for IIS: ");
    return at == std::string::npos ? "<no summary>" : text.substr(at, text.find_first_of("\r\n", at) - at);
}

struct SetUp {
    const char* name;
    std::string config;
    double allowed;   // ms the check may add; 0: no target
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_readiness <before folder> <after folder> <scratch folder> [repetitions "
                             "[pieces]]\n");
        return 2;
    }
    const std::string before = WinPath(argv[1]), after = WinPath(argv[2]), scratch = WinPath(argv[3]);
    const int repetitions = argc > 4 ? std::atoi(argv[4]) : 21;
    const std::string beforeSetup = before + "\\Setup.exe", afterSetup = after + "\\Setup.exe";

    const std::string farm = FarmConfig(500, 1000);
    const bool piecesOnly = argc > 5 && std::string(argv[5]) == "pieces";
    const SetUp setUps[] = {
        {"no IIS configuration", "", 10},
        {"small configuration (1 pool, 1 site)", SmallConfig(), 0},
        {"1 MB configuration (500 pools, 1,000 sites)", farm, 30},
    };
    std::printf("Quiet installation into a new folder, whole process; median of %d, builds in turn\n", repetitions);
    std::printf("(the farm's configuration: %zu bytes)\n", farm.size());
    std::printf("  %-44s %9s %9s %9s %9s\n", "set-up", "before", "after", "added", "allowed");
    for (const SetUp& setUp : setUps) {
        if (piecesOnly)
            break;
        if (!SetUpIis(setUp.config)) {
            std::fprintf(stderr, "cannot write IIS's configuration into %s\n", Inetsrv().c_str());
            return 1;
        }
        const std::string summary = CheckSummary(afterSetup, after, scratch);
        std::vector<double> timesBefore, timesAfter, added;
        for (int rep = -1; rep < repetitions; ++rep) {   // the first round warms up, untimed
            const std::string n = std::to_string(rep + 1);
            const std::string targetBefore = scratch + "\\before" + n, targetAfter = scratch + "\\after" + n;
            double b = -1, a = -1;
            if (rep % 2 == 0) {
                b = WholeProcess(beforeSetup, "/quiet /dir=\"" + targetBefore + "\"", before);
                a = WholeProcess(afterSetup, "/quiet /dir=\"" + targetAfter + "\"", after);
            } else {
                a = WholeProcess(afterSetup, "/quiet /dir=\"" + targetAfter + "\"", after);
                b = WholeProcess(beforeSetup, "/quiet /dir=\"" + targetBefore + "\"", before);
            }
            RemoveTree(targetBefore);
            RemoveTree(targetAfter);
            if (a < 0 || b < 0)
                return 1;
            if (rep < 0)
                continue;
            timesBefore.push_back(b);
            timesAfter.push_back(a);
            added.push_back(a - b);
        }
        const double cost = Median(added);
        char allowed[32] = "-";
        if (setUp.allowed > 0)
            std::snprintf(allowed, sizeof allowed, "%.0f ms", setUp.allowed);
        const char* verdict = setUp.allowed <= 0 ? "" : cost <= setUp.allowed ? "  met" : "  NOT MET";
        std::printf("  %-44s %6.1f ms %6.1f ms %6.1f ms %9s%s\n", setUp.name, Median(timesBefore), Median(timesAfter),
                    cost, allowed, verdict);
        std::printf("  %-44s (after: %s)\n", "", summary.c_str());
    }
    std::printf("  (added: the median of each pair's difference)\n\n");

    // In-process: this build's pieces, on the last set-up (the farm's configuration).
    SetObjectProbeProgram(ToWide(afterSetup));
    const std::string installed = scratch + "\\inprocess";
    if (WholeProcess(afterSetup, "/quiet /dir=\"" + installed + "\"", after) < 0)
        return 1;
    const ReadinessTarget withObjects{installed + "\\Quenby.ocx", installed, ToWide(afterSetup), true, nullptr};
    ReadinessTarget withoutObjects = withObjects;
    withoutObjects.probeObjects = false;
    const std::string exitAtOnce = OwnFolder() + "\\bench_exit.exe";
    std::vector<double> read, checkFarm, checkFarmObjects, checkNone, floor, bareChild, childWhole, childObjects;
    for (int rep = -1; rep < repetitions; ++rep) {
        SetUpIis(farm);
        double t = Now();
        IisConfig config;
        std::string error;

        if (!ReadIisConfig(IisConfigFile(), config, error)) {
            std::fprintf(stderr, "the farm's configuration: %s\n", error.c_str());
            return 1;
        }
        const double r = (Now() - t) * 1000;
        t = Now();
        CheckReadiness(withoutObjects);
        const double c = (Now() - t) * 1000;
        t = Now();
        CheckReadiness(withObjects);
        const double o = (Now() - t) * 1000;
        SetUpIis("");
        t = Now();
        CheckReadiness(withoutObjects);
        const double n = (Now() - t) * 1000;
        const double f = WholeProcess(exitAtOnce, "", scratch);
        // The child alone, with nothing to read: its start, COM made ready, and its end.
        const double bare = WholeProcess(afterSetup, "/probe-objects", scratch);
        // The object probe alone: told at once after its start, and told once it has had time to
        // get ready (as one started when the installation begins), each to its answer.
        double childTimes[2] = {};
        for (int early = 0; early < 2; ++early) {
            ObjectProbe probe;
            std::string failure;
            t = Now();
            if (!probe.Start(ToWide(afterSetup), failure)) {
                std::fprintf(stderr, "the object probe: %s\n", failure.c_str());
                return 1;
            }
            if (early) {
                Sleep(300);
                t = Now();
            }
            probe.Create(withObjects.component);
            if (probe.ReadUntil("done") != ObjectProbe::Status::Seen) {
                std::fprintf(stderr, "the object probe did not answer\n");
                return 1;
            }
            childTimes[early] = (Now() - t) * 1000;
        }
        if (rep < 0)
            continue;
        childWhole.push_back(childTimes[0]);
        childObjects.push_back(childTimes[1]);
        read.push_back(r);

        checkFarm.push_back(c);
        checkFarmObjects.push_back(o);
        checkNone.push_back(n);
        floor.push_back(f);
        bareChild.push_back(bare);
    }
    WholeProcess(afterSetup, "/uninstall /quiet /dir=\"" + installed + "\"", after);
    RemoveTree(installed);
    std::printf("This build's check, in-process; median of %d:\n", repetitions);
    std::printf("  %-58s %7.1f ms\n", "reading the 1 MB configuration (ReadIisConfig, XmlLite)", Median(read));
    std::printf("  %-58s %7.1f ms\n", "check without objects, 1 MB configuration", Median(checkFarm));
    std::printf("  %-58s %7.1f ms\n", "whole check with the objects' child, 1 MB configuration", Median(checkFarmObjects));
    std::printf("  %-58s %7.1f ms\n", "check without IIS (the permissions)", Median(checkNone));
    std::printf("  %-58s %7.1f ms\n", "a program that ends at once (floor of any child)", Median(floor));
    std::printf("  %-58s %7.1f ms\n", "Setup.exe /probe-objects with its input closed", Median(bareChild));
    std::printf("  %-58s %7.1f ms\n", "object probe: from its start to its answer", Median(childWhole));
    std::printf("  %-58s %7.1f ms\n", "object probe started early: from the word to its answer", Median(childObjects));
    return 0;
}
