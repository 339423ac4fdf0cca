// What the end-to-end tests set up alike: a fresh folder for each test, the sample product copied
// into one, and a program that holds a file open until the test ends it.
#pragma once

#include "FileTree.h"
#include "SampleProduct.h"
#include "driver.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>

namespace e2e {

// A new, empty folder for the running test: <temp folder><kind>.<process id>.<test's name>; empty
// when it cannot be made.
inline std::string FreshTestFolder(const std::string& kind)
{
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string folder =
        std::string(temp) + kind + "." + std::to_string(GetCurrentProcessId()) + "." + info->name();
    testutil::RemoveTree(folder);
    return CreateDirectoryA(folder.c_str(), nullptr) ? folder : std::string();
}

// The sample product's seven files from the folder `from` in the new folder `folder`.
inline ::testing::AssertionResult CopyProductFiles(const std::string& from, const std::string& folder)
{
    if (!CreateDirectoryA(folder.c_str(), nullptr))
        return ::testing::AssertionFailure() << folder << " cannot be made";
    for (const std::string& file : kProductFiles)
        if (!CopyFileA((from + "\\" + file).c_str(), (folder + "\\" + file).c_str(), FALSE))
            return ::testing::AssertionFailure() << "the sample product lacks " << file;
    return ::testing::AssertionSuccess();
}

// The fixture program `holder` holding `file` (`mode`: open, share modes, load) until this ends;
// ready once it has made `readyFile`.
class Holder {
public:
    Holder(const std::string& holder, const std::string& mode, const std::string& file, const std::string& readyFile)
    {
        DeleteFileA(readyFile.c_str());
        process_ = std::make_unique<SetupProcess>(holder, "", mode + " \"" + file + "\" \"" + readyFile + "\"");
        for (int i = 0; i < 400 && !testutil::Exists(readyFile) && process_->Running(); ++i)
            Sleep(50);
        if (!testutil::Exists(readyFile))
            throw DriverError("the holder did not take " + file);
    }
    bool Running() const { return process_->Running(); }
    void End() { process_.reset(); }

private:
    std::unique_ptr<SetupProcess> process_;
};

}  // namespace e2e
