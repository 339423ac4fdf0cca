#include "installrecord.h"

#include "platform/SysUtils.h"

#include <algorithm>
#include <exception>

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

// The new bytes, on the disk, in "<record>.new" beside the record (made anew). Raises
// EFCreateError naming the record when that file cannot be made, EWriteError when a write falls
// short or the flush fails; the file is gone then.
void WriteNewRecord(const std::string& text, const std::string& fileName, const std::string& newFile)
{
    UniqueFile file(
        CreateFileA(newFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        throw EFCreateError(fileName);
    bool written = false;
    ScopeExit removeNewFile([&] {
        if (!written) {
            file.Reset();
            DeleteFileA(newFile.c_str());
        }
    });

    // A full disk shows as a failed call or as fewer bytes written than given.
    constexpr std::size_t chunkLimit = 1u << 20;
    for (std::size_t done = 0; done < text.size();) {
        const DWORD chunk = static_cast<DWORD>(std::min(text.size() - done, chunkLimit));
        DWORD count = 0;
        if (!WriteFile(file.Get(), text.data() + done, chunk, &count, nullptr) || count != chunk)
            throw EWriteError();
        done += chunk;
    }
    // On the disk before it takes the record's place; closing can still report a late failure.
    if (!FlushFileBuffers(file.Get()) || !CloseHandle(file.Release()))
        throw EWriteError();
    written = true;
}

// "<record>.new" takes the record's place in one step, which a record that somebody holds open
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
    const std::string newFile = fileName + ".new";
    WriteNewRecord(RecordText(lines_), fileName, newFile);
    ReplaceRecord(current, fileName, newFile);
}

// The writer's thread: the text in, the outcome out.
struct RecordSave::Work {
    std::string text;
    std::string fileName;
    std::string newFile;
    std::exception_ptr failure;
};

RecordSave::RecordSave(const TStringList& list, const std::string& fileName)
    : work_(std::make_unique<Work>(Work{RecordText(list.lines_), fileName, fileName + ".new", nullptr}))
{
    thread_ = CreateThread(
        nullptr, 0,
        [](void* parameter) -> DWORD {
            Work& work = *static_cast<Work*>(parameter);
            try {
                WriteNewRecord(work.text, work.fileName, work.newFile);
            } catch (...) {
                work.failure = std::current_exception();
            }
            return 0;
        },
        work_.get(), 0, nullptr);
    if (!thread_) {
        // No thread to be had: the bytes go down now, on this one.
        try {
            WriteNewRecord(work_->text, work_->fileName, work_->newFile);
        } catch (...) {
            work_->failure = std::current_exception();
        }
    }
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
    if (!committed_ && !work_->failure)
        DeleteFileA(work_->newFile.c_str());
}

void RecordSave::Commit()
{
    Wait();
    if (work_->failure)
        std::rethrow_exception(work_->failure);
    committed_ = true;   // from here on the new file is ReplaceRecord's to keep or delete
    UniqueFile current;
    try {
        current = OpenCurrentRecord(work_->fileName);
    } catch (...) {
        DeleteFileA(work_->newFile.c_str());
        throw;
    }
    ReplaceRecord(current, work_->fileName, work_->newFile);
}
