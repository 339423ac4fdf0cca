// IIS as this program sees it: the pools' bitness against a component's machine,
// applicationHost.config and redirection.config files read as the system's XmlLite reads them, and
// its worker processes: their pools and the copies of the component they hold.
#include "iis/AppPools.h"
#include "iis/IisConfig.h"
#include "iis/Recycling.h"
#include "iis/WorkerMemory.h"
#include "iis/Workers.h"
#include "install/InstallUi.h"
#include "install/OldCopies.h"
#include "platform/ChildProcess.h"
#include "platform/Digests.h"
#include "platform/SystemFolders.h"
#include "platform/SysUtils.h"

#include "IisPrefix.h"
#include "RegistryTraces.h"
#include "TestUtil.h"
#include "WineUnix.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <sddl.h>
#include <winternl.h>

using testutil::WriteBytes;

namespace {

constexpr WORD X86 = IMAGE_FILE_MACHINE_I386;
constexpr WORD X64 = IMAGE_FILE_MACHINE_AMD64;
constexpr WORD Arm64 = IMAGE_FILE_MACHINE_ARM64;

TEST(PoolDecision, WorkerBitnessAgainstTheComponentsMachine)
{
    struct Case {
        WORD component, native;
        bool enable32, loads;
    } cases[] = {
        // 64-bit Windows on x64: 64-bit workers unless the pool asks for 32-bit ones.
        {X86, X64, true, true},
        {X86, X64, false, false},
        {X64, X64, false, true},
        {X64, X64, true, false},
        // ARM64 Windows: an x86 component follows the same attribute; an x64 one loads nowhere.
        {X86, Arm64, true, true},
        {X86, Arm64, false, false},
        {Arm64, Arm64, false, true},
        {Arm64, Arm64, true, false},
        {X64, Arm64, false, false},
        {X64, Arm64, true, false},
        // 32-bit Windows runs 32-bit workers whatever the attribute says.
        {X86, X86, false, true},
        {X86, X86, true, true},
        {X64, X86, false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PoolLoadsComponent(c.component, c.native, c.enable32), c.loads)
            << std::hex << "component 0x" << c.component << " on 0x" << c.native << " enable32 " << c.enable32;
}

class IisConfigTest : public testutil::TempDirTest {
protected:
    bool Read(const std::string& xml)
    {
        WriteBytes(Path("applicationHost.config"), xml);
        return ReadIisConfig(Path("applicationHost.config"), config, error);
    }
    const IisPool* Pool(const std::string& name) const
    {
        for (const IisPool& pool : config.pools)
            if (pool.name == name)
                return &pool;
        return nullptr;
    }
    IisConfig config;
    std::string error;
};

const char* const kConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<configuration>
  <system.applicationHost>
    <applicationPools>
      <add name="DefaultAppPool" />
      <add name="Classic32" enable32BitAppOnWin64="true" managedPipelineMode="Classic">
        <processModel shutdownTimeLimit="00:00:20" identityType="NetworkService" />
      </add>
      <add name="Explicit64" enable32BitAppOnWin64="false">
        <processModel identityType="SpecificUser" userName="CONTOSO\web" password="[enc:AesProvider:...:enc]" />
      </add>
      <add name="Spare" />
      <applicationPoolDefaults enable32BitAppOnWin64="true">
        <processModel identityType="LocalService" shutdownTimeLimit="00:02:00" />
      </applicationPoolDefaults>
    </applicationPools>
    <sites>
      <site name="Default Web Site" id="1">
        <application path="/">
          <virtualDirectory path="/" physicalPath="%SystemDrive%\inetpub\wwwroot" />
        </application>
        <application path="/shop" applicationPool="Classic32" />
      </site>
      <site name="Intranet" id="2">
        <application path="/" applicationPool="Explicit64" />
        <application path="/old" />
        <applicationDefaults applicationPool="Classic32" />
      </site>
      <applicationDefaults applicationPool="DefaultAppPool" />
    </sites>
  </system.applicationHost>
  <system.webServer>
    <handlers accessPolicy="Read, Script">
      <add name="ASPClassic" path="*.asp" verb="GET,HEAD,POST" modules="IsapiModule" scriptProcessor="%windir%\system32\inetsrv\asp.dll" />
    </handlers>
  </system.webServer>
</configuration>
)";

TEST_F(IisConfigTest, PoolsTheirDefaultsAndWhoUsesThem)
{
    ASSERT_TRUE(Read(kConfig)) << error;
    ASSERT_EQ(config.pools.size(), 4u);
    struct Expected {
        const char* name;
        bool enable32;
        unsigned shutdown;
        std::vector<std::string> users;
        const char* identityType;
        const char* userName;
    } expected[] = {
        // The defaults from applicationPoolDefaults: bitness, shutdownTimeLimit, the account.
        {"DefaultAppPool", true, 120, {"Default Web Site"}, "LocalService", ""},
        {"Classic32", true, 20, {"Default Web Site/shop", "Intranet/old"}, "NetworkService", ""},   // the site's own default
        {"Explicit64", false, 120, {"Intranet"}, "SpecificUser", "CONTOSO\\web"},
        {"Spare", true, 120, {}, "LocalService", ""},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        const IisPool* pool = Pool(e.name);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(pool->enable32Bit, e.enable32);
        EXPECT_EQ(pool->shutdownSeconds, e.shutdown);
        EXPECT_EQ(pool->users, e.users);
        EXPECT_EQ(pool->identityType, e.identityType);
        EXPECT_EQ(pool->userName, e.userName);
    }
    EXPECT_TRUE(config.aspHandler);
}

TEST_F(IisConfigTest, AttributeDefaultsToFalseAndNoAspHandler)
{
    ASSERT_TRUE(Read("<configuration><system.applicationHost><applicationPools><add name=\"A\"/></applicationPools>"
                     "<sites><site name=\"S\"><application path=\"/\"/></site></sites></system.applicationHost>"
                     "</configuration>"))
        << error;
    ASSERT_EQ(config.pools.size(), 1u);
    EXPECT_FALSE(config.pools[0].enable32Bit);
    EXPECT_EQ(config.pools[0].shutdownSeconds, 90u) << "IIS's own default";
    EXPECT_EQ(config.pools[0].identityType, "ApplicationPoolIdentity") << "IIS's own default: the pool's own account";
    EXPECT_TRUE(config.pools[0].users.empty()) << "the site uses DefaultAppPool, which is not A";
    EXPECT_FALSE(config.aspHandler);
}

TEST_F(IisConfigTest, BrokenFilesAreReportedAndTheReadingEnds)
{
    const std::string config = kConfig;
    struct Case {
        std::string name, data, error;
    } cases[] = {
        // Cut off inside an element: a reader may return whitespace for ever here.
        {"cut off inside an element", config.substr(0, config.find("<add name=\"Spare\"") + 10), "not well-formed XML"},
        {"cut off between elements", config.substr(0, config.find("<sites>")), "not well-formed XML"},
        {"not XML", "This is not the configuration you are looking for.\r\n", "not well-formed XML"},
        {"empty", "", "not well-formed XML"},
        {"mismatched end", "<configuration><sites></configuration>", "not well-formed XML"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Read(c.data));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST_F(IisConfigTest, UnreadableFile)
{
    EXPECT_FALSE(ReadIisConfig(Path("missing.config"), config, error));
    EXPECT_FALSE(error.empty());
    // Open by another program without read sharing.
    WriteBytes(Path("held.config"), kConfig);
    HANDLE held = CreateFileA(Path("held.config").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(ReadIisConfig(Path("held.config"), config, error));
    CloseHandle(held);
    EXPECT_EQ(error, SysErrorMessage(ERROR_SHARING_VIOLATION));
}

TEST(IisTimeSpan, AsIisWritesThem)
{
    struct Case {
        const wchar_t* text;
        bool valid;
        unsigned seconds;
    } cases[] = {
        {L"00:01:30", true, 90}, {L"00:00:00", true, 0},     {L"01:00:00", true, 3600},
        {L"1.00:00:05", true, 86405}, {L"00:00:02.500", true, 2}, {L"90", false, 0},
        {L"", false, 0},         {L"00:01", false, 0},       {L"00:01:xx", false, 0},
        {L"-00:00:01", false, 0}, {L"00:00:01:00", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(ToAnsi(c.text)));
        unsigned seconds = 12345;
        EXPECT_EQ(ParseTimeSpan(c.text, seconds), c.valid);
        if (c.valid) {
            EXPECT_EQ(seconds, c.seconds);
        }
    }
}

// redirection.config: where a farm's servers that share one configuration read it.
TEST_F(IisConfigTest, RedirectionOfAFarmsSharedConfiguration)
{
    SetEnvironmentVariableA("QUENNIX_TEST_SHARE", "\\\\fs02\\iis");
    struct Case {
        const char* name;
        const char* data;   // null: no file
        bool read, enabled;
        std::string folder;
    } cases[] = {
        {"no redirection.config", nullptr, true, false, ""},
        {"enabled", "<configuration><configSections><section name=\"configurationRedirection\"/></configSections>"
                    "<configurationRedirection enabled=\"true\" path=\"\\\\fs01\\iisconfig\" userName=\"\"/>"
                    "</configuration>",
         true, true, "\\\\fs01\\iisconfig"},
        {"set up but not enabled", "<configuration><configurationRedirection enabled=\"false\" path=\"\\\\fs01\\x\"/>"
                                   "</configuration>",
         true, false, "\\\\fs01\\x"},
        {"a variable in the path", "<configuration><configurationRedirection enabled=\"true\" "
                                   "path=\"%QUENNIX_TEST_SHARE%\\cfg\"/></configuration>",
         true, true, "\\\\fs02\\iis\\cfg"},
        {"damaged", "<configuration><configurationRedirection enabled=\"true\"", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteFileA(Path("redirection.config").c_str());
        if (c.data)
            WriteBytes(Path("redirection.config"), c.data);
        bool enabled = !c.enabled;
        std::string folder;
        EXPECT_EQ(ReadIisRedirection(Path("redirection.config"), enabled, folder, error), c.read) << error;
        if (c.read) {
            EXPECT_EQ(enabled, c.enabled);
            EXPECT_EQ(folder, c.folder);
        } else {
            EXPECT_NE(error.find("not well-formed XML"), std::string::npos) << error;
        }
    }
    SetEnvironmentVariableA("QUENNIX_TEST_SHARE", nullptr);
}

}  // namespace

// Which w3wp.exe is a worker of its pool: decided on the pool's configured identity and the
// process's token, built here (under Wine every process runs as the same user).
namespace {

// The pool's own account, IIS APPPOOL\<pool>, from its name: checked against the SID that
// Windows gives IIS APPPOOL\DefaultAppPool (as "whoami /user" shows it in such a worker).
TEST(PoolAccount, TheSidOfThePoolsOwnAccount)
{
    const std::string defaultAppPool = "S-1-5-82-3006700770-424185619-1745488364-794895919-4004696415";
    EXPECT_EQ(PoolAccountSid(L"DefaultAppPool"), defaultAppPool);
    EXPECT_EQ(PoolAccountSid(L"DEFAULTAPPPOOL"), defaultAppPool) << "pool names are compared without case";
    EXPECT_NE(PoolAccountSid(L"DefaultAppPool2"), defaultAppPool);
    EXPECT_EQ(PoolAccountSid(L"Shop Pool").rfind("S-1-5-82-", 0), 0u);
}

// The digests, on the standard's own examples: an empty message, one block, one whose padding
// takes a second block, and many blocks. SHA-1 names a pool's account; SHA-256 a component without
// a version.
TEST(PoolAccount, DigestsOfTheStandardsExamples)
{
    const struct {
        std::string message, sha1, sha256;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000, 'a'), "291e9a6c66994949b57ba5e650361e98fc36b1ba",
         "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
    };
    const auto hex = [](const std::uint8_t* digest, int size) {
        std::string text;
        for (int i = 0; i < size; ++i)
            text += Format("%02x", digest[i]);
        return text;
    };
    for (const auto& c : cases) {
        std::uint8_t sha1[20], sha256[32];
        Sha1(c.message.data(), c.message.size(), sha1);
        Sha256(c.message.data(), c.message.size(), sha256);
        EXPECT_EQ(hex(sha1, 20), c.sha1) << c.message.size() << " bytes";
        EXPECT_EQ(hex(sha256, 32), c.sha256) << c.message.size() << " bytes";
    }
}

TEST(PoolAccount, WhoseTokenIsThePools)
{
    const std::string shop = PoolAccountSid(L"Shop Pool");
    const std::string other = PoolAccountSid(L"Other Pool");
    const std::string user = "S-1-5-21-1004336348-1177238915-682003330-1001";   // someone's own account
    const std::string networkService = "S-1-5-20", localSystem = "S-1-5-18", localService = "S-1-5-19";
    const std::string users = "S-1-5-32-545", interactive = "S-1-5-4", service = "S-1-5-6";
    // The test's own account stands for a pool's specific user: it can be looked up by name.
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
    CloseHandle(token);
    char* text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text));
    const std::string me = text;
    LocalFree(text);

    struct Case {
        const char* name;
        std::string identityType, userName;
        TokenAccounts token;
        bool counts;
    } cases[] = {
        {"its own account", "ApplicationPoolIdentity", "", {shop, {users, service}}, true},
        {"another pool's own account", "ApplicationPoolIdentity", "", {other, {users, service}}, false},
        {"a user's process that names the pool", "ApplicationPoolIdentity", "", {user, {users, interactive}}, false},
        {"the pool runs as Network Service", "NetworkService", "", {networkService, {service, shop}}, true},
        {"Network Service without the pool's own account among its groups", "NetworkService", "",
         {networkService, {service}}, true},
        {"another service account than the pool's", "NetworkService", "", {localService, {service}}, false},
        {"the pool runs as Local System", "LocalSystem", "", {localSystem, {}}, true},
        {"the pool runs as Local Service", "LocalService", "", {localService, {}}, true},
        {"the pool's own account among the groups of any user", "SpecificUser", "nobody here", {user, {shop}}, true},
        {"the user the pool runs as", "SpecificUser", testutil::ThisAccount(), {me, {interactive}}, true},
        {"another user than the pool's", "SpecificUser", testutil::ThisAccount(), {user, {interactive}}, false},
        {"a user that cannot be looked up", "SpecificUser", "NO-SUCH-DOMAIN\\nobody", {user, {}}, false},
        {"the user names the pool's account but is Local System", "SpecificUser", testutil::ThisAccount(),
         {localSystem, {}}, false},
        // A token an administrator may not read: a service's, in session 0, or none of a user's desktop.
        {"an unreadable token in the services' session", "ApplicationPoolIdentity", "", {"", {}, 0, "Access is denied"}, true},
        {"an unreadable token in a user's session", "ApplicationPoolIdentity", "", {"", {}, 2, "Access is denied"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IisPool pool;
        pool.name = "Shop Pool";
        pool.identityType = c.identityType;
        pool.userName = c.userName;
        const std::string refusal = WorkerRefusal(L"Shop Pool", &pool, c.token);
        EXPECT_EQ(refusal.empty(), c.counts) << refusal;
    }

    // What the log says of the others.
    IisPool pool;
    pool.name = "Shop Pool";
    EXPECT_EQ(WorkerRefusal(L"", &pool, {shop, {}}), "its command line names no application pool");
    EXPECT_EQ(WorkerRefusal(L"Shop Pool", nullptr, {shop, {}}), "IIS's configuration has no application pool \"Shop Pool\"");
    EXPECT_EQ(WorkerRefusal(L"Shop Pool", &pool, {"", {}, 2, "Access is denied"}),
              "its account cannot be read (Access is denied) and it runs in session 2, not in the services' session 0");
    pool.identityType = "SpecificUser";
    pool.userName = "NO-SUCH-DOMAIN\\nobody";
    const std::string refusal = WorkerRefusal(L"Shop Pool", &pool, {localSystem, {}});
    EXPECT_EQ(refusal.rfind("it runs as ", 0), 0u) << refusal;
    EXPECT_NE(refusal.find(", not as application pool \"Shop Pool\"'s own account (IIS APPPOOL\\Shop Pool) nor as the "
                           "account the pool is set to run as (NO-SUCH-DOMAIN\\nobody, which cannot be looked up: "),
              std::string::npos)
        << refusal;
}

// A process's memory built by hand: regions at chosen addresses, each read only whole inside.
class BuiltMemory : public ProcessMemory {
public:
    void Put(unsigned long long address, const std::string& bytes) { regions_[address] = bytes; }
    std::string& At(unsigned long long address) { return regions_.at(address); }
    void Remove(unsigned long long address) { regions_.erase(address); }
    bool Read(unsigned long long address, void* into, std::size_t size, DWORD& error) const override
    {
        for (const auto& [start, bytes] : regions_)
            if (address >= start && address - start <= bytes.size() && size <= bytes.size() - (address - start)) {
                std::memcpy(into, bytes.data() + (address - start), size);
                return true;
            }
        error = ERROR_PARTIAL_COPY;
        return false;
    }

private:
    std::map<unsigned long long, std::string> regions_;
};

// The structures a reader walks, in the layout of a 32-bit process (`Ptr` uint32_t) or of a
// 64-bit one (uint64_t), as the system lays them out: the fields before the ones read are there
// to put those at their places.
template <class Ptr>
struct ListEntryT {
    Ptr flink, blink;
};
template <class Ptr>
struct UnicodeStringT {
    USHORT length, maximum;
    Ptr buffer;
};
template <class Ptr>
struct PebT {
    BYTE reserved[4];
    Ptr mutant, imageBase, loader, parameters;
};
template <class Ptr>
struct LoaderDataT {
    ULONG length;
    BOOLEAN initialized;
    Ptr ssHandle;
    ListEntryT<Ptr> loadOrder, memoryOrder, initializationOrder;
};
template <class Ptr>
struct LoaderEntryT {
    ListEntryT<Ptr> loadOrder, memoryOrder, initializationOrder;
    Ptr base, entryPoint;
    ULONG size;
    UnicodeStringT<Ptr> fullName, baseName;
};
template <class Ptr>
struct ParametersT {
    ULONG maximumLength, length, flags, debugFlags;
    Ptr console;
    ULONG consoleFlags;
    Ptr input, output, error;
    UnicodeStringT<Ptr> currentDirectory;
    Ptr currentDirectoryHandle;
    UnicodeStringT<Ptr> dllPath, imagePath, commandLine;
};
static_assert(offsetof(PebT<uint32_t>, loader) == 0x0C && offsetof(PebT<uint64_t>, loader) == 0x18);
static_assert(offsetof(LoaderEntryT<uint32_t>, fullName) == 0x24 && offsetof(LoaderEntryT<uint64_t>, fullName) == 0x48);
static_assert(offsetof(ParametersT<uint32_t>, commandLine) == 0x40 && offsetof(ParametersT<uint64_t>, commandLine) == 0x70);

template <class T>
std::string Bytes(const T& value)
{
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string Text(const std::wstring& text)
{
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

// A worker's environment block, its parameters and its loader's list of three modules, laid out
// from `base` (a 64-bit process's lie above 4 GiB, where a reader that cut addresses short would
// miss them).
template <class Ptr>
struct ProcessImage {
    BuiltMemory memory;
    unsigned long long peb, parameters, loader, text;
    unsigned long long entries[3];
    std::wstring commandLine = L"c:\\windows\\system32\\inetsrv\\w3wp.exe -ap \"Shop Pool\" -v \"v4.0\"";
    std::wstring paths[3] = {L"c:\\windows\\system32\\inetsrv\\w3wp.exe", L"C:\\Windows\\SYSTEM32\\ntdll.dll",
                             L"C:\\Inetpub\\Quennix\\Quenby.ocx"};
    unsigned long long bases[3];

    explicit ProcessImage(unsigned long long base)
        : peb(base), parameters(base + 0x1000), loader(base + 0x2000), text(base + 0x3000),
          entries{base + 0x4000, base + 0x5000, base + 0x6000},
          bases{base + 0x10000000, base + 0x20000000, base + 0x30000000}
    {
        PebT<Ptr> block{};
        std::memset(block.reserved, 0xAB, sizeof block.reserved);
        block.mutant = block.imageBase = static_cast<Ptr>(0xDEADBEEFCAFEF00Dull);
        block.loader = static_cast<Ptr>(loader);
        block.parameters = static_cast<Ptr>(parameters);
        memory.Put(peb, Bytes(block));
        ParametersT<Ptr> params{};
        params.commandLine = String(text, commandLine);
        memory.Put(parameters, Bytes(params));
        // The list's head and its entries in the order of memory, each one's name beside it.
        LoaderDataT<Ptr> data{};
        data.initialized = TRUE;
        const unsigned long long head = loader + offsetof(LoaderDataT<Ptr>, memoryOrder);
        data.memoryOrder = {Link(0), Link(2)};
        memory.Put(loader, Bytes(data));
        for (int i = 0; i < 3; ++i) {
            LoaderEntryT<Ptr> entry{};
            entry.memoryOrder = {i == 2 ? static_cast<Ptr>(head) : Link(i + 1), i == 0 ? static_cast<Ptr>(head) : Link(i - 1)};
            entry.base = static_cast<Ptr>(bases[i]);
            entry.fullName = String(entries[i] + 0x800, paths[i]);
            memory.Put(entries[i], Bytes(entry));
        }
    }
    Ptr Link(int i) const { return static_cast<Ptr>(entries[i] + offsetof(LoaderEntryT<Ptr>, memoryOrder)); }
    UnicodeStringT<Ptr> String(unsigned long long at, const std::wstring& value)
    {
        memory.Put(at, Text(value));
        return {static_cast<USHORT>(value.size() * 2), static_cast<USHORT>(value.size() * 2 + 2), static_cast<Ptr>(at)};
    }
    // Changes a field of a structure put at `address`.
    template <class T>
    void Poke(unsigned long long address, std::size_t offset, T value)
    {
        std::memcpy(memory.At(address).data() + offset, &value, sizeof value);
    }
};

// The readers of either layout on built images of a worker's memory: whole, and damaged as a
// starting worker's or a changing list's can be, each with the reason it gives.
template <class Ptr>
void CheckLayout(unsigned long long base)
{
    const bool wide = sizeof(Ptr) == 8;
    using Image = ProcessImage<Ptr>;
    {
        Image image(base);
        std::wstring commandLine;
        std::vector<LoadedModule> modules;
        std::string problem;
        ASSERT_TRUE(ReadCommandLine(image.memory, wide, image.peb, commandLine, problem)) << problem;
        EXPECT_EQ(commandLine, image.commandLine);
        EXPECT_EQ(PoolOfCommandLine(commandLine), L"Shop Pool");
        ASSERT_TRUE(ReadModules(image.memory, wide, image.peb, modules, problem)) << problem;
        ASSERT_EQ(modules.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(modules[i].path, image.paths[i]);
            EXPECT_EQ(modules[i].base, image.bases[i]);
        }
    }
    const auto hex = [](unsigned long long address) { return Format("0x%llX", address); };
    struct Case {
        const char* name;
        void (*damage)(Image&);
        std::string problem;   // what ReadModules says (the command line still reads)
        std::string commandLineProblem = "";   // what ReadCommandLine says, when it fails too
    };
    const Case cases[] = {
        {"the loader has not run yet", [](Image& i) { i.Poke(i.peb, offsetof(PebT<Ptr>, loader), Ptr(0)); },
         "its loader has not started yet (it has no module list)"},
        {"a link leads nowhere", [](Image& i) { i.Poke(i.entries[1], offsetof(LoaderEntryT<Ptr>, memoryOrder), Ptr(0)); },
         "its module list changed while it was read (a link leads nowhere)"},
        {"the list goes round without its head",
         [](Image& i) { i.Poke(i.entries[2], offsetof(LoaderEntryT<Ptr>, memoryOrder), i.Link(1)); },
         "its module list changed while it was read (it does not lead back to its start)"},
        {"an entry freed meanwhile", [](Image& i) { i.memory.Remove(i.entries[2]); },
         "its memory at " + hex(base + 0x6000 + offsetof(LoaderEntryT<Ptr>, memoryOrder)) + " cannot be read: "},
        {"a name of odd length", [](Image& i) { i.Poke(i.entries[1], offsetof(LoaderEntryT<Ptr>, fullName), USHORT(7)); },
         "a text at " + hex(base + 0x5000 + offsetof(LoaderEntryT<Ptr>, fullName)) +
             " is damaged (it changed while it was read)"},
        {"a name longer than its buffer",
         [](Image& i) {
             i.Poke(i.entries[0], offsetof(LoaderEntryT<Ptr>, fullName) + 2, USHORT(4));
         },
         "a text at " + hex(base + 0x4000 + offsetof(LoaderEntryT<Ptr>, fullName)) +
             " is damaged (it changed while it was read)"},
        {"a name's text cut short", [](Image& i) { i.memory.At(i.entries[1] + 0x800).resize(10); },
         "its memory at " + hex(base + 0x5800) + " cannot be read: "},
        {"no environment block", [](Image& i) { i.memory.Remove(i.peb); },
         "its memory at " + hex(base + offsetof(PebT<Ptr>, loader)) + " cannot be read: ",
         "its memory at " + hex(base + offsetof(PebT<Ptr>, parameters)) + " cannot be read: "},
        {"an environment block cut off before its loader", [](Image& i) { i.memory.At(i.peb).resize(offsetof(PebT<Ptr>, loader) + 2); },
         "its memory at " + hex(base + offsetof(PebT<Ptr>, loader)) + " cannot be read: ",
         "its memory at " + hex(base + offsetof(PebT<Ptr>, parameters)) + " cannot be read: "},
        {"no process parameters yet", [](Image& i) { i.Poke(i.peb, offsetof(PebT<Ptr>, parameters), Ptr(0)); }, "",
         "it has no process parameters yet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image(base);
        c.damage(image);
        std::wstring commandLine;
        std::vector<LoadedModule> modules;
        std::string problem;
        EXPECT_EQ(ReadCommandLine(image.memory, wide, image.peb, commandLine, problem), c.commandLineProblem.empty())
            << problem;
        if (!c.commandLineProblem.empty()) {
            EXPECT_EQ(problem.rfind(c.commandLineProblem, 0), 0u) << problem;
        }
        problem.clear();
        const bool read = ReadModules(image.memory, wide, image.peb, modules, problem);
        EXPECT_EQ(read, c.problem.empty()) << problem;
        if (!c.problem.empty()) {
            EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
            EXPECT_EQ(problem.find("successfully"), std::string::npos) << problem;
        }
    }
}

TEST(WorkerMemory, ThirtyTwoBitLayout)
{
    CheckLayout<uint32_t>(0x7FFD0000ull);
}

TEST(WorkerMemory, SixtyFourBitLayoutAsTheThirtyTwoBitProgramReadsIt)
{
    CheckLayout<uint64_t>(0x7FF6A2300000ull);
}

// The system's answer for the command line holds the text after the string's header; a text that
// lies anywhere else is no answer to read (the process parameters are read instead).
TEST(WorkerMemory, TheCommandLineAnswerIsReadOnlyInsideItself)
{
    const std::wstring line = L"w3wp.exe -ap \"Shop Pool\"";
    struct Case {
        const char* name;
        std::ptrdiff_t bufferAt;   // from the answer's start
        USHORT length;
        std::size_t size;          // of the answer
        bool read;
    };
    const USHORT bytes = static_cast<USHORT>(line.size() * 2);
    const std::size_t whole = sizeof(UNICODE_STRING) + bytes;
    const Case cases[] = {
        {"as the system lays it out", sizeof(UNICODE_STRING), bytes, whole, true},
        {"empty", sizeof(UNICODE_STRING), 0, sizeof(UNICODE_STRING), true},
        {"a text that overlaps the header", 0, bytes, whole, false},
        {"a text before the answer", -64, bytes, whole, false},
        {"a text after the answer", static_cast<std::ptrdiff_t>(whole), 2, whole, false},
        {"a text that runs past the answer's end", sizeof(UNICODE_STRING), static_cast<USHORT>(bytes + 2), whole, false},
        {"an odd length", sizeof(UNICODE_STRING), static_cast<USHORT>(bytes - 1), whole, false},
        {"an answer shorter than the header", sizeof(UNICODE_STRING), 0, sizeof(UNICODE_STRING) - 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> answer(whole + 64, 0xCC);
        std::memcpy(answer.data() + sizeof(UNICODE_STRING), line.data(), bytes);
        UNICODE_STRING header{c.length, static_cast<USHORT>(c.length + 2),
                              reinterpret_cast<PWSTR>(answer.data() + c.bufferAt)};
        std::memcpy(answer.data(), &header, sizeof header);
        std::wstring read = L"unchanged";
        EXPECT_EQ(CommandLineFromAnswer(answer.data(), c.size, read), c.read);
        if (c.read) {
            EXPECT_EQ(read, line.substr(0, c.length / 2));
        }
    }
}

// A pool's name reaches appcmd as it is, quotes and backslashes and all: the command shown to the
// administrator and the one run are one text, which the system's own splitting takes apart into
// exactly the name.
TEST(AppcmdCommand, ThePoolsNameReachesAppcmdUnchanged)
{
    using Split = LPWSTR*(WINAPI*)(LPCWSTR, int*);
    Split split = nullptr;
    ASSERT_TRUE(BindExport(LoadLibraryA("shell32.dll"), "CommandLineToArgvW", split));
    const wchar_t* const names[] = {L"DefaultAppPool", L"Shop Pool", L"a \"quoted\" name", L"ends in\\",
                                    L"ends in two\\\\", L"\\\\server\\share", L"back\\\"slash", L"\"", L"\\", L""};
    for (const wchar_t* name : names) {
        SCOPED_TRACE(testing::PrintToString(ToAnsi(name)));
        const std::wstring arguments = RecyclePoolArguments(name);
        int count = 0;
        LPWSTR* argv = split((L"appcmd.exe " + arguments).c_str(), &count);
        ASSERT_NE(argv, nullptr);
        ASSERT_EQ(count, 4);
        EXPECT_EQ(std::wstring(argv[3]), std::wstring(L"/apppool.name:") + name);
        LocalFree(argv);
        EXPECT_EQ(PoolOfCommandLine(L"w3wp.exe -ap " + QuotedArgument(name)), name) << "the workers' own splitting";
        // What the log shows to run by hand is the same text.
        EXPECT_EQ(RecyclePoolCommand(ToAnsi(name)), "%windir%\\system32\\inetsrv\\appcmd " + ToAnsi(arguments.c_str()));
    }
    EXPECT_EQ(RecyclePoolCommand("Shop Pool"),
              "%windir%\\system32\\inetsrv\\appcmd recycle apppool /apppool.name:\"Shop Pool\"");
    EXPECT_EQ(SetPoolBitnessCommand("ends in\\", true),
              "%windir%\\system32\\inetsrv\\appcmd set apppool /apppool.name:\"ends in\\\\\" /enable32BitAppOnWin64:true");
}

// appcmd itself (the stand-in in the prefix's inetsrv folder) gets the name as it is, and runs in
// its own folder, not in Setup's current directory.
TEST(AppcmdCommand, RecycleRunsAppcmdInItsFolderWithTheName)
{
    const std::string inetsrv = testutil::Inetsrv();
    CreateDirectoryA(inetsrv.c_str(), nullptr);
    ASSERT_TRUE(CopyFileA(testutil::FixtureFile("fixture_appcmd.exe").c_str(), (inetsrv + "\\appcmd.exe").c_str(), FALSE));
    const std::string name = "Pool \"B\" \\";
    const RecycleResult result = RecyclePool(ToWide(name), 30000, nullptr);
    const std::string cwd = testutil::ReadBytes(inetsrv + "\\appcmd-cwd.txt");
    testutil::RemoveTree(inetsrv);
    ASSERT_TRUE(result.Succeeded()) << result.failure << result.output;
    EXPECT_EQ(result.output, "\"" + name + "\" successfully recycled");
    EXPECT_EQ(lstrcmpiA(cwd.c_str(), inetsrv.c_str()), 0) << cwd;
    EXPECT_NE(lstrcmpiA(testutil::CurrentDirectory().c_str(), inetsrv.c_str()), 0);
}

// The system's folders: the Windows folder as given, the native one through Sysnative only for a
// 32-bit program on 64-bit Windows, the 32-bit one in SysWOW64 only on 64-bit Windows.
TEST(SystemFolders, EachViewOfTheWindowsFolder)
{
    struct Case {
        SystemFolder folder;
        bool wow64, windows64;
        const wchar_t* path;
    } cases[] = {
        {SystemFolder::Windows, true, true, L"C:\\Windows"},
        {SystemFolder::Native, false, true, L"C:\\Windows\\System32"},
        {SystemFolder::Native, true, true, L"C:\\Windows\\Sysnative"},
        {SystemFolder::Native, false, false, L"C:\\Windows\\System32"},
        {SystemFolder::ThirtyTwoBit, true, true, L"C:\\Windows\\SysWOW64"},
        {SystemFolder::ThirtyTwoBit, false, true, L"C:\\Windows\\SysWOW64"},
        {SystemFolder::ThirtyTwoBit, false, false, L"C:\\Windows\\System32"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SystemFolderPath(c.folder, L"C:\\Windows", c.wow64, c.windows64), c.path);
    EXPECT_EQ(SystemFolderPath(SystemFolder::Native, L"", true, true), L"") << "no Windows folder, no path";
    // This program's own: the system's Windows folder, not a user's.
    wchar_t windows[MAX_PATH];
    const UINT length = GetSystemWindowsDirectoryW(windows, MAX_PATH);
    EXPECT_EQ(SystemFolderPath(SystemFolder::Windows), std::wstring(windows, length));
}

}  // namespace

// IIS's worker processes, with the w3wp stand-in started from the prefix's inetsrv folder as IIS
// starts one, and the sample component (version 1) registered from a folder of the test's own.
namespace {

// A path of this build tree by its Windows name under Wine.
std::string BuildFile(const char* unixPath)
{
    std::string path = std::string("Z:") + unixPath;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

std::string ReadAll(const std::string& path)
{
    std::string data;
    return ReadWholeFile(path, data) ? data : std::string();
}

// The loaded image against the bytes of files: the same file loaded twice (the second copy at
// another base, with the loader's relocations), another build of it, a byte changed in its code.
TEST(LoadedImage, MatchesTheFileItWasLoadedFromOnly)
{
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string first = std::string(temp) + "loadedimage." + std::to_string(GetCurrentProcessId()) + ".a.ocx";
    const std::string second = std::string(temp) + "loadedimage." + std::to_string(GetCurrentProcessId()) + ".b.ocx";
    ASSERT_TRUE(CopyFileA(BuildFile(SAMPLE_COMPONENT).c_str(), first.c_str(), FALSE));
    ASSERT_TRUE(CopyFileA(BuildFile(SAMPLE_COMPONENT).c_str(), second.c_str(), FALSE));
    const std::string version1 = ReadAll(first);
    const std::string version2 = ReadAll(BuildFile(SAMPLE_COMPONENT_V2));
    ASSERT_FALSE(version1.empty());
    ASSERT_NE(version1, version2);
    // A byte of the code changed, the headers left as they are.
    std::string patched = version1;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(patched.data());
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(patched.data() + dos->e_lfanew);
    const IMAGE_SECTION_HEADER* text = IMAGE_FIRST_SECTION(nt);
    ASSERT_TRUE(text->Characteristics & IMAGE_SCN_CNT_CODE);
    patched[text->PointerToRawData + 16] ^= 0x5A;

    const HMODULE a = LoadLibraryExA(first.c_str(), nullptr, 0);
    const HMODULE b = LoadLibraryExA(second.c_str(), nullptr, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(a, b);
    const NativeProcessMemory memory(GetCurrentProcess());
    const auto at = [](HMODULE module) { return static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(module)); };
    EXPECT_TRUE(LoadedImageIs(memory, at(a), version1));
    EXPECT_TRUE(LoadedImageIs(memory, at(b), version1)) << "relocated to another base";
    EXPECT_FALSE(LoadedImageIs(memory, at(a), version2));
    EXPECT_FALSE(LoadedImageIs(memory, at(a), patched));
    EXPECT_FALSE(LoadedImageIs(memory, at(a), "MZ, but no image"));
    // The file cut off after its headers, and within them: no image to compare.
    EXPECT_FALSE(LoadedImageIs(memory, at(a), version1.substr(0, 1024)));
    EXPECT_FALSE(LoadedImageIs(memory, at(a), version1.substr(0, 200)));
    FreeLibrary(b);
    FreeLibrary(a);
    DeleteFileA(first.c_str());
    DeleteFileA(second.c_str());
}

TEST(WorkerCommandLine, ThePoolAfterAp)
{
    struct Case {
        const wchar_t* line;
        const wchar_t* pool;
    } cases[] = {
        {L"c:\\windows\\system32\\inetsrv\\w3wp.exe -ap \"DefaultAppPool\" -v \"v4.0\" -l \"webengine4.dll\" -a "
         L"\\\\.\\pipe\\iisipm1 -h \"C:\\inetpub\\temp\\apppools\\DefaultAppPool\\DefaultAppPool.config\" -w \"\" -m 0",
         L"DefaultAppPool"},
        {L"\"C:\\Windows\\SysWOW64\\inetsrv\\w3wp.exe\" -ap \"Shop Pool\" -v \"v2.0\"", L"Shop Pool"},
        {L"w3wp.exe -AP Intranet", L"Intranet"},
        {L"w3wp.exe -ap \"a \\\"quoted\\\" name\"", L"a \"quoted\" name"},
        {L"w3wp.exe -ap \"\u30D7\u30FC\u30EB\"", L"\u30D7\u30FC\u30EB"},
        {L"\"C:\\-ap\\w3wp.exe\" -v \"v4.0\"", L""},   // the program's own name is no argument
        {L"w3wp.exe -v \"v4.0\" -ap", L""},
        {L"w3wp.exe", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(ToAnsi(c.line)));
        EXPECT_EQ(PoolOfCommandLine(c.line), c.pool);
    }
}

TEST(WorkerProgram, OnlyW3wpInTheSystemsInetsrvFolder)
{
    wchar_t buffer[MAX_PATH];
    const std::wstring windows(buffer, GetWindowsDirectoryW(buffer, MAX_PATH));
    struct Case {
        std::wstring file;
        bool worker;
    } cases[] = {
        {windows + L"\\system32\\inetsrv\\w3wp.exe", true},
        {windows + L"\\SysWOW64\\INETSRV\\W3WP.EXE", true},
        {windows + L"\\system32\\inetsrv\\appcmd.exe", false},
        {windows + L"\\system32\\w3wp.exe", false},
        {windows + L"\\system32\\inetsrv\\sub\\w3wp.exe", false},
        {L"C:\\Tools\\inetsrv\\w3wp.exe", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(ToAnsi(c.file.c_str())));
        EXPECT_EQ(IsWorkerProgram(c.file), c.worker);
    }
}

class WorkersTest : public testutil::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        inetsrv = testutil::Inetsrv();
        CreateDirectoryA(inetsrv.c_str(), nullptr);
        ASSERT_TRUE(CopyFileA(testutil::FixtureFile("fixture_w3wp.exe").c_str(), (inetsrv + "\\w3wp.exe").c_str(), FALSE));
        component = Path("Quenby.ocx");
        ASSERT_TRUE(CopyFileA(BuildFile(SAMPLE_COMPONENT).c_str(), component.c_str(), FALSE));
        const HMODULE module = LoadLibraryA(component.c_str());
        ASSERT_NE(module, nullptr);
        using Entry = HRESULT(WINAPI*)();
        const auto reg = reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(module, "DllRegisterServer")));
        ASSERT_NE(reg, nullptr);
        EXPECT_EQ(reg(), S_OK);
        FreeLibrary(module);
        // IIS's pools: two that run as this account (as the stand-ins do), one with its own
        // account, whose stand-in is therefore none of IIS's.
        config.read = true;
        for (const char* pool : {"Pool A", "Shop Pool", "Own Account"}) {
            IisPool configured;
            configured.name = pool;
            if (std::string(pool) != "Own Account") {
                configured.identityType = "SpecificUser";
                configured.userName = testutil::ThisAccount();
            }
            config.config.pools.push_back(configured);
        }
        config.config.pools[0].shutdownSeconds = 7;
    }
    void TearDown() override
    {
        for (PROCESS_INFORMATION& worker : workers) {
            if (WaitForSingleObject(worker.hProcess, 0) == WAIT_TIMEOUT)
                TerminateProcess(worker.hProcess, 1);
            WaitForSingleObject(worker.hProcess, 5000);
            CloseHandle(worker.hProcess);
            CloseHandle(worker.hThread);
        }
        testutil::UnregisterThrough(component);
        testutil::RemoveTree(inetsrv);
        TempDirTest::TearDown();
    }
    // A worker of `pool` from `program`, once it has made its report (created its object, unless
    // idle); `suspended`: created and never run, as a worker that IIS is just starting.
    DWORD Start(const std::string& program, const std::string& pool, const char* behaviour = nullptr,
                bool suspended = false)
    {
        std::string line = "\"" + program + "\" -ap \"" + pool + "\" -v \"v4.0\"";
        SetEnvironmentVariableA("FIXTURE_W3WP", behaviour);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        const BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE,
                                            CREATE_NO_WINDOW | (suspended ? CREATE_SUSPENDED : 0), nullptr, nullptr,
                                            &startup, &info);
        SetEnvironmentVariableA("FIXTURE_W3WP", nullptr);
        if (!started)
            return 0;
        workers.push_back(info);
        if (suspended)
            return info.dwProcessId;
        const std::string report = program.substr(0, program.find_last_of('\\')) + "\\w3wp-" +
                                   std::to_string(info.dwProcessId) + ".txt";
        for (int wait = 0; wait < 600 && GetFileAttributesA(report.c_str()) == INVALID_FILE_ATTRIBUTES; ++wait)
            Sleep(50);
        return info.dwProcessId;
    }
    static const Worker* Find(const WorkerSearch& search, DWORD pid)
    {
        for (const Worker& worker : search.workers)
            if (worker.pid == pid)
                return &worker;
        return nullptr;
    }
    static const StrayWorker* Stray(const WorkerSearch& search, DWORD pid)
    {
        for (const StrayWorker& stray : search.strays)
            if (stray.pid == pid)
                return &stray;
        return nullptr;
    }
    std::string inetsrv, component;
    ServerIisConfig config;
    std::vector<PROCESS_INFORMATION> workers;
};

// Workers are IIS's w3wp.exe only; each with its pool and what it has loaded of the component, the
// folder matched as the folder it is however it is spelled. After the component was moved aside
// and another version put in its place, the worker's module list still names the same path; the
// copy it holds is told apart from the file there now.
TEST_F(WorkersTest, EachWorkersPoolAndTheCopyItHolds)
{
    const DWORD poolA = Start(inetsrv + "\\w3wp.exe", "Pool A");
    const DWORD idle = Start(inetsrv + "\\w3wp.exe", "Shop Pool", "idle");
    ASSERT_TRUE(CopyFileA(testutil::FixtureFile("fixture_w3wp.exe").c_str(), Path("w3wp.exe").c_str(), FALSE));
    const DWORD elsewhere = Start(Path("w3wp.exe"), "Elsewhere");
    ASSERT_TRUE(poolA && idle && elsewhere);

    WorkerSearch found = FindWorkers(component, &config);
    EXPECT_TRUE(found.listed) << found.failure;
    EXPECT_EQ(found.workers.size(), 2u);
    EXPECT_TRUE(found.strays.empty());
    EXPECT_EQ(Find(found, elsewhere), nullptr) << "a w3wp.exe outside inetsrv is no worker of IIS";
    const Worker* a = Find(found, poolA);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->pool, L"Pool A");
    EXPECT_EQ(a->shutdownSeconds, 7u) << "its pool's shutdownTimeLimit";
    EXPECT_TRUE(a->problem.empty()) << a->problem;
    ASSERT_EQ(a->copies.size(), 1u);
    EXPECT_EQ(a->copies[0].loadedAs, component);
    EXPECT_TRUE(a->copies[0].isFile);
    EXPECT_FALSE(a->HoldsOldCopy());
    EXPECT_EQ(a->Who(), "IIS's worker process " + std::to_string(poolA) + " (application pool \"Pool A\")");
    const Worker* shop = Find(found, idle);
    ASSERT_NE(shop, nullptr);
    EXPECT_EQ(shop->PoolName(), "Shop Pool");
    EXPECT_TRUE(shop->copies.empty());

    // The same folder through another drive letter (Wine's Z: to the Unix root).
    const std::string unixName = wineunix::UnixName(dir);
    if (!unixName.empty()) {
        std::string other = "Z:" + unixName + "\\Quenby.ocx";
        for (char& c : other)
            c = c == '/' ? '\\' : c;
        found = FindWorkers(other, &config);
        a = Find(found, poolA);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(a->copies.size(), 1u) << other;
        EXPECT_TRUE(a->copies[0].isFile);
    }

    ASSERT_TRUE(MoveFileExA(component.c_str(), Path("Quenby.ocx~0123456789abcdef.old").c_str(), 0));
    ASSERT_TRUE(CopyFileA(BuildFile(SAMPLE_COMPONENT_V2).c_str(), component.c_str(), FALSE));
    found = FindWorkers(component, &config);
    a = Find(found, poolA);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->copies.size(), 1u);
    EXPECT_EQ(a->copies[0].loadedAs, component) << "the module list keeps the path it was loaded from";
    EXPECT_FALSE(a->copies[0].isFile) << "the copy it holds is not the file there now";
    EXPECT_TRUE(a->HoldsOldCopy());
}

// Any account can start IIS's worker program itself, name a pool and load the component: a process
// whose pool IIS does not have, or whose account is not its pool's, is a stray, with the reason.
// Without IIS's configuration no process can be told to be IIS's.
TEST_F(WorkersTest, AProcessThatIsNotItsPoolsIsAStray)
{
    const DWORD ownAccount = Start(inetsrv + "\\w3wp.exe", "Own Account");
    const DWORD unknown = Start(inetsrv + "\\w3wp.exe", "Not IIS's");
    const DWORD poolA = Start(inetsrv + "\\w3wp.exe", "Pool A");
    ASSERT_TRUE(ownAccount && unknown && poolA);

    const WorkerSearch found = FindWorkers(component, &config);
    EXPECT_EQ(found.workers.size(), 1u);
    EXPECT_NE(Find(found, poolA), nullptr);
    ASSERT_EQ(found.strays.size(), 2u);
    const StrayWorker* own = Stray(found, ownAccount);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->Text(), "Process " + std::to_string(ownAccount) +
                               " (w3wp.exe, application pool \"Own Account\" on its command line) is not taken for one "
                               "of IIS's worker processes: it runs as " + testutil::ThisAccount() +
                               ", not as application pool \"Own Account\"'s own account (IIS APPPOOL\\Own Account); "
                               "nothing is done to it");
    const StrayWorker* notIis = Stray(found, unknown);
    ASSERT_NE(notIis, nullptr);
    EXPECT_EQ(notIis->reason, "IIS's configuration has no application pool \"Not IIS's\"");

    ServerIisConfig unreadable;
    unreadable.file = "C:\\Windows\\system32\\inetsrv\\config\\applicationHost.config";
    unreadable.error = "Access is denied";
    const WorkerSearch blind = FindWorkers(component, &unreadable);
    EXPECT_TRUE(blind.workers.empty());
    ASSERT_EQ(blind.strays.size(), 3u);
    EXPECT_EQ(blind.strays[0].reason, "which application pools are IIS's is not known: " + unreadable.file +
                                          " cannot be read (Access is denied)");
}

// The system does not give its list of processes: no worker can be looked for, which the search
// says with the reason, and an upgrade over a component in use says in its log (and a quiet run's
// console) before it leaves what is in use to the restart.
TEST_F(WorkersTest, AListOfProcessesThatCannotBeHadIsSaid)
{
    const DWORD poolA = Start(inetsrv + "\\w3wp.exe", "Pool A");
    ASSERT_NE(poolA, 0u);
    struct Refusing {
        static LONG WINAPI Query(int, void*, ULONG, ULONG*) { return static_cast<LONG>(0xC0000022); }   // access denied
    };
    const ProcessListQuery system = SetProcessListQueryForTests(&Refusing::Query);
    const WorkerSearch found = FindWorkers(component, &config);
    struct Lines : InstallUi {
        void ShowMessage(const std::string& text) override { lines.push_back("message: " + text); }
        void SetCursor(TCursor) override {}
        void Progress(const std::string& line) override { lines.push_back(line); }
        std::vector<std::string> lines;
    } ui;
    static const char* const files[] = {"Quenby.ocx"};
    OldCopies copies;
    copies.Find({"Zorvik.Quennix", files, files}, dir, ui);
    SetProcessListQueryForTests(system);
    EXPECT_FALSE(found.listed);
    EXPECT_EQ(found.failure, SysErrorMessage(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(found.workers.empty());
    EXPECT_EQ(ui.lines, std::vector<std::string>{"Could not look for IIS's worker processes that hold " + component +
                                                 ": the system's list of processes cannot be had (" +
                                                 SysErrorMessage(ERROR_ACCESS_DENIED) +
                                                 "). No application pool is recycled; what is in use stays for the "
                                                 "restart"});
    EXPECT_TRUE(copies.PoolsToRecycle().empty());
}

// A worker that IIS is just starting has no module list yet: after a few reads it is given up as
// unreadable, with what happened (never "the operation completed successfully"), as a worker that
// could be opened; once it runs, it reads as any other.
TEST_F(WorkersTest, AWorkerWhoseLoaderHasNotRunIsUnreadableWithTheReason)
{
    const DWORD starting = Start(inetsrv + "\\w3wp.exe", "Pool A", nullptr, true);
    ASSERT_NE(starting, 0u);
    const DWORD before = GetTickCount();
    WorkerSearch found = FindWorkers(component, &config);
    const DWORD spent = GetTickCount() - before;
    const Worker* worker = Find(found, starting);
    ASSERT_NE(worker, nullptr) << (found.strays.empty() ? "" : found.strays[0].reason);
    EXPECT_TRUE(worker->opened);
    EXPECT_EQ(worker->problem, "its modules cannot be read: its loader has not started yet (it has no module list)");
    EXPECT_GE(spent, 4 * 40u) << "read again before it is given up";

    ResumeThread(workers.back().hThread);
    const std::string report = inetsrv + "\\w3wp-" + std::to_string(starting) + ".txt";
    for (int wait = 0; wait < 600 && GetFileAttributesA(report.c_str()) == INVALID_FILE_ATTRIBUTES; ++wait)
        Sleep(50);
    found = FindWorkers(component, &config);
    worker = Find(found, starting);
    ASSERT_NE(worker, nullptr);
    EXPECT_TRUE(worker->problem.empty()) << worker->problem;
    EXPECT_EQ(worker->copies.size(), 1u);
}

}  // namespace
