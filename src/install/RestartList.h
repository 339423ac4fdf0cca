// The restart's list: what Windows does to files when it next starts, before any program runs
// (the value PendingFileRenameOperations of the Session Manager's key). Every part of the setup
// program that leaves an operation to the restart, takes one off or asks what is due goes through
// here, so that no installation or removal forgets what an earlier one left there.
//
// The list is shared with every other program on the machine. It is read and written as UTF-16
// (other programs' paths need not fit our ANSI code page), changed only by taking out whole
// pairs, and every other byte of it stays as it was: other programs' operations, their order, the
// "!" that marks a replacement, the terminating empty strings. It is read once, when first needed,
// and written only when something is taken off, right after a fresh read.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

class InstallUi;
class PathKey;

class RestartList {
public:
    RestartList();
    ~RestartList();
    RestartList(const RestartList&) = delete;
    RestartList& operator=(const RestartList&) = delete;

    // Leaves `path` (a file, or a folder that will be empty by then) to be deleted when Windows next
    // starts. False when the system refuses; the last error tells why.
    bool ScheduleDeletion(const std::string& path);
    // Leaves `staged` to replace `target` when Windows next starts.
    bool ScheduleReplacement(const std::string& staged, const std::string& target);

    // True when the list deletes `path` (the same file, however spelled) at the restart.
    bool DeletionPending(const std::string& path);

    // Before `path` is written or removed: takes off the list every operation that would change it
    // at the restart (its deletion, a move of it elsewhere, a replacement into it), so that the
    // restart undoes nothing of what is done now. A staged copy that one of our replacements was
    // to move into place ("<path>~<16 hex digits>.new") goes too: deleted, or, when something holds
    // it, left to the restart to delete. Each operation taken off goes to ui.Progress with `why`.
    // Raises an Exception when the list cannot be changed.
    void TakeOff(const std::string& path, const std::string& why, InstallUi& ui);

    // Takes back the replacement of `target` by `staged` that this program left to the restart, and
    // nothing else. True when it is off the list (or was never on it); false, with the last error,
    // when the list cannot be changed.
    bool Withdraw(const std::string& staged, const std::string& target);

    // The value's bytes as they are stored, and how this list reads them: for tests, which build
    // lists of their own.
    struct Operation {
        std::size_t begin = 0;   // byte offsets of the pair in the value: its source's first byte,
        std::size_t end = 0;     // and the byte after its target's terminator
        std::wstring source;     // as stored ("\??\C:\dir\file")
        std::wstring target;     // as stored: empty for a deletion, "!" first for a replacement
    };
    static std::vector<Operation> Parse(const std::string& value);
    // The value without the given pairs (indexes into Parse's result); empty when nothing but
    // terminators would be left.
    static std::string Without(const std::string& value, const std::vector<Operation>& operations,
                               const std::vector<std::size_t>& removed);
    // The Win32 path of a stored name ("\??\C:\x" -> "C:\x", "\??\UNC\s\x" -> "\\s\x"); the "!" of
    // a replacement's target is not part of it.
    static std::wstring Win32Path(const std::wstring& stored);

private:
    LONG Read(std::string& value, DWORD& type) const;
    void Load();
    void Set(std::string value);
    void Add(std::wstring source, std::wstring target);
    const PathKey& KeyOf(std::size_t operation, bool target);
    bool MayBe(std::size_t operation, bool target, const std::wstring& name) const;
    // The operations on `path` (deletions only, or any that changes it); `key` is made when needed.
    std::vector<std::size_t> Touching(const std::string& path, std::unique_ptr<PathKey>& key, bool deletionsOnly);
    // Writes the list without the operations found (fresh from the system); the system's status.
    LONG WriteWithout(const std::vector<std::size_t>& found);

    bool loaded_ = false;
    std::string value_;   // as last read or written
    DWORD type_ = REG_MULTI_SZ;
    std::vector<Operation> operations_;
    std::vector<std::unique_ptr<PathKey>> keys_;   // source and target of each operation, when first needed
};
