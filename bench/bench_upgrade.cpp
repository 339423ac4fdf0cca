// What the all-or-nothing installation costs a successful quiet upgrade:
//   bench_upgrade.exe <before folder> <after folder> <later component> <scratch folder> [repetitions]
//
// The two builds upgrade one installation again and again, in turns: from a product folder with
// the sample component to one with the later component and another licence, and back, so that
// every run replaces files and registers another component (and this build
// stages the new files beside the old ones, writes its journal, creates the installed version's
// objects and the new one's, and finishes). Whole processes, without IIS; medians, and the median of
// each pair's ratio against the 10 % allowed.
#include "BenchUtil.h"
#include "FileTree.h"
#include "driver.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using bench::Median;
using bench::WholeProcess;
using e2e::WinPath;
using testutil::RemoveTree;

namespace {

// <scratch>\<name>\one (the build's product) and \two (the later component, another licence).
bool Products(const std::string& build, const std::string& later, const std::string& folder)
{
    RemoveTree(folder);
    CreateDirectoryA(folder.c_str(), nullptr);
    for (const char* name : {"one", "two"}) {
        const std::string product = folder + "\\" + name;
        CreateDirectoryA(product.c_str(), nullptr);
        for (const char* file : {"Quenby.ocx", "Setup.exe", "Quennix.hlp", "Quennix.cnt", "Vexlo.asp", "VexloVBS.inc",
                                 "License.txt"})
            if (!CopyFileA((build + "\\" + file).c_str(), (product + "\\" + file).c_str(), FALSE))
                return false;
    }
    return CopyFileA(later.c_str(), (folder + "\\two\\Quenby.ocx").c_str(), FALSE) &&
           bench::WriteFileBytes(folder + "\\two\\License.txt", "The licence of the later release\r\n");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: bench_upgrade <before folder> <after folder> <later component> <scratch folder> "
                             "[repetitions]\n");
        return 2;
    }
    const std::string scratch = WinPath(argv[4]);
    const int repetitions = argc > 5 ? std::atoi(argv[5]) : 21;
    const std::string builds[2] = {scratch + "\\before", scratch + "\\after"};
    // One installation, as a computer holds one: the builds upgrade it in turns, each run to the
    // other component than the one installed.
    const std::string target = scratch + "\\installed";
    for (int b = 0; b < 2; ++b)
        if (!Products(WinPath(argv[1 + b]), WinPath(argv[3]), builds[b]))
            return 1;
    if (WholeProcess(builds[1] + "\\one\\Setup.exe", "/quiet /dir=\"" + target + "\"", builds[1] + "\\one") < 0)
        return 1;
    std::vector<double> times[2], ratios;
    int runs = 0;
    for (int rep = -1; rep < repetitions; ++rep) {   // the first round warms up, untimed
        double ms[2];
        for (int k = 0; k < 2; ++k) {
            const int b = (rep + k) % 2 == 0 ? 0 : 1;   // the builds take turns going first
            const std::string from = runs++ % 2 == 0 ? "\\two" : "\\one";
            ms[b] = WholeProcess(builds[b] + from + "\\Setup.exe", "/quiet /dir=\"" + target + "\"", builds[b] + from);
            if (ms[b] < 0)
                return 1;
        }
        if (rep < 0)
            continue;
        times[0].push_back(ms[0]);
        times[1].push_back(ms[1]);
        ratios.push_back(ms[1] / ms[0]);
    }
    WholeProcess(builds[1] + "\\one\\Setup.exe", "/uninstall /quiet /dir=\"" + target + "\"", builds[1] + "\\one");
    const double ratio = Median(ratios);
    std::printf("A successful quiet upgrade (each run replaces the component and the licence), whole process, no IIS; "
                "median of %d, builds in turn\n",
                repetitions);
    std::printf("  %-12s %9s %9s %9s %9s\n", "", "before", "after", "after/before", "allowed");
    std::printf("  %-12s %6.1f ms %6.1f ms %9.2f %12s%s\n", "upgrade", Median(times[0]), Median(times[1]), ratio, "1.10",
                ratio <= 1.10 ? "  met" : "  NOT MET");
    std::printf("  (after/before: the median of each pair's ratio)\n");
    return 0;
}
