// The steps an installation is made of, shared by the wizard's procedure (which runs them as the
// wizard always has: a copy error stops the copying, registration and record still follow, nothing
// is undone) and by the all-or-nothing installation of runs with arguments (which stages, swaps and
// undoes them): the files in use found before anything changes, the registration by extension, the
// entry and the event source.
#pragma once

#include "install/ProductFiles.h"
#include "registration/regsvr.h"

#include <string>
#include <vector>

class InstallUi;

// A destination that another program holds, found before anything is copied.
struct FileInUse {
    std::string name;      // the entry of the product's files
    std::string target;    // where it goes
    bool movable;          // it can be renamed (a loaded library, a running program)
    std::string holders;   // "w3wp.exe (process 1234)", or "another program"
    bool registered;       // a file to register too
};

// The destinations in `dir` that cannot be replaced the way the copy opens them. A destination that
// is its own source (the current directory under another spelling), or a library this program holds
// itself, is not in use: the copy meets it as ever.
std::vector<FileInUse> FindFilesInUse(const ProductFiles& product, const std::string& dir);

// Raises, before anything is changed, when a file held open can be replaced neither now nor at the
// restart: a file to register, or any file on a network folder, where Windows carries out nothing
// at its restart.
void RefuseHeldFilesToRegister(const std::vector<FileInUse>& inUse);

// The question before replacing files in use: each file and its holders, and what Yes does (with
// the application pools it recycles).
std::string FilesInUseQuestion(const std::vector<FileInUse>& inUse, const std::vector<std::string>& pools);

// "<name> is held open by <holders> and can be replaced neither now nor at the restart: ..."
std::string HeldOpenText(const FileInUse& file);

// Registers or unregisters one file to register as its extension says (RegistrationOf); a file of
// any other extension is passed over. The routines' errors pass out; false when the routine said so.
bool RegisterByExtension(const std::string& path, TRegAction action);
// True when RegisterByExtension would call a routine for `name`.
bool Registrable(const std::string& name);

// After a complete installation into `dir`: the entry in the list of installed programs (its
// failure raises) and the event source (its failure is a warning in the log).
void WriteInstalledEntries(const ProductFiles& product, const std::string& dir, InstallUi& ui);

// "<n> bytes"
std::string SizeText(unsigned long long bytes);
