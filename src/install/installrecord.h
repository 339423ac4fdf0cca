// The installation record: an ordered list of text lines read as name=value pairs, loaded from
// and saved to a text file of CR LF lines.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

class TStringList {
public:
    int Count() const { return static_cast<int>(lines_.size()); }
    const std::string& operator[](int index) const { return lines_[static_cast<std::size_t>(index)]; }
    void Add(const std::string& line) { lines_.push_back(line); }
    void Clear() { lines_.clear(); }

    // The value of the first line whose name matches (letter case ignored); empty when none does.
    std::string Values(const std::string& name) const;
    // Replaces the first matching line in place, or appends one; an empty value removes it.
    void SetValue(const std::string& name, const std::string& value);

    // Raises EFOpenError and keeps the list when the file cannot be opened.
    void LoadFromFile(const std::string& fileName);
    // Replaces the file as a whole: after a failure it still holds its old bytes (or is still
    // absent). Raises EFCreateError when the file cannot be created or replaced (another program
    // holds it open, for one), EWriteError when a write falls short.
    void SaveToFile(const std::string& fileName) const;

private:
    friend class RecordSave;
    std::vector<std::string> lines_;
};

// Saving the record in two halves, so that the slow one can go on while the installation does
// other work: the constructor writes the new bytes into a file beside the record and flushes them
// to the disk, on a thread of its own; Commit waits for that and puts the file in the record's
// place, with SaveToFile's outcome and errors. Without a Commit, the file beside it goes again.
class RecordSave {
public:
    // `staged`: the file beside the record that gets the new bytes; a name of its own when empty.
    RecordSave(const TStringList& list, const std::string& fileName, const std::string& staged = std::string());
    ~RecordSave();
    RecordSave(const RecordSave&) = delete;
    RecordSave& operator=(const RecordSave&) = delete;

    void Commit();
    // Waits for the new bytes and raises as Commit would when they are not on the disk; the file
    // beside the record is then the caller's, to put in the record's place itself.
    void Hand();

private:
    static DWORD WINAPI Write(void* save);
    void Wait();

    const std::string text_;
    const std::string fileName_;
    const std::string newFile_;
    int written_ = 0;   // the writer's outcome, read once the thread has ended
    HANDLE thread_ = nullptr;
    bool committed_ = false;
};
