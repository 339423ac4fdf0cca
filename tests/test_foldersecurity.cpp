// Permissions of the folders the installation makes, read back from the system, and what the
// log says about a folder that was there; the folder step's refusal of a directory too long for
// its files; directory creation without recursion.
#include "install/InstallFolder.h"
#include "wizard/SetupWiz.h"
#include "platform/FileCtrl.h"
#include "platform/FolderSecurity.h"

#include "TestUtil.h"
#include "WineUnix.h"

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

using testutil::Exists;
using testutil::IsDirectory;
using testutil::TempDirTest;

namespace {

// Everything the folder step shows and logs.
class RecordingUi : public InstallUi {
public:
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    void SetCursor(TCursor) override {}
    void Progress(const std::string& line) override { progress.push_back(line); }
    std::vector<std::string> messages, progress;
};

// The DACL of a security descriptor in the system's text form ("D:P(A;OICI;FA;;;SY)...").
std::string DaclText(PSECURITY_DESCRIPTOR descriptor)
{
    char* text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                              &text, nullptr))
        return "<no text>";
    std::string result = text;
    LocalFree(text);
    return result;
}

std::string DaclText(const std::string& path)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return "<unreadable>";
    std::string result = DaclText(descriptor);
    LocalFree(descriptor);
    return result;
}

// A security descriptor from its text; freed with the object.
class Descriptor {
public:
    explicit Descriptor(const char* sddl)
    {
        EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor_, nullptr))
            << sddl;
    }
    ~Descriptor() { LocalFree(descriptor_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    PSECURITY_DESCRIPTOR Get() const { return descriptor_; }
    PACL Dacl() const
    {
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        GetSecurityDescriptorDacl(descriptor_, &present, &dacl, &defaulted);
        return present ? dacl : nullptr;
    }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

// As a drive's root is on Windows: SYSTEM and the Administrators full control, Users read and
// execute, Authenticated Users may create folders here and modify everything below, the creator
// owns what they make; and here a refusal of reading for Guests.
constexpr const char* kRootLike = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;CI;0x6;;;AU)"
                                  "(A;OICIIO;0x1301bf;;;AU)(A;OICIIO;FA;;;CO)(D;OICI;FR;;;BG)";

// The permissions of a new folder, from its parent's: protected; the parent's refusals first;
// full control for SYSTEM and the Administrators; read and execute, no more, for every account
// that could read through the parent; the creator-owner entry and entries that do not pass down
// to folders left behind.
TEST(FolderPermissions, FromTheParentsEntries)
{
    const struct {
        const char* parent;   // nullptr: no DACL at all
        const char* made;
        const char* description;
    } cases[] = {
        {kRootLike,
         "D:P(D;OICI;FR;;;BG)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICI;0x1200a9;;;AU)",
         "full control: NT AUTHORITY\\SYSTEM, BUILTIN\\Administrators; read and execute: BUILTIN\\Users, "
         "NT AUTHORITY\\Authenticated Users; refusals kept for: BUILTIN\\Guests"},
        // Everyone with full control gets reading only; generic rights count as what they stand for.
        {"D:(A;OICI;GA;;;WD)(A;OICI;FA;;;BA)", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;WD)",
         "full control: NT AUTHORITY\\SYSTEM, BUILTIN\\Administrators; read and execute: Everyone"},
        // An entry for the parent alone does not reach a new folder; one for files alone stays one for
        // the files made in it, a refusal first; one for folders alone stays so; one that goes no
        // further than the new folder applies to it alone.
        {"D:(A;;FA;;;BU)(A;OI;FA;;;AU)(A;OICI;FA;;;SY)",
         "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OIIO;0x1200a9;;;AU)",
         "full control: NT AUTHORITY\\SYSTEM, BUILTIN\\Administrators; read and execute: NT AUTHORITY\\Authenticated "
         "Users (files only)"},
        {"D:(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(D;OI;FR;;;BG)(A;CI;0x1200a9;;;IU)(A;OICINP;0x1200a9;;;AU)"
         "(D;OINP;FR;;;AN)",
         "D:P(D;OIIO;FR;;;BG)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;CI;0x1200a9;;;IU)"
         "(A;;0x1200a9;;;AU)",
         "full control: NT AUTHORITY\\SYSTEM, BUILTIN\\Administrators; read and execute: BUILTIN\\Users, "
         "NT AUTHORITY\\INTERACTIVE (folders only), NT AUTHORITY\\Authenticated Users (this folder only); refusals "
         "kept for: BUILTIN\\Guests (files only)"},
        // No list at all lets everyone in: everyone may read, and no more.
        {nullptr, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;WD)",
         "full control: NT AUTHORITY\\SYSTEM, BUILTIN\\Administrators; read and execute: Everyone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parent ? c.parent : "no DACL");
        Descriptor parent(c.parent ? c.parent : "O:BA");
        FolderPermissions permissions = FolderPermissions::FromParentDacl(c.parent ? parent.Dacl() : nullptr);
        EXPECT_EQ(DaclText(permissions.Attributes()->lpSecurityDescriptor), c.made);
        EXPECT_EQ(permissions.Description(), c.description);
        EXPECT_EQ(permissions.ParentError(), "");
    }
    // A parent whose permissions cannot be read: the local Users read, and the log says why.
    FolderPermissions unreadable = FolderPermissions::ForNewFoldersUnder("Z:\\no such drive\\here");
    EXPECT_EQ(DaclText(unreadable.Attributes()->lpSecurityDescriptor),
              "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
    EXPECT_NE(unreadable.ParentError(), "");
}

// Who, other than administrators, can write to a folder: write rights on the folder itself or on
// the files it passes its entries to, and the owner; entries for subfolders alone or for the
// administrators, SYSTEM, the creator-owner and the account running this program do not count.
TEST(FolderPermissions, NonAdministratorWritersOfAFolder)
{
    const struct {
        const char* sddl;
        std::vector<std::string> writers;
    } cases[] = {
        {"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICIIO;FA;;;CO)", {}},
        {"D:P(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)(A;OICI;0x1200a9;;;AU)", {"BUILTIN\\Users"}},
        {"D:P(A;OICI;FA;;;BA)(A;OIIO;FW;;;AU)(A;CIIO;FA;;;BU)", {"NT AUTHORITY\\Authenticated Users"}},
        {"D:P(A;OICI;FA;;;BA)(A;OICI;GA;;;WD)(A;;WD;;;BU)", {"Everyone", "BUILTIN\\Users"}},
        // The right to change the permissions is as good as writing.
        {"D:P(A;OICI;FA;;;BA)(A;;0x1200a9;;;BU)(A;;0x40000;;;IU)", {"NT AUTHORITY\\INTERACTIVE"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sddl);
        Descriptor descriptor(c.sddl);
        std::vector<std::string> writers;
        std::string error;
        ASSERT_TRUE(NonAdministratorWriters(descriptor.Get(), writers, error)) << error;
        EXPECT_EQ(writers, c.writers);
    }
}

// Who could take away what lies in a folder above the installation folder and put their own in
// its place: its owner, and those who may delete what lies in it, change its permissions or its
// owner, or rename it (not a root, which cannot be renamed), each by an entry that applies to
// the folder itself. The administrators, SYSTEM, the creator-owner and the system's installer
// service never count.
TEST(FolderPermissions, WhoCouldSwapWhatLiesInAFolder)
{
    constexpr ACCESS_MASK DC = FILE_DELETE_CHILD, D = DELETE, WDAC = WRITE_DAC, WO = WRITE_OWNER;
    struct Expected {
        std::string account;
        bool owner;
        ACCESS_MASK rights;
        bool inherited;
    };
    const struct {
        const char* sddl;   // nullptr: an owner and no DACL at all
        bool root;
        std::vector<Expected> swappers;
    } cases[] = {
        // A drive's root as Windows sets it up: anyone may add folders, nobody but the
        // administrators may take one away.
        {"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
         "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;CI;0x6;;;AU)(A;OICIIO;0x1301bf;;;AU)"
         "(A;OICIIO;FA;;;CO)",
         true, {}},
        // A folder an administrator made under that root inherits "modify" for every
        // authenticated user: they may rename it (and, the root letting them add folders, make
        // another of that name). A root with the same list could not be renamed.
        {"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)(A;ID;0x1301bf;;;AU)"
         "(A;OICIIOID;SDGXGWGR;;;AU)",
         false, {{"NT AUTHORITY\\Authenticated Users", false, D, true}}},
        {"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;ID;0x1301bf;;;AU)", true, {}},
        // Full control, generic or spelt out, holds every one of those rights.
        {"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;BU)(A;;GA;;;WD)",
         false,
         {{"BUILTIN\\Users", false, DC | D | WDAC | WO, false}, {"Everyone", false, DC | D | WDAC | WO, false}}},
        // Each right alone; a refusal before an entry does not take it back here.
        {"O:BAD:(A;OICI;FA;;;BA)(A;;0x40;;;AU)(A;;WD;;;IU)(A;;WO;;;BG)(D;;DC;;;BU)(A;;0x1200e9;;;BU)", true,
         {{"NT AUTHORITY\\Authenticated Users", false, DC, false},
          {"NT AUTHORITY\\INTERACTIVE", false, WDAC, false},
          {"BUILTIN\\Guests", false, WO, false},
          {"BUILTIN\\Users", false, DC, false}}},
        // Full control passed down only is judged on the folders below, where it applies.
        {"O:BAD:P(A;OICI;FA;;;BA)(A;OICIIO;FA;;;BU)", false, {}},
        // An owner who is not an administrator (an account no name is known for) may change the
        // permissions at will, whatever they say.
        {"O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", false,
         {{"S-1-5-21-1-2-3-1001", true, 0, false}}},
        {nullptr, false, {{"Everyone", false, DC | D | WDAC | WO, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sddl ? c.sddl : "no DACL");
        Descriptor descriptor(c.sddl ? c.sddl : "O:BA");
        // Without a list: owned by the Administrators, as the text form cannot say.
        SECURITY_DESCRIPTOR open;
        ASSERT_TRUE(InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
        PSID administrators = nullptr;
        BOOL defaulted = FALSE;
        ASSERT_TRUE(GetSecurityDescriptorOwner(descriptor.Get(), &administrators, &defaulted));
        ASSERT_TRUE(SetSecurityDescriptorOwner(&open, administrators, FALSE));
        ASSERT_TRUE(SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
        std::vector<FolderSwapper> swappers;
        std::string error;
        ASSERT_TRUE(FolderSwappers(c.sddl ? descriptor.Get() : &open, c.root, swappers, error)) << error;
        ASSERT_EQ(swappers.size(), c.swappers.size());
        for (std::size_t i = 0; i < swappers.size(); ++i) {
            EXPECT_EQ(swappers[i].account, c.swappers[i].account);
            EXPECT_EQ(swappers[i].owner, c.swappers[i].owner) << swappers[i].account;
            EXPECT_EQ(swappers[i].rights, c.swappers[i].rights) << swappers[i].account;
            EXPECT_EQ(swappers[i].inherited, c.swappers[i].inherited) << swappers[i].account;
        }
    }
}

// The warning names each folder above the installation folder that lets someone swap it, from the
// root down, and who may do what there, by name (by SID where an account has none). Where each
// such folder holds nothing but the installation, it gives the commands that leave them to the
// administrators: a new owner where one who is not an administrator owns it, inheritance stopped
// where the rights are inherited (so that they can be replaced there), and each account's entries
// replaced by reading, the administrators keeping full control. Where one holds more (a folder
// every program shares), locking it would lock out the rest: it says to install elsewhere, and
// gives no command.
TEST(FolderPermissions, TheSwapWarningNamesFoldersAccountsAndWhatToDo)
{
    const auto swappers = [](const char* sddl, bool root) {
        Descriptor descriptor(sddl);
        std::vector<FolderSwapper> found;
        std::string error;
        EXPECT_TRUE(FolderSwappers(descriptor.Get(), root, found, error)) << error;
        return found;
    };
    const std::string dir = "D:\\Web\\Quennix";
    const std::string why = "Accounts other than administrators could put a folder of their own in place of "
                            "D:\\Web\\Quennix, whose component the web server would load and whose Setup.exe the "
                            "list of installed programs would start as administrator.";
    const std::string root = "O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
    const std::string web = "O:BAD:AI(A;OICIID;FA;;;BA)(A;ID;0x1301bf;;;AU)(A;OICI;FA;;;BU)(A;;0x10000;;;S-1-5-21-9-9-9-1234)";
    const std::string said = " In D:\\, S-1-5-21-1-2-3-1001 owns it. In D:\\Web, NT AUTHORITY\\Authenticated Users may "
                             "rename it; BUILTIN\\Users may delete what lies in it, rename it, change its permissions and "
                             "change its owner; S-1-5-21-9-9-9-1234 may rename it.";
    const std::string advice = " holds more than this installation, so changing its permissions would lock out whatever "
                               "else uses it: install into a folder below one that only administrators can change, "
                               "such as C:\\Program Files or C:\\inetpub.";
    struct Case {
        const char* name;
        std::vector<SwappableFolder> above;
        std::string warning;
    } cases[] = {
        {"folders that hold nothing but the installation",
         {{"D:\\", swappers(root.c_str(), true), true}, {"D:\\Web", swappers(web.c_str(), false), true}},
         why + said +
             " To leave those folders to the administrators, the accounts named keeping the right to read, run as "
             "administrator:\n"
             "icacls \"D:\\\" /setowner \"BUILTIN\\Administrators\"\n"
             "icacls \"D:\\Web\" /inheritance:d\n"
             "icacls \"D:\\Web\" /grant:r \"NT AUTHORITY\\SYSTEM:(OI)(CI)F\" \"BUILTIN\\Administrators:(OI)(CI)F\" "
             "\"NT AUTHORITY\\Authenticated Users:(OI)(CI)RX\" \"BUILTIN\\Users:(OI)(CI)RX\" "
             "\"*S-1-5-21-9-9-9-1234:(OI)(CI)RX\""},
        {"one folder that its owner may change", {{"D:\\Web", swappers("O:WDD:P(A;OICI;FA;;;BA)(A;;0x1200a9;;;WD)", false), true}},
         why + " In D:\\Web, Everyone owns it. To leave that folder to the administrators, the accounts named keeping "
               "the right to read, run as administrator:\nicacls \"D:\\Web\" /setowner \"BUILTIN\\Administrators\""},
        // The temporary folder every program writes to.
        {"a folder others share", {{"D:\\Web", swappers("O:BAD:(A;OICI;FA;;;BA)(A;OICI;0x1301ff;;;WD)", false), false}},
         why + " In D:\\Web, Everyone may delete what lies in it and rename it. D:\\Web" + advice},
        {"a shared folder above one that holds nothing but the installation",
         {{"D:\\", swappers(root.c_str(), true), false}, {"D:\\Web", swappers(web.c_str(), false), true}},
         why + said + " D:\\" + advice},
        {"two shared folders",
         {{"D:\\", swappers(root.c_str(), true), false}, {"D:\\Web", swappers(web.c_str(), false), false}},
         why + said + " D:\\ and D:\\Web hold" + advice.substr(6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SwapWarning(dir, c.above), c.warning);
    }
}

class FolderStep : public TempDirTest {};

// What the folder step hands to the system for each folder it makes: the path and the DACL of
// the security descriptor in text form ("<none>" without one). The folders are made as usual.
std::vector<std::pair<std::string, std::string>> madeFolders;

BOOL WINAPI RecordingDirectoryMaker(LPCSTR path, LPSECURITY_ATTRIBUTES security)
{
    madeFolders.emplace_back(path, security && security->lpSecurityDescriptor
                                       ? DaclText(security->lpSecurityDescriptor)
                                       : std::string("<none>"));
    return CreateDirectoryA(path, security);
}

class RecordedFolders {
public:
    RecordedFolders() : previous_(SetDirectoryMaker(RecordingDirectoryMaker)) { madeFolders.clear(); }
    ~RecordedFolders() { SetDirectoryMaker(previous_); }

private:
    DirectoryMaker previous_;
};

// The entries of a DACL text, "(A;OICI;FA;;;SY)" each, in order.
std::vector<std::string> Entries(const std::string& dacl)
{
    std::vector<std::string> entries;
    for (std::string::size_type open = dacl.find('('); open != std::string::npos; open = dacl.find('(', open + 1))
        entries.push_back(dacl.substr(open, dacl.find(')', open) - open + 1));
    return entries;
}

// The folder step makes every missing folder with those permissions. Wine maps a
// folder's permissions onto the Unix mode bits and reads back what those bits say, so on Wine
// the read-back shows the owner and "everyone" only; on Windows it is the list above. Either way
// no account but the administrators (and the one installing) can write to the new folders.
TEST_F(FolderStep, FoldersItMakesAreWritableByAdministratorsOnly)
{
    RecordedFolders recorded;
    RecordingUi ui;
    const std::string dir = Path("Inetpub\\Quennix");
    ASSERT_TRUE(MakeInstallFolder(Product, dir, ui));
    EXPECT_TRUE(ui.messages.empty());
    EXPECT_EQ(ui.progress, (std::vector<std::string>{"Created folder " + Path("Inetpub"), "Created folder " + dir}));
    for (const std::string& folder : {Path("Inetpub"), dir}) {
        SCOPED_TRACE(folder + " " + DaclText(folder));
        std::vector<std::string> writers;
        std::string error;
        ASSERT_TRUE(NonAdministratorWriters(folder, writers, error)) << error;
        EXPECT_TRUE(writers.empty()) << writers.front();
    }
    // What was handed to the system, which Wine's read-back above cannot show (a folder made with
    // no permissions at all reads back the same there): a protected list, full control for SYSTEM
    // and the Administrators, for the folder, its subfolders and files, and for nobody else
    // anything but reading and running, or a refusal.
    ASSERT_EQ(madeFolders.size(), 2u);
    EXPECT_EQ(madeFolders[0].first, Path("Inetpub"));
    EXPECT_EQ(madeFolders[1].first, dir);
    for (const auto& [folder, dacl] : madeFolders) {
        SCOPED_TRACE(folder + " " + dacl);
        EXPECT_EQ(dacl.rfind("D:P", 0), 0u) << "not protected from what the parent passes down";
        const std::vector<std::string> entries = Entries(dacl);
        EXPECT_NE(std::find(entries.begin(), entries.end(), "(A;OICI;FA;;;SY)"), entries.end());
        EXPECT_NE(std::find(entries.begin(), entries.end(), "(A;OICI;FA;;;BA)"), entries.end());
        for (const std::string& entry : entries) {
            if (entry == "(A;OICI;FA;;;SY)" || entry == "(A;OICI;FA;;;BA)" || entry.rfind("(D;", 0) == 0)
                continue;
            // Read and execute: FILE_GENERIC_READ | FILE_GENERIC_EXECUTE.
            EXPECT_NE(entry.find(";0x1200a9;"), std::string::npos) << "an entry gives more than reading: " << entry;
        }
    }
}

// A folder that was there keeps its permissions, whatever they are; the log names the accounts
// other than administrators that can write to it, and says nothing when there are none.
TEST_F(FolderStep, AFolderThatWasThereKeepsItsPermissionsAndTheLogNamesItsWriters)
{
    const struct {
        const char* sddl;   // nullptr: as the system makes it
        std::string warning;
    } cases[] = {
        {nullptr, ""},
        {"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)", "Everyone"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sddl ? c.sddl : "default");
        const std::string dir = Path("there" + std::to_string(++n));
        ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr));
        if (c.sddl) {
            Descriptor descriptor(c.sddl);
            ASSERT_EQ(SetNamedSecurityInfoA(const_cast<char*>(dir.c_str()), SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                            nullptr, descriptor.Dacl(), nullptr),
                      DWORD(ERROR_SUCCESS));
            // Wine keeps permissions as the Unix mode, cut by the umask: opened up on that side.
            const auto open = [&dir] {
                std::vector<std::string> writers;
                std::string error;
                return NonAdministratorWriters(dir, writers, error) && !writers.empty();
            };
            if (!open()) {
                ASSERT_TRUE(wineunix::RunUnix("/bin/chmod 0777 \"" + wineunix::UnixName(dir) + "\"", open))
                    << DaclText(dir);
            }
        }
        const std::string before = DaclText(dir);
        RecordingUi ui;
        ASSERT_TRUE(MakeInstallFolder(Product, dir, ui));
        EXPECT_EQ(DaclText(dir), before);
        if (c.warning.empty()) {
            EXPECT_TRUE(ui.progress.empty()) << ::testing::PrintToString(ui.progress);
            EXPECT_TRUE(ui.warnings.empty());
        } else {
            EXPECT_EQ(ui.warnings, std::vector<std::string>{"Accounts other than administrators can write to " + dir +
                                                            " (" + c.warning +
                                                            "): they could replace the component that the web server "
                                                            "loads. The folder was there before and keeps its "
                                                            "permissions."});
            ASSERT_EQ(ui.progress.size(), 1u) << before;
            EXPECT_EQ(ui.progress[0], "Warning: accounts other than administrators can write to " + dir + " (" +
                                          c.warning +
                                          "): they could replace the component that the web server loads. The "
                                          "folder was there before and keeps its permissions.");
        }
    }
}

// Wine keeps a folder's permissions as its Unix mode: a folder that everyone may write to (mode
// 0777) reads back as one in which everyone may delete what lies in it and rename it. False where
// that cannot be made.
bool OpenToEveryone(const std::string& folder)
{
    const auto open = [&folder] {
        std::vector<FolderSwapper> swappers;
        std::string error;
        return FolderSwappers(folder, false, swappers, error) && !swappers.empty();
    };
    const std::string unixName = wineunix::UnixName(folder);
    return !unixName.empty() && wineunix::RunUnix("/bin/chmod 0777 \"" + unixName + "\"", open);
}

// A folder above the installation folder that others may delete in or rename gets the warning, in
// the log and for the final word, whether the installation folder (or a folder between) is made
// now or was there; the folder named is the one that lets them, however far up.
TEST_F(FolderStep, AFolderAboveThatOthersCanSwapItThroughIsWarnedOf)
{
    const struct {
        const char* open;    // the folder everyone may write to
        const char* there;   // folders there before, below it
        const char* dir;     // the installation folder
        const char* other;   // something else the open folder holds, when it holds more
    } cases[] = {
        {"shared1", "", "shared1\\Quennix", nullptr},
        {"shared2", "", "shared2\\Inetpub\\Quennix", nullptr},
        {"shared3", "shared3\\Inetpub\\Quennix", "shared3\\Inetpub\\Quennix", nullptr},
        {"shared4", "", "shared4\\Quennix", "shared4\\another program's file.txt"},
        {"shared5", "shared5\\Inetpub", "shared5\\Inetpub\\Quennix", "shared5\\Inetpub\\another site"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        const std::string open = Path(c.open), dir = Path(c.dir);
        ASSERT_TRUE(CreateDirectoryA(open.c_str(), nullptr));
        if (*c.there) {
            ASSERT_TRUE(MakeDirectoryPath(Path(c.there)));
        }
        if (c.other) {
            ASSERT_TRUE(CreateDirectoryA(Path(c.other).c_str(), nullptr));
        }
        if (!OpenToEveryone(open))
            GTEST_SKIP() << "not under Wine: the folder's permissions would be set through the system";
        RecordingUi ui;
        ASSERT_TRUE(MakeInstallFolder(Product, dir, ui));
        const std::string why = "Accounts other than administrators could put a folder of their own in place of " +
                                dir +
                                ", whose component the web server would load and whose Setup.exe the list of "
                                "installed programs would start as administrator. In " +
                                open + ", Everyone may delete what lies in it and rename it.";
        const std::string warning =
            c.other ? why + " " + open +
                          " holds more than this installation, so changing its permissions would lock out whatever "
                          "else uses it: install into a folder below one that only administrators can change, such "
                          "as C:\\Program Files or C:\\inetpub."
                    : why + " To leave that folder to the administrators, the accounts named keeping the right to "
                            "read, run as administrator:\nicacls \"" +
                          open +
                          "\" /grant:r \"NT AUTHORITY\\SYSTEM:(OI)(CI)F\" \"BUILTIN\\Administrators:(OI)(CI)F\" "
                          "\"Everyone:(OI)(CI)RX\"";
        EXPECT_EQ(ui.warnings, std::vector<std::string>{warning});
        ASSERT_FALSE(ui.progress.empty());
        EXPECT_EQ(ui.progress.back(), "Warning: a" + warning.substr(1));
        EXPECT_TRUE(ui.messages.empty());
    }
}

// A directory under which the names of the installation's files would not fit the system's path
// limit is refused with a message before anything is looked at or made; one that fits is made.
TEST_F(FolderStep, ADirectoryTooLongForItsFilesIsRefused)
{
    const std::size_t longest = LongestInstallDir(Product);
    EXPECT_EQ(longest, std::size_t(MAX_PATH - 2 - 12));   // "VexloVBS.inc" is the longest name
    std::string fits = Path("");
    fits.append(longest - fits.size(), 'f');
    const struct {
        std::string dir;
        bool made;
    } cases[] = {
        {fits, true},
        {fits + "g", false},
        // Thousands of short parts: refused at once, no folder of them made.
        {[] {
             std::string deep = "C:\\q";
             for (int i = 0; i < 5000; ++i)
                 deep += "\\q";
             return deep;
         }(),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir.size());
        RecordingUi ui;
        EXPECT_EQ(MakeInstallFolder(Product, c.dir, ui), c.made);
        EXPECT_EQ(IsDirectory(c.dir), c.made);
        if (c.made) {
            EXPECT_TRUE(ui.messages.empty());
        } else {
            ASSERT_EQ(ui.messages.size(), 1u);
            EXPECT_EQ(ui.messages[0], "The installation directory is too long: " + std::to_string(c.dir.size()) +
                                          " characters, of at most " + std::to_string(longest) +
                                          ". Choose a shorter one.");
            EXPECT_TRUE(ui.progress.empty());
        }
    }
    EXPECT_FALSE(Exists("C:\\q"));
}

// MakeDirectoryPath on a path of thousands of parts, on a thread with a 64 KiB stack: a rule
// that recursed once per part would overflow it long before the end. Under a folder that is
// there the system refuses the first part past its path limit (false); a relative path that
// runs out into the empty parent raises, as a short one does.
struct MakeJob {
    std::string path;
    int result = -1;   // 0 false, 1 true, 2 raised
};

DWORD WINAPI RunMakeJob(void* data)
{
    MakeJob& job = *static_cast<MakeJob*>(data);
    try {
        job.result = MakeDirectoryPath(job.path) ? 1 : 0;
    } catch (const Exception&) {
        job.result = 2;
    }
    return 0;
}

void OnSmallStack(MakeJob& job)
{
    HANDLE thread = CreateThread(nullptr, 64 * 1024, RunMakeJob, &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    CloseHandle(thread);
}

TEST_F(FolderStep, MakeDirectoryPathDoesNotRecursePerPart)
{
    std::string parts;
    for (int i = 0; i < 8000; ++i)
        parts += "\\d";
    MakeJob full{Path("deep") + parts};
    OnSmallStack(full);
    EXPECT_EQ(full.result, 0);
    // The parts that fit were made before the system refused one.
    EXPECT_TRUE(IsDirectory(Path("deep\\d\\d")));
    MakeJob relative{"rel" + parts};
    OnSmallStack(relative);
    EXPECT_EQ(relative.result, 2);
    EXPECT_FALSE(Exists("rel"));
}

}  // namespace
