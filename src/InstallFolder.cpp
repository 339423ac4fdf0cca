// The folder step of the installation.
#include "InstallFolder.h"

#include "InstallUi.h"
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

// Whoever could take the installation folder away and put their own in its place, through one of
// the folders that were there above it (`kept`: the nearest folder of the path that Setup did
// not make itself, whose own permissions are judged as a folder that was there).
void ReportSwappers(const std::string& dir, const std::string& kept, InstallUi& ui)
{
    std::vector<SwappableFolder> found;
    for (const std::string& folder : FoldersAbove(FullPath(kept))) {
        std::vector<FolderSwapper> swappers;
        std::string error;
        if (!FolderSwappers(folder, IsRootFolder(folder), swappers, error))
            ui.Progress("The permissions of " + folder + " could not be read: " + error);
        else if (!swappers.empty())
            found.insert(found.begin(), {folder, std::move(swappers)});
    }
    if (!found.empty())
        Warn(SwapWarning(dir, found), ui);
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

// "a, b and c"
std::string Listed(const std::vector<std::string>& items)
{
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return text;
}

}  // namespace

std::string SwapWarning(const std::string& dir, const std::vector<SwappableFolder>& above)
{
    std::string text = "Accounts other than administrators could put a folder of their own in place of " + dir +
                       ", whose component the web server would load and whose Setup.exe the list of installed "
                       "programs would start as administrator.";
    std::string commands;
    for (const SwappableFolder& folder : above) {
        std::vector<std::string> who;
        std::string readers;
        bool owned = false, inherited = false;
        for (const FolderSwapper& swapper : folder.swappers) {
            std::vector<std::string> may;
            if (swapper.rights & FILE_DELETE_CHILD)
                may.push_back("delete what lies in it");
            if (swapper.rights & DELETE)
                may.push_back("rename it");
            if (swapper.rights & WRITE_DAC)
                may.push_back("change its permissions");
            if (swapper.rights & WRITE_OWNER)
                may.push_back("change its owner");
            std::vector<std::string> does;
            if (swapper.owner)
                does.push_back("owns it");
            if (!may.empty())
                does.push_back("may " + Listed(may));
            who.push_back(swapper.account + " " + Listed(does));
            owned = owned || swapper.owner;
            inherited = inherited || swapper.inherited;
            if (swapper.rights != 0)
                readers += " \"*" + swapper.sid + ":(OI)(CI)RX\"";
        }
        std::string clauses;
        for (const std::string& clause : who)
            clauses += (clauses.empty() ? "" : "; ") + clause;
        text += " In " + folder.folder + ", " + clauses + ".";
        // The owner first: an owner who is not an administrator could undo what follows. Entries the
        // folder inherits are made its own before they are replaced; the administrators keep full
        // control, whatever the replaced entries gave them.
        const std::string icacls = "\nicacls \"" + folder.folder + "\"";
        if (owned)
            commands += icacls + " /setowner *S-1-5-32-544";
        if (inherited)
            commands += icacls + " /inheritance:d";
        if (!readers.empty())
            commands += icacls + " /grant:r \"*S-1-5-18:(OI)(CI)F\" \"*S-1-5-32-544:(OI)(CI)F\"" + readers;
    }
    return text + " To leave " + (above.size() == 1 ? "that folder" : "those folders") +
           " to the administrators, the accounts named keeping the right to read, run as administrator:" + commands;
}

std::size_t LongestInstallDir(const ProductFiles& product)
{
    std::size_t longestName = product.RecordName().size();
    for (const char* file : product.toCopy)
        longestName = std::max(longestName, std::strlen(file));
    // The directory, a backslash, the name and the terminator.
    return MAX_PATH - 2 - longestName;
}

bool MakeInstallFolder(const ProductFiles& product, const std::string& dir, InstallUi& ui, bool* made)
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
            ui.ShowMessage("Could not create directory " + dir + ".");
            return false;
        }
        return true;
    }
    // The permissions come from the nearest folder that is there, above the first one made.
    FolderPermissions permissions = FolderPermissions::ForNewFoldersUnder(ExtractFilePath(missing.back()));
    if (!MakeDirectoryPath(dir, permissions.Attributes())) {
        ui.ShowMessage("Could not create directory " + dir + ".");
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
