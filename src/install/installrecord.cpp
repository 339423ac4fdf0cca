#include "install/installrecord.h"

#include "install/FilesInUse.h"

#include "platform/SysUtils.h"

#include <algorithm>

namespace {

// The name of a line is the text before its first "="; a line without "=" has none.
bool NameMatches(const std::string& line, const std::string& name)
{
    const auto equals = line.find('=');
    if (equals == std::string::npos)
        return false;
    // The user's locale decides what counts as the same letter in another case, as it does
    // everywhere else on the system; lengths are passed, so nothing depends on a terminator.
    return CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, line.data(), static_cast<int>(equals), name.data(),
                          static_cast<int>(name.size())) == CSTR_EQUAL;
}

// Splits the text of a record file into lines. The text ends at its first NUL; CR LF, a lone CR
// and a lone LF each end a line (so LF CR ends two), and a break at the very end adds no line.
std::vector<std::string> SplitLines(const std::string& data)
{
    const std::string::size_type end = std::min(data.find('\0'), data.size());
    std::vector<std::string> lines;
    std::string::size_type p = 0;
    while (p < end) {
        const std::string::size_type start = p;
        while (p < end && data[p] != '\r' && data[p] != '\n')
            ++p;
        lines.emplace_back(data, start, p - start);
        if (p < end && data[p] == '\r')
            ++p;
        if (p < end && data[p] == '\n')
            ++p;
    }
    return lines;
}

}  // namespace

std::string TStringList::Values(const std::string& name) const
{
    for (const std::string& line : lines_)
        if (NameMatches(line, name))
            return line.substr(line.find('=') + 1);
    return std::string();
}

void TStringList::SetValue(const std::string& name, const std::string& value)
{
    const auto match = std::find_if(lines_.begin(), lines_.end(),
                                    [&name](const std::string& line) { return NameMatches(line, name); });
    if (value.empty()) {
        if (match != lines_.end())
            lines_.erase(match);
    } else if (match != lines_.end()) {
        *match = name + "=" + value;
    } else {
        lines_.push_back(name + "=" + value);
    }
}

void TStringList::LoadFromFile(const std::string& fileName)
{
    // Others may go on reading the file while it is loaded, but nobody may change it meanwhile.
    UniqueFile file(
        CreateFileA(fileName.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        throw EFOpenError(fileName);

    std::string data;
    char buffer[4096];
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file.Get(), buffer, sizeof buffer, &read, nullptr))
            throw EStreamError("Stream read error");
        if (read == 0)
            break;
        data.append(buffer, read);
    }
    // The list changes only once the whole file has been read.
    lines_ = SplitLines(data);
}

namespace {

std::string RecordText(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

// The new bytes, on the disk, in a file of its own beside the record (made anew); the file is gone
// again when that fails.
enum class Written { Done, NotCreated, ShortOrNotFlushed };

Written WriteNewRecord(const std::string& text, const std::string& newFile) noexcept
{
    UniqueFile file(
        CreateFileA(newFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return Written::NotCreated;
    // A full disk shows as a failed call or as fewer bytes written than given.
    constexpr std::size_t chunkLimit = 1u << 20;
    bool written = true;
    for (std::size_t done = 0; written && done < text.size();) {
        const DWORD chunk = static_cast<DWORD>(std::min(text.size() - done, chunkLimit));
        DWORD count = 0;
        written = WriteFile(file.Get(), text.data() + done, chunk, &count, nullptr) && count == chunk;
        done += chunk;
    }
    // On the disk before it takes the record's place; closing can still report a late failure.
    written = written && FlushFileBuffers(file.Get());
    written = CloseHandle(file.Release()) && written;
    if (!written)
        DeleteFileA(newFile.c_str());
    return written ? Written::Done : Written::ShortOrNotFlushed;
}

// Raises EFCreateError naming the record when its new file could not be made, EWriteError when
// a write fell short or the flush failed.
void RaiseUnlessWritten(Written outcome, const std::string& fileName)
{
    if (outcome == Written::NotCreated)
        throw EFCreateError(fileName);
    if (outcome == Written::ShortOrNotFlushed)
        throw EWriteError();
}

// The new file takes the record's place in one step, which a record that somebody holds open
// refuses (EFCreateError); the new file is then deleted.
void ReplaceRecord(UniqueFile& current, const std::string& fileName, const std::string& newFile)
{
    // The old record is let go only now, for the replacement, which a file that somebody opened
    // in the meantime refuses.
    current.Reset();
    if (!MoveFileExA(newFile.c_str(), fileName.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileA(newFile.c_str());
        throw EFCreateError(fileName);
    }
}

// Another program that holds the record open (in any way) keeps it: ours is opened exclusively
// first, as creating it anew would, and refused as that would be. A missing record is fine.
UniqueFile OpenCurrentRecord(const std::string& fileName)
{
    UniqueFile current(
        CreateFileA(fileName.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!current && GetLastError() != ERROR_FILE_NOT_FOUND)
        throw EFCreateError(fileName);
    return current;
}

}  // namespace

void TStringList::SaveToFile(const std::string& fileName) const
{
    // The record must hold its old bytes or its new ones, never a part: a full disk part-way would
    // otherwise leave it cut off or empty. So the new bytes go into a file beside it, which then
    // replaces it in one step.
    UniqueFile current = OpenCurrentRecord(fileName);
    const std::string newFile = UniqueSibling(fileName, ".new");
    RaiseUnlessWritten(WriteNewRecord(RecordText(lines_), newFile), fileName);
    ReplaceRecord(current, fileName, newFile);
}

RecordSave::RecordSave(const TStringList& list, const std::string& fileName, const std::string& staged)
    : text_(RecordText(list.lines_)), fileName_(fileName),
      newFile_(staged.empty() ? UniqueSibling(fileName, ".new") : staged)
{
    thread_ = CreateThread(nullptr, 0, &RecordSave::Write, this, 0, nullptr);
    if (!thread_)   // no thread to be had: the bytes go down now, on this one
        Write(this);
}

DWORD WINAPI RecordSave::Write(void* save)
{
    RecordSave& self = *static_cast<RecordSave*>(save);
    self.written_ = static_cast<int>(WriteNewRecord(self.text_, self.newFile_));
    return 0;
}

void RecordSave::Wait()
{
    if (thread_) {
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
    }
}

RecordSave::~RecordSave()
{
    Wait();
    if (!committed_ && written_ == static_cast<int>(Written::Done))
        DeleteFileA(newFile_.c_str());
}

void RecordSave::Hand()
{
    Wait();
    RaiseUnlessWritten(static_cast<Written>(written_), fileName_);
    committed_ = true;
}

void RecordSave::Commit()
{
    Wait();
    RaiseUnlessWritten(static_cast<Written>(written_), fileName_);
    committed_ = true;   // from here on the new file is kept only as the record
    UniqueFile current(
        CreateFileA(fileName_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!current && GetLastError() != ERROR_FILE_NOT_FOUND) {
        DeleteFileA(newFile_.c_str());
        throw EFCreateError(fileName_);
    }
    ReplaceRecord(current, fileName_, newFile_);
}
