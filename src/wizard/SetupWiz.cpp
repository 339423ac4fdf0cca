// The setup wizard: product texts, the installation procedure and the wizard window.
#include "wizard/SetupWiz.h"

#include "readiness/InstallReadiness.h"
#include "install/OldCopies.h"
#include "iis/AppPools.h"

#include "platform/SysUtils.h"

std::string SetupTitle()
{
    return std::string(ProductTitle) + " Setup";
}

std::string WelcomeText()
{
    return std::string("All you have to do is follow these steps to install the ") + ProductTitle + " component.";
}

std::string BrowsePrompt()
{
    return std::string("Select ") + ProductTitle + " Install Directory";
}

std::string InstallFailedText()
{
    return std::string("Installation Failed.\n\rMake sure that if you are already using ") + ProductTitle +
           " that the IIS is stopped and then try again.";
}

std::string InstallCompleteText(const std::vector<std::string>& waitingForRestart)
{
    std::string text = "Installation Complete!";
    if (waitingForRestart.empty())
        return text;
    text += "\n\nA restart completes it: these files are in use and are replaced when Windows next starts:";
    for (const std::string& file : waitingForRestart)
        text += "\n" + file;
    return text;
}

std::string InstallRecordName()
{
    return Product.RecordName();
}

std::string InstallInProgressText()
{
    return std::string("Another installation of ") + ProductTitle +
           " is in progress. Wait until it has finished, then try again.";
}

// ---------------------------------------------------------------------------------------------
// The wizard window

#include "install/InstallFolder.h"
#include "install/Transaction.h"
#include "install/InstallLock.h"
#include "install/InstallTarget.h"
#include "unattended/SetupLog.h"
#include "unattended/RunEvents.h"
#include "SetupRes.h"
#include "install/VersionChange.h"
#include "platform/Dialogs.h"
#include "platform/FileCtrl.h"

#include <optional>

TfrmSetupWizard* frmSetupWizard = nullptr;

namespace {

// Places and sizes at 96 dpi, relative to the parent's client area. Labels are sized to their text.
namespace Layout {
constexpr int ClientWidth = 435;
constexpr int ClientHeight = 291;
constexpr TBounds Panel1{0, 0, 435, 291};   // border width 5: its children keep a 5-pixel margin
constexpr TBounds pagSteps{5, 5, 425, 254};
constexpr TBounds Label1{0, 8, 0, 0};
constexpr TBounds lblWelcome{0, 28, 0, 0};
constexpr TBounds Label3{0, 107, 0, 0};
constexpr TBounds edtInstallDir{0, 124, 416, 16};
constexpr TBounds cmdBrowse{337, 144, 80, 22};
constexpr TBounds Panel2{5, 259, 425, 27};
constexpr TBounds cmdBack{204, 3, 72, 22};
constexpr TBounds cmdNext{278, 3, 72, 22};
constexpr TBounds cmdFinish{351, 3, 72, 22};
}  // namespace Layout

// What the installation shows, through the simple message box and the application-wide cursor.
// A warning box, OK only, owned by the wizard.
void ShowWarning(const std::string& text)
{
    const TCursor saved = Screen->Cursor();
    Screen->SetCursor(crDefault);
    {
        const HWND owner = Application->DialogOwner();
        ModalScope modal;
        MessageBoxA(owner, text.c_str(), SetupTitle().c_str(), MB_OK | MB_ICONWARNING);
    }
    Screen->SetCursor(saved);
}

class WizardUi : public InstallUi {
public:
    explicit WizardUi(std::string& firstMessage) : firstMessage_(firstMessage) {}
    void ShowMessage(const std::string& text) override
    {
        if (firstMessage_.empty())
            firstMessage_ = text;
        ::ShowMessage(text);
    }
    void SetCursor(TCursor cursor) override { Screen->SetCursor(cursor); }
    // The question about files in use: a warning, Yes or No, Yes the default, owned by the wizard.
    bool ReplaceFilesInUse(const std::string& question) override
    {
        const TCursor saved = Screen->Cursor();
        Screen->SetCursor(crDefault);
        int answer;
        {
            const HWND owner = Application->DialogOwner();
            ModalScope modal;
            answer = MessageBoxA(owner, question.c_str(), SetupTitle().c_str(),
                                 MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON1);
        }
        Screen->SetCursor(saved);
        return answer == IDYES;
    }

private:
    std::string& firstMessage_;
};

}  // namespace

// The face of work before the installation proper (the undo of an interrupted run): its lines go to
// the session's log, its messages to the log too (the caller shows what matters).
class TfrmSetupWizard::NoteUi : public InstallUi {
public:
    explicit NoteUi(TfrmSetupWizard& wizard) : wizard_(wizard) {}
    void ShowMessage(const std::string& text) override { wizard_.Note("Message: " + text); }
    void SetCursor(TCursor cursor) override { Screen->SetCursor(cursor); }
    void Progress(const std::string& line) override { wizard_.Note(line); }

private:
    TfrmSetupWizard& wizard_;
};

TfrmSetupWizard::TfrmSetupWizard()
    : TForm(Layout::ClientWidth, Layout::ClientHeight),
      welcomeFont_(CreateScreenFont("Arial", 12, true)),
      Panel1(*this, Layout::Panel1, false),
      pagSteps(Panel1, Layout::pagSteps),
      TabSheet1(pagSteps, "Step 1"),
      Label1(TabSheet1, Layout::Label1.Left, Layout::Label1.Top, "Welcome", static_cast<HFONT>(welcomeFont_.Get())),
      lblWelcome(TabSheet1, Layout::lblWelcome.Left, Layout::lblWelcome.Top, ""),
      Label3(TabSheet1, Layout::Label3.Left, Layout::Label3.Top, "Select the installation directory"),
      edtInstallDir(TabSheet1, Layout::edtInstallDir),
      cmdBrowse(TabSheet1, Layout::cmdBrowse, "&Browse", IDB_BROWSE),
      Panel2(Panel1, Layout::Panel2, true),
      cmdBack(Panel2, Layout::cmdBack, "&Back", IDB_BACK, false),
      cmdNext(Panel2, Layout::cmdNext, "&Next", IDB_NEXT, false),
      cmdFinish(Panel2, Layout::cmdFinish, "&Finish", IDB_FINISH, false)
{
    ActiveControl = &pagSteps;

    OnCreate = TNotifyEvent(this, &TfrmSetupWizard::FormCreate);
    OnDestroy = TNotifyEvent(this, &TfrmSetupWizard::FormDestroy);
    pagSteps.OnChange = TNotifyEvent(this, &TfrmSetupWizard::SetupButtons);
    cmdBack.OnClick = TNotifyEvent(this, &TfrmSetupWizard::cmdBackClick);
    cmdNext.OnClick = TNotifyEvent(this, &TfrmSetupWizard::cmdNextClick);
    cmdBrowse.OnClick = TNotifyEvent(this, &TfrmSetupWizard::cmdBrowseClick);
    cmdFinish.OnClick = TNotifyEvent(this, &TfrmSetupWizard::cmdFinishClick);
}

void TfrmSetupWizard::FormCreate(TObject* Sender)
{
    Application->Title = SetupTitle();
    SetCaption(SetupTitle());
    lblWelcome.SetCaption(WelcomeText());
    // Selecting from code raises no OnChange, and the buttons start disabled: set them here.
    pagSteps.SetActivePageIndex(0);
    SetupButtons(Sender);

    InstallRecord = std::make_unique<TStringList>();
    // Beside the running program only, never in the current directory: without the program's
    // own path, the bare record name would be looked for there, so no record is read at all.
    const std::string exeName = Application->ExeName();
    if (exeName.empty())
        return;
    InstallRecordFile = ExtractFilePath(exeName) + InstallRecordName();
    if (FileExists(InstallRecordFile)) {
        InstallRecord->LoadFromFile(InstallRecordFile);
        edtInstallDir.SetText(InstallRecord->Values("InstallDir"));
    }
}

void TfrmSetupWizard::SetupButtons(TObject*)
{
    const int count = pagSteps.PageCount();
    int index = pagSteps.ActivePageIndex();
    if (index < 0 || index > count - 1) {
        pagSteps.SetActivePageIndex(0);
        index = 0;
    }
    cmdFinish.SetEnabled(index == count - 1);
    cmdBack.SetEnabled(index > 0);
    cmdNext.SetEnabled(index < count - 1);
}

void TfrmSetupWizard::cmdBackClick(TObject*)
{
    pagSteps.SelectNextPage(false);
}

void TfrmSetupWizard::cmdNextClick(TObject*)
{
    pagSteps.SelectNextPage(true);
}

void TfrmSetupWizard::cmdBrowseClick(TObject*)
{
    std::string directory;
    if (SelectDirectory(BrowsePrompt(), "", directory)) {
        edtInstallDir.SetText(directory);
        edtInstallDir.SetFocus();
    }
}

void TfrmSetupWizard::cmdFinishClick(TObject*)
{
    // The text as typed, untrimmed: an empty field and a bare drive root are both refused.
    if (edtInstallDir.Text().size() <= 3) {
        Say("You must specify the installation directory.");
        return;
    }
    // Finish changes the machine: never at the same time as another run that does (a deployment's
    // quiet installation, another wizard's Finish). The user waits for it and tries again. The
    // question about files in use comes before any change, and the lock spans it: a person is
    // deciding what this run will change.
    InstallLock lock(ProductTitle);
    const InstallLock::Result locked = lock.TryAcquire();
    if (locked == InstallLock::Result::Busy) {
        Say(InstallInProgressText());
        return;
    }
    // The work starts: a run that changes the machine leaves a log, in %TEMP% when none was named.
    if (Session && !Session->log && Session->pending) {
        if (OpenDefaultLog(*Session->pending, SetupTitle())) {
            Session->log = Session->pending;
            Session->log->Write("Log file: " + Session->log->FilePath());
        }
        Session->pending = nullptr;
    }
    if (Session && Session->log && !lock.Problem().empty())
        Session->log->Write("Warning: other runs cannot be kept out (" + lock.Problem() + "); this run goes on");
    const std::string dir = NormalizeInstallDir(edtInstallDir.Text());
    // What an interrupted run with arguments left in the folder is undone before anything else.
    {
        NoteUi noted(*this);
        const Recovery recovery = RecoverInterruptedRun(Product, dir, noted);
        if (recovery.Blocks()) {
            Say(recovery.text);
            return;
        }
    }
    // What this installation replaces; an older version goes over a newer one only when the user
    // says so (the lock spans the question, as it spans the one about files in use).
    const VersionChange change = PlanVersionChange(Product, dir);
    if (change.Downgrade() && !(Session && Session->allowDowngrade) &&
        !ConfirmDowngrade(change.NewerText(Product, dir) + "\n\nReplace it with the older version?"))
        return;
    Note(change.Text());
    // The person at the screen chose the folder, also beside an installation elsewhere: the log says
    // what becomes of the one the machine had.
    const InstalledProduct before = FindInstalledProduct(Product);
    if (before.Orphaned())
        Note(OrphanedEntryNote(Product, before));
    // Each installation's one event in the Application log, once its work is done.
    const auto report = [this](const SetupEvent& event) {
        std::string failure;
        ReportRunEvent(Product, event, &failure);
        if (!failure.empty())
            Note(failure);
    };
    const std::string logFile = Session && Session->log ? Session->log->FilePath() : std::string();
    bool installed = false;
    try {
        installed = DoInstall();
    } catch (...) {
        // The default error box shows it (the lock is gone by then); a session notes it first.
        if (Session) {
            Session->failed = true;
            if (Session->log) {
                Session->log->Write("Error: " + CurrentErrorText());
                if (const std::string detail = CurrentErrorDetail(); !detail.empty())
                    Session->log->Write(detail);
            }
        }
        report(WizardFailedEvent(Product, dir, CurrentErrorText(), logFile));
        throw;
    }
    if (installed && before.present)
        if (const std::string note = FormerInstallationNote(Product, before, dir); !note.empty())
            Note(note);
    report(installed ? InstalledEvent(Product, change, dir, !waitingForRestart_.empty(), logFile)
                     : WizardFailedEvent(Product, dir, failure_.empty() ? InstallFailedText() : failure_, logFile));
    // The work is done: a deployment may go ahead while the final box waits for someone to read it.
    lock.Release();
    // What the user should know though the installation went on (each is in the log already).
    for (const std::string& warning : warnings_)
        ShowWarning(warning);
    if (Session) {
        Session->installed = Session->installed || installed;
        Session->failed = !installed;
    }
    if (installed) {
        if (Session)
            Session->restartPending = !waitingForRestart_.empty();
        Say(InstallCompleteText(waitingForRestart_));
        // Will the pages work? One box when something keeps them from it (never where IIS is
        // not installed at all); nothing more when all is well.
        if (!readiness_.empty())
            ShowWarning(readiness_);
        Application->Terminate();
    } else {
        Say(InstallFailedText());
    }
}

void TfrmSetupWizard::Say(const std::string& text)
{
    if (Session && Session->log)
        Session->log->Write("Message: " + text);
    ShowMessage(text);
}

void TfrmSetupWizard::Note(const std::string& text)
{
    if (Session && Session->log)
        Session->log->Write(text);
}

bool TfrmSetupWizard::ConfirmDowngrade(const std::string& question)
{
    Note("Question: " + question);
    int answer;
    {
        const HWND owner = Application->DialogOwner();
        ModalScope modal;
        answer = MessageBoxA(owner, question.c_str(), SetupTitle().c_str(), MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
    }
    Note(answer == IDYES ? "Answer: Yes" : "Answer: No; nothing was changed");
    return answer == IDYES;
}

void TfrmSetupWizard::FormDestroy(TObject*)
{
    InstallRecord.reset();
}

bool TfrmSetupWizard::DoInstall()
{
    if (!InstallRecord)   // FormCreate stopped before it made the list
        InstallRecord = std::make_unique<TStringList>();
    failure_.clear();
    WizardUi ui(failure_);
    waitingForRestart_.clear();
    warnings_.clear();
    std::optional<LogUi> logged;
    if (Session && Session->log)
        logged.emplace(*Session->log, &ui);
    InstallUi& face = logged ? static_cast<InstallUi&>(*logged) : ui;
    // The readiness check's child starts, and IIS's configuration is read, while the files are copied.
    ReadinessProbe probe;
    StartReadinessProbe(edtInstallDir.Text(), probe);
    if (Session && !Session->pools.empty())
        InstallRecord->SetValue(PoolsRecordName, JoinPools(Session->pools));
    // A later check takes the old copy that a pool still runs as meant, not as a fault.
    if (Session)
        InstallRecord->SetValue(RecycleRecordName, Session->recycle ? "" : "no");
    OldCopies oldCopies(!Session || Session->recycle);
    const bool installed = RunInstallation(edtInstallDir.Text(), *InstallRecord, face, &oldCopies);
    // The pools whose workers hold the old component recycled, before the check looks at them. The
    // wait for their old workers may take minutes: the window keeps answering meanwhile, and Cancel
    // stops the wait (the installation is complete by then).
    if (installed && oldCopies.Waits()) {
        const UniqueHandle cancel(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        const std::vector<std::string> pools = oldCopies.PoolsToRecycle();
        std::string names;
        for (const std::string& pool : pools)
            names += (names.empty() ? "" : ", ") + pool;
        const bool cancelled = RunWithCancelBox(
            Concat({"Waiting for the application pool", pools.size() == 1 ? " " : "s ", names, " to recycle: ",
                    pools.size() == 1 ? "its" : "their", " old worker processes finish their requests and end."}),
            [&] { oldCopies.Finish(face, cancel.Get()); }, cancel.Get());
        if (cancelled && !oldCopies.NotRecycled().empty()) {
            std::string text = "The installation is complete, but the wait for the old worker processes was "
                               "cancelled. These application pools still run the old version until they recycle:";
            for (const std::string& pool : oldCopies.NotRecycled())
                text += "\n" + pool;
            Note(text);
            face.warnings.push_back(text);
        }
    } else if (installed) {
        oldCopies.Finish(face);
    }
    waitingForRestart_ = face.restartPending;
    readiness_.clear();
    // Will the pages work? Asked where someone sees the answer: the box needs IIS to be there, the
    // lines a log. A wizard without a log on a machine without IIS would throw the answer away.
    if (installed && (logged || IisInstalled()))
        readiness_ = CheckAfterInstallation(Product, NormalizeInstallDir(edtInstallDir.Text()), face, &probe);
    warnings_ = face.warnings;
    return installed;
}
