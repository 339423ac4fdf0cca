// Files that other programs hold: finding them before they are replaced or deleted, moving them
// aside, and leaving to the next restart what the system does not allow now. A library that a
// process has loaded, or a running program, cannot be overwritten or deleted but can be renamed;
// a file held open without delete sharing can be neither, and only the restart frees it.
#pragma once

#include <span>
#include <string>
#include <vector>

// What the copy would meet at a destination, opened as it opens it (read and write, no sharing).
enum class Destination {
    Free,       // absent, or can be replaced
    InUse,      // another program holds it; it can be renamed (a loaded library, a running program)
    Held,       // another program holds it without delete sharing: it cannot even be renamed
    Refused,    // any other refusal (no access, a folder of that name): the copy fails as ever
};
Destination ProbeDestination(const std::string& path);

// A name in `path`'s folder that nothing else uses: "~<7 hex digits><suffix>" (".new" for a staged
// copy, ".old" for one moved aside), no longer than the product's own names, so that it fits
// wherever the installed file fits.
std::string UniqueSibling(const std::string& path, const std::string& suffix);
// The length of such a name.
constexpr std::size_t UniqueNameLength = 12;

// True when both files can be read and hold the same bytes.
bool SameContents(const std::string& a, const std::string& b);

// Renames `path` to a unique name in its folder and returns that name; empty when the system
// refuses (the last error then tells why).
std::string MoveAside(const std::string& path);

// The copies that MoveAside left in `dir`: "~<7 hex digits>.old", and those of earlier releases
// of the files named ("<name>~<16 hex digits>.old"); full paths, in the order the folder lists them.
// True for such a name.
bool IsMovedAsideName(const std::string& name, std::span<const char* const> names);
std::vector<std::string> MovedAsideCopies(const std::string& dir, std::span<const char* const> names);

// True for a path on another computer (a UNC path or a network drive): the system carries out no
// deletion there at its restart, so nothing there can be left to it.
bool OnNetwork(const std::string& path);
// Tests put their own answer in place of the system's (a local folder taken for a network one);
// returns the test it replaces (empty: the system answers).
using NetworkTest = bool (*)(const std::string& path);
NetworkTest SetNetworkTest(NetworkTest test);

// Who holds a file, as the system's Restart Manager tells it: "w3wp.exe (process 1234)", joined
// by ", "; "another program" when it cannot tell (no Restart Manager, or it lists nobody).
std::string HoldersText(const std::string& path);
