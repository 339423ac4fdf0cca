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

// Holds the registration of the fixture component (its DllRegisterServer) in every process
// started while this lives, this one included, until Release(): an installation stays in that
// step for as long as a test needs, however slow the machine. The fixture finds the event by the
// name in FIXTURE_HOLD_EVENT and sets "<name>.reached" when it starts to wait.
class HeldRegistration {
public:
    HeldRegistration()
    {
        static LONG count = 0;
        name_ = "SetupTestHold." + std::to_string(GetCurrentProcessId()) + "." +
                std::to_string(InterlockedIncrement(&count));
        release_ = CreateEventA(nullptr, TRUE, FALSE, name_.c_str());
        reached_ = CreateEventA(nullptr, TRUE, FALSE, (name_ + ".reached").c_str());
        SetEnvironmentVariableA("FIXTURE_HOLD_EVENT", name_.c_str());
    }
    ~HeldRegistration()
    {
        SetEnvironmentVariableA("FIXTURE_HOLD_EVENT", nullptr);
        Release();
        CloseHandle(release_);
        CloseHandle(reached_);
    }
    HeldRegistration(const HeldRegistration&) = delete;
    HeldRegistration& operator=(const HeldRegistration&) = delete;

    // True once a registration is held (waits up to the time given).
    bool Reached(DWORD timeoutMs = 0) const { return WaitForSingleObject(reached_, timeoutMs) == WAIT_OBJECT_0; }
    // Processes started from now on register at once; those held stay held.
    void HoldNoNewRuns() { SetEnvironmentVariableA("FIXTURE_HOLD_EVENT", nullptr); }
    // Lets every held registration go on.
    void Release() { SetEvent(release_); }

private:
    std::string name_;
    HANDLE release_ = nullptr;
    HANDLE reached_ = nullptr;
};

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
