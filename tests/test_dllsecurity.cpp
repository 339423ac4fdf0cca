// DLL planting: a library with a system DLL's name, planted beside the program or in the current
// directory, must not be loaded once the program has hardened its library search.
//
// Each case runs a copy of this program as a child process (hardening is process-wide and cannot
// be undone), first without hardening as the control that shows the planted copy really would be
// loaded on this system, then hardened exactly as the setup program starts.
#include "platform/DllSecurity.h"
#include "platform/SysUtils.h"

#include "TestUtil.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

using namespace testutil;

namespace {

// Child: test_dllsecurity.exe --probe harden|plain|system <dll name> <result file>. Loads the
// library by bare name, as code that loads a system DLL on demand does (hardened first, or not), or
// through LoadSystemLibrary without any hardening, and writes what it got: the loaded file's path
// and whether it is the planted copy.
int Probe(const char* mode, const char* dllName, const char* resultFile)
{
    if (std::strcmp(mode, "harden") == 0)
        HardenDllSearch();
    std::string result = "-\n0\n";
    HMODULE module = std::strcmp(mode, "system") == 0 ? LoadSystemLibrary(dllName) : LoadLibraryA(dllName);
    if (module) {
        char path[MAX_PATH] = {};
        GetModuleFileNameA(module, path, MAX_PATH);
        result = std::string(path) + "\n" + (GetProcAddress(module, "PlantedMarker") ? "1" : "0") + "\n";
    }
    HANDLE h = CreateFileA(resultFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return 3;
    DWORD written = 0;
    const BOOL ok = WriteFile(h, result.data(), static_cast<DWORD>(result.size()), &written, nullptr);
    CloseHandle(h);
    return ok ? 0 : 3;
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return text;
}

// The folder of a file path, lower case, without the trailing backslash.
std::string FolderOf(const std::string& path)
{
    std::string folder = ExtractFilePath(path);
    if (!folder.empty() && folder.back() == '\\')
        folder.pop_back();
    return Lower(folder);
}

std::string OwnPath()
{
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return path;
}

std::string SystemDirectory()
{
    char path[MAX_PATH] = {};
    GetSystemDirectoryA(path, MAX_PATH);
    return path;
}

// The planted library, built beside this program.
std::string PlantedFixture()
{
    return ExtractFilePath(OwnPath()) + "planted.dll";
}

enum Place { BesideProgram, InCurrentDirectory };

struct PlantCase {
    const char* dll;
    Place place;
};

void PrintTo(const PlantCase& c, std::ostream* os)
{
    *os << c.dll << (c.place == BesideProgram ? " beside the program" : " in the current directory");
}

struct LoadResult {
    std::string path;   // "-" when the load failed
    bool planted = false;
};

class DllPlanting : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        ASSERT_TRUE(Exists(PlantedFixture())) << PlantedFixture();
        appDir = Path("app");
        workDir = Path("work");
        ASSERT_TRUE(CreateDirectoryA(appDir.c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryA(workDir.c_str(), nullptr));
        program = appDir + "\\probe.exe";
        ASSERT_TRUE(CopyFileA(OwnPath().c_str(), program.c_str(), FALSE));
    }

    void Plant(const std::string& folder, const std::string& dll)
    {
        ASSERT_TRUE(CopyFileA(PlantedFixture().c_str(), (folder + "\\" + dll).c_str(), FALSE)) << folder;
    }

    // Runs the program copy in `app` with `work` as its current directory.
    LoadResult Run(const char* mode, const std::string& dll)
    {
        LoadResult result;
        const std::string resultFile = Path("result.txt");
        DeleteFileA(resultFile.c_str());
        std::string commandLine = "\"" + program + "\" --probe " + mode + " " + dll + " \"" + resultFile + "\"";
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        if (!CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, workDir.c_str(),
                            &si, &pi)) {
            ADD_FAILURE() << "cannot start " << program << ", error " << GetLastError();
            return result;
        }
        const DWORD wait = WaitForSingleObject(pi.hProcess, 60000);
        DWORD exitCode = 1;
        if (wait == WAIT_OBJECT_0)
            GetExitCodeProcess(pi.hProcess, &exitCode);
        else
            TerminateProcess(pi.hProcess, 1);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        EXPECT_EQ(wait, WAIT_OBJECT_0) << "the probe did not end";
        EXPECT_EQ(exitCode, 0u) << "the probe failed";
        const std::string text = ReadBytes(resultFile);
        const auto end = text.find('\n');
        if (end == std::string::npos) {
            ADD_FAILURE() << "no result from the probe: " << text;
            return result;
        }
        result.path = text.substr(0, end);
        result.planted = text.compare(end + 1, 1, "1") == 0;
        return result;
    }

    std::string appDir, workDir, program;
};

// The planted library itself loads and shows its marker, so a "not planted" below means something.
TEST_F(DllPlanting, FixtureIsRecognisedWhenLoaded)
{
    HMODULE module = LoadLibraryA(PlantedFixture().c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_NE(GetProcAddress(module, "PlantedMarker"), nullptr);
    FreeLibrary(module);
}

class PlantedCopy : public DllPlanting, public ::testing::WithParamInterface<PlantCase> {};

// dwmapi and propsys are system DLLs that the shell and the themes load on demand; cryptbase is one
// that Wine's system directory lacks, so the current directory is reached in the default search.
INSTANTIATE_TEST_SUITE_P(SystemNames, PlantedCopy,
                         ::testing::Values(PlantCase{"dwmapi.dll", BesideProgram},
                                           PlantCase{"propsys.dll", BesideProgram},
                                           PlantCase{"cryptbase.dll", BesideProgram},
                                           PlantCase{"cryptbase.dll", InCurrentDirectory}));

TEST_P(PlantedCopy, IsNotLoadedAfterHardening)
{
    const PlantCase& c = GetParam();
    const std::string folder = c.place == BesideProgram ? appDir : workDir;
    Plant(folder, c.dll);

    // Control: without hardening, this system loads the planted copy from there.
    const LoadResult control = Run("plain", c.dll);
    ASSERT_FALSE(HasFailure());
    if (!control.planted)
        GTEST_SKIP() << "this system does not load a planted " << c.dll << " even without hardening (it loaded "
                     << control.path << "), so the case cannot show anything here";
    EXPECT_EQ(FolderOf(control.path), Lower(folder));

    const LoadResult hardened = Run("harden", c.dll);
    ASSERT_FALSE(HasFailure());
    EXPECT_FALSE(hardened.planted) << "loaded " << hardened.path;
    // Either the system's own copy or nothing, when the system has none.
    const bool systemHasIt = Exists(SystemDirectory() + "\\" + c.dll);
    if (systemHasIt)
        EXPECT_EQ(FolderOf(hardened.path), Lower(SystemDirectory())) << "loaded " << hardened.path;
    else
        EXPECT_EQ(hardened.path, "-");
}

// The theme library, which the program loads on demand: LoadSystemLibrary takes the system's copy
// even before (or without) any hardening, with planted copies beside the program and in the
// current directory.
TEST_F(DllPlanting, LoadSystemLibraryTakesTheSystemCopyWithoutHardening)
{
    // Wine prefers its built-in uxtheme to a planted one even without hardening; dwmapi shows the
    // case there.
    int shown = 0;
    for (const char* dll : {"uxtheme.dll", "dwmapi.dll"}) {
        SCOPED_TRACE(dll);
        Plant(appDir, dll);
        Plant(workDir, dll);
        const LoadResult control = Run("plain", dll);
        ASSERT_FALSE(HasFailure());
        if (!control.planted)
            continue;   // this system does not load a planted copy anyway: nothing to show
        ++shown;

        const LoadResult system = Run("system", dll);
        ASSERT_FALSE(HasFailure());
        EXPECT_FALSE(system.planted) << "loaded " << system.path;
        EXPECT_EQ(FolderOf(system.path), Lower(SystemDirectory()));
    }
    if (shown == 0)
        GTEST_SKIP() << "this system loads none of the planted copies even without hardening";
}

// A library the system does not have is not found anywhere else either.
TEST_F(DllPlanting, LoadSystemLibraryFindsNoPlantedLibraryOfAnUnknownName)
{
    Plant(appDir, "cryptbase.dll");
    Plant(workDir, "cryptbase.dll");
    if (Exists(SystemDirectory() + "\\cryptbase.dll"))
        GTEST_SKIP() << "this system has its own cryptbase.dll";
    const LoadResult system = Run("system", "cryptbase.dll");
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(system.path, "-");
}

// With planted copies in both places at once, the hardened program still gets the system's copy.
TEST_F(DllPlanting, BothPlacesPlantedSystemCopyWins)
{
    Plant(appDir, "dwmapi.dll");
    Plant(workDir, "dwmapi.dll");
    const LoadResult hardened = Run("harden", "dwmapi.dll");
    ASSERT_FALSE(HasFailure());
    EXPECT_FALSE(hardened.planted) << "loaded " << hardened.path;
    EXPECT_EQ(FolderOf(hardened.path), Lower(SystemDirectory()));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--probe") == 0)
        return Probe(argv[2], argv[3], argv[4]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
