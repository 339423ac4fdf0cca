// The folder step of the installation.
#include "InstallFolder.h"

#include "SetupWiz.h"
#include "platform/FileCtrl.h"
#include "platform/FolderSecurity.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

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
    ui.Progress("Warning: accounts other than administrators can write to " + dir + " (" + names +
                "): they could replace the component that the web server loads. The folder was there before and "
                "keeps its permissions.");
}

}  // namespace

std::size_t LongestInstallDir()
{
    std::size_t longestName = InstallRecordName().size();
    for (const char* file : FilesToCopy)
        longestName = std::max(longestName, std::strlen(file));
    // The directory, a backslash, the name and the terminator.
    return MAX_PATH - 2 - longestName;
}

bool MakeInstallFolder(const std::string& dir, InstallUi& ui)
{
    // Refused before anything is looked up: a text of thousands of parts costs nothing then.
    std::string full;
    const std::size_t length = std::max(dir.size(), ExpandFullPath(dir, full) ? full.size() : 0);
    if (length > LongestInstallDir()) {
        ui.ShowMessage("The installation directory is too long: " + std::to_string(length) +
                       " characters, of at most " + std::to_string(LongestInstallDir()) + ". Choose a shorter one.");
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
    // The usual permissions go without saying; ones made without the parent's readers do not.
    if (!permissions.ParentError().empty())
        ui.Progress("The permissions of " + ExtractFilePath(missing.back()) + " could not be read (" +
                    permissions.ParentError() + "); the new folders give " + permissions.Description());
    return true;
}
