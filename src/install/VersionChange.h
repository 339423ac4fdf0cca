// What an installation replaces: the version installed in its folder and the one it brings, and
// the component's own version on both sides.
#pragma once

#include "install/ProductFiles.h"

#include <string>

struct VersionChange {
    bool present = false;          // the folder holds an installation (its record)
    std::string installed;         // the installed version; empty when none is there or it cannot be told
    std::string incoming;          // the version this run installs; empty when it cannot be read
    // Why the installed version is what it is when its Setup.exe does not say it: "the installed
    // Setup.exe is missing", and, when the entry in the list of installed programs names the folder,
    // that `installed` is the entry's DisplayVersion. Empty when its Setup.exe says it.
    std::string unknownWhy;
    bool fromEntry = false;        // `installed` is the entry's DisplayVersion
    // The component's own version (ComponentVersion) installed and brought; empty where there is none.
    std::string componentInstalled, componentIncoming;
    std::string componentName;     // "Quenby.ocx"

    // What the installation does to the version there, the two compared number by number
    // ("1.2" and "1.2.0.0" are one version): a first installation, or an upgrade (also over a
    // version that cannot be told), a reinstall or a downgrade. A version this run's that cannot be
    // read counts as newer.
    enum class Kind { Install, Upgrade, Reinstall, Downgrade };
    Kind What() const;
    // True when the folder holds a newer version than this run brings.
    bool Downgrade() const { return What() == Kind::Downgrade; }
    // "Installing 1.2.0.0", "Upgrading 1.1.0.0 to 1.2.0.0", "Reinstalling 1.2.0.0",
    // "Downgrading 1.2.0.0 to 1.1.0.0" or "Upgrading an unknown version to 1.2.0.0, since <why>",
    // each with the component's versions: " (Quenby.ocx 3.1.0.0 to 3.2.0.0)".
    std::string Text() const;
    // The installed version as an event names it: "1.1.0.0", or "an unknown version (<why>)".
    std::string InstalledText() const;
    // "<product> 1.2.0.0 is installed in <dir>, a newer version than 1.1.0.0, which this run would
    // install."
    std::string NewerText(const ProductFiles& product, const std::string& dir) const;
};

// The change an installation of `product` into `dir` (normalised) makes with the product files of
// the current directory. The installed version is that of the Setup.exe installed there, when the
// folder holds the installation record; when that Setup.exe cannot tell it (missing, damaged), the
// DisplayVersion of the entry that names the folder, so that a newer installation is still
// refused; else unknown, and why. The version brought is that of the Setup.exe it copies (the
// running program's when the current directory has none).
VersionChange PlanVersionChange(const ProductFiles& product, const std::string& dir);

// The version of the product installed in a folder: its Setup.exe's own; empty without one.
std::string InstalledVersion(const std::string& folder);

// A component's own version, as the log and the entry name it: its file version numbers, else the
// SHA-256 of its bytes ("SHA-256 3a7bd3e2..."); empty when the file cannot be read.
std::string ComponentVersion(const std::string& file);
