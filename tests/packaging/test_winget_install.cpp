// The winget manifest set against the real Setup.exe: the nested installer, taken out of the real
// archive, is run as winget runs it (its own current directory elsewhere, the manifest's silent,
// log and install-location switches with blanks in the paths), and the entry it writes in the
// list of installed programs must be the one the manifest promises (key name, DisplayName,
// Publisher, DisplayVersion), else winget would not find what it installed. The entry's quiet
// uninstall command, which winget runs to remove the package, must then remove it.
// The set, the archive taken apart and the plan (install-plan.txt: the manifest's values) are
// made by tools/check-packaging.sh before this runs.
#include "driver.h"
#include "SampleProduct.h"

#include "FileTree.h"
#include "RegistryTraces.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

using namespace e2e;
using testutil::Exists;
using testutil::RegisteredServerPath;
using testutil::RemoveTree;

namespace {

const std::string kPackaging = PACKAGING_DIR;

std::map<std::string, std::string> ReadPlan()
{
    std::map<std::string, std::string> plan;
    std::ifstream in(kPackaging + "/install-plan.txt");
    std::string line;
    while (std::getline(in, line)) {
        const auto equals = line.find('=');
        if (equals != std::string::npos)
            plan[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return plan;
}

std::string Replace(std::string text, const std::string& token, const std::string& value)
{
    const auto at = text.find(token);
    if (at != std::string::npos)
        text.replace(at, token.size(), value);
    return text;
}

// The values of the entry under that key name in the 32-bit view; empty when there is none.
std::map<std::string, std::string> Entry(const std::string& keyName)
{
    std::map<std::string, std::string> values;
    HKEY key;
    const std::string path = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + keyName;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
        return values;
    for (const char* name : {"DisplayName", "Publisher", "DisplayVersion", "InstallLocation", "QuietUninstallString"}) {
        char data[2048] = "";
        DWORD size = sizeof data - 1;
        DWORD type = 0;
        if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) == ERROR_SUCCESS &&
            type == REG_SZ)
            values[name] = data;
    }
    RegCloseKey(key);
    return values;
}

bool ListedIn(const std::string& codes, DWORD code)
{
    std::istringstream in(codes);
    DWORD listed;
    while (in >> listed)
        if (listed == code)
            return true;
    return false;
}

class WingetInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        plan_ = ReadPlan();
        ASSERT_FALSE(plan_.empty()) << "no " << kPackaging << "/install-plan.txt: tools/check-packaging.sh makes it";
        ASSERT_TRUE(Entry(plan_["productCode"]).empty()) << "an entry " << plan_["productCode"]
                                                          << " is there before the installation";
        RemoveTree(root_);
        ASSERT_TRUE(CreateDirectoryA(root_.c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryA(elsewhere_.c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryA(logs_.c_str(), nullptr));
    }

    void TearDown() override
    {
        // Whatever a failed run left: the component's registration, the entry, the folder.
        if (!RegisteredServerPath().empty())
            testutil::UnregisterThrough(target_ + "\\Quenby.ocx");
        testutil::DeleteEntry();
        RemoveTree(root_);
        // The installed Setup.exe that removed its own folder left itself and the folder to the
        // next restart; they are gone now, and this prefix is not restarted.
        RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                           "PendingFileRenameOperations");
    }

    std::map<std::string, std::string> plan_;
    const std::string root_ = WinPath(kPackaging) + "\\winget run";
    const std::string elsewhere_ = root_ + "\\current directory";
    const std::string logs_ = root_ + "\\log folder";
    const std::string target_ = root_ + "\\Program Files\\Zorvik Quennix";
};

TEST_F(WingetInstall, TheManifestsSwitchesInstallAndTheEntryIsTheOneItPromises)
{
    const std::string installer = WinPath(kPackaging + "/extracted") + "\\" + plan_["nested"];
    ASSERT_TRUE(Exists(installer)) << installer;
    const std::string logFile = logs_ + "\\WinGet-Zorvik.Quennix install.log";
    // winget's order: the experience switch, the log, the install location.
    const std::string arguments = plan_["silent"] + " " + Replace(plan_["log"], "<LOGPATH>", logFile) + " " +
                                  Replace(plan_["installLocation"], "<INSTALLPATH>", target_);

    DWORD code;
    {
        SetupProcess setup(installer, elsewhere_, arguments);
        code = setup.WaitForExit(60000);
    }
    ASSERT_TRUE(ListedIn(plan_["successCodes"], code)) << "exit code " << code << " for Setup.exe " << arguments;
    for (const std::string& file : kProductFiles)
        EXPECT_TRUE(Exists(target_ + "\\" + file)) << file;
    EXPECT_TRUE(Exists(logFile));

    const auto entry = Entry(plan_["productCode"]);
    ASSERT_FALSE(entry.empty()) << "no entry under the manifest's ProductCode " << plan_["productCode"];
    EXPECT_EQ(entry.at("DisplayName"), plan_["displayName"]);
    EXPECT_EQ(entry.count("Publisher") ? entry.at("Publisher") : "(none)", plan_["publisher"]);
    EXPECT_EQ(entry.count("DisplayVersion") ? entry.at("DisplayVersion") : "(none)", plan_["displayVersion"]);
    EXPECT_EQ(entry.at("InstallLocation"), target_);

    // winget removes the package with the entry's quiet uninstall command.
    const std::string uninstall = entry.at("QuietUninstallString");
    ASSERT_EQ(uninstall.front(), '"') << uninstall;
    const auto closing = uninstall.find('"', 1);
    ASSERT_NE(closing, std::string::npos) << uninstall;
    {
        const auto switches = uninstall.find_first_not_of(' ', closing + 1);
        SetupProcess removal(uninstall.substr(1, closing - 1), elsewhere_,
                             switches == std::string::npos ? "" : uninstall.substr(switches));
        code = removal.WaitForExit(60000);
    }
    EXPECT_TRUE(ListedIn(plan_["successCodes"] + " " + plan_["rebootCodes"], code))
        << "exit code " << code << " for " << uninstall;
    EXPECT_TRUE(Entry(plan_["productCode"]).empty()) << "the entry stays after " << uninstall;
    EXPECT_EQ(RegisteredServerPath(), "");
}

}  // namespace
