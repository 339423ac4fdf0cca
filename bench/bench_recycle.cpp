// What looking for IIS's workers costs:
//   bench_recycle.exe <before folder> <after folder> <fixtures folder> <scratch folder> [repetitions]
//
// 1. Whole process: a quiet installation over the installation the same build made before (an
//    upgrade with nothing in use, the case of most runs), the build before the workers were looked
//    for against this one, in turns: without IIS, and with a small IIS configuration and no worker
//    running (the readiness check then asks for the list of processes). Medians of the pairs'
//    differences, against the 2 ms allowed.
// 2. In-process, this build's code: what an upgrade does before anything is replaced to find the
//    workers that hold the component (OldCopies::Find on a component in use), with no other
//    process of ours running, with 50 other processes running, and with those and one worker (the
//    w3wp stand-in) holding the component; against the 10 ms allowed with 50 others.
//
// Started as "bench_recycle.exe sleep", it waits to be ended: one of the 50 other processes.
#include "BenchUtil.h"
#include "FileTree.h"
#include "IisPrefix.h"
#include "install/InstallUi.h"
#include "install/OldCopies.h"
#include "wizard/SetupWiz.h"
#include "driver.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using bench::Median;
using bench::Now;
using bench::WriteFileBytes;
using bench::OwnFolder;
using bench::WholeProcess;
using e2e::WinPath;
using testutil::RemoveTree;

namespace {

// No face: what Find would log goes nowhere.
class NullUi : public InstallUi {
public:
    void ShowMessage(const std::string&) override {}
    void SetCursor(TCursor) override {}
};

using testutil::Inetsrv;

bool SetUpIis(bool present)
{
    const std::string inetsrv = Inetsrv();
    RemoveTree(inetsrv);
    if (!present)
        return true;
    CreateDirectoryA(inetsrv.c_str(), nullptr);
    CreateDirectoryA((inetsrv + "\\config").c_str(), nullptr);
    return WriteFileBytes(inetsrv + "\\config\\applicationHost.config",
                          "<configuration><system.applicationHost><applicationPools><add name=\"DefaultAppPool\">" +
                              testutil::RunsAsThisAccount() +
                              "</add></applicationPools><sites><site name=\"Default Web Site\"><application path=\"/\"/></site>"
                          "</sites></system.applicationHost><system.webServer><handlers><add name=\"ASPClassic\" "
                          "path=\"*.asp\" modules=\"IsapiModule\"/></handlers></system.webServer></configuration>") &&
           WriteFileBytes(inetsrv + "\\asp.dll", "MZ");
}

// Processes that end with this one (the job ends them when its handle closes), without a console
// of their own (under Wine a console program would bring a console host process along).
class Processes {
public:
    Processes() : job_(CreateJobObjectA(nullptr, nullptr))
    {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    ~Processes() { CloseHandle(job_); }
    Processes(const Processes&) = delete;
    Processes& operator=(const Processes&) = delete;
    bool Start(std::string commandLine)
    {
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS | CREATE_SUSPENDED,
                            nullptr, nullptr, &si, &pi))
            return false;
        AssignProcessToJobObject(job_, pi.hProcess);
        ResumeThread(pi.hThread);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return true;
    }

private:
    HANDLE job_;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string(argv[1]) == "sleep") {
        Sleep(INFINITE);
        return 0;
    }
    if (argc < 5) {
        std::fprintf(stderr, "usage: bench_recycle <before folder> <after folder> <fixtures folder> <scratch folder> "
                             "[repetitions]\n");
        return 2;
    }
    const std::string before = WinPath(argv[1]), after = WinPath(argv[2]), fixtures = WinPath(argv[3]),
                      scratch = WinPath(argv[4]);
    const int repetitions = argc > 5 ? std::atoi(argv[5]) : 21;
    const std::string beforeSetup = before + "\\Setup.exe", afterSetup = after + "\\Setup.exe";

    std::printf("Quiet installation over an installation, nothing in use, whole process; median of %d, builds in "
                "turn\n",
                repetitions);
    std::printf("  %-40s %9s %9s %9s %9s\n", "set-up", "before", "after", "added", "allowed");
    const std::string targetBefore = scratch + "\\before", targetAfter = scratch + "\\after";
    for (const bool iis : {false, true}) {
        if (!SetUpIis(iis))
            return 1;
        if (WholeProcess(beforeSetup, "/quiet /dir=\"" + targetBefore + "\"", before) < 0 ||
            WholeProcess(afterSetup, "/quiet /dir=\"" + targetAfter + "\"", after) < 0)
            return 1;
        std::vector<double> timesBefore, timesAfter, added;
        for (int rep = -1; rep < repetitions; ++rep) {   // the first round warms up, untimed
            double b, a;
            if (rep % 2 == 0) {
                b = WholeProcess(beforeSetup, "/quiet /dir=\"" + targetBefore + "\"", before);
                a = WholeProcess(afterSetup, "/quiet /dir=\"" + targetAfter + "\"", after);
            } else {
                a = WholeProcess(afterSetup, "/quiet /dir=\"" + targetAfter + "\"", after);
                b = WholeProcess(beforeSetup, "/quiet /dir=\"" + targetBefore + "\"", before);
            }
            if (a < 0 || b < 0)
                return 1;
            if (rep < 0)
                continue;
            timesBefore.push_back(b);
            timesAfter.push_back(a);
            added.push_back(a - b);
        }
        const double cost = Median(added);
        std::printf("  %-40s %6.1f ms %6.1f ms %6.1f ms %9s%s\n",
                    iis ? "a small IIS configuration, no worker" : "no IIS", Median(timesBefore), Median(timesAfter),
                    cost, "2 ms", cost <= 2 ? "  met" : "  NOT MET");
        WholeProcess(beforeSetup, "/uninstall /quiet /dir=\"" + targetBefore + "\"", before);
        WholeProcess(afterSetup, "/uninstall /quiet /dir=\"" + targetAfter + "\"", after);
    }
    std::printf("  (added: the median of each pair's difference)\n\n");

    // In-process: the component installed by this build and held open (in use), as an upgrade
    // finds it; then the other processes and the worker.
    SetUpIis(true);
    const std::string installed = scratch + "\\inprocess";
    if (WholeProcess(afterSetup, "/quiet /dir=\"" + installed + "\"", after) < 0 ||
        !CopyFileA((fixtures + "\\fixture_w3wp.exe").c_str(), (Inetsrv() + "\\w3wp.exe").c_str(), FALSE))
        return 1;
    const std::string component = installed + "\\Quenby.ocx";
    const HANDLE held = CreateFileA(component.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    NullUi ui;
    const auto timeFind = [&](std::size_t holders) {
        std::vector<double> times;
        for (int rep = -1; rep < repetitions; ++rep) {
            OldCopies copies;
            const double t = Now();
            copies.Find(Product, installed, ui);
            const double ms = (Now() - t) * 1000;
            if (copies.PoolsToRecycle().size() != holders) {
                std::fprintf(stderr, "found %zu pools to recycle, not %zu\n", copies.PoolsToRecycle().size(), holders);
                return -1.0;
            }
            if (rep >= 0)
                times.push_back(ms);
        }
        return Median(times);
    };
    std::printf("Finding the workers that hold the component (OldCopies::Find, in use), in-process; median of %d\n",
                repetitions);
    const double alone = timeFind(0);
    double withOthers = -1, withWorker = -1;
    {
        Processes others, worker;   // ended when the block is left
        for (int i = 0; i < 50; ++i)
            if (!others.Start("\"" + OwnFolder() + "\\bench_recycle.exe\" sleep"))
                return 1;
        Sleep(2000);   // all of them up
        withOthers = timeFind(0);
        if (!worker.Start("\"" + Inetsrv() + "\\w3wp.exe\" -ap \"DefaultAppPool\" -v \"v4.0\""))
            return 1;
        Sleep(2000);   // its object made
        withWorker = timeFind(1);
    }
    CloseHandle(held);
    WholeProcess(afterSetup, "/uninstall /quiet /dir=\"" + installed + "\"", after);
    if (alone < 0 || withOthers < 0 || withWorker < 0)
        return 1;
    std::printf("  %-52s %7.2f ms\n", "no other process of ours", alone);
    std::printf("  %-52s %7.2f ms%s\n", "50 other processes", withOthers, withOthers <= 10 ? "  (allowed 10 ms: met)"
                                                                                         : "  (allowed 10 ms: NOT MET)");
    std::printf("  %-52s %7.2f ms%s\n", "50 other processes and one worker holding it", withWorker,
                withWorker <= 10 ? "  (allowed 10 ms: met)" : "  (allowed 10 ms: NOT MET)");
    return 0;
}
