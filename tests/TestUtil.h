// Helpers shared by the test programs: scratch folders and whole-file reads and writes.
#pragma once

#include "FileTree.h"

#include <windows.h>
#include <bcrypt.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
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

// A copy of a program whose version resource says another version: the same real image, with the
// four words of its fixed file and product version numbers set to `version` ("1.2.3.4"). The
// program must hold exactly one version resource.
inline void CopyWithVersion(const std::string& from, const std::string& to, const std::string& version)
{
    std::string image = ReadBytes(from);
    // The resource's key in UTF-16, its fixed numbers right after it (the program's code may hold
    // the signature's bytes too, as a constant it compares with).
    std::string key;
    for (const char c : std::string("VS_VERSION_INFO"))
        key += std::string(1, c) + '\0';
    const std::string::size_type block = image.find(key);
    ASSERT_NE(block, std::string::npos) << from << " has no version resource";
    ASSERT_EQ(image.find(key, block + 1), std::string::npos) << from << " has more than one";
    const std::string signature("\xBD\x04\xEF\xFE", 4);   // VS_FIXEDFILEINFO's dwSignature
    const std::string::size_type at = image.find(signature, block);
    ASSERT_TRUE(at != std::string::npos && at - block <= key.size() + 8) << from << ": no fixed numbers after the key";
    unsigned parts[4] = {};
    ASSERT_EQ(sscanf(version.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]), 4) << version;
    const DWORD ms = (parts[0] << 16) | parts[1], ls = (parts[2] << 16) | parts[3];
    // After the signature and the structure's version: file MS, file LS, product MS, product LS.
    for (std::size_t word = 0; word < 4; ++word) {
        const DWORD value = word % 2 == 0 ? ms : ls;
        std::memcpy(&image[at + 8 + 4 * word], &value, sizeof value);
    }
    WriteBytes(to, image);
}

// The SHA-256 of some bytes in lower-case hexadecimal, by the system's newer cryptographic interface
// (the program uses the older one): what the log and the entry name a component without a version by.
inline std::string Sha256Hex(const std::string& bytes)
{
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0)
        return "<no SHA-256>";
    unsigned char digest[32] = {};
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0) {
        BCryptHashData(hash, reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                       static_cast<ULONG>(bytes.size()), 0);
        BCryptFinishHash(hash, digest, sizeof digest, 0);
        BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(algorithm, 0);
    std::string hex;
    for (const unsigned char b : digest) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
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
