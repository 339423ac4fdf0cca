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
    const std::string warning = "Accounts other than administrators can write to " + dir + " (" + names +
                                "): they could replace the component that the web server loads. The folder was there "
                                "before and keeps its permissions.";
    ui.warnings.push_back(warning);
    std::string logged = warning;
    logged[0] = 'a';   // within the log's line
    ui.Progress("Warning: " + logged);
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
    return true;
}
