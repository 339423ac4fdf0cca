// Permissions of the folders the setup program makes, and who can write to a folder that was there.
#include "FolderSecurity.h"

#include "SysUtils.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>

namespace {

// Well-known accounts, as the security functions want them.
struct KnownSid {
    BYTE data[SECURITY_MAX_SID_SIZE];
    PSID Get() { return data; }
};

KnownSid Known(WELL_KNOWN_SID_TYPE type)
{
    KnownSid sid{};
    DWORD size = sizeof sid.data;
    Win32Check(CreateWellKnownSid(type, nullptr, sid.Get(), &size));
    return sid;
}

// The system's installer service: "NT SERVICE\TrustedInstaller", owner of Windows' own folders.
bool IsTrustedInstaller(PSID sid)
{
    PSID installer = nullptr;
    if (!ConvertStringSidToSidA("S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &installer))
        return false;
    const bool same = EqualSid(sid, installer);
    LocalFree(installer);
    return same;
}

// The account this program runs as: the administrator who installs.
bool IsRunningUser(PSID sid)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    UniqueHandle owner(token);
    BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size))
        return false;
    return EqualSid(sid, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
}

bool IsAdministrative(PSID sid)
{
    for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinCreatorOwnerSid}) {
        KnownSid known = Known(type);
        if (EqualSid(sid, known.Get()))
            return true;
    }
    return IsTrustedInstaller(sid) || IsRunningUser(sid);
}

}  // namespace

std::string SidText(PSID sid)
{
    char* text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text))
        return std::string();
    std::string result = text;
    LocalFree(text);
    return result;
}

std::string AccountName(const std::string& sid)
{
    PSID binary = nullptr;
    if (!ConvertStringSidToSidA(sid.c_str(), &binary))
        return sid;
    std::string name = AccountName(binary);
    LocalFree(binary);
    return name;
}

// "BUILTIN\Users" for a SID; its text ("S-1-5-...") when the system has no name for it.
std::string AccountName(PSID sid)
{
    char name[256], domain[256];
    DWORD nameSize = sizeof name, domainSize = sizeof domain;
    SID_NAME_USE use;
    if (LookupAccountSidA(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
        return domainSize > 0 && domain[0] ? std::string(domain) + "\\" + name : std::string(name);
    char* text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text))
        return "an unknown account";
    std::string result = text;
    LocalFree(text);
    return result;
}

namespace {

// Generic rights in an entry spelt out as the file rights they stand for.
ACCESS_MASK FileRights(ACCESS_MASK mask)
{
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    MapGenericMask(&mask, &mapping);
    return mask;
}

// Rights that change what lies in a folder or in its files, or who may.
constexpr ACCESS_MASK WriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                    FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;
constexpr ACCESS_MASK ReadAndExecute = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;

struct Entry {
    bool allow;
    ACCESS_MASK mask;
    BYTE flags;
    PSID sid;
};

// The allow and deny entries of a DACL, in order; other kinds of entry are not ours to judge.
std::vector<Entry> Entries(PACL dacl)
{
    std::vector<Entry> entries;
    if (!dacl)
        return entries;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            continue;
        const auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            entries.push_back({true, FileRights(allowed->Mask), header->AceFlags, &allowed->SidStart});
        } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
            auto* denied = static_cast<ACCESS_DENIED_ACE*>(ace);
            entries.push_back({false, FileRights(denied->Mask), header->AceFlags, &denied->SidStart});
        }
    }
    return entries;
}

void AppendName(std::string& list, const std::string& name)
{
    list += (list.empty() ? "" : ", ") + name;
}

}  // namespace

FolderPermissions FolderPermissions::ForNewFoldersUnder(const std::string& parent)
{
    PACL parentDacl = nullptr;
    PSECURITY_DESCRIPTOR parentDescriptor = nullptr;
    const DWORD status = GetNamedSecurityInfoA(parent.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                               nullptr, &parentDacl, nullptr, &parentDescriptor);
    UniqueLocal ownDescriptor(parentDescriptor);
    return status == ERROR_SUCCESS ? Build(parentDacl, std::string()) : Build(nullptr, SysErrorMessage(status));
}

FolderPermissions FolderPermissions::FromParentDacl(PACL parentDacl)
{
    return Build(parentDacl, std::string());
}

FolderPermissions FolderPermissions::Build(PACL parentDacl, const std::string& parentError)
{
    FolderPermissions permissions;
    KnownSid system = Known(WinLocalSystemSid);
    KnownSid administrators = Known(WinBuiltinAdministratorsSid);
    KnownSid users = Known(WinBuiltinUsersSid);
    KnownSid creatorOwner = Known(WinCreatorOwnerSid);
    KnownSid everyone = Known(WinWorldSid);

    // What a new folder would inherit from the parent, with the flags inheritance would give it:
    // an entry that passes to folders applies to the new folder (and, unless it stops there, on to
    // what is made in it); one that passes to files only stays an entry for the files made in it.
    const BYTE both = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    std::vector<Entry> denied, readers;
    if (!parentError.empty()) {
        permissions.parentError_ = parentError;
        readers.push_back({true, ReadAndExecute, both, users.Get()});
    } else if (!parentDacl) {
        // No list at all lets everyone in: everyone may read, as before, and no more.
        readers.push_back({true, ReadAndExecute, both, everyone.Get()});
    } else {
        for (Entry entry : Entries(parentDacl)) {
            if (EqualSid(entry.sid, creatorOwner.Get()))
                continue;
            const bool stops = (entry.flags & NO_PROPAGATE_INHERIT_ACE) != 0;
            if (entry.flags & CONTAINER_INHERIT_ACE)
                entry.flags = stops ? 0 : static_cast<BYTE>(entry.flags & both);
            else if ((entry.flags & OBJECT_INHERIT_ACE) && !stops)
                entry.flags = OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE;
            else
                continue;
            if (!entry.allow)
                denied.push_back(entry);
            else if ((entry.mask & FILE_LIST_DIRECTORY) != 0 && !EqualSid(entry.sid, system.Get()) &&
                     !EqualSid(entry.sid, administrators.Get()) &&
                     std::none_of(readers.begin(), readers.end(), [&entry](const Entry& reader) {
                         return EqualSid(reader.sid, entry.sid) && reader.flags == entry.flags;
                     }))
                readers.push_back(entry);
        }
    }

    // Refusals first, as the system orders explicit entries; then full control for the system
    // and the Administrators; then the readers.
    DWORD size = sizeof(ACL);
    const auto entrySize = [](PSID sid) {
        return DWORD(sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid));
    };
    for (const Entry& entry : denied)
        size += entrySize(entry.sid);
    size += entrySize(system.Get()) + entrySize(administrators.Get());
    for (const Entry& entry : readers)
        size += entrySize(entry.sid);
    permissions.acl_.assign(size / sizeof(DWORD) + 1, 0);
    const auto acl = reinterpret_cast<PACL>(permissions.acl_.data());
    Win32Check(InitializeAcl(acl, size, ACL_REVISION));
    for (const Entry& entry : denied)
        Win32Check(AddAccessDeniedAceEx(acl, ACL_REVISION, entry.flags, entry.mask, entry.sid));
    Win32Check(AddAccessAllowedAceEx(acl, ACL_REVISION, both, FILE_ALL_ACCESS, system.Get()));
    Win32Check(AddAccessAllowedAceEx(acl, ACL_REVISION, both, FILE_ALL_ACCESS, administrators.Get()));
    // "BUILTIN\Guests (files only)": where an entry applies, when not everywhere below.
    const auto named = [both](const Entry& entry) {
        const std::string name = AccountName(entry.sid);
        if (entry.flags == (OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE))
            return name + " (files only)";
        if (entry.flags == CONTAINER_INHERIT_ACE)
            return name + " (folders only)";
        return entry.flags == both ? name : name + " (this folder only)";
    };
    std::string readerNames, deniedNames;
    for (const Entry& entry : readers) {
        Win32Check(AddAccessAllowedAceEx(acl, ACL_REVISION, entry.flags, ReadAndExecute, entry.sid));
        AppendName(readerNames, named(entry));
    }
    for (const Entry& entry : denied)
        AppendName(deniedNames, named(entry));

    permissions.description_ = "full control: " + AccountName(system.Get()) + ", " +
                               AccountName(administrators.Get()) + "; read and execute: " +
                               (readerNames.empty() ? "nobody else" : readerNames);
    if (!deniedNames.empty())
        permissions.description_ += "; refusals kept for: " + deniedNames;
    return permissions;
}

SECURITY_ATTRIBUTES* FolderPermissions::Attributes()
{
    Win32Check(InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION));
    Win32Check(SetSecurityDescriptorDacl(&descriptor_, TRUE, reinterpret_cast<PACL>(acl_.data()), FALSE));
    // Protected: nothing of the parent's is inherited on top of this list, now or later.
    Win32Check(SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED));
    attributes_ = {sizeof attributes_, &descriptor_, FALSE};
    return &attributes_;
}

namespace {

// A folder's owner and permissions; false, with the system's reason, when they cannot be read.
bool ReadOwnerAndDacl(const std::string& folder, UniqueLocal& descriptor, std::string& error)
{
    PSECURITY_DESCRIPTOR read = nullptr;
    const DWORD status = GetNamedSecurityInfoA(folder.c_str(), SE_FILE_OBJECT,
                                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                               nullptr, nullptr, &read);
    if (status != ERROR_SUCCESS) {
        error = SysErrorMessage(status);
        return false;
    }
    descriptor.Reset(read);
    return true;
}

// A descriptor's owner and DACL (null when it has none: open to everyone); false, with the system's
// reason, when the descriptor cannot be read.
bool OwnerAndDacl(PSECURITY_DESCRIPTOR descriptor, PSID& owner, PACL& dacl, std::string& error)
{
    BOOL defaulted = FALSE, present = FALSE;
    if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) ||
        !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
        error = SysErrorMessage(GetLastError());
        return false;
    }
    if (!present)
        dacl = nullptr;
    return true;
}

}  // namespace

bool NonAdministratorWriters(const std::string& folder, std::vector<std::string>& writers, std::string& error)
{
    writers.clear();
    UniqueLocal descriptor;
    return ReadOwnerAndDacl(folder, descriptor, error) && NonAdministratorWriters(descriptor.Get(), writers, error);
}

bool NonAdministratorWriters(PSECURITY_DESCRIPTOR descriptor, std::vector<std::string>& writers, std::string& error)
{
    writers.clear();
    PSID owner = nullptr;
    PACL dacl = nullptr;
    if (!OwnerAndDacl(descriptor, owner, dacl, error))
        return false;
    const auto add = [&writers](PSID sid) {
        const std::string name = AccountName(sid);
        if (std::find(writers.begin(), writers.end(), name) == writers.end())
            writers.push_back(name);
    };
    // The owner may always change the permissions.
    if (owner && !IsAdministrative(owner))
        add(owner);
    if (!dacl) {
        // No list at all: everyone may do everything.
        KnownSid everyone = Known(WinWorldSid);
        add(everyone.Get());
        return true;
    }
    // An entry counts when it applies to the folder itself or to the files made in it. Denials
    // that come first could take a right back; this errs on the side of naming the account.
    for (const Entry& entry : Entries(dacl)) {
        const bool here = (entry.flags & INHERIT_ONLY_ACE) == 0 || (entry.flags & OBJECT_INHERIT_ACE) != 0;
        if (entry.allow && here && (entry.mask & WriteRights) != 0 && !IsAdministrative(entry.sid))
            add(entry.sid);
    }
    return true;
}


bool FolderSwappers(const std::string& folder, bool root, std::vector<FolderSwapper>& swappers, std::string& error)
{
    swappers.clear();
    UniqueLocal descriptor;
    return ReadOwnerAndDacl(folder, descriptor, error) && FolderSwappers(descriptor.Get(), root, swappers, error);
}

bool FolderSwappers(PSECURITY_DESCRIPTOR descriptor, bool root, std::vector<FolderSwapper>& swappers,
                    std::string& error)
{
    swappers.clear();
    PSID owner = nullptr;
    PACL dacl = nullptr;
    if (!OwnerAndDacl(descriptor, owner, dacl, error))
        return false;
    const auto swapper = [&swappers](PSID sid) -> FolderSwapper& {
        const std::string text = SidText(sid);
        for (FolderSwapper& known : swappers)
            if (known.sid == text)
                return known;
        swappers.push_back({AccountName(sid), text});
        return swappers.back();
    };
    // Deleting what lies in the folder, or renaming the folder itself, takes the path away; the
    // permissions and the owner give every other right.
    const ACCESS_MASK rights = FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | (root ? 0 : DELETE);
    if (owner && !IsAdministrative(owner))
        swapper(owner).owner = true;
    if (!dacl) {
        // No list at all: everyone may do everything.
        KnownSid everyone = Known(WinWorldSid);
        swapper(everyone.Get()).rights |= rights;
        return true;
    }
    // Only entries that apply to the folder itself count: what it passes down is judged on the
    // folders below, each in its turn. Refusals are not weighed, as for the writers above.
    for (const Entry& entry : Entries(dacl)) {
        if (!entry.allow || (entry.flags & INHERIT_ONLY_ACE) != 0 || (entry.mask & rights) == 0 ||
            IsAdministrative(entry.sid))
            continue;
        FolderSwapper& found = swapper(entry.sid);
        found.rights |= entry.mask & rights;
        found.inherited = found.inherited || (entry.flags & INHERITED_ACE) != 0;
    }
    return true;
}

bool WebServerCanReadExecute(PSECURITY_DESCRIPTOR descriptor, std::string& problem, std::vector<std::string>& denied)
{
    denied.clear();
    PACL dacl = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
        problem = SysErrorMessage(GetLastError());
        return false;
    }
    if (!present || !dacl)
        return true;   // no list: open to everyone
    // From their texts: not every system makes IIS_IUSRS as a well-known SID.
    KnownSid groups[4]{};
    const char* const names[] = {"S-1-5-32-568", "S-1-5-32-545", "S-1-5-11", "S-1-1-0"};
    for (int i = 0; i < 4; ++i) {
        PSID sid = nullptr;
        Win32Check(ConvertStringSidToSidA(names[i], &sid));
        CopySid(sizeof groups[i].data, groups[i].Get(), sid);
        LocalFree(sid);
    }
    ACCESS_MASK allowed = 0;
    std::string deniedNames;
    // Entries that only pass down to what lies inside do not apply to the object itself.
    for (const Entry& entry : Entries(dacl)) {
        if ((entry.flags & INHERIT_ONLY_ACE) != 0)
            continue;
        const bool group = std::any_of(std::begin(groups), std::end(groups),
                                       [&entry](KnownSid& sid) { return EqualSid(entry.sid, sid.Get()) != FALSE; });
        if (!group)
            continue;
        if (entry.allow) {
            allowed |= entry.mask;
        } else if ((entry.mask & ReadAndExecute) != 0) {
            char* text = nullptr;
            if (ConvertSidToStringSidA(entry.sid, &text)) {
                if (std::find(denied.begin(), denied.end(), text) == denied.end()) {
                    denied.push_back(text);
                    AppendName(deniedNames, AccountName(entry.sid));
                }
                LocalFree(text);
            }
        }
    }
    if (!denied.empty()) {
        problem = "reading or executing is denied to " + deniedNames;
        return false;
    }
    if ((allowed & ReadAndExecute) != ReadAndExecute) {
        problem = "none of IIS_IUSRS, Users, Authenticated Users or Everyone may read and execute it";
        return false;
    }
    return true;
}
