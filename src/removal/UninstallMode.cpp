// "Setup.exe /uninstall": the question, the removal under the busy cursor and the result.
#include "removal/UninstallMode.h"

#include "unattended/CommandLine.h"
#include "unattended/ExitCodes.h"
#include "install/InstallFolder.h"
#include "install/InstallLock.h"
#include "install/OldCopies.h"
#include "install/Transaction.h"
#include "unattended/ConsoleInterrupt.h"
#include "unattended/RunEvents.h"
#include "unattended/RunReport.h"
#include "unattended/SetupLog.h"
#include "unattended/Unattended.h"
#include "wizard/SetupWiz.h"
#include "removal/Uninstall.h"
#include "install/UninstallEntry.h"
#include "platform/Paths.h"
#include "platform/Dialogs.h"
#include "platform/SysUtils.h"

#include <objbase.h>

#include <new>
#include <vector>

namespace {

// The boxes and the application-wide cursor; the log gets its copy through LogUi. While the
// removal holds the lock, its boxes wait: a box waits for a person, and a deployment must not wait
// for that person too.
class BoxUi : public InstallUi {
public:
    void ShowMessage(const std::string& text) override
    {
        if (holding_)
            held_.push_back(text);
        else
            ::ShowMessage(text);
    }
    void SetCursor(TCursor cursor) override { Screen->SetCursor(cursor); }
    void Hold() { holding_ = true; }
    void ShowHeld()
    {
        holding_ = false;
        for (const std::string& text : held_)
            ::ShowMessage(text);
        held_.clear();
    }

private:
    bool holding_ = false;
    std::vector<std::string> held_;
};

// "Remove <product> from <dir>?", Yes or No, owned by the application window.
bool Confirm(const std::string& text)
{
    ModalScope modal;
    return MessageBoxA(Application->Handle, text.c_str(), Application->Title.c_str(), MB_YESNO | MB_ICONQUESTION) ==
           IDYES;
}

// The removal of an entry whose folder no longer holds an installation: its question, the lock, and
// what is left of it removed (RemoveOrphanedEntry).
int RemoveOrphan(const SetupCommandLine& arguments, SetupLog& log, LogUi& ui, BoxUi& boxes, const std::string& folder,
                 RunTrace* trace)
{
    const std::string version = UninstallEntryText(Product, "DisplayVersion");
    if (!arguments.quiet &&
        !Confirm(Concat({"Remove ", ProductTitle, " from the list of installed programs? Its folder ", folder,
                         " no longer holds an installation."}))) {
        WriteOutcome(log, "the removal was declined");
        return ExitUserCancelled;
    }
    bool removed = false;
    {
        ScopeExit show([&boxes] { boxes.ShowHeld(); });
        InstallLock lock(ProductTitle);
        if (!arguments.quiet && !TakeLock(arguments, log, lock))
            return ExitAlreadyRunning;
        boxes.Hold();
        removed = RemoveOrphanedEntry(Product, folder, ui);
    }
    if (!removed) {
        WriteOutcome(log, "removal incomplete");
        return ExitInstallFailed;
    }
    if (trace) {
        trace->removed = true;
        trace->removedVersion = version;
        trace->folder = folder;
    }
    ui.ShowMessage(Concat({ProductTitle, " was removed: ", folder,
                           " no longer held an installation, and its entry in the list of installed programs is gone."}));
    WriteOutcome(log, "removed the entry of an installation that was no longer there");
    return ExitSuccess;
}

}  // namespace

int RunUninstallMode(const SetupCommandLine& arguments, SetupLog& log, RunTrace* trace)
{
    // COM for the component's own unregistration code. With boxes, the application window owns
    // them and gives them their caption; a quiet run makes no window at all.
    bool com = false;
    if (arguments.quiet) {
        com = SUCCEEDED(CoInitialize(nullptr));
    } else {
        Application->Initialize();
        Application->Title = SetupTitle();
    }
    ScopeExit endCom([com] {
        if (com)
            CoUninitialize();
    });

    BoxUi boxes;
    LogUi ui(log, arguments.quiet ? nullptr : &boxes);
    const std::string program = Application->ExeName();
    std::string note;
    const std::string dir = LocateInstallation(Product, arguments.hasDir ? arguments.dir : std::string(), program, &note);
    if (!note.empty())
        log.Write(note);
    // Nothing installed: no entry in the list, and no folder given or one without our record. A
    // deployment tool takes a removal that finds nothing as done, as it takes msiexec's 1605.
    const auto notInstalled = [&](const std::string& where) {
        ui.ShowMessage(Concat({ProductTitle, " is not installed: the list of installed programs has no entry for it, and ",
                               where, ". Nothing was removed.", note.empty() ? "" : "\n", note, note.empty() ? "" : "."}));
        WriteOutcome(log, "nothing to remove: the product is not installed");
        return ExitNotInstalled;
    };
    if (dir.empty())
        return notInstalled("no /dir= was given");
    log.Write("Folder to remove from: " + dir);

    // What an interrupted installation left in the folder is undone first (a quiet run holds the
    // lock from its start; with boxes this waits for the lock the removal takes below).
    if (arguments.quiet) {
        const Recovery recovery = RecoverInterruptedRun(Product, InstallationFolder(dir), ui);
        if (recovery.Blocks()) {
            ui.ShowMessage(recovery.text);
            WriteOutcome(log, "an interrupted run's undo could not be finished; nothing was removed");
            return ExitInstallFailed;
        }
    }

    OldCopies oldCopies(!arguments.noRecycle);
    try {
        const std::string folder = InstallationFolder(dir);
        // An entry whose folder no longer holds an installation (deleted by hand): what is left of
        // it goes, and the removal is done.
        const InstalledProduct installed = FindInstalledProduct(Product);
        if (installed.Orphaned() && !folder.empty() && !FileExists(JoinPath(folder, Product.RecordName())) &&
            (SameText(ToWide(folder), ToWide(InstallationFolder(installed.location))) ||
             SameFile(folder, InstallationFolder(installed.location))))
            return RemoveOrphan(arguments, log, ui, boxes, folder, trace);
        if (UninstallEntryLocation(Product).empty() && !folder.empty() &&
            !FileExists(JoinPath(folder, Product.RecordName())))
            return notInstalled(Concat({folder, " holds no installation record (", Product.RecordName(), ")"}));
        CheckInstallation(Product, dir);
        if (!arguments.quiet && !Confirm(ConfirmUninstallText(Product, InstallationFolder(dir)))) {
            WriteOutcome(log, "the removal was declined");
            return ExitUserCancelled;
        }
        // A quiet run holds the lock from its start; with boxes it is taken once the user said Yes
        // and given back before the final box.
        bool removed = false;
        const std::string version = InstalledVersion(InstallationFolder(dir));
        {
            ScopeExit show([&boxes] { boxes.ShowHeld(); });   // declared first: runs once the lock is gone
            InstallLock lock(ProductTitle);
            if (!arguments.quiet && !TakeLock(arguments, log, lock))
                return ExitAlreadyRunning;
            boxes.Hold();
            if (!arguments.quiet) {
                const Recovery recovery = RecoverInterruptedRun(Product, InstallationFolder(dir), ui);
                if (recovery.Blocks())
                    throw Exception(recovery.text);
            }
            removed = RunUninstall(Product, dir, program, ui, oldCopies);
        }
        if (!removed) {
            WriteOutcome(log, "removal incomplete");
            return ExitInstallFailed;
        }
        if (trace) {
            trace->removed = true;
            trace->removedVersion = version;
            trace->folder = InstallationFolder(dir);
            trace->restart = !ui.restartPending.empty();
        }
    } catch (const Exception& e) {
        ui.ShowMessage(e.Message());
        WriteOutcome(log, "stopped by an error");
        return ExitInstallFailed;
    } catch (const std::bad_alloc&) {
        ui.ShowMessage(EOutOfMemory().Message());
        WriteOutcome(log, "stopped by an error");
        return ExitInstallFailed;
    }
    const int code = ui.restartPending.empty() ? ExitSuccess : ExitRestartRequired;
    // The removal is complete: the pools whose workers held the component recycle now, and an
    // interrupt stops only that wait.
    if (oldCopies.Waits() && !arguments.quiet) {
        const UniqueHandle cancel(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        RunWithCancelBox("Waiting for the application pools that ran the component to recycle.",
                         [&] { oldCopies.Finish(ui, cancel.Get()); }, cancel.Get());
    } else {
        oldCopies.Finish(ui, ConsoleInterrupt::InstallationComplete(code));
    }
    TidyRemovedFolder(dir, ui);
    // This program's own file, and the folder it held, go once it has ended (not at the restart).
    HandOverAfterExit(ui, log);
    ui.ShowMessage(UninstalledText(Product, ui));
    WriteOutcome(log, code == ExitRestartRequired ? "removed; a restart completes it" : "removed");
    return code;
}
