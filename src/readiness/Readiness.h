// Will the pages work? What keeps IIS from creating the component's objects, seen from the server
// before any page runs: the objects themselves, the application pools' bitness and their workers
// still running an old copy, Active Server Pages, and the web server's right to read the component. Reading only: nothing is changed. What
// IIS is and says lives in src/iis; the child that creates the objects in ObjectProbe.
#pragma once

#include "readiness/ObjectProbe.h"
#include "iis/IisConfig.h"

#include <optional>
#include <string>
#include <vector>

struct ReadinessFinding {
    std::string text;   // what keeps pages from working
    std::string fix;    // what to change (empty when there is nothing to run)
};

struct ReadinessReport {
    std::vector<std::string> lines;           // each check and what it saw, for the log
    std::vector<ReadinessFinding> findings;
    // What pages survive but someone should know: a pool that still runs the old copy after an
    // installation that was told not to recycle (/norecycle).
    std::vector<ReadinessFinding> warnings;
    bool iisInstalled = false;                // IIS's configuration is there
    bool interrupted = false;                 // stopped before it was done: nothing is known
    // "Ready for IIS: yes", "Ready for IIS: yes, <n> warning(s)", "Ready for IIS: no, <n>
    // finding(s)", or "Ready for IIS: not known, the check was interrupted".
    std::string Summary() const;
    // The findings with their fixes, one after the other, as a box or the console shows them.
    std::string FindingsText() const;
};

struct ReadinessTarget {
    std::string component;       // the installed component, full path
    std::string folder;          // the installation folder
    std::wstring probeProgram;   // the program started to create the objects (this Setup.exe)
    bool probeObjects = true;    // false: the objects are not created (the log says so)
    HANDLE cancel = nullptr;     // an event that, once set, stops the check (an interrupt from the console)
    // The application pools the component's pages run in, as the administrator named them
    // (/pools=, kept in the installation record); empty when none were named.
    std::vector<std::string> pools = {};
    // The installation was told not to recycle the pools that run the old copy (/norecycle): one
    // that still does is a warning, not a finding.
    bool recycleDeferred = false;
};

// The slow parts of the readiness check, started before the check wants them: the child that
// creates the objects (the start of a process is the slowest part of all) and the reading of IIS's
// configuration.
struct ReadinessProbe {
    ObjectProbe objects;
    IisConfigReading config;
    // The objects as the installation created them already (to verify an upgrade): the check takes
    // these rather than creating them again.
    std::optional<ObjectsCreated> created;
};

// The fix of a class whose component cannot be loaded: install what it needs, which the findings
// after it name (`missing`, MissingDependencies); where it lacks nothing it imports, the file
// itself is damaged or what its DLLs need in turn is missing.
std::string CannotLoadFix(const std::string& file, const std::vector<std::string>& missing);

// All four checks. Never raises for what it finds on the server; each problem is a finding. The
// objects are created by the probe started early when there is one running, else by one of
// their own; either is ended when the check returns.
ReadinessReport CheckReadiness(const ReadinessTarget& target, ReadinessProbe* early = nullptr);
