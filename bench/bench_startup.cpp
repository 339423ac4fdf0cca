// Start-up time and memory of Setup.exe under the same Wine and display as two references:
//   bench_startup.exe <setup folder> <scratch folder>
// Start-up: from just before CreateProcess to the program's window being visible (polled every
// millisecond by caption and process), for Setup.exe and for a minimal window program that also
// initialises COM and calls the shell; both against a program that ends at once (to its end). The
// three are started in turn, in a rotating order, for every repetition; medians are reported.
// Memory: the peak working set of Setup.exe when its window is shown, and after an installation
// into the scratch folder driven as a person would (while "Installation Complete!" is up).
#include "BenchUtil.h"
#include "FileTree.h"
#include "driver.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace e2e;

using bench::Median;
using bench::Now;
using bench::OwnFolder;
using testutil::RemoveTree;

namespace {

const char* const SetupCaption = "Zorvik.Quennix Setup";
const char* const WindowCaption = "Bench Minimal Window";
const char* const CommonControlsCaption = "Bench Common Controls Window";
constexpr int Repetitions = 21;

// "/unix/path" as Wine's Z: drive; Windows paths stay as they are.
std::string WindowsPath(std::string path)
{
    if (!path.empty() && path[0] == '/') {
        std::replace(path.begin(), path.end(), '/', '\\');
        path = "Z:" + path;
    }
    return path;
}

double PeakWorkingSetMiB(HANDLE process)
{
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(process, &counters, sizeof counters))
        return -1;
    return static_cast<double>(counters.PeakWorkingSetSize) / (1024 * 1024);
}

struct Program {
    const char* name;
    std::string exe;
    std::string folder;
    const char* caption;   // null: measured to its end
    std::vector<double> ms;
    std::vector<double> peakMiB;
};

// One start: the time to the visible window (or to the end), then the window is closed.
bool StartOnce(Program& program)
{
    std::string commandLine = "\"" + program.exe + "\"";
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    double start = Now();
    bool started = CreateProcessA(program.exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                  program.folder.c_str(), &si, &pi);
    if (!started) {
        // Wine now and then fails a start with an internal error; one more try, reported.
        std::fprintf(stderr, "starting %s failed (error %lu); once more\n", program.exe.c_str(), GetLastError());
        Sleep(500);
        start = Now();
        started = CreateProcessA(program.exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 program.folder.c_str(), &si, &pi);
    }
    if (!started) {
        std::fprintf(stderr, "cannot start %s (error %lu)\n", program.exe.c_str(), GetLastError());
        return false;
    }
    bool ok = false;
    if (!program.caption) {
        ok = WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0;
        program.ms.push_back((Now() - start) * 1000);
    } else {
        HWND window = nullptr;
        while (Now() - start < 30) {
            HWND found = FindWindowA(nullptr, program.caption);
            DWORD pid = 0;
            if (found && GetWindowThreadProcessId(found, &pid) && pid == pi.dwProcessId && IsWindowVisible(found)) {
                window = found;
                break;
            }
            if (WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0)
                break;
            Sleep(1);
        }
        if (window) {
            program.ms.push_back((Now() - start) * 1000);
            program.peakMiB.push_back(PeakWorkingSetMiB(pi.hProcess));
            PostMessageA(window, WM_CLOSE, 0, 0);
            ok = WaitForSingleObject(pi.hProcess, 10000) == WAIT_OBJECT_0;
        } else {
            std::fprintf(stderr, "%s: no window \"%s\"\n", program.name, program.caption);
        }
    }
    if (WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0)
        TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return ok;
}

// One driven installation; returns the peak working set while the final box is up, or -1.
double InstallOnce(const std::string& setupFolder, const std::string& target)
{
    SetupProcess setup(setupFolder + "\\Setup.exe", setupFolder);
    setup.WaitForMainWindow(SetupCaption);
    setup.SetText(setup.FirstOfClass("Edit"), target);
    setup.Click(setup.Control("Button", "Finish"));
    const Box box = setup.WaitForBox(60000);
    double peak = -1;
    if (box.text == "Installation Complete!") {
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, setup.Pid());
        if (process) {
            peak = PeakWorkingSetMiB(process);
            CloseHandle(process);
        }
    } else {
        std::fprintf(stderr, "installation: unexpected box \"%s\"\n", box.text.c_str());
    }
    setup.Press(box, "OK");
    if (peak < 0)
        setup.Close();
    setup.WaitForExit();
    return peak;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_startup <setup folder> <scratch folder>\n");
        return 2;
    }
    const std::string setupFolder = WindowsPath(argv[1]);
    const std::string scratch = WindowsPath(argv[2]);
    const std::string own = OwnFolder();

    Program programs[] = {
        {"program that ends at once (to its end)", own + "\\bench_exit.exe", own, nullptr, {}, {}},
        {"minimal window program (COM + shell)", own + "\\bench_window.exe", own, WindowCaption, {}, {}},
        {"Setup.exe", setupFolder + "\\Setup.exe", setupFolder, SetupCaption, {}, {}},
        {"the same + common controls (for reference)", own + "\\bench_window_cc.exe", own, CommonControlsCaption, {}, {}},
    };
    constexpr int count = 4;

    // Warm-up: one untimed start of each.
    for (Program& p : programs) {
        if (!StartOnce(p))
            return 1;
        p.ms.clear();
        p.peakMiB.clear();
    }
    std::vector<double> setupOverWindow, setupOverCommonControls;
    for (int rep = 0; rep < Repetitions; ++rep) {
        for (int k = 0; k < count; ++k)
            if (!StartOnce(programs[(rep + k) % count]))
                return 1;
        setupOverWindow.push_back(programs[2].ms.back() - programs[1].ms.back());
        setupOverCommonControls.push_back(programs[2].ms.back() - programs[3].ms.back());
    }

    const double base = Median(programs[0].ms);
    std::printf("Start-up, from CreateProcess to the window visible; median of %d starts in rotating order:\n",
                Repetitions);
    for (Program& p : programs) {
        const double median = Median(p.ms);
        std::printf("  %-42s %7.1f ms", p.name, median);
        if (p.caption)
            std::printf("   (%+.1f ms over the program that ends at once)", median - base);
        std::printf("\n");
    }
    const double difference = Median(setupOverWindow);
    std::printf("  Setup.exe - minimal window program (median of the paired differences): %+.1f ms\n", difference);
    std::printf("  target: Setup.exe at most 20 ms slower than the minimal window program: %s\n",
                difference <= 20 ? "met" : "NOT met");
    std::printf("  (for reference) Setup.exe - the same with the common controls: %+.1f ms\n\n",
                Median(setupOverCommonControls));

    std::printf("Peak working set (PeakWorkingSetSize, Wine's own libraries included):\n");
    std::printf("  %-42s %7.1f MiB (median at window shown)\n", "minimal window program", Median(programs[1].peakMiB));
    std::printf("  %-42s %7.1f MiB (median at window shown)\n", "Setup.exe", Median(programs[2].peakMiB));

    std::vector<double> installPeaks;
    for (int run = 0; run < 3; ++run) {
        const std::string target = scratch + "\\Quennix" + std::to_string(run);
        RemoveTree(target);
        double peak = -1;
        try {
            peak = InstallOnce(setupFolder, target);
        } catch (const DriverError& e) {
            std::fprintf(stderr, "installation: %s\n", e.what());
        }
        RemoveTree(target);
        if (peak < 0)
            return 1;
        installPeaks.push_back(peak);
    }
    std::printf("  %-42s %7.1f MiB (median of 3, while \"Installation Complete!\" is up)\n",
                "Setup.exe after a driven installation", Median(installPeaks));
    return 0;
}
