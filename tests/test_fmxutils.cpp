// CopyFileToPath and HasAttribute on real files, folders, share modes and a full disk.
#include "install/FmxUtils.h"
#include "TestUtil.h"
#include "platform/SysUtils.h"

#include <random>

using namespace testutil;

namespace {

std::string RandomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(generator() & 0xFF);
    return data;
}

// The message of the error CopyFileToPath raises, with its kind checked.
template <class Kind>
std::string CopyError(const std::string& source, const std::string& target)
{
    try {
        CopyFileToPath(source, target);
    } catch (const Kind& e) {
        return e.Message();
    } catch (const Exception& e) {
        return "<other kind of error: " + e.Message() + ">";
    }
    return "<no error>";
}

class CopyFileToPathTest : public TempDirTest {};

}  // namespace

TEST_F(CopyFileToPathTest, CopiesEverySizeByteForByte)
{
    // Empty, one byte, around one block and a few MiB that end in a partial block.
    for (std::size_t size : {0u, 1u, 8191u, 8192u, 8193u, 3u * 1024 * 1024 + 17}) {
        SCOPED_TRACE(size);
        const std::string data = RandomBytes(size, static_cast<unsigned>(size));
        WriteBytes(Path("source.bin"), data);
        CopyFileToPath(Path("source.bin"), Path("target.bin"));
        EXPECT_EQ(ReadBytes(Path("target.bin")), data);
    }
}

TEST_F(CopyFileToPathTest, OverwritesAnExistingLargerFile)
{
    WriteBytes(Path("source.bin"), "short");
    WriteBytes(Path("target.bin"), RandomBytes(20000, 1));
    CopyFileToPath("source.bin", "target.bin");
    EXPECT_EQ(ReadBytes(Path("target.bin")), "short");
}

TEST_F(CopyFileToPathTest, DirectoryDestinationGetsTheSourceName)
{
    ASSERT_TRUE(CreateDirectoryA(Path("Target").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(Path("Source").c_str(), nullptr));
    WriteBytes(Path("Source\\Quenby.ocx"), "component");
    // With and without a trailing backslash, full and relative: the same file, no doubled backslash.
    for (const std::string& target : {Path("Target"), Path("Target\\"), std::string("Target"), std::string("Target\\")}) {
        SCOPED_TRACE(target);
        DeleteFileA(Path("Target\\Quenby.ocx").c_str());
        CopyFileToPath(Path("Source\\Quenby.ocx"), target);
        EXPECT_EQ(ReadBytes(Path("Target\\Quenby.ocx")), "component");
    }
}

TEST_F(CopyFileToPathTest, DriveRootDestination)
{
    if (!DriveMapped('R'))
        GTEST_SKIP() << "drive R: is not mapped in this prefix";
    WriteBytes(Path("rooted.txt"), "on the root");
    DeleteFileA("R:\\rooted.txt");
    CopyFileToPath("rooted.txt", "R:\\");
    EXPECT_EQ(ReadBytes("R:\\rooted.txt"), "on the root");
    // The same through a drive-relative path that names the root.
    DeleteFileA("R:\\rooted.txt");
    CopyFileToPath(Path("rooted.txt"), "R:\\.");
    EXPECT_EQ(ReadBytes("R:\\rooted.txt"), "on the root");
    DeleteFileA("R:\\rooted.txt");
}

TEST_F(CopyFileToPathTest, SubdirectoryNamedLikeTheFileFailsToCreate)
{
    WriteBytes(Path("name.txt"), "x");
    ASSERT_TRUE(CreateDirectoryA(Path("Target").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(Path("Target\\name.txt").c_str(), nullptr));
    EXPECT_EQ(CopyError<EFCreateError>("name.txt", "Target"), "Cannot create file " + Path("Target\\name.txt"));
}

TEST_F(CopyFileToPathTest, MessagesShowTheSourceAsPassedAndTheTargetExpanded)
{
    EXPECT_EQ(CopyError<EFOpenError>("Quenby.ocx", "out.bin"), "Cannot open file Quenby.ocx");
    EXPECT_FALSE(Exists(Path("out.bin")));

    WriteBytes(Path("in.bin"), "data");
    EXPECT_EQ(CopyError<EFCreateError>("in.bin", "missing\\out.bin"), "Cannot create file " + Path("missing\\out.bin"));
    EXPECT_EQ(CopyError<EFCreateError>("in.bin", "sub\\..\\missing\\x\\"),
              "Cannot create file " + Path("missing\\x\\"));
}

TEST_F(CopyFileToPathTest, CopyOntoItselfFailsAndLeavesTheFileIntact)
{
    const std::string data = RandomBytes(10000, 7);
    WriteBytes(Path("self.bin"), data);
    ASSERT_TRUE(CreateDirectoryA(Path("sub").c_str(), nullptr));
    for (const std::string& target : {std::string("self.bin"), Path("self.bin"), Path("sub\\..\\self.bin"),
                                      std::string("."), dir}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(CopyError<EFCreateError>("self.bin", target), "Cannot create file " + Path("self.bin"));
        EXPECT_EQ(ReadBytes(Path("self.bin")), data);
    }
}

TEST_F(CopyFileToPathTest, DestinationHeldOpenIsNotOverwritten)
{
    WriteBytes(Path("new.bin"), "new");
    WriteBytes(Path("busy.bin"), "in use");
    // Another handle holds the destination, as a web server holds a loaded component.
    HANDLE holder = CreateFileA(Path("busy.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CopyError<EFCreateError>("new.bin", "busy.bin"), "Cannot create file " + Path("busy.bin"));
    CloseHandle(holder);
    EXPECT_EQ(ReadBytes(Path("busy.bin")), "in use");
}

// A destination the system will not let anyone write: a file with the read-only attribute, and a
// file on a read-only medium (drive P: of the test prefix, a read-only tmpfs with readonly.bin
// holding "old"). Wine keeps the attribute in the Unix permissions, which do not bind root: run as
// root, as CI runs, the medium shows the same.
TEST_F(CopyFileToPathTest, ReadOnlyDestinationIsNotOverwritten)
{
    WriteBytes(Path("new.bin"), "new");
    WriteBytes(Path("locked.bin"), "old");
    ASSERT_TRUE(SetFileAttributesA(Path("locked.bin").c_str(), FILE_ATTRIBUTE_READONLY));
    const auto refused = [](const std::string& file) {
        HANDLE probe = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (probe == INVALID_HANDLE_VALUE)
            return true;
        CloseHandle(probe);
        return false;
    };
    std::vector<std::string> destinations;
    if (refused(Path("locked.bin")))
        destinations.push_back(Path("locked.bin"));
    if (DriveMapped('P') && refused("P:\\readonly.bin"))
        destinations.push_back("P:\\readonly.bin");
    if (destinations.empty())
        GTEST_SKIP() << "this system lets the test write a read-only file (Wine running as root) and has no read-only "
                        "drive P:";
    for (const std::string& destination : destinations) {
        SCOPED_TRACE(destination);
        EXPECT_EQ(CopyError<EFCreateError>("new.bin", destination), "Cannot create file " + destination);
        EXPECT_EQ(ReadBytes(destination), "old");
    }
}

TEST_F(CopyFileToPathTest, SourceOpenForWritingElsewhereCannotBeOpened)
{
    WriteBytes(Path("writing.bin"), "half");
    HANDLE writer = CreateFileA(Path("writing.bin").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CopyError<EFOpenError>("writing.bin", "copy.bin"), "Cannot open file writing.bin");
    CloseHandle(writer);
    EXPECT_FALSE(Exists(Path("copy.bin")));
}

TEST_F(CopyFileToPathTest, MissingSourceLeavesTheDestinationAlone)
{
    WriteBytes(Path("keep.bin"), "precious");
    EXPECT_EQ(CopyError<EFOpenError>("absent.bin", "keep.bin"), "Cannot open file absent.bin");
    EXPECT_EQ(ReadBytes(Path("keep.bin")), "precious");
}

TEST_F(CopyFileToPathTest, TooLongDestinationIsRefusedNotTruncated)
{
    WriteBytes(Path("in.bin"), "data");
    // Longer than MAX_PATH once expanded; a cut-off form of it must not be written either.
    const std::string target = std::string(300, 'a');
    const std::string message = CopyError<EFCreateError>("in.bin", target);
    EXPECT_EQ(message, "Cannot create file " + target);
    WIN32_FIND_DATAA fd;
    HANDLE find = FindFirstFileA(Path("a*").c_str(), &fd);
    EXPECT_EQ(find, INVALID_HANDLE_VALUE) << "created " << fd.cFileName;
    if (find != INVALID_HANDLE_VALUE)
        FindClose(find);
}

// A path the system accepts is copied to, however long: the expansion does not cut it or refuse it.
TEST_F(CopyFileToPathTest, DestinationLongerThanMaxPathThatTheSystemTakes)
{
    std::string deep = dir;
    while (deep.size() <= MAX_PATH) {
        deep += "\\" + std::string(40, 'd');
        if (!CreateDirectoryA(deep.c_str(), nullptr))
            GTEST_SKIP() << "this system takes no folder path of " << deep.size() << " bytes (error " << GetLastError()
                         << ")";
    }
    const std::string data = RandomBytes(20000, 5);
    WriteBytes(Path("in.bin"), data);
    CopyFileToPath("in.bin", deep);   // a directory: the file goes in under its own name
    EXPECT_EQ(ReadBytes(deep + "\\in.bin"), data);
    CopyFileToPath("in.bin", deep + "\\named.bin");
    EXPECT_EQ(ReadBytes(deep + "\\named.bin"), data);
}

// The disk fills up part-way: the error names the file, and no cut-off copy is left where the
// earlier good one was.
TEST_F(CopyFileToPathTest, FullDiskRaisesAnErrorNamingTheFileAndLeavesNothing)
{
    if (!DriveMapped('Q'))
        GTEST_SKIP() << "drive Q: (a small tmpfs) is not mapped; the test prefix maps it when run as root";
    WriteBytes(Path("big.bin"), RandomBytes(2 * 1024 * 1024, 3));
    WriteBytes("Q:\\big.bin", "the earlier, good file");
    try {
        CopyFileToPath("big.bin", "Q:\\big.bin");
        ADD_FAILURE() << "a copy onto a full disk reported success";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Cannot write file Q:\\big.bin");
    }
    EXPECT_FALSE(Exists("Q:\\big.bin")) << "a cut-off copy was left behind";
    // Its room is free again: a file that fits is copied whole.
    const std::string small = RandomBytes(100000, 4);
    WriteBytes(Path("small.bin"), small);
    CopyFileToPath("small.bin", "Q:\\");
    EXPECT_EQ(ReadBytes("Q:\\small.bin"), small);
    DeleteFileA("Q:\\big.bin");
    DeleteFileA("Q:\\small.bin");
}

TEST(HasAttribute, MaskZeroIsAlwaysTrueAndTheDirectoryBitIsExact)
{
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string dir = temp;
    const std::string file = dir + "hasattribute.txt";
    WriteBytes(file, "x");
    EXPECT_TRUE(HasAttribute(file, 0));
    EXPECT_TRUE(HasAttribute(dir + "no such entry", 0));
    EXPECT_TRUE(HasAttribute(dir, FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_FALSE(HasAttribute(file, FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_FALSE(HasAttribute(dir + "no such entry", FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_FALSE(HasAttribute(dir, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));
    DeleteFileA(file.c_str());
}
