// What an installation replaces: the version installed in its folder and the one it brings.
#pragma once

#include "install/ProductFiles.h"

#include <string>

struct VersionChange {
    std::string installed;   // the installed Setup.exe's own version; empty when nothing of ours is there
    std::string incoming;    // the version this run installs; empty when it cannot be read

    // What the installation does to the version there, the two compared number by number
    // ("1.2" and "1.2.0.0" are one version): a first installation, or an upgrade, a reinstall or a
    // downgrade. A version this run's that cannot be read counts as newer.
    enum class Kind { Install, Upgrade, Reinstall, Downgrade };
    Kind What() const;
    // True when the folder holds a newer version than this run brings.
    bool Downgrade() const { return What() == Kind::Downgrade; }
    // "Installing 1.2.0.0", "Upgrading 1.1.0.0 to 1.2.0.0", "Reinstalling 1.2.0.0" or
    // "Downgrading 1.2.0.0 to 1.1.0.0".
    std::string Text() const;
    // "<product> 1.2.0.0 is installed in <dir>, a newer version than 1.1.0.0, which this run would
    // install."
    std::string NewerText(const ProductFiles& product, const std::string& dir) const;
};

// The change an installation of `product` into `dir` (normalised) makes with the product files of
// the current directory: the version of the Setup.exe installed there, when the folder holds the
// installation record, and that of the Setup.exe it copies (the running program's when the
// current directory has none).
VersionChange PlanVersionChange(const ProductFiles& product, const std::string& dir);

// The version of the product installed in a folder: its Setup.exe's own; empty without one.
std::string InstalledVersion(const std::string& folder);
