#include "readiness/InstallReadiness.h"

#include "install/InstallFolder.h"
#include "install/InstallUi.h"
#include "install/installrecord.h"
#include "iis/AppPools.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"

namespace {

// The record of the installation in `dir`; empty when it cannot be read.
TStringList RecordIn(const ProductFiles& product, const std::string& dir)
{
    TStringList record;
    try {
        record.LoadFromFile(JoinPath(dir, product.RecordName()));
    } catch (...) {
        return TStringList();
    }
    return record;
}

}  // namespace

std::vector<std::string> RecordedPools(const ProductFiles& product, const std::string& dir)
{
    return SplitPools(RecordIn(product, dir).Values(PoolsRecordName));
}

void ReportReadiness(const ReadinessReport& report, InstallUi& ui)
{
    for (const std::string& line : report.lines)
        ui.Progress(line);
    for (const ReadinessFinding& finding : report.findings)
        ui.Progress("Finding: " + finding.text + (finding.fix.empty() ? "" : "\nFix: " + finding.fix));
    for (const ReadinessFinding& warning : report.warnings)
        ui.Progress("Warning: " + warning.text + (warning.fix.empty() ? "" : "\nFix: " + warning.fix));
    ui.Progress(report.Summary());
}

ReadinessTarget ReadinessTargetIn(const ProductFiles& product, const std::string& dir)
{
    ReadinessTarget target{JoinPath(dir, product.toRegister.front()), dir, ObjectProbeProgram(), true, nullptr};
    const TStringList record = RecordIn(product, dir);
    target.pools = SplitPools(record.Values(PoolsRecordName));
    target.recycleDeferred = record.Values(RecycleRecordName) == "no";
    return target;
}

bool StartReadinessProbe(const std::string& directoryText, ReadinessProbe& probe)
{
    try {
        const std::wstring& program = ObjectProbeProgram();
        if (program.empty() || !IisInstalled())
            return false;
        const std::string dir = NormalizeInstallDir(directoryText);
        const std::wstring name = program.substr(program.find_last_of(L"\\/") + 1);
        if (dir.empty() || PathKey(ToWide(dir) + L"\\" + name).SameAs(PathKey(program)))
            return false;
        // The check starts one of its own when this one fails, and says why when that fails too.
        probe.objects.StartSoon(program);
        probe.config.Start();
        return true;
    } catch (...) {
        // The installation reports what is wrong with the folder; the check starts its own child.
        return false;
    }
}

std::string CheckAfterInstallation(const ProductFiles& product, const std::string& dir, InstallUi& ui,
                                   ReadinessProbe* early, HANDLE cancel)
{
    ReadinessTarget target = ReadinessTargetIn(product, dir);
    target.cancel = cancel;
    // Creating objects takes a process of its own; where IIS is not installed the installation
    // does not wait for it (/check creates them).
    target.probeObjects = IisInstalled();
    const ReadinessReport report = CheckReadiness(target, early);
    ReportReadiness(report, ui);
    if (!report.iisInstalled || report.findings.empty())
        return "";
    return "Before pages can use " + std::string(product.title) + ":\n\n" + report.FindingsText();
}
