// Permissions of the folders the setup program makes, and who can write to a folder that was there.
//
// A folder made under a drive's root would inherit that root's write access for every
// authenticated user, and with it the right to replace the component that the web server loads
// and the setup program that the list of installed programs starts elevated. A folder made here
// gets an explicit, protected list instead: full control for SYSTEM and the Administrators, read
// and execute for every account that could read it through its parent (the web server's accounts
// among them), and every refusal the parent passes down, each where inheritance would have put it
// (an entry the parent passes to files only stays one for the files). Nobody else can write into
// it. That does not make it safe on its own: whoever may delete or rename what lies in a folder
// above it, or may rename such a folder, or owns one or may change its permissions or owner, can
// take the installation folder away and put a folder (or a junction) of their own in its place.
// FolderSwappers names them, folder by folder up to the root.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

class FolderPermissions {
public:
    // The permissions for new folders under `parent`, an existing folder (the nearest one that
    // exists above the first folder to make). When the parent's permissions cannot be read, the
    // readers are the local Users group.
    static FolderPermissions ForNewFoldersUnder(const std::string& parent);
    // The same from the parent's DACL itself (nullptr: a parent without one, open to everyone).
    static FolderPermissions FromParentDacl(PACL parentDacl);

    // For CreateDirectoryA; valid while this object lives and is not moved.
    SECURITY_ATTRIBUTES* Attributes();
    // For the log: "full control: SYSTEM, Administrators; read and execute: Users, ...".
    const std::string& Description() const { return description_; }
    // Why the parent's readers could not be taken over (empty when they were).
    const std::string& ParentError() const { return parentError_; }

private:
    FolderPermissions() = default;
    static FolderPermissions Build(PACL parentDacl, const std::string& parentError);

    std::vector<DWORD> acl_;   // the DACL; DWORDs for the alignment an ACL needs
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    std::string description_;
    std::string parentError_;
};

// "BUILTIN\Users" for a SID; its text ("S-1-5-...") when the system has no name for it.
std::string AccountName(PSID sid);
// The same for a SID's text.
std::string AccountName(const std::string& sid);
// A SID's text, "S-1-5-32-545"; empty when it cannot be had.
std::string SidText(PSID sid);

// The accounts other than SYSTEM, the Administrators, the system's installer service and the
// account running this program that can change what lies in `folder`: write, add or delete
// files or folders in it or in the files it passes its permissions to, or change its permissions
// or owner (its owner among them). Names as the system spells them ("BUILTIN\Users"), else the
// SID's text. False when the permissions cannot be read; `error` then tells why.
bool NonAdministratorWriters(const std::string& folder, std::vector<std::string>& writers, std::string& error);
// The same for a security descriptor (owner and DACL).
bool NonAdministratorWriters(PSECURITY_DESCRIPTOR descriptor, std::vector<std::string>& writers, std::string& error);

// An account other than the administrators that could swap what lies below a folder on the
// installation folder's path for something of its own.
struct FolderSwapper {
    std::string account;      // as the system spells it ("BUILTIN\Users"), else the SID's text
    std::string sid;          // the SID's text ("S-1-5-32-545"): icacls takes it in every language
    bool owner = false;       // owns the folder, and so may change its permissions at will
    ACCESS_MASK rights = 0;   // of DELETE, FILE_DELETE_CHILD, WRITE_DAC, WRITE_OWNER: on the folder itself
    bool inherited = false;   // some of those rights come from an entry the folder inherits
};

// The accounts other than SYSTEM, the Administrators, the system's installer service and the
// account running this program that could take away what lies in `folder` (a folder above the
// installation folder) and put their own in its place: its owner, and whoever may delete what
// lies in it (delete-child), change its permissions or its owner, or rename it (delete; not for
// a drive's or a share's root, `root`, which cannot be renamed). False when the permissions
// cannot be read; `error` then tells why.
bool FolderSwappers(const std::string& folder, bool root, std::vector<FolderSwapper>& swappers, std::string& error);
// The same for a security descriptor (owner and DACL).
bool FolderSwappers(PSECURITY_DESCRIPTOR descriptor, bool root, std::vector<FolderSwapper>& swappers,
                    std::string& error);

// Whether the web server's worker processes may read and execute what the descriptor guards:
// read and execute allowed through IIS_IUSRS, Users, Authenticated Users or Everyone (the groups
// every application-pool identity belongs to), and denied to none of them. False, with the
// reason in `problem`, otherwise; `denied` gets the SIDs ("S-1-5-32-568") of a refusal.
bool WebServerCanReadExecute(PSECURITY_DESCRIPTOR descriptor, std::string& problem, std::vector<std::string>& denied);
