// Where an installation goes, decided before anything changes.
#include "install/InstallTarget.h"

#include "install/InstallFolder.h"
#include "install/VersionChange.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"
#include "unattended/ExitCodes.h"

#include <cctype>
#include <cstring>

namespace {

// A name that the system takes for a device wherever it stands in a path, with or without an
// extension: "NUL", "nul.txt", "COM1 ".
bool DeviceName(std::string name)
{
    name = name.substr(0, name.find('.'));
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    for (char& c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == "CON" || name == "PRN" || name == "AUX" || name == "NUL" || name == "CONIN$" || name == "CONOUT$")
        return true;
    return name.size() == 4 && (name.compare(0, 3, "COM") == 0 || name.compare(0, 3, "LPT") == 0) &&
           std::isdigit(static_cast<unsigned char>(name[3]));
}

// What is wrong with one part of the path (between separators); empty when nothing is.
std::string PartProblem(const std::string& part)
{
    if (part.empty() || part == "." || part == "..")
        return "";
    if (DeviceName(part))
        return Concat({part, " is the name of a device, which no folder can have"});
    if (part.back() == '.' || part.back() == ' ')
        return Concat({"\"", part, "\" ends in ", part.back() == '.' ? "a dot" : "a blank",
                       ", which Windows drops from a name: another folder would be made"});
    return "";
}

// The characters that no file or folder name can hold, a control character, or a colon anywhere
// but after the drive letter; empty when there is none.
std::string CharacterProblem(const std::string& path, std::string::size_type driveColon)
{
    for (std::string::size_type i = 0; i < path.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (IsDBCSLeadByte(c) && i + 1 < path.size()) {
            ++i;   // a double-byte character: its trail byte is none of these
            continue;
        }
        if (c < ' ')
            return Format("it holds a control character (code %u), which no name can hold", c);
        if (std::strchr("<>|\"?*", c))
            return Format("it holds the character %c, which no file or folder name can hold", c);
        if (c == ':' && i != driveColon)
            return "it holds a colon past the drive, which no folder name can hold";
    }
    return "";
}

}  // namespace

std::string FolderNameProblem(const ProductFiles& product, const std::string& dir)
{
    std::string path = NormalizeInstallDir(dir);
    // The device namespace names devices, never folders.
    if (path.compare(0, 4, "\\\\.\\") == 0)
        return "it names a device (\\\\.\\), not a folder";
    // The long-path prefix adds nothing that matters here.
    if (path.compare(0, 8, "\\\\?\\UNC\\") == 0)
        path = "\\\\" + path.substr(8);
    else if (path.compare(0, 4, "\\\\?\\") == 0)
        path = path.substr(4);
    const bool drive = path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
    const bool network = path.compare(0, 2, "\\\\") == 0;

    // The parts after the drive, or after a share's server and name.
    std::string::size_type at = drive ? 2 : 0;
    int skip = network ? 2 : 0;
    while (at <= path.size()) {
        std::string::size_type end = path.find_first_of("\\/", at);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(at, end - at);
        if (!part.empty() && skip > 0)
            --skip;
        else if (const std::string problem = PartProblem(part); !problem.empty())
            return problem;
        at = end + 1;
    }
    if (const std::string problem = CharacterProblem(path, drive ? 1 : std::string::npos); !problem.empty())
        return problem;
    // The wizard's length rule, on the text as given (blanks counted); a bare drive left after the
    // blanks and the backslash are dropped would be that drive's current folder, whatever it is.
    if (dir.size() <= 3 || (drive && path.size() == 2))
        return "it is too short: it names a drive, its root or a folder of 3 characters or fewer, and an "
               "installation folder needs more";
    if (drive) {
        const char root[] = {path[0], ':', '\\', '\0'};
        if (GetDriveTypeA(root) == DRIVE_NO_ROOT_DIR)
            return Concat({"this computer has no drive ", std::string_view(root, 2)});
    }
    std::string full;
    const std::size_t length = std::max(path.size(), ExpandFullPath(path, full) ? full.size() : 0);
    if (length > LongestInstallDir(product))
        return Format("it is too long: %u characters, of at most %u, so that the product's file names fit after it",
                      static_cast<unsigned>(length), static_cast<unsigned>(LongestInstallDir(product)));
    return "";
}

bool SameFolder(const std::string& a, const std::string& b)
{
    return SameFile(InstallationFolder(a), InstallationFolder(b));
}

QuietTarget DecideQuietTarget(const ProductFiles& product, bool dirGiven, const std::string& directory,
                              const std::string& recordFile)
{
    QuietTarget target;
    const InstalledProduct installed = FindInstalledProduct(product);
    if (installed.Orphaned())
        target.notes.push_back(OrphanedEntryNote(product, installed));
    if (dirGiven) {
        target.folder = directory;
        if (installed.present && !SameFolder(directory, installed.location)) {
            const std::string version = InstalledVersion(installed.location);
            const std::string there = InstallationFolder(installed.location);
            const std::string here = InstallationFolder(directory);
            target.exitCode = ExitInstalledElsewhere;
            target.refusal = Concat(
                {product.title, " ", version.empty() ? "(version unknown)" : version, " is installed in ", there,
                 ", and a computer has one installation of it: the component's registration serves every site. "
                 "Nothing was changed in ",
                 here, ". To upgrade that installation, run Setup again without /dir= (or with /dir=\"", there,
                 "\"); to install in ", here, " instead, remove it first: \"", JoinPath(there, "Setup.exe"),
                 "\" /uninstall /quiet"});
            target.outcome = Concat({product.title, " is installed in another folder, ", there, "; nothing was changed"});
        }
        return target;
    }
    // Without /dir= the installation is where the product is installed: a record beside the
    // program (a distribution folder's, which pre-fills the wizard) names no second one.
    if (installed.present) {
        target.folder = InstallationFolder(installed.location);
        if (!directory.empty() && !SameFolder(directory, installed.location))
            target.notes.push_back(Concat({"The installation record ", recordFile, " names ", directory, ", but ",
                                           product.title, " is installed in ", target.folder,
                                           ": this run installs there"}));
        return target;
    }
    target.folder = directory;
    if (directory.empty()) {
        target.exitCode = ExitBadCommandLine;
        target.refusal = Concat({"No installation directory: give one with /dir=<directory>, or run the Setup.exe of an "
                                 "installation (its ",
                                 product.RecordName(), " names the directory)."});
        target.outcome = "no directory";
        return target;
    }
    if (const std::string problem = FolderNameProblem(product, directory); !problem.empty()) {
        target.exitCode = ExitInstallFailed;
        target.refusal = Concat({"The installation record ", recordFile, " names ", directory,
                                 ", which cannot be an installation folder: ", problem, "."});
        target.outcome = "directory refused";
    }
    return target;
}

std::string OrphanedEntryNote(const ProductFiles& product, const InstalledProduct& before)
{
    if (!before.Orphaned())
        return "";
    return Concat({"The list of installed programs names ", before.location, ", which no longer holds an installation (no ",
                   product.RecordName(), " there): this installation replaces its entry and the registration"});
}

std::string FormerInstallationNote(const ProductFiles& product, const InstalledProduct& before, const std::string& dir)
{
    if (!before.present || SameFolder(before.location, dir))
        return "";
    const std::string there = InstallationFolder(before.location);
    return Concat({"The installation in ", there, " remains, with its files and record; the component is now registered "
                   "from ",
                   JoinPath(InstallationFolder(dir), product.toRegister.front()),
                   ", and the list of installed programs names this folder. To remove the one in ", there, ", run \"",
                   JoinPath(there, "Setup.exe"), "\" /uninstall /dir=\"", there,
                   "\", which leaves this installation's registration and entry alone"});
}
