// The product configuration and the texts built from it.
#include "wizard/SetupWiz.h"
#include "platform/SysUtils.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(ProductConfiguration, TextsBuiltFromTheProductName)
{
    EXPECT_EQ(SetupTitle(), "Zorvik.Quennix Setup");
    EXPECT_EQ(WelcomeText(), "All you have to do is follow these steps to install the Zorvik.Quennix component.");
    EXPECT_EQ(BrowsePrompt(), "Select Zorvik.Quennix Install Directory");
    EXPECT_EQ(InstallFailedText(), "Installation Failed.\n\rMake sure that if you are already using Zorvik.Quennix "
                                   "that the IIS is stopped and then try again.");
    EXPECT_EQ(InstallRecordName(), "Quenby.key");
}

TEST(ProductConfiguration, ListsKeepTheirInvariants)
{
    EXPECT_STREQ(FilesToCopy[0], "Quenby.ocx");
    EXPECT_STREQ(FilesToCopy[FilesToCopyCount - 1], "License.txt");
    ASSERT_GE(FilesToRegisterCount, 1);
    for (const char* name : FilesToRegister) {
        SCOPED_TRACE(name);
        bool copied = false;
        for (const char* copy : FilesToCopy)
            copied = copied || std::strcmp(copy, name) == 0;
        EXPECT_TRUE(copied) << "a registered file must be copied first";
        const std::string ext = ExtractFileExt(name);
        EXPECT_TRUE(ext == ".ocx" || ext == ".dll" || ext == ".exe" || ext == ".tlb") << ext;
    }
    for (const char* name : FilesToCopy)
        EXPECT_EQ(std::strpbrk(name, "\\:/"), nullptr) << name << " must be a bare file name";
}

TEST(ProductConfiguration, RecordNameReplacesTheExtensionAfterTheLastDelimiter)
{
    struct Case {
        const char* name;
        const char* expected;
    };
    for (const Case& c : {Case{"Quenby.ocx", "Quenby.key"}, Case{"Quenby", "Quenby.key"},
                          Case{"a.b.dll", "a.b.key"}, Case{"dir.x\\name", "dir.x\\name.key"},
                          Case{"D:name", "D:name.key"}, Case{"D:.x\\n.tlb", "D:.x\\n.key"}, Case{".ocx", ".key"}}) {
        EXPECT_EQ(ChangeFileExt(c.name, ".key"), c.expected) << c.name;
    }
}

TEST(PathHelpers, DoubleByteTrailBytesAreNotDelimiters)
{
    // Code page 932: 0x95 0x5C is one character whose second byte looks like a backslash.
    // ctest runs this case once more under a Japanese locale, where it must not skip.
    if (GetACP() != 932) {
        if (GetEnvironmentVariableA("SETUP_TEST_REQUIRE_ACP", nullptr, 0) > 0)
            FAIL() << "the ANSI code page is " << GetACP() << ", expected 932";
        GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not a double-byte one";
    }
    const std::string name = "dir\\\x95\x5C.txt";
    EXPECT_EQ(ExtractFileName(name), "\x95\x5C.txt");
    EXPECT_EQ(ExtractFilePath(name), "dir\\");
    EXPECT_EQ(ChangeFileExt("\x95\x5C", ".key"), "\x95\x5C.key");
    EXPECT_EQ(LastDelimiter("\\", "a\x95\x5C"), std::string::npos);
}
