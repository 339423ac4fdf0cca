// Helpers shared by the test programs: scratch folders and whole-file reads and writes.
#pragma once

#include "FileTree.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testutil {

// For texts that come from the system, whose wording differs between Wine and Windows:
// EXPECT_TRUE(OneOf(actual, {"Windows' text", "Wine's text"})).
inline ::testing::AssertionResult OneOf(const std::string& actual, const std::vector<std::string>& expected)
{
    std::string listed;
    for (const std::string& e : expected) {
        if (actual == e)
            return ::testing::AssertionSuccess();
        listed += "\n  " + ::testing::PrintToString(e);
    }
    return ::testing::AssertionFailure() << ::testing::PrintToString(actual) << " is none of:" << listed;
}

inline void WriteBytes(const std::string& path, const std::string& data)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "cannot create " << path << " error " << GetLastError();
    DWORD written = 0;
    const BOOL ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
    CloseHandle(h);
    ASSERT_TRUE(ok && written == data.size()) << "cannot write " << path;
}

inline std::string CurrentDirectory()
{
    char buffer[MAX_PATH];
    const DWORD n = GetCurrentDirectoryA(MAX_PATH, buffer);
    return std::string(buffer, n);
}

// True when the test prefix maps the drive letter (R: a scratch folder, Q: a tiny tmpfs).
inline bool DriveMapped(char letter)
{
    const std::string root = std::string(1, letter) + ":\\";
    return GetDriveTypeA(root.c_str()) > DRIVE_NO_ROOT_DIR;
}

// A fresh folder under the temp directory for each test, deleted afterwards; the test runs with
// it as current directory, and the previous current directory comes back at the end.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (char& c : name)
            if (c == '/' || c == '\\' || c == ':')
                c = '_';
        dir = std::string(temp) + "setuptest." + std::to_string(GetCurrentProcessId()) + "." + name;
        RemoveTree(dir);
        ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr)) << dir;
        previousDir = CurrentDirectory();
        ASSERT_TRUE(SetCurrentDirectoryA(dir.c_str()));
    }

    void TearDown() override
    {
        SetCurrentDirectoryA(previousDir.c_str());
        RemoveTree(dir);
    }

    std::string Path(const std::string& name) const { return dir + "\\" + name; }

    std::string dir;
    std::string previousDir;
};

}  // namespace testutil
