// The installation procedure that the wizard's Finish button runs.
#include "SetupWiz.h"

#include "FmxUtils.h"
#include "InstallFolder.h"
#include "platform/FileCtrl.h"
#include "platform/SysUtils.h"
#include "regsvr.h"
#include "Uninstall.h"

#include <new>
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

// A copied file's size for the log.
std::string SizeText(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data))
        return "size unknown";
    const unsigned long long size = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return std::to_string(size) + " bytes";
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

    ui.Progress("Installation directory: \"" + directoryText + "\", normalised: \"" + dir + "\"");

    // An empty directory makes MakeDirectoryPath raise; that error passes out.
    if (!MakeInstallFolder(dir, ui))
        return false;

    // A failed copy is reported here and stops the copying, but registration and the record
    // still follow. Run from the installation directory itself, there is nothing to copy.
    try {
        if (GetCurrentDir() != dir) {
            for (int i = 0; i < FilesToCopyCount; ++i) {
                const std::string target = dir + "\\" + FilesToCopy[i];
                CopyFileToPath(FilesToCopy[i], target);
                ui.Progress("Copied " + std::string(FilesToCopy[i]) + " to " + target + " (" + SizeText(target) + ")");
            }
        } else {
            ui.Progress("Nothing to copy: the current directory is the installation directory");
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
        ui.Progress("Registering " + path);
        if (ext == ".ocx" || ext == ".dll")
            registered = RegisterServerLibrary(path, raRegister, true);
        if (ext == ".exe")
            registered = RegisterServerExe(path, raRegister, true);
        if (ext == ".tlb")
            registered = RegisterTypeLibrary(path, raRegister, true);
        if (!registered) {
            ui.Progress("Registration of " + path + " failed");
            return false;
        }
        ui.Progress("Registered " + path);
    }

    record.SetValue("InstallDir", dir);
    const std::string recordFile = dir + "\\" + InstallRecordName();
    record.SaveToFile(recordFile);
    ui.Progress("Saved the installation record " + recordFile);
    // Only a complete installation is offered for removal in the list of installed programs. A
    // failure to write the entry passes out like the record's.
    if (result) {
        WriteUninstallEntry(dir);
        ui.Progress("Wrote the entry HKLM\\" + UninstallKeyPath() + " in the list of installed programs");
    }
    return result;
}
