// IIS as this program sees it: the pools' bitness against a component's machine, and
// applicationHost.config files read as the system's XmlLite reads them.
#include "iis/AppPools.h"
#include "iis/IisConfig.h"
#include "platform/SysUtils.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      <add name="Classic32" enable32BitAppOnWin64="true" managedPipelineMode="Classic" />
      <add name="Explicit64" enable32BitAppOnWin64="false" />
      <add name="Spare" />
      <applicationPoolDefaults enable32BitAppOnWin64="true">
        <processModel identityType="ApplicationPoolIdentity" />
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
        std::vector<std::string> users;
    } expected[] = {
        {"DefaultAppPool", true, {"Default Web Site"}},   // the default from applicationPoolDefaults
        {"Classic32", true, {"Default Web Site/shop", "Intranet/old"}},   // the site's own default
        {"Explicit64", false, {"Intranet"}},
        {"Spare", true, {}},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        const IisPool* pool = Pool(e.name);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(pool->enable32Bit, e.enable32);
        EXPECT_EQ(pool->users, e.users);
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

}  // namespace
