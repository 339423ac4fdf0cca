// The folder step of the installation.
#include "install/InstallFolder.h"

#include "install/FilesInUse.h"

#include "install/InstallUi.h"
#include "platform/FileCtrl.h"
#include "platform/FolderSecurity.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Blanks and control characters (codes 0 to 32) removed at both ends.
std::string TrimBlanks(const std::string& text)
{
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    std::string::size_type first = 0;
    std::string::size_type last = text.size();
    while (first < last && blank(text[first]))
        ++first;
    while (last > first && blank(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

// The folders that making `dir` would create, deepest first: the path and each parent that is
// not there yet, by the parent rule of MakeDirectoryPath. Only called for a directory no longer
// than LongestInstallDir, so the copies stay small.
std::vector<std::string> MissingFolders(std::string dir)
{
    std::vector<std::string> missing;
    while (dir.size() >= 3 && !DirectoryPresent(dir)) {
        missing.push_back(dir);
        std::string parent = ExtractFilePath(dir);
        if (parent == dir)
            break;
        if (!parent.empty() && LastDelimiter("\\", parent) == parent.size() - 1)
            parent.pop_back();
        dir = parent;
    }
    return missing;
}

// A warning goes to the caller's final word as a sentence, and to the log (and a quiet run's
// console) as a line of its own.
void Warn(const std::string& warning, InstallUi& ui)
{
    ui.warnings.push_back(warning);
    std::string logged = warning;
    logged[0] = 'a';   // within the log's line: "Warning: accounts ..."
    ui.Progress("Warning: " + logged);
}

void ReportWriters(const std::string& dir, InstallUi& ui)
{
    std::vector<std::string> writers;
    std::string error;
    if (!NonAdministratorWriters(dir, writers, error)) {
        ui.Progress("The permissions of " + dir + " could not be read: " + error);
        return;
    }
    if (writers.empty())
        return;
    std::string names;
    for (const std::string& writer : writers)
        names += (names.empty() ? "" : ", ") + writer;
    Warn("Accounts other than administrators can write to " + dir + " (" + names +
             "): they could replace the component that the web server loads. The folder was there before and keeps "
             "its permissions.",
         ui);
}

// The folders above `path` (a full path), nearest first, up to and with the drive's or the
// share's root.
std::vector<std::string> FoldersAbove(std::string path)
{
    std::vector<std::string> above;
    while (path.size() > 3 && LastDelimiter("\\", path) == path.size() - 1)
        path.pop_back();
    while (!IsRootFolder(path)) {
        std::string parent = ExtractFilePath(path);
        if (parent.empty() || parent.size() >= path.size())
            break;
        if (!IsRootFolder(parent))
            parent.pop_back();
        above.push_back(parent);
        path = parent;
    }
    return above;
}

// Whether `folder` holds nothing but the entry `name`.
bool HoldsOnly(const std::string& folder, const std::string& name)
{
    WIN32_FIND_DATAA found;
    const HANDLE find = FindFirstFileA(JoinPath(folder, "*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return false;
    bool only = true;
    do {
        const std::string entry = found.cFileName;
        if (entry != "." && entry != ".." && lstrcmpiA(entry.c_str(), name.c_str()) != 0)
            only = false;
    } while (only && FindNextFileA(find, &found));
    FindClose(find);
    return only;
}

// Whoever could take the installation folder away and put their own in its place, through one of
// the folders that were there above it (`kept`: the nearest folder of the path that Setup did
// not make itself, whose own permissions are judged as a folder that was there).
void ReportSwappers(const std::string& dir, const std::string& kept, InstallUi& ui)
{
    std::vector<SwappableFolder> found;
    std::string below = FullPath(kept);
    bool only = true;   // each folder so far holds nothing but the path down to the installation
    for (const std::string& folder : FoldersAbove(below)) {
        only = only && HoldsOnly(folder, ExtractFileName(below));
        below = folder;
        std::vector<FolderSwapper> swappers;
        std::string error;
        if (!FolderSwappers(folder, IsRootFolder(folder), swappers, error))
            ui.Progress("The permissions of " + folder + " could not be read: " + error);
        else if (!swappers.empty())
            found.insert(found.begin(), {folder, std::move(swappers), only});
    }
    if (!found.empty())
        Warn(SwapWarning(dir, found), ui);
}

// The message of a folder the system would not make, as the wizard shows it; the log gets the
// system's reason first (access denied, the disk full, a file in the way).
void CannotCreate(const std::string& dir, InstallUi& ui)
{
    const DWORD error = GetLastError();
    ui.Progress(Concat({"The system could not create ", dir, ": ", SysErrorMessage(error), Format(" (error %lu)", error)}));
    ui.ShowMessage("Could not create directory " + dir + ".");
}

}  // namespace

std::string NormalizeInstallDir(const std::string& directoryText)
{
    std::string dir = TrimBlanks(directoryText);
    // One trailing backslash goes (a second one stays); the trail byte of a double-byte
    // character is not a backslash.
    if (!dir.empty() && LastDelimiter("\\", dir) == dir.size() - 1)
        dir.pop_back();
    return dir;
}

std::string InstallationFolder(const std::string& directoryText)
{
    std::string dir = NormalizeInstallDir(directoryText);
    if (dir.empty())
        return dir;
    // "C:" alone names the current directory of drive C; the removal means the drive's root.
    if (dir.size() == 2 && dir[1] == ':')
        dir += '\\';
    return FullPath(dir);
}

bool IsRootFolder(const std::string& fullPath)
{
    std::string path = fullPath;
    if (path.rfind("\\\\?\\UNC\\", 0) == 0)
        path = "\\\\" + path.substr(8);
    else if (path.rfind("\\\\?\\", 0) == 0)
        path = path.substr(4);
    while (path.size() > 3 && LastDelimiter("\\", path) == path.size() - 1)
        path.pop_back();
    if (path.size() <= 3 && path.size() >= 2 && path[1] == ':')
        return true;
    if (path.rfind("\\\\", 0) == 0) {
        // \\server\share: no backslash after the share's name.
        const std::string::size_type server = path.find('\\', 2);
        return server == std::string::npos || path.find('\\', server + 1) == std::string::npos;
    }
    return false;
}

namespace {

// An account as icacls takes it: its name (`name`, else looked up from `sid`), or "*" and its SID
// where it has none.
std::string IcaclsAccount(const std::string& name, const std::string& sid)
{
    const std::string shown = name.empty() ? AccountName(sid) : name;
    return shown == sid ? "*" + sid : shown;
}

// Appends the phrases chosen, as "a", "a and b" or "a, b and c".
void AppendListed(std::string& text, const char* const phrases[], const bool chosen[], int count)
{
    const int total = static_cast<int>(std::count(chosen, chosen + count, true));
    int left = total;
    for (int i = 0; i < count; ++i) {
        if (!chosen[i])
            continue;
        if (left-- != total)
            text += left == 0 ? " and " : ", ";
        text += phrases[i];
    }
}

}  // namespace

std::string SwapWarning(const std::string& dir, const std::vector<SwappableFolder>& above)
{
    static const char* const mayPhrases[] = {"delete what lies in it", "rename it", "change its permissions",
                                             "change its owner"};
    std::string text = "Accounts other than administrators could put a folder of their own in place of ";
    text += dir;
    text += ", whose component the web server would load and whose Setup.exe the list of installed programs would "
            "start as administrator.";
    std::string commands, shared;
    bool sharedMany = false;
    for (const SwappableFolder& folder : above) {
        text += " In ";
        text += folder.folder;
        text += ", ";
        std::string readers;
        bool owned = false, inherited = false;
        for (std::size_t i = 0; i < folder.swappers.size(); ++i) {
            const FolderSwapper& swapper = folder.swappers[i];
            if (i > 0)
                text += "; ";
            text += swapper.account;
            if (swapper.owner)
                text += swapper.rights ? " owns it and" : " owns it";
            if (swapper.rights) {
                const bool may[] = {(swapper.rights & FILE_DELETE_CHILD) != 0, (swapper.rights & DELETE) != 0,
                                    (swapper.rights & WRITE_DAC) != 0, (swapper.rights & WRITE_OWNER) != 0};
                text += " may ";
                AppendListed(text, mayPhrases, may, 4);
                readers += Concat({" \"", IcaclsAccount(swapper.account, swapper.sid), ":(OI)(CI)RX\""});
            }
            owned = owned || swapper.owner;
            inherited = inherited || swapper.inherited;
        }
        text += '.';
        if (!folder.onlyTheInstallation) {
            sharedMany = !shared.empty();
            shared += (shared.empty() ? "" : " and ") + folder.folder;
            continue;
        }
        // The owner first: an owner who is not an administrator could undo what follows. Entries the
        // folder inherits are made its own before they are replaced; the administrators keep full
        // control, whatever the replaced entries gave them.
        const std::string icacls = "\nicacls \"" + folder.folder + "\"";
        if (owned)
            commands += Concat({icacls, " /setowner \"", IcaclsAccount("", "S-1-5-32-544"), "\""});
        if (inherited)
            commands += icacls + " /inheritance:d";
        if (!readers.empty())
            commands += Concat({icacls, " /grant:r \"", IcaclsAccount("", "S-1-5-18"), ":(OI)(CI)F\" \"",
                                IcaclsAccount("", "S-1-5-32-544"), ":(OI)(CI)F\"", readers});
    }
    if (!shared.empty()) {
        // Locking a folder that other programs use would lock them out: the fix is another place.
        char drive[MAX_PATH] = "C:";
        const DWORD length = GetEnvironmentVariableA("SystemDrive", drive, sizeof drive);
        if (length == 0 || length >= sizeof drive)
            lstrcpyA(drive, "C:");
        return Concat({text, " ", shared, sharedMany ? " hold" : " holds",
                       " more than this installation, so changing its permissions would lock out whatever else uses it: "
                       "install into a folder below one that only administrators can change, such as ",
                       drive, "\\Program Files or ", drive, "\\inetpub."});
    }
    text += above.size() == 1 ? " To leave that folder" : " To leave those folders";
    text += " to the administrators, the accounts named keeping the right to read, run as administrator:";
    return text + commands;
}

std::size_t LongestInstallDir(const ProductFiles& product)
{
    // The names the installation gives its staged and moved-aside copies and its journal too.
    std::size_t longestName = std::max(product.RecordName().size(), UniqueNameLength);
    for (const char* file : product.toCopy)
        longestName = std::max(longestName, std::strlen(file));
    // The directory, a backslash, the name and the terminator.
    return MAX_PATH - 2 - longestName;
}

bool MakeInstallFolder(const ProductFiles& product, const std::string& dir, InstallUi& ui, bool* made,
                       std::vector<std::string>* folders)
{
    if (made)
        *made = false;
    // Refused before anything is looked up: a text of thousands of parts costs nothing then.
    std::string full;
    const std::size_t length = std::max(dir.size(), ExpandFullPath(dir, full) ? full.size() : 0);
    if (length > LongestInstallDir(product)) {
        ui.ShowMessage("The installation directory is too long: " + std::to_string(length) +
                       " characters, of at most " + std::to_string(LongestInstallDir(product)) + ". Choose a shorter one.");
        return false;
    }

    if (DirectoryPresent(dir)) {
        ReportWriters(dir, ui);
        ReportSwappers(dir, dir, ui);
        return true;
    }
    const std::vector<std::string> missing = MissingFolders(dir);
    if (missing.empty()) {
        // Nothing the rule would make (a path it takes as made, or one that raises).
        if (!MakeDirectoryPath(dir)) {
            CannotCreate(dir, ui);
            return false;
        }
        return true;
    }
    // The permissions come from the nearest folder that is there, above the first one made.
    FolderPermissions permissions = FolderPermissions::ForNewFoldersUnder(ExtractFilePath(missing.back()));
    const bool madeAll = MakeDirectoryPath(dir, permissions.Attributes());
    const DWORD error = GetLastError();
    if (folders)
        for (const std::string& folder : missing)
            if (DirectoryPresent(folder))
                folders->push_back(folder);
    if (!madeAll) {
        SetLastError(error);
        CannotCreate(dir, ui);
        return false;
    }
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder)
        if (DirectoryPresent(*folder))
            ui.Progress("Created folder " + *folder);
    if (made)
        *made = true;
    // The usual permissions go without saying; ones made without the parent's readers do not.
    if (!permissions.ParentError().empty())
        ui.Progress("The permissions of " + ExtractFilePath(missing.back()) + " could not be read (" +
                    permissions.ParentError() + "); the new folders give " + permissions.Description());
    // Nobody else can write into the new folders, but the folders above them may still let
    // someone take them away.
    ReportSwappers(dir, missing.back(), ui);
    return true;
}
