// Paths as the system resolves them: joined, made full, and compared as the files they name.
#pragma once

#include <windows.h>

#include <string>

// `directory` joined with a name; a drive's root keeps its single backslash.
std::string JoinPath(const std::string& directory, const std::string& name);

// The absolute form of a path; the path itself when the system cannot make one.
std::string FullPath(const std::string& path);

// True when both paths name one existing file or folder (the same volume and file index), however
// each is spelled; false when either cannot be opened.
bool SameFile(const std::string& a, const std::string& b);

// A path (in UTF-16: other programs' paths need not fit the ANSI code page) taken as the place it
// names, to be compared with another however each is spelled: its full form with long names,
// letter case ignored; where the file is there, its identity (volume and file index, which a
// junction, a second drive letter or a hard link cannot hide); where it is not, the identity of
// its folder and its name.
class PathKey {
public:
    // `onDisk` false: the text alone, nothing looked up (a path that nobody may touch, or whose
    // look-up could hang).
    explicit PathKey(const std::wstring& path, bool onDisk = true);
    bool SameAs(const PathKey& other) const;
    const std::wstring& Full() const { return full_; }

private:
    struct Identity {
        bool known = false;
        DWORD volume = 0;
        DWORD high = 0;
        DWORD low = 0;
        bool operator==(const Identity& other) const
        {
            return known && other.known && volume == other.volume && high == other.high && low == other.low;
        }
    };
    std::wstring full_;     // full, with long names where the parts are there
    std::wstring name_;     // the last part
    Identity file_;
    Identity folder_;
};
