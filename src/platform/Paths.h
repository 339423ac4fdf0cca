// Paths as the system resolves them: joined, made full, and compared as the files they name.
#pragma once

#include <windows.h>

#include <string>

// `directory` joined with a name; a drive's root keeps its single backslash.
std::string JoinPath(const std::string& directory, const std::string& name);

// The absolute form of a path; the path itself when the system cannot make one.
std::string FullPath(const std::string& path);

// Who a file is, as the system tells it: its volume and its id there. The 128-bit id (FileIdInfo,
// with the volume's 64-bit serial number) where the volume gives one: ReFS does not keep the
// 64-bit file index unique. Else (older systems, file systems that do not say) the 64-bit index
// with the volume's 32-bit serial number.
struct FileIdentity {
    bool known = false;
    bool wide = false;   // the 128-bit id
    unsigned long long volume = 0;
    BYTE id[16] = {};    // the 64-bit index in the first 8 bytes when not wide
    // One file: both known, told in the same way, the same volume and id.
    bool operator==(const FileIdentity& other) const;
};
// The identity from the system's answers: `wide` from FileIdInfo (nullptr when the volume gave none;
// an id of zeros counts as none), `narrow` from GetFileInformationByHandle (nullptr: it failed).
FileIdentity IdentityFrom(const void* wide, const BY_HANDLE_FILE_INFORMATION* narrow);
// The identity of an open file or folder.
FileIdentity IdentityOf(HANDLE file);

// True when both paths name one existing file or folder (the same volume and file id), however
// each is spelled; false when either cannot be opened.
bool SameFile(const std::string& a, const std::string& b);

// A path (in UTF-16: other programs' paths need not fit the ANSI code page) taken as the place it
// names, to be compared with another however each is spelled: its full form with long names,
// letter case ignored; where the file is there, its identity (volume and file id, which a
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
    std::wstring full_;     // full, with long names where the parts are there
    std::wstring name_;     // the last part
    FileIdentity file_;
    FileIdentity folder_;
};
