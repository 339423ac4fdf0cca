// The reader of image (PE) headers that the readiness check and the look into IIS's workers share:
// images built here in both kinds (32-bit and 64-bit) and the fixture DLL of this build, whole and
// damaged in each field the reader trusts; and the version resource read from a program's bytes.
#include "platform/PeImage.h"
#include "readiness/ImageFile.h"
#include "platform/SysUtils.h"
#include "platform/VersionInfo.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

namespace {

template <class T>
void Put(std::string& image, std::size_t offset, const T& value)
{
    std::memcpy(image.data() + offset, &value, sizeof value);
}

constexpr std::size_t NtAt = 0x40;
constexpr std::size_t OptionalAt = NtAt + 4 + sizeof(IMAGE_FILE_HEADER);

// A small image of either kind: its headers, one section of constants (raw data at 0x200, loaded
// at 0x1000) that holds an import table naming `dll`, 0x400 bytes in all.
std::string BuiltImage(bool wide, const char* dll = "KERNEL32.dll")
{
    std::string image(0x400, '\0');
    IMAGE_DOS_HEADER dos{};
    dos.e_magic = IMAGE_DOS_SIGNATURE;
    dos.e_lfanew = NtAt;
    Put(image, 0, dos);
    Put(image, NtAt, DWORD(IMAGE_NT_SIGNATURE));
    IMAGE_FILE_HEADER file{};
    file.Machine = wide ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386;
    file.NumberOfSections = 1;
    file.SizeOfOptionalHeader = wide ? sizeof(IMAGE_OPTIONAL_HEADER64) : sizeof(IMAGE_OPTIONAL_HEADER32);
    Put(image, NtAt + 4, file);
    IMAGE_DATA_DIRECTORY imports{0x1100, 2 * sizeof(IMAGE_IMPORT_DESCRIPTOR)};
    if (wide) {
        IMAGE_OPTIONAL_HEADER64 optional{};
        optional.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
        optional.ImageBase = 0x180000000ull;
        optional.SizeOfHeaders = 0x200;
        optional.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
        optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT] = imports;
        Put(image, OptionalAt, optional);
    } else {
        IMAGE_OPTIONAL_HEADER32 optional{};
        optional.Magic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
        optional.ImageBase = 0x10000000;
        optional.SizeOfHeaders = 0x200;
        optional.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
        optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT] = imports;
        Put(image, OptionalAt, optional);
    }
    IMAGE_SECTION_HEADER section{};
    std::memcpy(section.Name, ".rdata", 6);
    section.Misc.VirtualSize = 0x200;
    section.VirtualAddress = 0x1000;
    section.SizeOfRawData = 0x200;
    section.PointerToRawData = 0x200;
    section.Characteristics = IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ;
    Put(image, OptionalAt + file.SizeOfOptionalHeader, section);
    IMAGE_IMPORT_DESCRIPTOR descriptor{};
    descriptor.Name = 0x1180;
    Put(image, 0x300, descriptor);   // and one of zeros after it
    std::memcpy(image.data() + 0x380, dll, std::strlen(dll) + 1);
    return image;
}

std::size_t SizeOfOptional(bool wide)
{
    return wide ? sizeof(IMAGE_OPTIONAL_HEADER64) : sizeof(IMAGE_OPTIONAL_HEADER32);
}

TEST(PeHeaders, WhatTheReaderTakesFromEachKind)
{
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "64-bit" : "32-bit");
        const std::string image = BuiltImage(wide);
        PeHeaders headers;
        ASSERT_TRUE(ReadPeHeaders(image, headers));
        EXPECT_EQ(headers.machine, wide ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386);
        EXPECT_EQ(headers.wide, wide);
        EXPECT_EQ(headers.imageBase, wide ? 0x180000000ull : 0x10000000ull);
        EXPECT_EQ(headers.imageBaseSize, wide ? 8u : 4u);
        unsigned long long base = 0;
        std::memcpy(&base, image.data() + headers.imageBaseAt, headers.imageBaseSize);
        EXPECT_EQ(base, headers.imageBase) << "where the base lies in the file";
        EXPECT_EQ(headers.headersSize, 0x200u);
        ASSERT_EQ(headers.sections.size(), 1u);
        EXPECT_EQ(headers.Directory(IMAGE_DIRECTORY_ENTRY_IMPORT).VirtualAddress, 0x1100u);
        EXPECT_EQ(headers.Directory(IMAGE_NUMBEROF_DIRECTORY_ENTRIES + 3).VirtualAddress, 0u);
        // Addresses of the loaded image in the file: inside the section's raw data only.
        EXPECT_EQ(headers.FileOffset(0x1180, 13, image.size()), 0x380u);
        EXPECT_EQ(headers.FileOffset(0x11FF, 1, image.size()), 0x3FFu);
        EXPECT_EQ(headers.FileOffset(0x11FF, 2, image.size()), std::string::npos) << "runs past the section";
        EXPECT_EQ(headers.FileOffset(0x0FFF, 1, image.size()), std::string::npos);
        EXPECT_EQ(headers.FileOffset(0x1200, 1, image.size()), std::string::npos);
        EXPECT_EQ(headers.FileOffset(0x1180, 13, 0x388), std::string::npos) << "a file that ends before it";
    }
}

// Each field the reader trusts, damaged: no image, never a read past the end of the bytes (the
// bytes are copied into a buffer of their own length, so a read past it is a read past an
// allocation, which the run would show).
TEST(PeHeaders, DamagedHeadersAreNoImage)
{
    struct Case {
        const char* name;
        std::function<void(std::string&, bool)> damage;
    };
    const Case cases[] = {
        {"empty", [](std::string& i, bool) { i.clear(); }},
        {"shorter than the DOS header", [](std::string& i, bool) { i.resize(63); }},
        {"the DOS header alone", [](std::string& i, bool) { i.resize(64); }},
        {"cut inside the file header", [](std::string& i, bool) { i.resize(NtAt + 10); }},
        // Between 64 and 247 bytes: shorter than the 32-bit headers, which a size check by
        // subtraction would let through.
        {"cut inside the optional header", [](std::string& i, bool) { i.resize(OptionalAt + 40); }},
        {"cut at 200 bytes", [](std::string& i, bool) { i.resize(200); }},
        {"cut at 247 bytes", [](std::string& i, bool) { i.resize(247); }},
        {"cut before the section table's end",
         [](std::string& i, bool wide) { i.resize(OptionalAt + SizeOfOptional(wide) + 20); }},
        {"no MZ", [](std::string& i, bool) { i[0] = 'N'; }},
        {"the NT headers beyond the end", [](std::string& i, bool) { Put(i, offsetof(IMAGE_DOS_HEADER, e_lfanew), LONG(0x7FFFFFF0)); }},
        {"the NT headers at a negative offset", [](std::string& i, bool) { Put(i, offsetof(IMAGE_DOS_HEADER, e_lfanew), LONG(-8)); }},
        {"no PE signature", [](std::string& i, bool) { i[NtAt + 1] = 'X'; }},
        {"an optional header of no known kind", [](std::string& i, bool) { Put(i, OptionalAt, WORD(0x0107)); }},
        {"a 64-bit optional header in a file cut for a 32-bit one",
         [](std::string& i, bool) {
             Put(i, OptionalAt, WORD(IMAGE_NT_OPTIONAL_HDR64_MAGIC));
             i.resize(OptionalAt + sizeof(IMAGE_OPTIONAL_HEADER32) - 16);
         }},
        {"an optional header too small for its own fields",
         [](std::string& i, bool) { Put(i, NtAt + 4 + offsetof(IMAGE_FILE_HEADER, SizeOfOptionalHeader), WORD(16)); }},
        {"more sections than the file holds",
         [](std::string& i, bool) { Put(i, NtAt + 4 + offsetof(IMAGE_FILE_HEADER, NumberOfSections), WORD(0xFFFF)); }},
        {"headers larger than the file",
         [](std::string& i, bool wide) {
             Put(i, OptionalAt + (wide ? offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfHeaders)
                                       : offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfHeaders)),
                 DWORD(0x10000));
         }},
        {"headers that end before the section table",
         [](std::string& i, bool wide) {
             Put(i, OptionalAt + (wide ? offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfHeaders)
                                       : offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfHeaders)),
                 DWORD(0x80));
         }},
    };
    for (const bool wide : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(wide ? "64-bit: " : "32-bit: ") + c.name);
            std::string image = BuiltImage(wide);
            c.damage(image, wide);
            const std::string exact(image);   // an allocation of exactly the damaged length
            PeHeaders headers;
            EXPECT_FALSE(ReadPeHeaders(exact, headers));
        }
}

// More directories claimed than the optional header holds: only those it holds are read, and an
// image that claims none has none.
TEST(PeHeaders, OnlyTheDirectoriesTheHeaderHolds)
{
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "64-bit" : "32-bit");
        std::string image = BuiltImage(wide);
        const std::size_t count = OptionalAt + (wide ? offsetof(IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes)
                                                     : offsetof(IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes));
        Put(image, count, DWORD(0xFFFFFFFF));
        PeHeaders headers;
        ASSERT_TRUE(ReadPeHeaders(image, headers));
        EXPECT_EQ(headers.directories.size(), std::size_t(IMAGE_NUMBEROF_DIRECTORY_ENTRIES));
        Put(image, count, DWORD(0));
        ASSERT_TRUE(ReadPeHeaders(image, headers));
        EXPECT_TRUE(headers.directories.empty());
        EXPECT_EQ(headers.Directory(IMAGE_DIRECTORY_ENTRY_IMPORT).VirtualAddress, 0u);
    }
}

// The readiness check reads a component's machine and imports through the same reader: a damaged
// file is no image and needs nothing, and an import table that leaves its section ends there.
class ComponentFileTest : public testutil::TempDirTest {};

TEST_F(ComponentFileTest, MachineAndImportsOfBuiltAndDamagedFiles)
{
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "64-bit" : "32-bit");
        const std::string file = Path("Quenby.ocx");
        testutil::WriteBytes(file, BuiltImage(wide, "QuenbyNoSuch.dll"));
        EXPECT_EQ(ImageMachine(file), wide ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386);
        EXPECT_EQ(MissingDependencies(file),
                  std::vector<std::string>{"Quenby.ocx needs QuenbyNoSuch.dll, which is not on this computer"});
        testutil::WriteBytes(file, BuiltImage(wide));
        EXPECT_TRUE(MissingDependencies(file).empty()) << "KERNEL32.dll is there";

        // The name runs to the file's end without its terminator: read as far as the file goes.
        std::string image = BuiltImage(wide);
        std::memset(image.data() + 0x380, 'q', 0x80);
        testutil::WriteBytes(file, image);
        const std::vector<std::string> missing = MissingDependencies(file);
        ASSERT_EQ(missing.size(), 1u);
        EXPECT_EQ(missing[0], "Quenby.ocx needs " + std::string(0x80, 'q') + ", which is not on this computer");
        // The table's name outside the section, and the table itself running off the section.
        image = BuiltImage(wide);
        IMAGE_IMPORT_DESCRIPTOR away{};
        away.Name = 0x5000;
        Put(image, 0x300, away);
        testutil::WriteBytes(file, image);
        EXPECT_TRUE(MissingDependencies(file).empty());
        image = BuiltImage(wide);
        Put(image, OptionalAt + (wide ? offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory)
                                      : offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory)) +
                       IMAGE_DIRECTORY_ENTRY_IMPORT * sizeof(IMAGE_DATA_DIRECTORY),
            DWORD(0x11F8));
        testutil::WriteBytes(file, image);
        EXPECT_TRUE(MissingDependencies(file).empty());

        for (const std::size_t length : {std::size_t(63), std::size_t(64), std::size_t(150), std::size_t(247),
                                         OptionalAt + SizeOfOptional(wide)}) {
            SCOPED_TRACE(length);
            testutil::WriteBytes(file, BuiltImage(wide).substr(0, length));
            EXPECT_EQ(ImageMachine(file), 0);
            EXPECT_TRUE(MissingDependencies(file).empty());
        }
    }
}

// The version read from the bytes of Setup.exe, as the system's version library reads it from the
// file; none, with why, from a component without one, a text, a missing file.
TEST_F(ComponentFileTest, VersionFromTheBytesAsTheSystemReadsIt)
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(SETUP_EXE, &ignored);
    ASSERT_NE(size, 0u);
    std::string block(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoA(SETUP_EXE, 0, size, block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    struct Translation {
        WORD language, codePage;
    }* translation = nullptr;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                               &length));
    char* company = nullptr;
    ASSERT_TRUE(VerQueryValueA(block.data(),
                               Format("\\StringFileInfo\\%04x%04x\\CompanyName", translation->language,
                                      translation->codePage)
                                   .c_str(),
                               reinterpret_cast<void**>(&company), &length));
    const auto numbers = [](DWORD ms, DWORD ls) {
        return Format("%u.%u.%u.%u", HIWORD(ms), LOWORD(ms), HIWORD(ls), LOWORD(ls));
    };

    const ProgramVersionInfo facts = ReadFileVersion(SETUP_EXE);
    EXPECT_EQ(facts.error, 0u);
    EXPECT_EQ(facts.version, numbers(fixed->dwProductVersionMS, fixed->dwProductVersionLS));
    EXPECT_EQ(facts.version, SETUP_VERSION);
    EXPECT_EQ(facts.fileVersion, numbers(fixed->dwFileVersionMS, fixed->dwFileVersionLS));
    EXPECT_EQ(facts.publisher, company);

    const std::string text = Path("License.txt");
    testutil::WriteBytes(text, "Not a program at all.\r\n");
    const struct {
        std::string file;
        DWORD error;
    } nones[] = {
        {SAMPLE_COMPONENT, ERROR_RESOURCE_TYPE_NOT_FOUND},
        {text, ERROR_BAD_EXE_FORMAT},
        {Path("none.exe"), ERROR_FILE_NOT_FOUND},
    };
    for (const auto& none : nones) {
        const ProgramVersionInfo read = ReadFileVersion(none.file);
        EXPECT_EQ(read.version, "") << none.file;
        EXPECT_EQ(read.fileVersion, "") << none.file;
        EXPECT_EQ(read.error, none.error) << none.file;
    }
}

// Setup.exe cut short anywhere in its resources: the whole version or none, never a read past the
// end (the bytes end where an inaccessible page begins, so such a read faults).
TEST(VersionOfImage, CutShortGivesAllOrNothing)
{
    const std::string whole = testutil::ReadBytes(SETUP_EXE);
    const ProgramVersionInfo expected = VersionOfImage(whole);
    ASSERT_FALSE(expected.version.empty());
    PeHeaders headers;
    ASSERT_TRUE(ReadPeHeaders(whole, headers));
    const DWORD resources = headers.Directory(IMAGE_DIRECTORY_ENTRY_RESOURCE).VirtualAddress;
    const IMAGE_SECTION_HEADER* section = nullptr;
    for (const IMAGE_SECTION_HEADER& s : headers.sections)
        if (resources >= s.VirtualAddress && resources - s.VirtualAddress < s.SizeOfRawData)
            section = &s;
    ASSERT_NE(section, nullptr);

    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const std::size_t page = system.dwPageSize;
    const std::size_t room = (whole.size() + page - 1) / page * page;
    BYTE* const region =
        static_cast<BYTE*>(VirtualAlloc(nullptr, room + page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(region, nullptr);
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(region + room, page, PAGE_NOACCESS, &old));
    int wholeAnswers = 0, none = 0;
    const std::size_t from = section->PointerToRawData + (resources - section->VirtualAddress);
    const std::size_t to = std::min<std::size_t>(whole.size(), section->PointerToRawData + section->SizeOfRawData);
    for (std::size_t cut = from; cut <= to; cut += 4) {
        BYTE* const start = region + room - cut;
        std::memcpy(start, whole.data(), cut);
        const ProgramVersionInfo read = VersionOfImage(std::string_view(reinterpret_cast<const char*>(start), cut));
        if (read.version.empty()) {
            EXPECT_EQ(read.error, DWORD(ERROR_RESOURCE_TYPE_NOT_FOUND)) << cut;
            ++none;
        } else {
            EXPECT_EQ(read.version, expected.version) << cut;
            EXPECT_EQ(read.fileVersion, expected.fileVersion) << cut;
            EXPECT_EQ(read.publisher, expected.publisher) << cut;
            ++wholeAnswers;
        }
    }
    VirtualFree(region, 0, MEM_RELEASE);
    EXPECT_GT(none, 0) << "cuts inside the version resource";
    EXPECT_GT(wholeAnswers, 0) << "cuts after it, inside the section";
}

}  // namespace
