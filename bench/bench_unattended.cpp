// A quiet installation's whole process time against the wizard's Finish-to-box time:
//   bench_unattended.exe <setup folder> <scratch folder>
// Quiet: from just before CreateProcess to the process's end, for "Setup.exe /quiet /dir=<new
// folder>", without and with /log=; a program that ends at once gives the floor of any process.
// Wizard: from the click on Finish to the "Installation Complete!" box being up, in a wizard
// that is already open (the start-up is measured by bench_startup). Every installation goes
// into a folder of its own that does not exist yet, and is removed (untimed) before the next, as a
// computer holds one installation. The kinds take turns in each repetition; medians are reported.
#include "BenchUtil.h"
#include "FileTree.h"
#include "driver.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace e2e;

using bench::Median;
using bench::Now;
using bench::WholeProcess;
using bench::OwnFolder;
using testutil::RemoveTree;

namespace {

const char* const SetupCaption = "Zorvik.Quennix Setup";
constexpr int Repetitions = 15;

// The wizard, open with the directory typed: from the click on Finish to the box, in ms.
double FinishToBox(const std::string& setupFolder, const std::string& target)
{
    SetupProcess setup(setupFolder + "\\Setup.exe", setupFolder);
    setup.WaitForMainWindow(SetupCaption);
    setup.SetText(setup.FirstOfClass("Edit"), target);
    HWND finish = setup.Control("Button", "Finish");
    Sleep(200);   // let the window settle after its first paint
    const double start = Now();
    setup.Click(finish);
    const Box box = setup.WaitForBox(60000);
    const double ms = (Now() - start) * 1000;
    setup.Press(box, "OK");
    setup.WaitForExit();
    if (box.text != "Installation Complete!") {
        std::fprintf(stderr, "wizard: unexpected box \"%s\"\n", box.text.c_str());
        return -1;
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_unattended <setup folder> <scratch folder>\n");
        return 2;
    }
    const std::string setupFolder = WinPath(argv[1]);
    const std::string scratch = WinPath(argv[2]);
    const std::string setup = setupFolder + "\\Setup.exe";
    const std::string exitAtOnce = OwnFolder() + "\\bench_exit.exe";

    // A computer holds one installation: each is removed again (untimed) before the next kind
    // installs elsewhere. Over an installation: the same files over the installed ones, nothing in
    // use (the probe for files in use finds every destination free).
    const auto remove = [&](const std::string& target) {
        const bool removed = WholeProcess(setup, "/uninstall /quiet /dir=\"" + target + "\"", setupFolder) >= 0;
        RemoveTree(target);
        return removed;
    };
    const std::string upgradeTarget = scratch + "\\upgrade";
    std::vector<double> floor, quiet, quietLogged, wizard, upgrade;
    for (int rep = -1; rep < Repetitions; ++rep) {   // the first round warms up, untimed
        const std::string n = std::to_string(rep + 1);
        const std::string quietTarget = scratch + "\\quiet" + n, loggedTarget = scratch + "\\logged" + n,
                          wizardTarget = scratch + "\\wizard" + n, log = scratch + "\\setup" + n + ".log";
        const double a = WholeProcess(exitAtOnce, "", scratch);
        const double b = WholeProcess(setup, "/quiet /dir=\"" + quietTarget + "\"", setupFolder);
        bool removed = remove(quietTarget);
        const double c = WholeProcess(setup, "/quiet /dir=\"" + loggedTarget + "\" /log=\"" + log + "\"", setupFolder);
        removed = remove(loggedTarget) && removed;
        double e = WholeProcess(setup, "/quiet /dir=\"" + upgradeTarget + "\"", setupFolder);
        if (e >= 0)
            e = WholeProcess(setup, "/quiet /dir=\"" + upgradeTarget + "\"", setupFolder);
        removed = remove(upgradeTarget) && removed;
        double d = -1;
        try {
            d = FinishToBox(setupFolder, wizardTarget);
        } catch (const DriverError& e) {
            std::fprintf(stderr, "wizard: %s\n", e.what());
        }
        removed = remove(wizardTarget) && removed;
        DeleteFileA(log.c_str());
        if (a < 0 || b < 0 || c < 0 || d < 0 || e < 0 || !removed)
            return 1;
        if (rep < 0)
            continue;
        floor.push_back(a);
        quiet.push_back(b);
        quietLogged.push_back(c);
        wizard.push_back(d);
        upgrade.push_back(e);
    }

    std::printf("Installation of the sample product into a new folder; median of %d, kinds in turn:\n", Repetitions);
    std::printf("  %-52s %7.1f ms\n", "program that ends at once (process floor)", Median(floor));
    std::printf("  %-52s %7.1f ms\n", "Setup.exe /quiet, whole process", Median(quiet));
    std::printf("  %-52s %7.1f ms\n", "Setup.exe /quiet /log=, whole process", Median(quietLogged));
    std::printf("  %-52s %7.1f ms\n", "Setup.exe /quiet over an installation (nothing in use)", Median(upgrade));
    std::printf("  %-52s %7.1f ms\n", "wizard, Finish to \"Installation Complete!\" box", Median(wizard));
    return 0;
}
