// Where an installation goes, decided before anything changes: a folder name that can never be an
// installation folder, and the one installation a machine has (the component's registration is
// machine-wide: whichever folder registered it last serves every page).
#pragma once

#include "install/ProductFiles.h"
#include "install/UninstallEntry.h"

#include <string>
#include <vector>

// Why `dir` (as a run uses it: variables expanded; blanks and one trailing backslash are dropped
// here) can never name an installation folder of `product`; empty when it can. A text of 3
// characters or fewer as given (the wizard's rule: "C:\" is refused, "C:\\" is the drive's root)
// or a bare drive once blanks and a backslash are dropped, a device name (NUL, CON, COM1, ...) as any part, a
// character that no name can hold (< > | " ? * or a control character, a colon past the drive), a
// part that ends in a dot or a blank (Windows drops them, so another folder would be made), a
// drive that this computer does not have, a path too long for the product's file names.
std::string FolderNameProblem(const ProductFiles& product, const std::string& dir);

// True when two folder texts name the same folder on the disk, however each is spelled (letter
// case, short names, a junction); false when either is not there.
bool SameFolder(const std::string& a, const std::string& b);

// Where a quiet installation goes. Without /dir= it goes to the installed folder (else the one the
// record beside the program names); with /dir= it goes there, unless the product is installed in
// another folder: then it changes nothing and ends with 1638, naming that folder and how to
// install elsewhere.
struct QuietTarget {
    int exitCode = 0;                 // 0: install into `folder`; else the run ends with it, nothing changed
    std::string folder;               // the directory text the installation takes
    std::string refusal;              // why not, for the log and the console
    std::string outcome;              // the same in a few words
    std::vector<std::string> notes;   // what the log says on the way
};
// `dirGiven`: the folder is the /dir= value (checked by the command line already); else
// `directory` is the InstallDir of the record beside the program, `recordFile` (empty: none).
QuietTarget DecideQuietTarget(const ProductFiles& product, bool dirGiven, const std::string& directory,
                              const std::string& recordFile);

// What the log says of the installation the machine had before one into `dir` (the wizard's, whose
// user chose the folder): an entry that named a folder without an installation is replaced; an
// installation in another folder remains, and the component is now registered from `dir`. Empty
// when neither.
std::string OrphanedEntryNote(const ProductFiles& product, const InstalledProduct& before);
std::string FormerInstallationNote(const ProductFiles& product, const InstalledProduct& before, const std::string& dir);
