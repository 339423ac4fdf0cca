// Will the pages work? The web server's permissions on descriptors made from SDDL, the component's
// imports, and the whole check against applicationHost.config files written into the test prefix
// and objects created by the real Setup.exe from the fixture servers.
#include "readiness/ImageFile.h"
#include "readiness/Readiness.h"
#include "readiness/CheckMode.h"
#include "install/FilesInUse.h"
#include "platform/FolderSecurity.h"
#include "platform/SysUtils.h"

#include "RegistryTraces.h"
#include "IisPrefix.h"
#include "TestUtil.h"
#include "fixtures/fixture_ids.h"

#include <sddl.h>

#include <algorithm>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testutil::FixtureFile;
using testutil::RemoveTree;
using testutil::WriteBytes;

namespace {

constexpr WORD X86 = IMAGE_FILE_MACHINE_I386;
constexpr WORD X64 = IMAGE_FILE_MACHINE_AMD64;

TEST(WebServerPermissions, DescriptorsFromSddl)
{
    struct Case {
        const char* sddl;
        bool allowed;
        const char* denied;   // SIDs refused, joined by blanks
    } cases[] = {
        {"D:(A;;0x1200a9;;;S-1-5-32-568)", true, ""},             // IIS_IUSRS: read and execute
        {"D:(A;;0x1200a9;;;BU)", true, ""},                       // Users
        {"D:(A;;GRGX;;;WD)", true, ""},                           // Everyone, generic rights
        {"D:(A;;FR;;;AU)(A;;FX;;;WD)", true, ""},                 // read by one group, execute by another
        {"D:(A;;FA;;;SY)(A;;FA;;;BA)", false, ""},                // administrators only
        {"D:(A;;FR;;;AU)", false, ""},                            // read without execute
        {"D:(A;OICIIO;0x1200a9;;;BU)", false, ""},                // passed down only, not for this object
        {"D:", false, ""},                                        // an empty list
        {"D:(D;;FX;;;S-1-5-32-568)(A;;0x1200a9;;;WD)", false, "S-1-5-32-568"},
        {"D:(D;;FR;;;WD)(D;;FR;;;BU)(A;;FA;;;BU)", false, "S-1-1-0 S-1-5-32-545"},
        {"D:(D;OICIIO;FR;;;WD)(A;;0x1200a9;;;WD)", true, ""},     // a refusal for what lies inside only
        // Writing refused as icacls /deny (W) writes it, reading allowed.
        {"D:(D;;0x116;;;WD)(A;;0x1200a9;;;WD)", true, ""},
        // FW holds the synchronise and read-control rights that every read open needs.
        {"D:(D;;FW;;;WD)(A;;0x1200a9;;;WD)", false, "S-1-1-0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sddl);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(c.sddl, SDDL_REVISION_1, &descriptor, nullptr));
        std::string problem;
        std::vector<std::string> denied;
        EXPECT_EQ(WebServerCanReadExecute(descriptor, problem, denied), c.allowed) << problem;
        LocalFree(descriptor);
        std::string deniedText;
        for (const std::string& sid : denied)
            deniedText += (deniedText.empty() ? "" : " ") + sid;
        EXPECT_EQ(deniedText, c.denied);
        EXPECT_EQ(problem.empty(), c.allowed);
    }
}

TEST(WebServerPermissions, NoListIsOpenToAll)
{
    SECURITY_DESCRIPTOR descriptor;
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
    std::string problem;
    std::vector<std::string> denied;
    EXPECT_TRUE(WebServerCanReadExecute(&descriptor, problem, denied)) << problem;
}

TEST(ComponentImage, MachineAndMissingDependencies)
{
    // The fixtures are built for the test program's own machine.
#if defined(__x86_64__)
    EXPECT_EQ(ImageMachine(FixtureFile("fixture_server_class.dll")), X64);
#else
    EXPECT_EQ(ImageMachine(FixtureFile("fixture_server_class.dll")), X86);
#endif
    EXPECT_EQ(ImageMachine(FixtureFile("fixture_notalibrary.dll")), 0);
    EXPECT_EQ(MissingDependencies(FixtureFile("fixture_server_missingdep.dll")),
              std::vector<std::string>{"fixture_server_missingdep.dll needs QuenbyMissingDep.dll, which is not on "
                                       "this computer"});
    // Its dependency beside it, and system libraries only.
    EXPECT_TRUE(MissingDependencies(FixtureFile("fixture_server_dep.dll")).empty());
    EXPECT_TRUE(MissingDependencies(FixtureFile("fixture_server_class.dll")).empty());
}

// The system's applicationHost.config and asp.dll in the test prefix, removed again afterwards.
class SystemIis {
public:
    SystemIis()
    {
        char windows[MAX_PATH];
        GetWindowsDirectoryA(windows, MAX_PATH);
        inetsrv = std::string(windows) + "\\system32\\inetsrv";
        CreateDirectoryA(inetsrv.c_str(), nullptr);
        CreateDirectoryA((inetsrv + "\\config").c_str(), nullptr);
    }
    ~SystemIis() { RemoveTree(inetsrv); }
    void Config(const std::string& xml) { WriteBytes(inetsrv + "\\config\\applicationHost.config", xml); }
    void Asp() { WriteBytes(inetsrv + "\\asp.dll", "MZ"); }
    std::string inetsrv;
};

std::string Pools(const std::string& pools, const std::string& sites)
{
    return "<configuration><system.applicationHost><applicationPools>" + pools + "</applicationPools><sites>" + sites +
           "</sites></system.applicationHost><system.webServer><handlers><add name=\"ASPClassic\" path=\"*.asp\" "
           "modules=\"IsapiModule\"/></handlers></system.webServer></configuration>";
}

// A fixture server registered in a folder of its own, and the readiness of it.
class ReadinessTest : public testutil::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // The real Setup.exe of this build, by its Windows name under Wine.
        std::string exe = "Z:" SETUP_EXE;
        for (char& c : exe)
            if (c == '/')
                c = '\\';
        SetObjectProbeProgram(ToWide(exe));
    }
    void TearDown() override
    {
        SetEnvironmentVariableA("FIXTURE_CREATE", nullptr);
        if (!component.empty())
            testutil::UnregisterThrough(component);
        TempDirTest::TearDown();
    }
    // Copies the fixture into the folder as Quenby.ocx and registers it when it can.
    void Install(const std::string& fixture)
    {
        component = Path("Quenby.ocx");
        ASSERT_TRUE(CopyFileA(FixtureFile(fixture).c_str(), component.c_str(), FALSE)) << fixture;
        if (HMODULE module = LoadLibraryA(component.c_str())) {
            using Entry = HRESULT(WINAPI*)();
            if (auto reg = reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(module, "DllRegisterServer")))) {
                EXPECT_EQ(reg(), S_OK);
            }
            FreeLibrary(module);
        }
    }
    ReadinessReport Check() { return CheckReadiness({component, dir, ObjectProbeProgram(), true, nullptr}); }
    static std::string Texts(const ReadinessReport& report)
    {
        std::string text;
        for (const std::string& line : report.lines)
            text += "line: " + line + "\n";
        for (const ReadinessFinding& finding : report.findings)
            text += "finding: " + finding.text + " | fix: " + finding.fix + "\n";
        return text;
    }
    static bool Has(const ReadinessReport& report, const std::string& text)
    {
        return Texts(report).find(text) != std::string::npos;
    }
    std::string component;
};

std::string ClassText()
{
    return std::string(FIXTURE_PROGID) + " " + FIXTURE_SERVER_CLSID;
}

TEST_F(ReadinessTest, ObjectsOfEachFixture)
{
    struct Case {
        const char* fixture;
        const char* environment;
        std::string expected;   // in a finding; empty: the object is created and scriptable
    } cases[] = {
        {"fixture_server_class.dll", "", ""},
        {"fixture_server_factoryfails.dll", "", ClassText() + " cannot be created: 0x8000FFFF"},
        {"fixture_server_nodispatch.dll", "", ClassText() + " is created but has no IDispatch (0x80004002"},
        {"fixture_server_class.dll", "crash", "Creating " + ClassText() + " crashed (exception 0xC0000005)"},
        {"fixture_server_noentry.dll", "", "Quenby.ocx registers no class that a script can create."},
        {"fixture_server_missingdep.dll", "", "Quenby.ocx needs QuenbyMissingDep.dll, which is not on this computer."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + c.environment);
        SetEnvironmentVariableA("FIXTURE_CREATE", *c.environment ? c.environment : nullptr);
        Install(c.fixture);
        const ReadinessReport report = Check();
        if (c.expected.empty()) {
            EXPECT_TRUE(Has(report, "line: Objects: " + ClassText() + " created, IDispatch: yes")) << Texts(report);
            EXPECT_FALSE(Has(report, "finding: " + ClassText())) << Texts(report);
        } else {
            EXPECT_TRUE(Has(report, "finding: " + c.expected)) << Texts(report);
        }
        testutil::UnregisterThrough(component);
        component.clear();
    }
}

// A class whose component cannot be loaded: the fix points to what it needs only where that is
// listed after it; where the component lacks nothing it imports (a damaged file, or a DLL that its
// DLLs need in turn), it says so rather than "(below)" with nothing below. Wine answers any library
// that cannot be loaded with E_ACCESSDENIED rather than the loader's error, so the objects' check
// never reaches this under Wine: the decision is shown on built lists, with the real list of a
// fixture that lacks an import and of one that lacks nothing.
TEST(CannotLoadFix, PointsBelowOnlyWhereSomethingIsListed)
{
    const std::vector<std::string> lacking = MissingDependencies(FixtureFile("fixture_server_missingdep.dll"));
    ASSERT_EQ(lacking.size(), 1u);
    EXPECT_EQ(CannotLoadFix("Quenby.ocx", lacking), "install what Quenby.ocx needs (below), then run Setup.exe /check again");
    const std::vector<std::string> none = MissingDependencies(FixtureFile("fixture_server_dep.dll"));
    ASSERT_TRUE(none.empty());
    const std::string fix = CannotLoadFix("Quenby.ocx", none);
    EXPECT_EQ(fix.find("below"), std::string::npos) << fix;
    EXPECT_EQ(fix, "every DLL that Quenby.ocx imports is on this computer, so the file itself is damaged or a DLL those "
                   "need in turn is missing: run Setup again to put it back, and give this result to its supplier if it "
                   "stays");
}

// The summary a monitoring system shows: the count and the first finding (or, without one, the
// first warning), at most 200 characters, cut at a word where there is one.
TEST(CheckSummary, CountAndFirstOfTheWorstKindWithinTwoHundredCharacters)
{
    const ReadinessFinding finding{"Application pool \"A\" runs 64-bit worker processes.", "appcmd set apppool"};
    const ReadinessFinding warning{"Application pool \"B\" still runs an old copy of Quenby.ocx.", "appcmd recycle"};
    const std::string words = "The installation record names " + std::string(30, 'x') + " " +
                              std::string(200, 'w') + ", the list of installed programs another folder.";
    const struct {
        const char* name;
        std::vector<ReadinessFinding> findings, warnings;
        std::string summary;
    } cases[] = {
        {"findings and warnings", {finding, {"second", ""}}, {warning},
         "CRITICAL: 2 findings: Application pool \"A\" runs 64-bit worker processes."},
        {"a warning alone", {}, {warning}, "WARNING: 1 warning: Application pool \"B\" still runs an old copy of Quenby.ocx."},
        // A long first finding: cut at the last blank when that keeps more than half the line,
        // else where the room ends.
        {"a long one", {{"Pool " + std::string(60, 'p') + " " + std::string(300, 'q'), ""}}, {},
         "CRITICAL: 1 finding: Pool " + std::string(60, 'p') + " " + std::string(197 - 87, 'q') + "..."},
        {"long words", {{words, ""}}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CheckResult result;
        result.ran = true;
        result.folder = "C:\\Inetpub\\Quennix";
        result.findings = c.findings;
        result.warnings = c.warnings;
        const std::string summary = CheckSummary(result);
        EXPECT_LE(summary.size(), SummaryLimit) << summary;
        if (!c.summary.empty())
            EXPECT_EQ(summary, c.summary);
    }
    // Cut at a blank: the text before "..." is the start of the line up to a whole word.
    CheckResult result;
    result.ran = true;
    result.findings = {{"a b " + std::string(150, 'c') + " dddd eeee ffff gggg hhhh iiii jjjj kkkk", ""}};
    const std::string full = "CRITICAL: 1 finding: " + result.findings[0].text;
    ASSERT_GT(full.size(), SummaryLimit);
    const std::string summary = CheckSummary(result);
    ASSERT_EQ(summary.substr(summary.size() - 3), "...");
    const std::string kept = summary.substr(0, summary.size() - 3);
    EXPECT_EQ(full.rfind(kept, 0), 0u) << summary;
    EXPECT_EQ(full[kept.size()], ' ') << summary;
}

TEST_F(ReadinessTest, ObjectCreationThatHangsIsEndedAfterTenSeconds)
{
    Install("fixture_server_class.dll");
    SetEnvironmentVariableA("FIXTURE_CREATE", "hang");
    const DWORD start = GetTickCount();
    const ReadinessReport report = Check();
    EXPECT_TRUE(Has(report, "finding: Creating " + ClassText() + " did not finish within 10 seconds")) << Texts(report);
    EXPECT_GE(GetTickCount() - start, 9500u);
}

TEST_F(ReadinessTest, PoolsAspAndIisMissing)
{
    Install("fixture_server_class.dll");
    {
        const ReadinessReport report = Check();
        EXPECT_FALSE(report.iisInstalled);
        EXPECT_TRUE(Has(report, "finding: IIS is not installed")) << Texts(report);
        EXPECT_TRUE(Has(report, "Install-WindowsFeature Web-Server,Web-ASP")) << Texts(report);
    }
    SystemIis iis;
    iis.Config(Pools("<add name=\"DefaultAppPool\"/>", "<site name=\"S\"><application path=\"/\"/></site>"));
    {
        const ReadinessReport report = Check();
        EXPECT_TRUE(report.iisInstalled);
        EXPECT_TRUE(Has(report, "finding: IIS is installed without Active Server Pages")) << Texts(report);
    }
    iis.Asp();
    iis.Config(Pools("<add name=\"DefaultAppPool\"/>", "<site name=\"S\"><application path=\"/\"/></site>"));
    {
        const ReadinessReport report = Check();
        EXPECT_TRUE(report.findings.empty()) << Texts(report);
        EXPECT_EQ(report.Summary(), "Ready for IIS: yes");
    }
    iis.Config("<configuration><system.applicationHost>");
    {
        const ReadinessReport report = Check();
        EXPECT_TRUE(Has(report, "finding: Could not read ")) << Texts(report);
        EXPECT_TRUE(Has(report, "\\inetsrv\\config\\applicationHost.config: not well-formed XML")) << Texts(report);
        EXPECT_EQ(report.Summary(), "Ready for IIS: no, 1 finding");
    }
}

// Which pools count: those named for the component's pages, else (none named, no worker holding
// it) the pools that serve a site only when none of them can load it. Other pools that cannot
// load it are information, without a fix.
TEST_F(ReadinessTest, OnlyThePoolsOfTheComponentsPagesAreFindings)
{
#if defined(__x86_64__)
    Install("fixture_server_class.dll");
    SystemIis iis;
    iis.Asp();
    // The x86_64 fixture under 64-bit Wine: a pool that asks for 32-bit workers cannot load it.
    const std::string shared =
        Pools("<add name=\"DefaultAppPool\"/><add name=\"Legacy\" enable32BitAppOnWin64=\"true\"/>"
              "<add name=\"Spare\" enable32BitAppOnWin64=\"true\"/>",
              "<site name=\"Default Web Site\"><application path=\"/\"/></site>"
              "<site name=\"Old\"><application path=\"/\" applicationPool=\"Legacy\"/></site>");
    const std::string legacy = "Application pool \"Legacy\" (Old) runs 32-bit worker processes, which cannot load "
                               "Quenby.ocx (64-bit (x64))";
    const std::string legacyFix = "%windir%\\system32\\inetsrv\\appcmd set apppool /apppool.name:\"Legacy\" "
                                  "/enable32BitAppOnWin64:false";
    struct Case {
        const char* name;
        std::string config;
        std::vector<std::string> named;
        std::vector<std::string> findings;   // the report's, in full
        std::vector<std::string> lines;      // among its lines
    } cases[] = {
        {"a shared server, nothing named", shared, {}, {},
         {"line: " + legacy + ": the component's pages do not run there (another pool of a site can load it; name "
                              "the pools of its pages with /pools=)",
          "line: Application pools that no site uses and that cannot load Quenby.ocx: Spare"}},
        {"the pool of its pages named", shared, {"legacy"}, {"finding: " + legacy + ". | fix: " + legacyFix}, {}},
        {"a pool named that no site uses", shared, {"DefaultAppPool", "Spare"},
         {"finding: Application pool \"Spare\" (no site uses it) runs 32-bit worker processes, which cannot load "
          "Quenby.ocx (64-bit (x64)). | fix: %windir%\\system32\\inetsrv\\appcmd set apppool "
          "/apppool.name:\"Spare\" /enable32BitAppOnWin64:false"},
         {"line: " + legacy + ": the component's pages do not run there"}},
        {"a pool named that IIS does not have", shared, {"DefaultAppPool", "Shop Pool"},
         {"finding: Application pool \"Shop Pool\", named with /pools=, is not in IIS's configuration (" + IisConfigFile() +
          "). | fix: name the pools as IIS names them "
          "(%windir%\\system32\\inetsrv\\appcmd list apppool) with Setup.exe /pools=\"<pool>;<pool>\""},
         {}},
        {"no pool of a site can load it", Pools("<add name=\"DefaultAppPool\" enable32BitAppOnWin64=\"true\"/>"
                                                "<add name=\"Legacy\" enable32BitAppOnWin64=\"true\"/>",
                                                "<site name=\"Old\"><application path=\"/\" applicationPool=\"Legacy\"/></site>"),
         {}, {"finding: " + legacy + ". | fix: " + legacyFix},
         {"line: Application pools that no site uses and that cannot load Quenby.ocx: DefaultAppPool"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        iis.Config(c.config);
        ReadinessTarget target{component, dir, ObjectProbeProgram(), true, nullptr};
        target.pools = c.named;
        const ReadinessReport report = CheckReadiness(target);
        std::vector<std::string> findings;
        for (const ReadinessFinding& finding : report.findings)
            findings.push_back("finding: " + finding.text + " | fix: " + finding.fix);
        EXPECT_EQ(findings, c.findings) << Texts(report);
        for (const std::string& line : c.lines)
            EXPECT_TRUE(Has(report, line)) << Texts(report);
    }
#else
    GTEST_SKIP() << "the 32-bit fixture loads in every pool of 32-bit Wine";
#endif
}

// A worker that has the component loaded makes its pool one of the component's: switched to
// 32-bit workers since it started, the pool is a finding although another pool of a site could
// load the component.
TEST_F(ReadinessTest, APoolWhoseWorkerHoldsTheComponentCounts)
{
#if defined(__x86_64__)
    Install("fixture_server_class.dll");
    SystemIis iis;
    iis.Asp();
    ASSERT_TRUE(CopyFileA(FixtureFile("fixture_w3wp.exe").c_str(), (iis.inetsrv + "\\w3wp.exe").c_str(), FALSE));
    std::string line = "\"" + iis.inetsrv + "\\w3wp.exe\" -ap \"Legacy\" -v \"v4.0\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION worker{};
    ASSERT_TRUE(
        CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &worker));
    const std::string report = iis.inetsrv + "\\w3wp-" + std::to_string(worker.dwProcessId) + ".txt";
    for (int wait = 0; wait < 600 && GetFileAttributesA(report.c_str()) == INVALID_FILE_ATTRIBUTES; ++wait)
        Sleep(50);
    iis.Config(Pools("<add name=\"DefaultAppPool\"/><add name=\"Legacy\" enable32BitAppOnWin64=\"true\">" +
                         testutil::RunsAsThisAccount() + "</add>",
                     "<site name=\"Default Web Site\"><application path=\"/\"/></site>"
                     "<site name=\"Old\"><application path=\"/\" applicationPool=\"Legacy\"/></site>"));
    const ReadinessReport checked = Check();
    TerminateProcess(worker.hProcess, 1);
    WaitForSingleObject(worker.hProcess, 5000);
    CloseHandle(worker.hProcess);
    CloseHandle(worker.hThread);
    EXPECT_TRUE(Has(checked, "line: IIS's worker process " + std::to_string(worker.dwProcessId) +
                                 " (application pool \"Legacy\") runs the installed Quenby.ocx"))
        << Texts(checked);
    EXPECT_TRUE(Has(checked, "finding: Application pool \"Legacy\" (Old) runs 32-bit worker processes")) << Texts(checked);
    EXPECT_EQ(checked.findings.size(), 1u) << Texts(checked);
#else
    GTEST_SKIP() << "the 32-bit fixture loads in every pool of 32-bit Wine";
#endif
}

// What a monitoring system polling /check must not take for a fault: a worker that IIS is just
// starting (created, its loader not run yet) cannot be looked into even when read again, which is
// a line; a w3wp.exe that any user started for a pool whose account it does not run as is none of
// IIS's workers, and a line too. Neither is a finding.
TEST_F(ReadinessTest, AStartingWorkerAndAStrayAreLinesNotFindings)
{
    Install("fixture_server_class.dll");
    SystemIis iis;
    iis.Asp();
    iis.Config(Pools("<add name=\"DefaultAppPool\">" + testutil::RunsAsThisAccount() +
                         "</add><add name=\"Own Account\"/>",
                     "<site name=\"Default Web Site\"><application path=\"/\"/></site>"));
    ASSERT_TRUE(CopyFileA(FixtureFile("fixture_w3wp.exe").c_str(), (iis.inetsrv + "\\w3wp.exe").c_str(), FALSE));
    PROCESS_INFORMATION started[2]{};
    const char* const pools[] = {"DefaultAppPool", "Own Account"};
    for (int i = 0; i < 2; ++i) {
        std::string line = "\"" + iis.inetsrv + "\\w3wp.exe\" -ap \"" + pools[i] + "\" -v \"v4.0\"";
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_SUSPENDED,
                                   nullptr, nullptr, &startup, &started[i]));
    }
    const ReadinessReport checked = Check();
    for (PROCESS_INFORMATION& process : started) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 5000);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    EXPECT_TRUE(Has(checked, "line: IIS's worker process " + std::to_string(started[0].dwProcessId) +
                                 " (application pool \"DefaultAppPool\") could not be looked into (its modules cannot "
                                 "be read: its loader has not started yet (it has no module list)): whether it runs an "
                                 "old copy of Quenby.ocx is not known"))
        << Texts(checked);
    EXPECT_TRUE(Has(checked, "line: Process " + std::to_string(started[1].dwProcessId) +
                                 " (w3wp.exe, application pool \"Own Account\" on its command line) is not taken for "
                                 "one of IIS's worker processes: it runs as "))
        << Texts(checked);
    EXPECT_TRUE(checked.findings.empty()) << Texts(checked);
}

// A farm's shared configuration: where redirection.config sends IIS, its file is judged, not the
// stale local one; where that file cannot be read, that is the finding, with the fix.
TEST_F(ReadinessTest, TheSharedConfigurationOfAFarmIsTheOneJudged)
{
    Install("fixture_server_class.dll");
    SystemIis iis;
    iis.Asp();
    // The local file says all is well; the shared one has no handler for *.asp.
    iis.Config(Pools("<add name=\"DefaultAppPool\"/>", "<site name=\"S\"><application path=\"/\"/></site>"));
    const std::string share = Path("share");
    ASSERT_TRUE(CreateDirectoryA(share.c_str(), nullptr));
    WriteBytes(share + "\\applicationHost.config",
               "<configuration><system.applicationHost><applicationPools><add name=\"DefaultAppPool\"/>"
               "</applicationPools><sites><site name=\"S\"><application path=\"/\"/></site></sites>"
               "</system.applicationHost></configuration>");
    const auto redirect = [&](const char* enabled, const std::string& folder) {
        WriteBytes(iis.inetsrv + "\\config\\redirection.config",
                   std::string("<configuration><configurationRedirection enabled=\"") + enabled + "\" path=\"" + folder +
                       "\" /></configuration>");
    };
    struct Case {
        const char* name;
        const char* enabled;
        std::string folder;
        std::string expected;   // in the report
        std::size_t findings;
    } cases[] = {
        {"redirection set up but not enabled", "false", share, "line: Active Server Pages: ", 0},
        {"the shared file", "true", share,
         "finding: IIS's configuration has no handler for *.asp: Active Server Pages is not set up.", 1},
        {"a share that cannot be read", "true", Path("unreachable"),
         "finding: Could not read IIS's shared configuration " + Path("unreachable") +
             "\\applicationHost.config (redirection.config sends IIS there, so the local applicationHost.config says "
             "nothing of this server): ",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        redirect(c.enabled, c.folder);
        const ReadinessReport report = Check();
        EXPECT_TRUE(Has(report, c.expected)) << Texts(report);
        EXPECT_EQ(report.findings.size(), c.findings) << Texts(report);
    }
    const ReadinessReport unreadable = Check();
    EXPECT_TRUE(Has(unreadable, " | fix: give this server's computer account (or the user that redirection.config "
                                "names) read access to " + Path("unreachable") + "\\, then run Setup.exe /check again"))
        << Texts(unreadable);
}

// A share that does not answer holds a reading of it for minutes: the check reads the shared
// configuration within its time limit and makes the silence a finding, with what to see to. Wine
// has no such share: the reading here waits for the test (a minute at most) as the share would
// keep it waiting, and the check must be back first.
HANDLE silentShare = nullptr;
TEST_F(ReadinessTest, ASharedConfigurationThatDoesNotAnswerIsAFinding)
{
    Install("fixture_server_class.dll");
    SystemIis iis;
    iis.Asp();
    iis.Config(Pools("<add name=\"DefaultAppPool\"/>", "<site name=\"S\"><application path=\"/\"/></site>"));
    WriteBytes(iis.inetsrv + "\\config\\redirection.config",
               "<configuration><configurationRedirection enabled=\"true\" path=\"\\\\fs01\\iisconfig\" />"
               "</configuration>");
    silentShare = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetSharedConfigReaderForTests(
        [](const std::string&, std::string&) {
            WaitForSingleObject(silentShare, 60000);
            SetLastError(ERROR_NETNAME_DELETED);
            return false;
        },
        2000);
    const ReadinessReport report = Check();
    const bool waiting = WaitForSingleObject(silentShare, 0) == WAIT_TIMEOUT;
    SetEvent(silentShare);
    SetSharedConfigReaderForTests(nullptr, 10000);
    Sleep(100);   // the reading left behind ends and lets go of its state
    CloseHandle(silentShare);
    EXPECT_TRUE(waiting);
    EXPECT_TRUE(Has(report, "finding: Could not read IIS's shared configuration \\\\fs01\\iisconfig\\applicationHost.config "
                            "(redirection.config sends IIS there, so the local applicationHost.config says nothing of "
                            "this server): it did not answer within 2 seconds. | fix: see that this server reaches "
                            "\\\\fs01\\iisconfig\\ (the file server runs and answers, the network lets it through), "
                            "then run Setup.exe /check again"))
        << Texts(report);
    EXPECT_EQ(report.findings.size(), 1u) << Texts(report);
}

// The child started before the check (as an installation starts it) and never told to create
// anything, as when the installation fails or stops: it ends with its owner.
TEST_F(ReadinessTest, AProbeNeverToldEndsWithItsOwner)
{
    HANDLE child = nullptr;
    {
        ObjectProbe probe;
        std::string failure;
        ASSERT_TRUE(probe.Start(ObjectProbeProgram(), failure)) << failure;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), probe.Process(), GetCurrentProcess(), &child, SYNCHRONIZE, FALSE,
                                    0));
        Sleep(300);   // it is ready and waiting by now
        EXPECT_EQ(WaitForSingleObject(child, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    }
    EXPECT_EQ(WaitForSingleObject(child, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "the child outlived its owner";
    CloseHandle(child);
}

// The child gets its two pipe ends and nothing else of ours: a pipe that this process would hand
// to any child that inherits (as a deployment agent's output pipe reaches Setup) reaches its end
// as soon as we close our own write end, although the child still runs.
TEST_F(ReadinessTest, TheChildInheritsNothingButItsOwnPipes)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
    ObjectProbe probe;
    std::string failure;
    ASSERT_TRUE(probe.Start(ObjectProbeProgram(), failure)) << failure;
    CloseHandle(writeEnd);
    ASSERT_EQ(WaitForSingleObject(probe.Process(), 300), static_cast<DWORD>(WAIT_TIMEOUT)) << "the child is waiting";
    // The end of the pipe, or another writer holding it: asked until the child would have had
    // ample time, not timed.
    DWORD available = 0;
    bool ended = false;
    for (int attempt = 0; attempt < 100 && !ended; ++attempt, Sleep(20))
        ended = !PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && GetLastError() == ERROR_BROKEN_PIPE;
    EXPECT_TRUE(ended) << "the child holds a handle it was not given";
    CloseHandle(readEnd);
}

// The program that would create the objects cannot be started: nothing is known of the objects,
// which is a finding of its own, naming the program and the system's reason, not the component's
// fault.
TEST_F(ReadinessTest, AChildThatCannotStartIsAFindingOfItsOwn)
{
    Install("fixture_server_class.dll");
    const ReadinessReport report =
        CheckReadiness({component, dir, ToWide(Path("no such Setup.exe")), true, nullptr});
    EXPECT_TRUE(Has(report, "finding: The objects of Quenby.ocx could not be created to see whether pages can: the "
                            "program that creates them, " + Path("no such Setup.exe") + ", could not be started: "
                            "0x80070002"))
        << Texts(report);
    EXPECT_FALSE(Has(report, "supplier")) << Texts(report);
    EXPECT_NE(report.Summary(), "Ready for IIS: yes");
}

// A probe and a configuration reading started early serve the check as one started by the check
// itself would: the same objects created or the same crash, the same configuration read or the
// same failure to read it, and no child left afterwards.
TEST_F(ReadinessTest, AProbeStartedEarlyServesTheCheck)
{
    struct Case {
        const char* name;
        const char* environment;   // FIXTURE_CREATE, as the child starts
        bool brokenConfig;
        std::size_t findings;
        std::vector<std::string> expected;   // in the report
    } cases[] = {
        {"ready", "", false, 0,
         {"line: Objects: " + ClassText() + " created, IDispatch: yes",
          "line: Application pool \"DefaultAppPool\" can load Quenby.ocx (S)"}},
        {"the component crashes", "crash", false, 1,
         {"finding: Creating " + ClassText() + " crashed (exception 0xC0000005)"}},
        {"the configuration is broken", "", true, 1,
         {"\\inetsrv\\config\\applicationHost.config: not well-formed XML",
          "line: Objects: " + ClassText() + " created, IDispatch: yes"}},
    };
    SystemIis iis;
    iis.Asp();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        iis.Config(c.brokenConfig ? std::string("<configuration><system.applicationHost>")
                                  : Pools("<add name=\"DefaultAppPool\"/>", "<site name=\"S\"><application path=\"/\"/></site>"));
        SetEnvironmentVariableA("FIXTURE_CREATE", *c.environment ? c.environment : nullptr);
        ReadinessProbe early;
        std::string failure;
        ASSERT_TRUE(early.objects.Start(ObjectProbeProgram(), failure)) << failure;
        early.config.Start();
        HANDLE child = nullptr;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), early.objects.Process(), GetCurrentProcess(), &child, SYNCHRONIZE, FALSE, 0));
        // The installation, meanwhile.
        Install("fixture_server_class.dll");
        const ReadinessReport report = CheckReadiness({component, dir, ObjectProbeProgram(), true, nullptr}, &early);
        for (const std::string& text : c.expected)
            EXPECT_TRUE(Has(report, text)) << Texts(report);
        EXPECT_EQ(report.findings.size(), c.findings) << Texts(report);
        EXPECT_EQ(WaitForSingleObject(child, 5000), static_cast<DWORD>(WAIT_OBJECT_0)) << "the child did not end";
        CloseHandle(child);
        testutil::UnregisterThrough(component);
        component.clear();
    }
}

TEST_F(ReadinessTest, PermissionsOfTheFolderAndTheComponent)
{
    Install("fixture_server_class.dll");
    // Administrators only, set on the folder and the file.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
    const bool set = SetFileSecurityA(dir.c_str(), DACL_SECURITY_INFORMATION, descriptor) &&
                     SetFileSecurityA(component.c_str(), DACL_SECURITY_INFORMATION, descriptor);
    LocalFree(descriptor);
    ASSERT_TRUE(set);
    const ReadinessReport report = Check();
    // Wine keeps what maps to Unix modes: the list reads back without the groups' reading.
    EXPECT_TRUE(Has(report, "finding: The web server's accounts (IIS_IUSRS) cannot read and execute " + dir + ": "))
        << Texts(report);
    EXPECT_TRUE(Has(report, "fix: icacls \"" + dir + "\" /grant *S-1-5-32-568:(OI)(CI)RX\n")) << Texts(report);
    EXPECT_TRUE(Has(report, "fix: icacls \"" + component + "\" /grant *S-1-5-32-568:RX\n")) << Texts(report);
}

// On another computer the permissions name that computer's accounts: no verdict on them, but a
// line that says why and what to see to. Wine reaches a UNC path only on a real share, so a
// local folder, with permissions that would be a finding here, is taken for a network one as well.
TEST_F(ReadinessTest, PermissionsOnANetworkFolderAreNotJudged)
{
    Install("fixture_server_class.dll");
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
    const bool set = SetFileSecurityA(dir.c_str(), DACL_SECURITY_INFORMATION, descriptor);
    LocalFree(descriptor);
    ASSERT_TRUE(set);
    static std::string networkFolder;
    networkFolder = dir;
    const struct {
        std::string folder;
        std::string component;
        NetworkTest network;   // nullptr: the system's answer
    } cases[] = {
        {"\\\\fileserver\\web\\Quennix", "\\\\fileserver\\web\\Quennix\\Quenby.ocx", nullptr},
        {dir, component, [](const std::string& path) { return path.rfind(networkFolder, 0) == 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const NetworkTest previous = SetNetworkTest(c.network);
        ScopeExit restore([previous] { SetNetworkTest(previous); });
        const ReadinessReport report = CheckReadiness({c.component, c.folder, ObjectProbeProgram(), false});
        EXPECT_TRUE(Has(report, "line: Permissions: not judged: " + c.folder +
                                    " is on another computer, whose permissions name its own accounts (its IIS_IUSRS "
                                    "is not this web server's group); the account the web server reaches it as (this "
                                    "computer's, or the one the site connects as) needs read and execute there\n"))
            << Texts(report);
        EXPECT_FALSE(Has(report, "finding: The web server's accounts")) << Texts(report);
        EXPECT_FALSE(Has(report, "finding: The permissions of")) << Texts(report);
    }
}

}  // namespace
