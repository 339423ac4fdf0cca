// The journal of a run that changes an installation: what it is about to do and what it replaces,
// written into the installation folder before its first change and kept there until the run is
// complete or has undone itself. A run that is killed half-way (a deployment tool's time-out, a
// power cut) cannot undo itself; the next run that would change the installation reads the journal
// and does it for it.
//
// The plan is written once, through to the disk, before anything changes; then one line each time
// the run passes a point from which its undo differs (its first change, the new component's own
// unregistration, completion). Everything the undo needs is in the plan: the names the new files
// are staged under, the names the old ones are moved aside to, the registry keys as they were. What
// the run had done by the time it stopped is read off the disk, so the undo can run any number of
// times and end in the same state.
#pragma once

#include "install/ProductFiles.h"
#include "platform/SysUtils.h"

#include <windows.h>

#include <string>
#include <vector>

// One product file (or the record) of the run.
struct JournalFile {
    std::string target;   // where it is installed
    std::string staged;   // the new bytes beside it, under a name of the run's own; empty: it is left as it is
    std::string aside;    // the name the old file is moved to while the run works; empty: there was none
    bool atRestart = false;   // held open: the staged file replaces the target only when Windows next starts
};

// A registry key of values only (no subkeys), as it was before the run: the entry in the list of
// installed programs, the event source.
struct RegistrySnapshot {
    std::wstring key;      // under HKEY_LOCAL_MACHINE
    REGSAM view = 0;       // 0, KEY_WOW64_32KEY or KEY_WOW64_64KEY
    bool existed = false;
    struct Value {
        std::wstring name;
        DWORD type = REG_NONE;
        std::string data;   // as stored
    };
    std::vector<Value> values;

    // The key as it is now. A key that cannot be read is taken as absent when the system says it is
    // not there; any other error raises, before anything is changed.
    static RegistrySnapshot Take(const std::wstring& key, REGSAM view);
    // Puts the key back as it was: deleted when it was not there, else emptied of every value and
    // given the old ones. The system's status.
    LONG Restore() const;
};

struct JournalPlan {
    std::string folder;                     // the installation folder
    std::string from;                       // the version it held ("" for none), for the log
    std::string to;                         // the version the run installs
    std::vector<std::string> madeFolders;   // made by the run, deepest first
    std::vector<JournalFile> files;         // in the order the run changes them
    std::vector<std::string> components;    // the files the run registers (full paths)
    bool reregister = false;                // the components were installed before: registered again on undo
    std::vector<RegistrySnapshot> keys;
};

// How far the run got; each later stage is written only once the run is past it.
enum class JournalStage {
    Prepared,        // the plan is written: nothing installed has changed (staged copies may lie there)
    Changing,        // files, registration, record, entry and event source may have changed
    Unregistering,   // the undo has begun the new component's own unregistration (once only: it may
                     // be what ended the last attempt)
    Complete,        // the run is complete; only its leftovers (old copies) may remain
};

// The journal's file in an installation folder: "<component>.jnl" (no longer than the product's own
// names, so it fits wherever they do).
std::string JournalPath(const ProductFiles& product, const std::string& folder);

// The journal's permissions: the system and the administrators only, full access, nothing handed
// down from the folder (a protected list).
UniqueLocal JournalSecurity();

// The journal file of a running run: made anew (never over another), readable by administrators
// and the system only, each write through to the disk before the run goes on.
class InstallJournal {
public:
    InstallJournal() = default;
    InstallJournal(const InstallJournal&) = delete;
    InstallJournal& operator=(const InstallJournal&) = delete;
    ~InstallJournal();

    // Writes the plan into `path`. False, with the system's error as the last error, when it cannot.
    bool Begin(const std::string& path, const ProductFiles& product, const JournalPlan& plan);
    // Takes over the journal an interrupted run left at `path` (for its undo).
    bool Resume(const std::string& path);
    // Writes that the run got this far. False, with the last error, when that could not be written.
    bool Mark(JournalStage stage);
    // Deletes the journal: the run is complete or undone. False, with the last error, when it stays.
    bool Remove();
    bool Active() const { return file_ != INVALID_HANDLE_VALUE; }
    const std::string& Path() const { return path_; }

private:
    bool Append(const std::string& text);
    HANDLE file_ = INVALID_HANDLE_VALUE;
    std::string path_;
};

// What a journal left in a folder says.
struct JournalRead {
    enum class Kind { None, Read, Damaged } kind = Kind::None;
    JournalPlan plan;
    JournalStage stage = JournalStage::Prepared;
    std::string problem;   // Damaged: why it cannot be read
};
JournalRead ReadJournal(const ProductFiles& product, const std::string& path);

// The journal's text and its reading, for tests.
std::string JournalText(const ProductFiles& product, const JournalPlan& plan);
std::string JournalStageLine(JournalStage stage);
JournalRead ParseJournal(const ProductFiles& product, const std::string& text);
