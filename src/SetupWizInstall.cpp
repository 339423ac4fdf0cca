// The installation procedure that the wizard's Finish button runs.
#include "SetupWiz.h"

#include "FmxUtils.h"
#include "platform/FileCtrl.h"
#include "platform/SysUtils.h"
#include "regsvr.h"
#include "Uninstall.h"

#include <new>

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

bool RunInstallation(const std::string& directoryText, TStringList& record, InstallUi& ui)
{
    bool result = true;
    ui.SetCursor(crHourGlass);
    // Whichever way we leave, errors passing out included, the normal cursor comes back.
    ScopeExit restoreCursor([&ui] { ui.SetCursor(crDefault); });

    const std::string dir = NormalizeInstallDir(directoryText);

    // An empty directory makes MakeDirectoryPath raise; that error passes out.
    if (!DirectoryPresent(dir) && !MakeDirectoryPath(dir)) {
        ui.ShowMessage("Could not create directory " + dir + ".");
        return false;
    }

    // A failed copy is reported here and stops the copying, but registration and the record
    // still follow. Run from the installation directory itself, there is nothing to copy.
    try {
        if (GetCurrentDir() != dir) {
            for (int i = 0; i < FilesToCopyCount; ++i)
                CopyFileToPath(FilesToCopy[i], dir + "\\" + FilesToCopy[i]);
        }
    } catch (const Exception& e) {
        ui.ShowMessage(e.Message());
        ui.SetCursor(crDefault);
        result = false;
    } catch (const std::bad_alloc&) {
        ui.ShowMessage(EOutOfMemory().Message());
        ui.SetCursor(crDefault);
        result = false;
    }

    // The registration routine goes by the exact extension; any other is passed over. Their
    // errors are not ours to handle.
    for (int i = 0; i < FilesToRegisterCount; ++i) {
        const std::string path = dir + "\\" + FilesToRegister[i];
        const std::string ext = ExtractFileExt(FilesToRegister[i]);
        bool registered = true;
        if (ext == ".ocx" || ext == ".dll")
            registered = RegisterServerLibrary(path, raRegister, true);
        if (ext == ".exe")
            registered = RegisterServerExe(path, raRegister, true);
        if (ext == ".tlb")
            registered = RegisterTypeLibrary(path, raRegister, true);
        if (!registered)
            return false;
    }

    record.SetValue("InstallDir", dir);
    record.SaveToFile(dir + "\\" + InstallRecordName());
    // Only a complete installation is offered for removal in the list of installed programs. A
    // failure to write the entry passes out like the record's.
    if (result)
        WriteUninstallEntry(dir);
    return result;
}
