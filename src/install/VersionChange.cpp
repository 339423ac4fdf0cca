// What an installation replaces.
#include "install/VersionChange.h"

#include "platform/VersionInfo.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"

namespace {

std::string Shown(const std::string& version)
{
    return version.empty() ? std::string("(version unknown)") : version;
}

}  // namespace

VersionChange::Kind VersionChange::What() const
{
    if (installed.empty())
        return Kind::Install;
    const int order = incoming.empty() ? -1 : CompareVersions(installed, incoming);
    return order < 0 ? Kind::Upgrade : order > 0 ? Kind::Downgrade : Kind::Reinstall;
}

std::string VersionChange::Text() const
{
    switch (What()) {
    case Kind::Install: return "Installing " + Shown(incoming);
    case Kind::Upgrade: return Concat({"Upgrading ", installed, " to ", Shown(incoming)});
    case Kind::Downgrade: return Concat({"Downgrading ", installed, " to ", incoming});
    default: return "Reinstalling " + incoming;
    }
}

std::string VersionChange::NewerText(const ProductFiles& product, const std::string& dir) const
{
    return Concat({product.title, " ", installed, " is installed in ", dir, ", a newer version than ", incoming,
                   ", which this run would install."});
}

std::string InstalledVersion(const std::string& folder)
{
    return ReadFileVersion(JoinPath(folder, "Setup.exe")).version;
}

VersionChange PlanVersionChange(const ProductFiles& product, const std::string& dir)
{
    VersionChange change;
    // Only a folder with our record holds an installation: a Setup.exe of another product there
    // is not one.
    if (!dir.empty() && FileExists(JoinPath(dir, product.RecordName())))
        change.installed = InstalledVersion(dir);
    change.incoming = ReadFileVersion(JoinPath(GetCurrentDir(), "Setup.exe")).version;
    if (change.incoming.empty())
        change.incoming = ReadProgramVersion().version;
    return change;
}
