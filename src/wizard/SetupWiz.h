// The setup wizard: the product it installs, the installation procedure and the wizard window.
#pragma once

#include "install/InstallUi.h"
#include "install/ProductFiles.h"
#include "install/installrecord.h"
#include "platform/Forms.h"

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

// What this setup program installs. Changing the product means changing these lines only:
// every count equals the length of its list, every name is a bare file name, every file to
// register is also copied and ends in ".ocx", ".dll", ".exe" or ".tlb".
constexpr std::int32_t FilesToCopyCount = 7;
constexpr std::int32_t FilesToRegisterCount = 1;
inline constexpr const char* ProductTitle = "Zorvik.Quennix";
inline constexpr const char* FilesToCopy[] = {
    "Quenby.ocx", "Setup.exe", "Quennix.hlp", "Quennix.cnt", "Vexlo.asp", "VexloVBS.inc", "License.txt",
};
inline constexpr const char* FilesToRegister[] = {"Quenby.ocx"};
// Sized by their contents, so that a name missing from a list (which a stated size would fill
// with a null entry) or one too many fails the build here.
static_assert(std::size(FilesToCopy) == FilesToCopyCount, "FilesToCopyCount must match FilesToCopy");
static_assert(std::size(FilesToRegister) == FilesToRegisterCount, "FilesToRegisterCount must match FilesToRegister");

// The same, as the units below the wizard take it from their caller.
inline constexpr ProductFiles Product{ProductTitle, FilesToCopy, FilesToRegister};

// Texts built from the product's name.
std::string SetupTitle();          // "<product> Setup": the application title and window caption
std::string WelcomeText();         // the welcome label
std::string BrowsePrompt();        // the folder browser's prompt
std::string InstallFailedText();   // shown when the installation reports failure
std::string InstallRecordName();   // the installation record's file name: first file to register, ".key"
// "Another installation of <product> is in progress. Wait until it has finished, then try again."
std::string InstallInProgressText();
// "Installation Complete!", and the files that wait for the restart when there are any.
std::string InstallCompleteText(const std::vector<std::string>& waitingForRestart);

class OldCopies;

// The installation itself, without a window: normalises the directory text, makes the directory,
// copies FilesToCopy from the current directory, registers FilesToRegister and saves the record
// into the directory. True when every step succeeded; false after a failure it showed itself;
// other errors pass out. The cursor is crDefault on every way out. `oldCopies`, when given, learns
// before anything is replaced which of IIS's workers hold the component (the question about files
// in use names their pools); the caller finishes it once the installation has succeeded.
bool RunInstallation(const std::string& directoryText, TStringList& record, InstallUi& ui,
                     OldCopies* oldCopies = nullptr);

class SetupLog;

// A wizard started with arguments: the log it copies its messages to (none without /log), and how
// it ended, for the exit code.
struct WizardSession {
    SetupLog* log = nullptr;       // the log, once it has a file
    SetupLog* pending = nullptr;   // without /log=: the log that gets a file of its own in %TEMP% when
                                   // Finish starts the work (OpenDefaultLog), with what it kept so far
    bool installed = false;   // an installation succeeded
    bool failed = false;      // the last attempt failed (false again after a success)
    bool restartPending = false;   // the installation is completed by the next restart
    bool allowDowngrade = false;   // /allowdowngrade: no question before an older version goes over a newer one
    bool recycle = true;           // false: /norecycle
    std::vector<std::string> pools;   // /pools=, for the record; empty when not given
};

// The wizard window. Its behaviour lies in its event handlers, wired to the events of the form
// and its controls; DoInstall runs the installation for the Finish button.
class TfrmSetupWizard : public TForm {
private:
    UniqueGdiObject welcomeFont_;   // before the controls: it outlives the label that shows it

public:
    TfrmSetupWizard();

    TPanel Panel1;
    TPageControl pagSteps;
    TTabSheet TabSheet1;
    TLabel Label1;
    TLabel lblWelcome;
    TLabel Label3;
    TEdit edtInstallDir;
    TSpeedButton cmdBrowse;
    TPanel Panel2;
    TSpeedButton cmdBack;
    TSpeedButton cmdNext;
    TSpeedButton cmdFinish;

    void FormCreate(TObject* Sender);
    void SetupButtons(TObject* Sender);
    void cmdBackClick(TObject* Sender);
    void cmdNextClick(TObject* Sender);
    void cmdBrowseClick(TObject* Sender);
    void cmdFinishClick(TObject* Sender);
    void FormDestroy(TObject* Sender);
    bool DoInstall();

    WizardSession* Session = nullptr;   // set when started with arguments; the wizard alone without

private:
    class NoteUi;
    void Say(const std::string& text);   // the simple message box, and the log when there is one
    void Note(const std::string& text);  // the log alone, when there is one
    // Before an older version goes over a newer one: Yes or No, No the default.
    bool ConfirmDowngrade(const std::string& question);

    std::string InstallRecordFile;                 // where the record is looked for at start-up
    std::unique_ptr<TStringList> InstallRecord;    // from FormCreate to FormDestroy
    std::vector<std::string> waitingForRestart_;   // of the last installation: files replaced at the restart
    std::vector<std::string> warnings_;            // of the last installation: shown after it
    std::string readiness_;                        // of the last installation: what keeps pages from working
    std::string failure_;                          // of the last installation: the first message it showed
};

extern TfrmSetupWizard* frmSetupWizard;
