// The steps an installation is made of.
#include "install/InstallSteps.h"

#include "install/FilesInUse.h"
#include "install/InstallUi.h"
#include "install/UninstallEntry.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"
#include "unattended/RunEvents.h"

#include <algorithm>

namespace {

bool IsListed(std::span<const char* const> list, const std::string& name)
{
    return std::find(list.begin(), list.end(), name) != list.end();
}

// A library that this very program holds: a component that faulted while it registered, kept
// loaded and never called again. No other program uses it, and replacing it would not help (the
// system hands the loaded module back for its path): Setup must be started again. The running
// Setup.exe itself is not one of these; it is replaced like any running program.
bool LoadedByThisProgram(const std::string& path)
{
    const HMODULE module = GetModuleHandleA(path.c_str());
    return module && module != GetModuleHandleA(nullptr);
}

// "PoolA", "PoolA and Pool C", "PoolA, Pool B and Pool C".
std::string JoinAnd(const std::vector<std::string>& items)
{
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return text;
}

}  // namespace

std::string SizeText(unsigned long long bytes)
{
    return std::to_string(bytes) + " bytes";
}

std::string HeldOpenText(const FileInUse& file)
{
    return Concat({file.name, " is held open by ", file.holders,
                   " and can be replaced neither now nor at the restart: close that program, then run Setup again"});
}

std::vector<FileInUse> FindFilesInUse(const ProductFiles& product, const std::string& dir)
{
    std::vector<FileInUse> inUse;
    for (const char* name : product.toCopy) {
        const std::string target = dir + "\\" + name;
        const Destination state = ProbeDestination(target);
        if ((state == Destination::InUse || state == Destination::Held) && !SameFile(name, target) &&
            !LoadedByThisProgram(target))
            inUse.push_back({name, target, state == Destination::InUse, HoldersText(target),
                             IsListed(product.toRegister, name)});
    }
    return inUse;
}

void RefuseHeldFilesToRegister(const std::vector<FileInUse>& inUse)
{
    std::string text;
    for (const FileInUse& file : inUse) {
        if (file.movable)
            continue;
        if (file.registered)
            text += (text.empty() ? "" : "\n") + HeldOpenText(file);
        else if (OnNetwork(file.target))
            text += Concat({text.empty() ? "" : "\n", file.name, " is held open by ", file.holders,
                            " on a network folder, where Windows replaces nothing at its restart: close that "
                            "program, then run Setup again"});
    }
    if (!text.empty())
        throw Exception(text);
}

std::string FilesInUseQuestion(const std::vector<FileInUse>& inUse, const std::vector<std::string>& pools)
{
    std::string text;
    bool now = false;
    bool later = false;
    for (const FileInUse& file : inUse) {
        text += Concat({text.empty() ? "" : "\n", file.name, " is in use by ", file.holders, ".",
                        file.movable ? "" : " It is held open and can only be replaced when Windows restarts."});
        (file.movable ? now : later) = true;
    }
    const std::string_view it = inUse.size() == 1 ? "it" : "them";
    const std::string recycled =
        pools.size() == 1 ? "the application pool " + pools.front() +
                                " will be recycled: its pages move to the new version at once, requests in progress finish."
                          : "the application pools " + JoinAnd(pools) +
                                " will be recycled: their pages move to the new version at once, requests in progress "
                                "finish.";
    if (now)
        text += Concat({"\n\nReplace ", it, " now? Programs that are using ", it, " keep the old version until they restart; ",
                        pools.empty() ? std::string_view("the web server, until its application pools recycle.")
                                      : std::string_view(recycled),
                        later ? " A file that is held open is replaced when Windows restarts." : ""});
    else
        text += Concat({"\n\nReplace ", it, " at the restart?"});
    return text;
}

bool Registrable(const std::string& name)
{
    return RegistrationOf(name) != Registration::None;
}

bool RegisterByExtension(const std::string& path, TRegAction action)
{
    switch (RegistrationOf(path)) {
    case Registration::Library: return RegisterServerLibrary(path, action, true);
    case Registration::Program: return RegisterServerExe(path, action, true);
    case Registration::TypeLibrary: return RegisterTypeLibrary(path, action, true);
    case Registration::None: break;
    }
    return true;
}

void WriteInstalledEntries(const ProductFiles& product, const std::string& dir, InstallUi& ui)
{
    WriteUninstallEntry(product, dir);
    ui.Progress("Wrote the entry " + UninstallKeyText(product) + " in the list of installed programs");
    // The source of the events in the Application log, its messages in the installed Setup.exe.
    // Without it the event viewer shows the events' words without their text: a warning.
    const LONG source = WriteEventSource(product, dir);
    if (source == ERROR_SUCCESS)
        ui.Progress(Concat({"Registered the event source \"", EventSourceName(product), "\" (HKLM\\",
                            EventSourceKeyPath(product), ")"}));
    else
        ui.Progress(Concat({"Warning: the event source \"", EventSourceName(product), "\" could not be registered (",
                            SysErrorMessage(static_cast<DWORD>(source)),
                            "): the event viewer shows this product's events without their text"}));
}
