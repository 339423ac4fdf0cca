// Where one installation's time goes, in-process, at microsecond resolution:
//   bench_install_profile.exe <product folder> <scratch folder> [repetitions]
//
// The installation routine the wizard's Finish and a quiet run both call is run again and again
// from the product folder, into a new folder ("fresh") and over the installation just made
// ("over"), each with a face that keeps no log (the wizard's) and one that writes every line to
// a log file (a quiet run with /log=). The face stamps the clock at every line the installation
// reports and at every step it completes, so each stretch between two stamps is the cost of the
// step that ends there: "Copied X" is the look for the restart's list, the open, the copy and
// the size shown; "Registered" the load and the entry point; and so on. Second, the pieces
// that the installation repeats per file are timed alone, many times over, on the same files, and
// so are the pieces of the wizard's Finish around the routine: the lock, the busy cursor over a
// window (a cursor the system shows for the first time: under Wine the display driver makes its
// picture then), the readiness check as it runs after an installation without IIS, and the
// disabling of the windows under a box. Also the all-or-nothing installation of a run with
// arguments, into a new folder and over the installation just made.
// Medians are reported; the kinds take turns in each repetition, so drift touches all alike.
#include "BenchUtil.h"
#include "readiness/InstallReadiness.h"
#include "install/FilesInUse.h"
#include "install/FmxUtils.h"
#include "install/InstallLock.h"
#include "install/QuietInstallation.h"
#include "install/OldCopies.h"
#include "install/RestartList.h"
#include "install/Transaction.h"
#include "unattended/RunEvents.h"
#include "install/UninstallEntry.h"
#include "install/VersionChange.h"
#include "platform/VersionInfo.h"
#include "unattended/SetupLog.h"
#include "wizard/SetupWiz.h"
#include "platform/Forms.h"
#include "platform/Paths.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using bench::Median;
using bench::Now;

namespace {

// What the installation reports, stamped. Progress lines are kept by their leading words so that
// the same step is named alike in every run ("Copied Quenby.ocx", "Registered", ...).
class StampingUi : public InstallUi {
public:
    explicit StampingUi(SetupLog* log) : log_(log) {}
    void ShowMessage(const std::string& text) override { std::fprintf(stderr, "message: %s\n", text.c_str()); }
    void SetCursor(TCursor) override { Stamp("cursor"); }
    void Progress(const std::string& line) override
    {
        if (log_)
            log_->Write(line);
        Stamp(Label(line));
    }
    void StepDone() override { stepDone_ = true; }

    void Start()
    {
        stamps_.clear();
        last_ = Now();
    }
    // The stretches of the run just made, by the step that ended each.
    const std::vector<std::pair<std::string, double>>& Stretches() const { return stamps_; }

private:
    static std::string Label(const std::string& line)
    {
        // "Copied Quenby.ocx to C:\..." -> "Copied Quenby.ocx"; "Registering C:\..." -> "Registering".
        const std::size_t first = line.find(' ');
        if (first == std::string::npos)
            return line;
        const std::string word = line.substr(0, first);
        if (word == "Copied") {
            const std::size_t second = line.find(' ', first + 1);
            return line.substr(0, second);
        }
        if (word == "Installation")
            return "Installation directory";
        if (word == "Saved" || word == "Wrote")
            return line.substr(0, line.find(' ', line.find(' ', first + 1) + 1));
        return word;
    }
    void Stamp(const std::string& label)
    {
        const double now = Now();
        stamps_.emplace_back(label, (now - last_) * 1e6);
        last_ = Now();   // the stamping itself is left out
    }

    SetupLog* log_;
    double last_ = 0;
    bool stepDone_ = false;
    std::vector<std::pair<std::string, double>> stamps_;
};

std::string Scratch(const std::string& base, int n)
{
    return base + "\\p" + std::to_string(n);
}

void RemoveFolder(const std::string& dir)
{
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = data.cFileName;
            if (name != "." && name != "..")
                DeleteFileA((dir + "\\" + name).c_str());
        } while (FindNextFileA(find, &data));
        FindClose(find);
    }
    RemoveDirectoryA(dir.c_str());
}

struct Series {
    std::vector<double> total;
    std::map<std::string, std::vector<double>> steps;
    std::vector<std::string> order;   // first seen first
};

void Add(Series& series, const StampingUi& ui, double totalUs)
{
    series.total.push_back(totalUs);
    std::map<std::string, double> run;
    for (const auto& [label, us] : ui.Stretches()) {
        if (!series.steps.count(label) && !run.count(label))
            series.order.push_back(label);
        run[label] += us;
    }
    for (const auto& [label, us] : run)
        series.steps[label].push_back(us);
}

void Print(const char* title, const Series& series)
{
    std::printf("%s: whole routine %.0f us (median of %zu)\n", title, Median(series.total), series.total.size());
    for (const std::string& label : series.order)
        std::printf("  %-34s %8.0f us\n", label.c_str(), Median(series.steps.at(label)));
}

// A piece alone: the median of `samples` samples of `count` calls each, in microseconds per call.
template <typename F>
double PerCall(int samples, int count, F&& piece)
{
    std::vector<double> each;
    for (int s = 0; s < samples; ++s) {
        const double start = Now();
        for (int i = 0; i < count; ++i)
            piece(i);
        each.push_back((Now() - start) * 1e6 / count);
    }
    return Median(each);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_install_profile <product folder> <scratch folder> [repetitions]\n");
        return 2;
    }
    const std::string product = argv[1];
    const std::string scratch = argv[2];
    const int repetitions = argc > 3 ? std::atoi(argv[3]) : 31;
    if (!SetCurrentDirectoryA(product.c_str())) {
        std::fprintf(stderr, "cannot enter %s\n", product.c_str());
        return 2;
    }
    CreateDirectoryA(scratch.c_str(), nullptr);

    const std::string logPath = scratch + "\\profile.log";
    SetupLog log;
    if (!log.OpenFile(logPath)) {
        std::fprintf(stderr, "cannot open the log %s\n", logPath.c_str());
        return 2;
    }
    Series fresh, over, freshLogged, overLogged;
    int folder = 0;
    for (int r = 0; r < repetitions; ++r) {
        for (const bool logged : {false, true}) {
            StampingUi ui(logged ? &log : nullptr);
            const std::string dir = Scratch(scratch, folder++);
            TStringList record;
            ui.Start();
            double start = Now();
            bool ok = RunInstallation(dir, record, ui);
            Add(logged ? freshLogged : fresh, ui, (Now() - start) * 1e6);
            TStringList again;
            ui.Start();
            start = Now();
            ok = RunInstallation(dir, again, ui) && ok;
            Add(logged ? overLogged : over, ui, (Now() - start) * 1e6);
            if (!ok) {
                std::fprintf(stderr, "an installation failed\n");
                return 1;
            }
            RemoveFolder(dir);
        }
    }
    Print("Into a new folder, no log", fresh);
    Print("Over the installation, no log", over);
    Print("Into a new folder, with a log", freshLogged);
    Print("Over the installation, with a log", overLogged);

    // A run with arguments installs all or nothing: the new files copied beside the old ones, the
    // journal written before the first change and at each phase, the old files moved aside and
    // the new ones into place; the rest as above.
    Series quietFresh, quietOver;
    for (int r = 0; r < repetitions; ++r) {
        StampingUi ui(nullptr);
        const std::string dir = Scratch(scratch, folder++);
        QuietInstallRequest request;
        request.directoryText = dir;
        request.to = "1.0.0.0";
        TStringList record;
        ui.Start();
        double start = Now();
        bool ok = RunAllOrNothing(Product, request, record, ui).installed;
        Add(quietFresh, ui, (Now() - start) * 1e6);
        request.from = request.to;
        TStringList again;
        ui.Start();
        start = Now();
        ok = RunAllOrNothing(Product, request, again, ui).installed && ok;
        Add(quietOver, ui, (Now() - start) * 1e6);
        if (!ok) {
            std::fprintf(stderr, "an all-or-nothing installation failed\n");
            return 1;
        }
        RemoveFolder(dir);
    }
    Print("All or nothing, into a new folder", quietFresh);
    Print("All or nothing, over the installation", quietOver);

    // The pieces, alone, on an installation that stays in place.
    const std::string dir = Scratch(scratch, folder++);
    {
        StampingUi ui(nullptr);
        TStringList record;
        if (!RunInstallation(dir, record, ui))
            return 1;
    }
    const std::string target = dir + "\\" + FilesToCopy[0];
    const std::string missing = dir + "\\none.txt";
    std::printf("Pieces, us per call:\n");
    std::printf("  %-34s %8.1f\n", "file attributes (size for the log)", PerCall(15, 200, [&](int) {
                    WIN32_FILE_ATTRIBUTE_DATA data;
                    GetFileAttributesExA(target.c_str(), GetFileExInfoStandard, &data);
                }));
    std::printf("  %-34s %8.1f\n", "files-in-use probe, existing file",
                PerCall(15, 200, [&](int) { ProbeDestination(target); }));
    std::printf("  %-34s %8.1f\n", "files-in-use probe, no file",
                PerCall(15, 200, [&](int) { ProbeDestination(missing); }));
    std::printf("  %-34s %8.1f\n", "same file (a file, itself)",
                PerCall(15, 50, [&](int) { SameFile(target, target); }));
    std::printf("  %-34s %8.1f\n", "same file (a folder, itself)",
                PerCall(15, 50, [&](int) { SameFile(dir, dir); }));
    std::printf("  %-34s %8.1f\n", "same file (current dir, folder)",
                PerCall(15, 200, [&](int) { SameFile(GetCurrentDir(), dir); }));
    std::printf("  %-34s %8.1f\n", "restart's list: read", PerCall(15, 200, [&](int) { RestartList list; }));
    std::printf("  %-34s %8.1f\n", "restart's list: read + take off", PerCall(15, 50, [&](int) {
                    RestartList list;
                    StampingUi quiet(nullptr);
                    list.TakeOff(target, "bench", quiet);
                }));
    std::printf("  %-34s %8.1f\n", "a program's version (Setup.exe)",
                PerCall(15, 50, [&](int) { ReadFileVersion(dir + "\\Setup.exe"); }));
    std::printf("  %-34s %8.1f\n", "the component's version or digest",
                PerCall(15, 50, [&](int) { ComponentVersion(target); }));
    std::printf("  %-34s %8.1f\n", "the entry in the installed programs",
                PerCall(15, 20, [&](int) { WriteUninstallEntry(Product, dir); }));
    // What the wizard's Finish does around the routine (no IIS, no journal: the common case).
    std::printf("  %-34s %8.1f\n", "an interrupted run looked for",
                PerCall(15, 20, [&](int) { StampingUi quiet(nullptr); RecoverInterruptedRun(Product, dir, quiet); }));
    std::printf("  %-34s %8.1f\n", "what the installation replaces",
                PerCall(15, 20, [&](int) { PlanVersionChange(Product, dir); }));
    std::printf("  %-34s %8.1f\n", "the installation the list names",
                PerCall(15, 20, [&](int) { FindInstalledProduct(Product); }));
    std::printf("  %-34s %8.1f\n", "IIS's workers looked for, no IIS", PerCall(15, 20, [&](int) {
                    StampingUi quiet(nullptr);
                    OldCopies oldCopies;
                    oldCopies.Find(Product, dir, quiet);
                    oldCopies.Finish(quiet);
                }));
    {
        const VersionChange change = PlanVersionChange(Product, dir);
        std::printf("  %-34s %8.1f\n", "the run's event",
                    PerCall(15, 20, [&](int) { ReportRunEvent(Product, InstalledEvent(Product, change, dir, false, "")); }));
    }
    std::printf("  %-34s %8.1f\n", "copy one file", PerCall(15, 50, [&](int) { CopyFileToPath(FilesToCopy[0], target); }));
    std::printf("  %-34s %8.1f\n", "the lock: take and give back", PerCall(15, 50, [&](int) {
                    InstallLock lock(ProductTitle);
                    lock.TryAcquire();
                }));
    {
        LogUi logged(log);
        std::printf("  %-34s %8.1f\n", "readiness check, no IIS, to a log",
                    PerCall(15, 10, [&](int) { CheckAfterInstallation(Product, dir, logged); }));
    }

    // The wizard's Finish around the routine, with a window under the pointer as when Finish was
    // clicked.
    const HWND window = CreateWindowExA(0, "STATIC", "profile", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400, 300,
                                        nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    const HWND child = CreateWindowExA(0, "BUTTON", "&Finish", WS_CHILD | WS_VISIBLE, 10, 10, 80, 24, window, nullptr,
                                       GetModuleHandleA(nullptr), nullptr);
    SetCursorPos(250, 250);
    const auto pump = [] {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageA(&message);
    };
    pump();
    const HCURSOR wait = LoadCursorA(nullptr, IDC_WAIT);
    const HCURSOR arrow = LoadCursorA(nullptr, IDC_ARROW);
    // The system's own busy cursor can be shown for the first time only once in a process: one
    // sample. Copies of it stand for it below, many times over (a copy may lose what the original
    // has, such as its animation).
    double first = Now();
    SetCursor(wait);
    pump();
    first = (Now() - first) * 1e6;
    SetCursor(arrow);
    pump();
    std::printf("  %-34s %8.1f\n", "busy cursor, the system's, 1st time", first);
    std::vector<HCURSOR> unseen;   // copies the system has never shown, one per call
    for (int i = 0; i < 15 * 5; ++i)
        unseen.push_back(static_cast<HCURSOR>(CopyImage(wait, IMAGE_CURSOR, 0, 0, 0)));
    int next = 0;
    std::printf("  %-34s %8.1f\n", "busy cursor, a copy, 1st time", PerCall(15, 5, [&](int) {
                    SetCursor(unseen[next++]);
                    pump();
                }));
    std::printf("  %-34s %8.1f\n", "busy cursor, shown before", PerCall(15, 50, [&](int i) {
                    SetCursor(i % 2 ? wait : arrow);
                    pump();
                }));
    std::printf("  %-34s %8.1f\n", "windows disabled and back (a box)", PerCall(15, 50, [&](int) {
                    SetActiveWindow(window);
                    ModalScope modal;
                }));
    SetCursor(arrow);
    for (HCURSOR cursor : unseen)
        DestroyCursor(cursor);
    DestroyWindow(child);
    DestroyWindow(window);
    RemoveFolder(dir);
    DeleteFileA(logPath.c_str());
    return 0;
}
