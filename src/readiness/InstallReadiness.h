// Will the pages work, asked by an installation: the readiness check's slow parts started as it
// begins, and the check once it has succeeded. /check reports through the same lines.
#pragma once

#include "install/ProductFiles.h"
#include "readiness/Readiness.h"

#include <string>
#include <vector>

class InstallUi;

// The readiness check's slow parts, started as an installation into the folder `directoryText`
// begins: the child that creates the objects, and the reading of IIS's configuration. Nothing is
// started where IIS is not installed, or where the running program is the one in that folder
// (the installation may replace it, and would find the child holding it).
// True when the child is being started (it starts on a thread of its own).
bool StartReadinessProbe(const std::string& directoryText, ReadinessProbe& probe);

// The readiness check after a successful installation of `product` into `dir`: each check and the
// summary ("Ready for IIS: ...") to the face's log. Returns the findings' text for the wizard's
// box, empty when nothing was found or IIS is not installed at all. Uses the probe started early,
// if any; `cancel`, once set, stops the check (its report says so).
std::string CheckAfterInstallation(const ProductFiles& product, const std::string& dir, InstallUi& ui,
                                   ReadinessProbe* early = nullptr, HANDLE cancel = nullptr);

// The line of the installation record that keeps the pools named at the installation
// ("Pools=PoolA;Pool C"), for later checks.
inline constexpr const char* PoolsRecordName = "Pools";
// The line that says the installation was told not to recycle ("Recycle=no", /norecycle): the pools
// that still run the old copy are then a warning of later checks, not a finding.
inline constexpr const char* RecycleRecordName = "Recycle";
// The pools the record of the installation in `dir` keeps; empty when it keeps none.
std::vector<std::string> RecordedPools(const ProductFiles& product, const std::string& dir);

// What the check looks at in an installation of `product` in `dir`: the component, the folder and
// the pools its record keeps.
ReadinessTarget ReadinessTargetIn(const ProductFiles& product, const std::string& dir);

// Each check's line, each finding and warning with its fix, and the summary, as progress lines of
// the face.
void ReportReadiness(const ReadinessReport& report, InstallUi& ui);
