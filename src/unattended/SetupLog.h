// The log of a run: a file named on the command line, and the console of the caller when there is
// one. Every line reaches the file before the next step runs, so a run that crashes or is killed
// leaves the lines up to that point.
#pragma once

#include "install/InstallUi.h"

#include <windows.h>

#include <string>
#include <vector>

class SetupLog {
public:
    SetupLog() = default;
    ~SetupLog();
    SetupLog(const SetupLog&) = delete;
    SetupLog& operator=(const SetupLog&) = delete;

    // Creates the file, or empties one that is there. False when it cannot be created; the last
    // error then tells why (LogOpenErrorText). The folder it goes into is not created. A file
    // that is there but is a link (a reparse point, or one with more than one name) is refused
    // with ERROR_LOG_FILE_IS_LINK and left untouched.
    bool OpenFile(const std::string& path);
    // The same, but what is in the file stays and the lines go after it: for a run that must not
    // disturb the log of another run at work.
    bool AppendToFile(const std::string& path);
    // Creates a new file, never one that is there (nor a link in its place). False when the name
    // is taken (ERROR_FILE_EXISTS) or the file cannot be made.
    bool CreateNewFile(const std::string& path);
    bool FileOpen() const { return file_ != INVALID_HANDLE_VALUE; }
    // The file's path as it was opened; empty while none is.
    const std::string& FilePath() const { return path_; }
    // Entries written while no file is open are kept, time stamps and all, and go first into the
    // file once one is opened: a wizard that gets its log only when its work starts.
    void KeepUntilOpened() { keeping_ = true; }

    // Writes to the caller's console as well: the standard output handed down to us (a pipe or a
    // file of the caller), else the console of the parent process. False when there is neither.
    bool AttachConsole();
    bool ConsoleAttached() const { return console_ != INVALID_HANDLE_VALUE; }

    // One entry: the time stamp and the text in the file, the text alone on the console. A text
    // of several lines (any of CR, LF, CR LF, LF CR breaks a line, as in a message box) is written
    // as several lines, the later ones indented under the first. Never raises: a log that cannot
    // be written must not stop an installation. After the first failed write the file gets
    // nothing more (no line after a gap); the console goes on.
    void Write(const std::string& text) noexcept;
    // The same in the file only: what a person who asked for the usage text need not read.
    void Note(const std::string& text) noexcept;
    // The text on the console only, as it is (the usage text).
    void WriteConsoleText(const std::string& text) noexcept;

    // From now on what would go to the console is kept back instead, for a run whose first line
    // must be its summary (/check), written once it is known.
    void HoldConsole() noexcept;
    // Writes `first` and then what was kept back, and stops holding.
    void ReleaseConsole(const std::string& first) noexcept;
    // Drops what was kept back, and stops holding: a run whose output is one JSON object.
    void DropConsole() noexcept;
    // UTF-8 text on the console as it is: through the console's own wide call when it is one
    // (whatever its code page), else the bytes themselves (a pipe or a file of the caller).
    void WriteConsoleUtf8(const std::string& text) noexcept;

    // The error of the first write to the file that failed; 0 while none has.
    DWORD FileError() const { return fileError_; }

    // The run's outcome in a few words, as its "Outcome:" line gave it (WriteOutcome).
    void SetOutcome(const std::string& outcome) { outcome_ = outcome; }
    const std::string& Outcome() const { return outcome_; }

private:
    bool Open(const std::string& path, bool append);
    void Opened(HANDLE file, const std::string& path);
    void Entry(const std::string& text, bool toConsole) noexcept;
    void ToConsole(const std::string& text);   // with the lock held

    // Lines may come from the console's control handler too, on a thread of their own.
    class Lock {
    public:
        Lock() { InitializeCriticalSection(&section_); }
        ~Lock() { DeleteCriticalSection(&section_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        void Enter() { EnterCriticalSection(&section_); }
        void Leave() { LeaveCriticalSection(&section_); }

    private:
        CRITICAL_SECTION section_;
    };

    Lock lock_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    std::string path_;
    bool keeping_ = false;
    std::string kept_;               // entries written before the file was opened, while keeping_
    HANDLE console_ = INVALID_HANDLE_VALUE;
    bool ownConsoleHandle_ = false;   // opened by us (CONOUT$), not the inherited standard output
    bool holding_ = false;
    std::string held_;               // what HoldConsole kept back
    DWORD fileError_ = 0;
    std::string outcome_;
};

// Gives a run that changes the machine and was given no /log= a log of its own: a new file in the
// system's temporary folder for administrators where Windows has one (GetTempPath2: for SYSTEM
// %windir%\SystemTemp), else the user's (%TEMP%), "<title> <yyyy-mm-dd> <hhmmss> <process id>
// <16 hex digits>.log", the digits drawn from the system's random numbers (`random`, the tests'
// stand-in; null: the system's), drawn again when that name is taken. Made new, so no other run's
// log (nor a file or link someone put in its place) is ever replaced or followed, and nobody can
// make the names before the run does. False, with the last error, when none can be made.
using LogNameRandom = BOOLEAN(WINAPI*)(PVOID buffer, ULONG length);
bool OpenDefaultLog(SetupLog& log, const std::string& title, LogNameRandom random = nullptr);

// What every log says after the program's version, one line each, so that a log read later on
// another machine answers where it ran: the account (and whether its rights are elevated), the
// computer, Windows' version and architecture beside the program's, the offset from UTC of the
// time stamps (local time) and the code page of the log's text.
std::vector<std::string> RunHeader();

// The last error of a log that OpenFile refused because the name is a link to another file. An
// application-defined code (bit 29), so no system error can be taken for it.
constexpr DWORD ERROR_LOG_FILE_IS_LINK = 0x20000001;

// Why OpenFile failed, for the message: the system's text, or ours for a link.
std::string LogOpenErrorText(DWORD error);

// The lines of a text as a message box breaks them.
std::string IndentLines(const std::string& text, const std::string& indent);

// What the installation shows, written to a log: every message as the box would show it, and each
// step. Without an inner face this is the whole face of a quiet run (no window, no box, no
// cursor); with one, the wizard's boxes and cursor still come up and the log gets a copy.
class LogUi : public InstallUi {
public:
    explicit LogUi(SetupLog& log, InstallUi* shown = nullptr) : log_(log), shown_(shown) {}
    void ShowMessage(const std::string& text) override;
    void SetCursor(TCursor cursor) override;
    void Progress(const std::string& line) override;
    bool ReplaceFilesInUse(const std::string& question) override;

private:
    SetupLog& log_;
    InstallUi* shown_;
};
