// What an installation replaces.
#include "install/VersionChange.h"

#include "install/InstallTarget.h"
#include "install/UninstallEntry.h"
#include "platform/Digests.h"
#include "platform/VersionInfo.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"

#include <cstdint>

namespace {

std::string Shown(const std::string& version)
{
    return version.empty() ? std::string("(version unknown)") : version;
}

// Why a Setup.exe tells no version, from what reading it gave.
std::string NoVersionWhy(const std::string& file, DWORD error)
{
    const std::string name = "the installed " + ExtractFileName(file);
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return name + " is missing";
    case ERROR_RESOURCE_TYPE_NOT_FOUND:
    case ERROR_RESOURCE_DATA_NOT_FOUND:
        return name + " carries no version";
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_BAD_FORMAT:
    case ERROR_INVALID_EXE_SIGNATURE:
        return name + " is damaged: it is no program";
    default:
        return Concat({name, " cannot be read: ", SysErrorMessage(error), Format(" (error %lu)", error)});
    }
}

}  // namespace

VersionChange::Kind VersionChange::What() const
{
    if (!present)
        return Kind::Install;
    // An installed version that cannot be told is taken as an older one.
    if (installed.empty())
        return Kind::Upgrade;
    const int order = incoming.empty() ? -1 : CompareVersions(installed, incoming);
    return order < 0 ? Kind::Upgrade : order > 0 ? Kind::Downgrade : Kind::Reinstall;
}

std::string VersionChange::Text() const
{
    std::string text;
    switch (What()) {
    case Kind::Install: text = "Installing " + Shown(incoming); break;
    case Kind::Upgrade:
        text = installed.empty() ? Concat({"Upgrading an unknown version to ", Shown(incoming), ", since ", unknownWhy})
                                 : Concat({"Upgrading ", installed, " to ", Shown(incoming)});
        break;
    case Kind::Downgrade: text = Concat({"Downgrading ", installed, " to ", incoming}); break;
    case Kind::Reinstall: text = "Reinstalling " + incoming; break;
    }
    // The component's own versions: the one installed, when there is one and it differs.
    if (!componentIncoming.empty() || !componentInstalled.empty()) {
        const bool both = present && !componentInstalled.empty() && componentInstalled != componentIncoming;
        text += Concat({" (", componentName, " ", both ? componentInstalled : "", both ? " to " : "",
                        componentIncoming.empty() ? "(unknown)" : componentIncoming, ")"});
    }
    if (fromEntry)
        text += Concat({"; the installed version is the entry's DisplayVersion, since ", unknownWhy});
    return text;
}

std::string VersionChange::InstalledText() const
{
    return installed.empty() ? Concat({"an unknown version (", unknownWhy, ")"}) : installed;
}

std::string VersionChange::NewerText(const ProductFiles& product, const std::string& dir) const
{
    return Concat({product.title, " ", installed, fromEntry ? " (the entry's DisplayVersion, since " : "",
                   fromEntry ? unknownWhy : "", fromEntry ? ")" : "", " is installed in ", dir,
                   ", a newer version than ", incoming, ", which this run would install."});
}

std::string InstalledVersion(const std::string& folder)
{
    return ReadFileVersion(JoinPath(folder, "Setup.exe")).version;
}

std::string ComponentVersion(const std::string& file)
{
    const ProgramVersionInfo facts = ReadFileVersion(file);
    if (!facts.fileVersion.empty())
        return facts.fileVersion;
    // Without a version, the SHA-256 of its bytes in hexadecimal.
    std::string bytes;
    if (!ReadWholeFile(file, bytes))
        return "";
    std::uint8_t digest[32];
    Sha256(bytes.data(), bytes.size(), digest);
    std::string hex = "SHA-256 ";
    for (const std::uint8_t b : digest)
        hex += Format("%02x", b);
    return hex;
}

VersionChange PlanVersionChange(const ProductFiles& product, const std::string& dir)
{
    VersionChange change;
    const std::string component = product.toRegister.front();
    change.componentName = component;
    change.componentIncoming = ComponentVersion(JoinPath(GetCurrentDir(), component));
    change.incoming = ReadFileVersion(JoinPath(GetCurrentDir(), "Setup.exe")).version;
    if (change.incoming.empty())
        change.incoming = ReadProgramVersion().version;
    // Only a folder with our record holds an installation: a Setup.exe of another product there
    // is not one.
    change.present = !dir.empty() && FileExists(JoinPath(dir, product.RecordName()));
    if (!change.present)
        return change;
    change.componentInstalled = ComponentVersion(JoinPath(dir, component));
    const std::string setup = JoinPath(dir, "Setup.exe");
    const ProgramVersionInfo facts = ReadFileVersion(setup);
    change.installed = facts.version;
    if (!change.installed.empty())
        return change;
    // A damaged or missing Setup.exe: the entry that names this folder still tells the version,
    // and with it whether this run would put an older one over a newer.
    change.unknownWhy = NoVersionWhy(setup, facts.error);
    const InstalledProduct listed = FindInstalledProduct(product);
    if (listed.present && SameFolder(listed.location, dir)) {
        change.installed = UninstallEntryText(product, "DisplayVersion");
        change.fromEntry = !change.installed.empty();
    }
    return change;
}
