// Registration of in-process servers, local server executables and type libraries, against the
// real registry of the Wine prefix and fixtures built from tests/fixtures.
#include "registration/regsvr.h"

#include "TestUtil.h"
#include "fixtures/fixture_ids.h"
#include "platform/Dialogs.h"
#include "platform/SysUtils.h"
#include "registration/regconst.h"

#include <gtest/gtest-spi.h>

#include <ole2.h>
#include <oleauto.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

using namespace testutil;

namespace {

// The routines rely on the program having initialised COM for its thread.
class ComEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
    void TearDown() override { CoUninitialize(); }
};
[[maybe_unused]] ::testing::Environment* const comEnvironment =
    ::testing::AddGlobalTestEnvironment(new ComEnvironment);

void CopyInto(const std::string& from, const std::string& to)
{
    ASSERT_TRUE(CopyFileA(from.c_str(), to.c_str(), FALSE)) << from << " -> " << to << " error " << GetLastError();
}

// The default value (empty name) or a named value of a key; nullopt when key or value is missing.
std::optional<std::string> RegValue(HKEY root, const std::string& key, const char* name = nullptr)
{
    char data[1024];
    DWORD size = sizeof data;
    if (RegGetValueA(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::string(data, size > 0 ? size - 1 : 0);
}

bool RegKeyExists(HKEY root, const std::string& key)
{
    HKEY h;
    if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return false;
    RegCloseKey(h);
    return true;
}

void RegDeleteTreeIfAny(HKEY root, const std::string& key)
{
    const LONG status = RegDeleteTreeA(root, key.c_str());
    ASSERT_TRUE(status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) << key << " status " << status;
}

// Polls until `done` holds, for at most ten seconds (a started server runs on its own).
bool WaitFor(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Collects what would have been shown in message boxes while it lives.
class MessageRecorder {
public:
    MessageRecorder()
    {
        previous_ = SetShowMessageHandler([this](const std::string& text) { shown.push_back(text); });
    }
    ~MessageRecorder() { SetShowMessageHandler(std::move(previous_)); }
    std::vector<std::string> shown;

private:
    ShowMessageHandler previous_;
};

// Texts any one of which is right: a system's description of an error is worded one way by
// Windows and another by Wine.
using Texts = std::vector<std::string>;

// Runs `call`, which must raise exactly the error kind E with one of `messages`; returns the error.
template <class E>
std::optional<E> ExpectError(const std::function<void()>& call, const Texts& messages)
{
    try {
        call();
        ADD_FAILURE() << "no error raised; expected: " << messages.front();
    } catch (const Exception& e) {
        EXPECT_EQ(typeid(e), typeid(E)) << "raised a " << typeid(e).name() << ": " << e.Message();
        EXPECT_TRUE(testutil::OneOf(e.Message(), messages));
        if (const auto* expected = dynamic_cast<const E*>(&e))
            return *expected;
    }
    return std::nullopt;
}

template <class E>
std::optional<E> ExpectError(const std::function<void()>& call, const std::string& message)
{
    return ExpectError<E>(call, Texts{message});
}

// The same texts, each behind a prefix.
Texts Prefixed(const std::string& prefix, const Texts& texts)
{
    Texts result;
    for (const std::string& t : texts)
        result.push_back(prefix + t);
    return result;
}

// The system's descriptions that these cases meet, as the messages show them (without the full
// stop and line end the system puts at the end): Windows' wording, then Wine's.
const Texts kNotImplemented = {"Not implemented", "Not implemented"};
const Texts kParameterIncorrect = {"The parameter is incorrect", "Invalid parameter"};
const Texts kFileNotFound = {"The system cannot find the file specified", "File not found"};
const Texts kAccessDenied = {"Access is denied", "Access denied"};
const Texts kBadExeFormat = {"%1 is not a valid Win32 application", "Bad EXE format for %1"};
const Texts kCantLoadLibrary = {"Error loading type library/DLL", "OLE error 80029C4A"};
const Texts kCatastrophicFailure = {"Catastrophic failure", "OLE error 8000FFFF"};   // Wine has no text

// The type library functions refuse a registry that will not give up or take a library with
// TYPE_E_REGISTRYACCESS on Windows; Wine with E_INVALIDARG (a library that is not registered) or
// E_FAIL (a key it cannot create).
struct CodeAndMessage {
    HRESULT code;
    std::string message;
};
const std::vector<CodeAndMessage> kUnregistrationRefused = {{TYPE_E_REGISTRYACCESS, "Error accessing the OLE registry"},
                                                           {E_INVALIDARG, "Invalid parameter"}};
const std::vector<CodeAndMessage> kRegistrationRefused = {{TYPE_E_REGISTRYACCESS, "Error accessing the OLE registry"},
                                                         {E_FAIL, "Call failed"}};

Texts MessagesOf(const std::vector<CodeAndMessage>& errors)
{
    Texts messages;
    for (const CodeAndMessage& e : errors)
        messages.push_back(e.message);
    return messages;
}

// The error is one of those given, code and message together.
void ExpectOneOf(const std::optional<EOleSysError>& e, const std::vector<CodeAndMessage>& errors)
{
    ASSERT_TRUE(e.has_value());
    std::string listed;
    for (const CodeAndMessage& expected : errors) {
        if (e->ErrorCode() == expected.code && e->Message() == expected.message)
            return;
        listed += "\n  " + ::testing::PrintToString(expected.code) + " " + ::testing::PrintToString(expected.message);
    }
    ADD_FAILURE() << "raised " << e->ErrorCode() << " " << ::testing::PrintToString(e->Message()) << ", none of:"
                  << listed;
}

// The error carries the code and one of the texts.
template <class E, class Code>
void ExpectCodeAndMessage(const std::optional<E>& e, Code code, const Texts& messages)
{
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->ErrorCode(), code);
    EXPECT_TRUE(testutil::OneOf(e->Message(), messages));
}

// The system's own description of a code, as it hands it out.
std::string RawSystemText(DWORD code)
{
    char buffer[1024];
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                   buffer, sizeof buffer, nullptr);
    return std::string(buffer, n);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Error kinds and the two result tests

// Which routine a file of the register list goes to: its extension compared exactly, so that the
// same letters in capitals, a double extension or none at all register nothing. The installation,
// the removal and the look for the workers that hold the component all ask this one rule.
TEST(RegistrationRule, ByTheExactExtension)
{
    struct Case {
        const char* name;
        Registration kind;
    } cases[] = {
        {"Quenby.ocx", Registration::Library},    {"helper.dll", Registration::Library},
        {"server.exe", Registration::Program},    {"types.tlb", Registration::TypeLibrary},
        {"Quenby.OCX", Registration::None},       {"helper.Dll", Registration::None},
        {"types.TLB", Registration::None},        {"Quenby.ocx.bak", Registration::None},
        {"README", Registration::None},           {"folder.ocx\\file", Registration::None},
        {"C:file.dll", Registration::Library},    {"Vexlo.asp", Registration::None},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RegistrationOf(c.name), c.kind) << c.name;
}

TEST(ErrorMessages, OleSysErrorUsesTheTrimmedSystemText)
{
    const struct {
        HRESULT hr;
        Texts message;
    } cases[] = {
        {E_NOTIMPL, kNotImplemented},
        {E_INVALIDARG, kParameterIncorrect},
        {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), kFileNotFound},
        {TYPE_E_CANTLOADLIBRARY, kCantLoadLibrary},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.hr);
        const EOleSysError e(c.hr);
        EXPECT_EQ(e.ErrorCode(), c.hr);
        EXPECT_TRUE(testutil::OneOf(e.Message(), c.message));
    }
}

TEST(ErrorMessages, OleSysErrorWithoutSystemTextShowsEightUpperCaseHexDigits)
{
    const struct {
        HRESULT hr;
        const char* expected;
    } cases[] = {
        {static_cast<HRESULT>(0x8FEDCBA9u), "OLE error 8FEDCBA9"},
        {static_cast<HRESULT>(0xA00BCDEFu), "OLE error A00BCDEF"},
        {static_cast<HRESULT>(0x0000BEEFu), "OLE error 0000BEEF"},   // zero-padded
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(RawSystemText(static_cast<DWORD>(c.hr)).empty()) << "the system knows " << c.expected;
        EXPECT_EQ(EOleSysError(c.hr).Message(), c.expected);
    }
    const EOleSysError e(static_cast<HRESULT>(0x8FEDCBA9u));
    const EOleError& asOleError = e;   // a kind of EOleError, itself a kind of Exception
    EXPECT_EQ(static_cast<const Exception&>(asOleError).Message(), "OLE error 8FEDCBA9");
}

TEST(ErrorMessages, Win32ErrorFramesCodeAndTrimmedText)
{
    const struct {
        DWORD code;
        Texts message;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, Prefixed("Win32 Error.  Code: 2.\n", kFileNotFound)},
        {ERROR_ACCESS_DENIED, Prefixed("Win32 Error.  Code: 5.\n", kAccessDenied)},
        {ERROR_BAD_EXE_FORMAT, Prefixed("Win32 Error.  Code: 193.\n", kBadExeFormat)},
    };
    for (const auto& c : cases) {
        const EWin32Error e(c.code);
        EXPECT_EQ(e.ErrorCode(), c.code);
        EXPECT_TRUE(testutil::OneOf(e.Message(), c.message));
    }
    // A code the system cannot describe keeps the frame with an empty description.
    ASSERT_TRUE(RawSystemText(0x2000BEEF).empty());
    EXPECT_EQ(EWin32Error(0x2000BEEF).Message(), "Win32 Error.  Code: 536919791.\n");
    EXPECT_EQ(EWin32Error(0).Message(), "A Win32 API function failed");
}

TEST(ErrorMessages, ResultTests)
{
    EXPECT_EQ(OleCheck(S_OK), S_OK);
    EXPECT_EQ(OleCheck(S_FALSE), S_FALSE);   // positive values pass
    const auto ole = ExpectError<EOleSysError>([] { OleCheck(E_UNEXPECTED); }, kCatastrophicFailure);
    ExpectCodeAndMessage(ole, E_UNEXPECTED, kCatastrophicFailure);

    EXPECT_EQ(Win32Check(TRUE), TRUE);
    EXPECT_EQ(Win32Check(2), 2);
    SetLastError(ERROR_ACCESS_DENIED);
    const Texts denied = Prefixed("Win32 Error.  Code: 5.\n", kAccessDenied);
    const auto win = ExpectError<EWin32Error>([] { Win32Check(FALSE); }, denied);
    ExpectCodeAndMessage(win, DWORD{ERROR_ACCESS_DENIED}, denied);
    SetLastError(0);
    ExpectError<EWin32Error>([] { Win32Check(FALSE); }, "A Win32 API function failed");
}

// The one text of the table that no real system here can make the routines raise.
TEST(ErrorMessages, StringTableHoldsTheUnregistrationSupportText)
{
    EXPECT_EQ(LoadResString(IDS_NO_TLB_UNREGISTER),
              "The version of OLEAUT32.DLL on this machine does not support type library unregistration.");
}

// ---------------------------------------------------------------------------------------------
// In-process server libraries

namespace {
const std::string kServerClsidKey = "CLSID\\" FIXTURE_SERVER_CLSID;
const std::string kInprocKey = kServerClsidKey + "\\InprocServer32";

class ServerLibrary : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        RegDeleteTreeIfAny(HKEY_CLASSES_ROOT, kServerClsidKey);
    }
    void TearDown() override
    {
        RegDeleteTreeA(HKEY_CLASSES_ROOT, kServerClsidKey.c_str());
        TempDirTest::TearDown();
    }
};
}  // namespace

TEST_F(ServerLibrary, RegistersAndUnregistersByFullPath)
{
    const std::string server = FixtureFile("fixture_server.dll");
    MessageRecorder messages;

    EXPECT_TRUE(RegisterServerLibrary(server, raRegister, false));
    EXPECT_EQ(messages.shown, std::vector<std::string>{"Call to DllRegisterServer was successful!"});
    EXPECT_EQ(RegValue(HKEY_CLASSES_ROOT, kServerClsidKey), "Quenby Setup Test Fixture Server");
    EXPECT_EQ(RegValue(HKEY_CLASSES_ROOT, kInprocKey), server);
    EXPECT_EQ(RegValue(HKEY_CLASSES_ROOT, kInprocKey, "ThreadingModel"), "Apartment");
    EXPECT_EQ(GetModuleHandleA(server.c_str()), nullptr) << "the library stayed loaded";

    messages.shown.clear();
    EXPECT_TRUE(RegisterServerLibrary(server, raUnregister, false));
    EXPECT_EQ(messages.shown, std::vector<std::string>{"Call to DllUnregisterServer was successful!"});
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, kServerClsidKey));
    EXPECT_EQ(GetModuleHandleA(server.c_str()), nullptr);
}

TEST_F(ServerLibrary, QuietShowsNothing)
{
    const std::string server = FixtureFile("fixture_server.dll");
    MessageRecorder messages;
    EXPECT_TRUE(RegisterServerLibrary(server, raRegister, true));
    EXPECT_EQ(RegValue(HKEY_CLASSES_ROOT, kInprocKey), server);
    EXPECT_TRUE(RegisterServerLibrary(server, raUnregister, true));
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, kServerClsidKey));
    EXPECT_TRUE(messages.shown.empty());
}

// A bare name goes through the system's library search, which here finds it in the current directory.
TEST_F(ServerLibrary, BareNameIsFoundBySystemSearch)
{
    CopyInto(FixtureFile("fixture_server.dll"), Path("fixture_server.dll"));
    EXPECT_TRUE(RegisterServerLibrary("fixture_server.dll", raRegister, true));
    EXPECT_EQ(RegValue(HKEY_CLASSES_ROOT, kInprocKey), Path("fixture_server.dll"));
}

// A relative name with a directory part is made absolute before it is loaded.
TEST_F(ServerLibrary, RelativePathIsLoadedFromTheCurrentDirectory)
{
    ASSERT_TRUE(CreateDirectoryA(Path("sub").c_str(), nullptr));
    CopyInto(FixtureFile("fixture_server.dll"), Path("sub\\fixture_server.dll"));
    EXPECT_TRUE(RegisterServerLibrary("sub\\fixture_server.dll", raRegister, true));
    EXPECT_EQ(RegValue(HKEY_CLASSES_ROOT, kInprocKey), Path("sub\\fixture_server.dll"));
    EXPECT_TRUE(RegisterServerLibrary("sub\\fixture_server.dll", raUnregister, true));
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, kServerClsidKey));
}

TEST_F(ServerLibrary, FailuresRaiseTheSameErrorQuietOrNot)
{
    ASSERT_TRUE(CreateDirectoryA(Path("sub").c_str(), nullptr));
    const std::string notALibrary = FixtureFile("fixture_notalibrary.dll");
    const std::string noEntry = FixtureFile("fixture_server_noentry.dll");
    const std::string sFalse = FixtureFile("fixture_server_sfalse.dll");
    const std::string eFail = FixtureFile("fixture_server_efail.dll");
    // The message is the routine's own; the log adds the detail: the system's code and text of a
    // library that cannot be loaded, the result of an entry point that fails.
    const std::string notLoaded = "The system could not load it: 0x8007";
    const struct {
        std::string file;
        TRegAction action;
        std::string message;
        std::string detail;   // its beginning
    } cases[] = {
        {"nosuch_server.dll", raRegister, "Failed to load \"nosuch_server.dll\"", notLoaded + "007E ("},
        {"sub\\nosuch_server.dll", raRegister, "Failed to load \"sub\\nosuch_server.dll\"", notLoaded},
        {".\\sub\\..\\nosuch_server.dll", raUnregister, "Failed to load \".\\sub\\..\\nosuch_server.dll\"", notLoaded},
        {notALibrary, raRegister, "Failed to load \"" + notALibrary + "\"", notLoaded},
        {noEntry, raRegister, "DllRegisterServer procedure not found in \"" + noEntry + "\"", ""},
        {noEntry, raUnregister, "DllUnregisterServer procedure not found in \"" + noEntry + "\"", ""},
        // Only S_OK is success: S_FALSE fails like a negative result.
        {sFalse, raRegister, "Call to DllRegisterServer failed in \"" + sFalse + "\"",
         "DllRegisterServer returned S_FALSE (0x00000001), which counts as a failure"},
        {sFalse, raUnregister, "Call to DllUnregisterServer failed in \"" + sFalse + "\"",
         "DllUnregisterServer returned S_FALSE (0x00000001), which counts as a failure"},
        {eFail, raRegister, "Call to DllRegisterServer failed in \"" + eFail + "\"",
         "DllRegisterServer returned 0x80004005 (" + SysErrorMessage(static_cast<DWORD>(E_FAIL)) + ")"},
    };
    for (const auto& c : cases) {
        for (bool quiet : {false, true}) {
            SCOPED_TRACE(c.file + (quiet ? " quiet" : " not quiet"));
            MessageRecorder messages;
            ExpectError<Exception>([&] { RegisterServerLibrary(c.file, c.action, quiet); }, c.message);
            try {
                RegisterServerLibrary(c.file, c.action, quiet);
            } catch (const Exception& e) {
                EXPECT_EQ(e.Detail().rfind(c.detail, 0), 0u) << e.Detail();
                EXPECT_EQ(e.Detail().empty(), c.detail.empty()) << e.Detail();
            }
            EXPECT_TRUE(messages.shown.empty());
            EXPECT_EQ(GetModuleHandleA(FullPath(c.file).c_str()), nullptr) << "the library stayed loaded";
        }
    }
}

// What a fault leaves of the thread's state: the direction flag and the floating-point control.
struct ThreadState {
    bool direction;
    unsigned short x87;
    unsigned int mxcsr;
};

ThreadState ReadThreadState()
{
    ThreadState state{};
#if defined(__x86_64__)
    state.direction = (__builtin_ia32_readeflags_u64() & 0x400) != 0;
#else
    state.direction = (__builtin_ia32_readeflags_u32() & 0x400) != 0;
#endif
    __asm__ volatile("fnstcw %0" : "=m"(state.x87));
    __asm__ volatile("stmxcsr %0" : "=m"(state.mxcsr));
    return state;
}

const char* ProcName(TRegAction action)
{
    return action == raRegister ? "DllRegisterServer" : "DllUnregisterServer";
}

std::string AccessViolationText(const char* procName, const std::string& file)
{
    return std::string("Access violation in ") + procName + " of \"" + file +
           "\". It is not called again in this run: start Setup again for another attempt";
}

std::string DamagedText(const std::string& file)
{
    return "\"" + file + "\" had an access violation earlier in this run and is not called again: start Setup "
           "again for another attempt";
}

// A component whose entry point faults: the fault becomes an error naming the entry point and the
// file, and the program carries on. The component stays loaded (its detach code does not run)
// and is never called again in this process, in either direction; a sound server still
// registers on the same thread afterwards. Each row is its own fixture, so each is loaded here
// for the first time.
TEST_F(ServerLibrary, AccessViolationInTheEntryPointRaisesAnErrorAndTheComponentIsNotCalledAgain)
{
    const std::string server = FixtureFile("fixture_server.dll");
    const struct {
        std::string file;
        TRegAction first;
    } cases[] = {
        // Writes through a null pointer.
        {FixtureFile("fixture_server_crash.dll"), raRegister},
        // Faults inside a backwards string move, after setting its own floating-point control.
        {FixtureFile("fixture_server_backwards.dll"), raUnregister},
        // Faults after wrecking what the system walks to find a handler: none would be found.
        {FixtureFile("fixture_server_smashed.dll"), raRegister},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const TRegAction second = c.first == raRegister ? raUnregister : raRegister;
        const ThreadState before = ReadThreadState();
        MessageRecorder messages;
        ExpectError<Exception>([&] { RegisterServerLibrary(c.file, c.first, false); },
                               AccessViolationText(ProcName(c.first), c.file));
        // Read before anything else runs: the thread is ours again, as it was before the call.
        const ThreadState after = ReadThreadState();
        EXPECT_FALSE(after.direction) << "the direction flag stayed set";
        EXPECT_EQ(after.x87, before.x87) << std::hex << "x87 control word " << after.x87;
        EXPECT_EQ(after.mxcsr, before.mxcsr) << std::hex << "MXCSR " << after.mxcsr;
        // Copies run forwards again: an overlapping move gives the right bytes.
        char bytes[] = "0123456789";
        std::memmove(bytes + 1, bytes, 8);
        EXPECT_STREQ(bytes, "0012345679");
        volatile double three = 3.0;
        EXPECT_EQ(1.0 / three * three, 1.0) << "floating point no longer rounds to nearest";

        EXPECT_TRUE(messages.shown.empty());
        EXPECT_NE(GetModuleHandleA(c.file.c_str()), nullptr) << "the damaged library was freed";
        // Neither direction calls into it again, however often it is asked.
        for (TRegAction action : {c.first, second, c.first})
            ExpectError<Exception>([&] { RegisterServerLibrary(c.file, action, false); }, DamagedText(c.file));

        EXPECT_TRUE(RegisterServerLibrary(server, raRegister, true));
        EXPECT_EQ(RegValue(HKEY_CLASSES_ROOT, kInprocKey), server);
        EXPECT_TRUE(RegisterServerLibrary(server, raUnregister, true));
    }
}

// A component that faults on purpose and handles the fault in its own frame handler, then
// registers: that is no crash, and the guard stays out of the way.
TEST_F(ServerLibrary, AFaultTheComponentHandlesItselfIsNoError)
{
    const std::string file = FixtureFile("fixture_server_selfhandled.dll");
    MessageRecorder messages;
    EXPECT_TRUE(RegisterServerLibrary(file, raRegister, false));
    EXPECT_EQ(messages.shown, std::vector<std::string>{"Call to DllRegisterServer was successful!"});
    EXPECT_EQ(RegValue(HKEY_CLASSES_ROOT, kInprocKey), file);
    EXPECT_EQ(GetModuleHandleA(file.c_str()), nullptr) << "a sound library stayed loaded";
    // And again: nothing of the first call is held against it.
    EXPECT_TRUE(RegisterServerLibrary(file, raRegister, true));
    EXPECT_TRUE(RegisterServerLibrary(file, raUnregister, true));
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, kServerClsidKey));
}

// ---------------------------------------------------------------------------------------------
// Type libraries

namespace {
const std::string kHelpTlbKey = "TypeLib\\" FIXTURE_HELP_TLB_GUID;
const std::string kNoHelpTlbKey = "TypeLib\\" FIXTURE_NOHELP_TLB_GUID;
// widl builds the fixtures for the test program's own platform.
const std::string kPlatformKey = sizeof(void*) == 8 ? "\\1.0\\0\\win64" : "\\1.0\\0\\win32";

class TypeLibrary : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        RegDeleteTreeIfAny(HKEY_CLASSES_ROOT, kHelpTlbKey);
        RegDeleteTreeIfAny(HKEY_CLASSES_ROOT, kNoHelpTlbKey);
    }
    void TearDown() override
    {
        RegDeleteTreeA(HKEY_CLASSES_ROOT, kHelpTlbKey.c_str());
        RegDeleteTreeA(HKEY_CLASSES_ROOT, kNoHelpTlbKey.c_str());
        TempDirTest::TearDown();
    }

    static std::vector<std::string> Shown(const std::string& file, const char* guid, const char* word)
    {
        return {"Type library name: " + file, std::string("Type library GUID: ") + guid + "\r\n",
                std::string("Type library successfully ") + word + "!"};
    }
};
}  // namespace

TEST_F(TypeLibrary, RegistersWithHelpDirectoryAndUnregisters)
{
    const std::string tlb = FixtureFile("fixture_help.tlb");
    MessageRecorder messages;

    EXPECT_TRUE(RegisterTypeLibrary(tlb, raRegister, false));
    EXPECT_EQ(messages.shown, Shown(tlb, FIXTURE_HELP_TLB_GUID, "registered"));
    EXPECT_EQ(RegValue(HKEY_CLASSES_ROOT, kHelpTlbKey + kPlatformKey), tlb);
    EXPECT_EQ(RegValue(HKEY_CLASSES_ROOT, kHelpTlbKey + "\\1.0\\HELPDIR"), FIXTURE_HELP_DIR);

    messages.shown.clear();
    EXPECT_TRUE(RegisterTypeLibrary(tlb, raUnregister, false));
    EXPECT_EQ(messages.shown, Shown(tlb, FIXTURE_HELP_TLB_GUID, "unregistered"));
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, kHelpTlbKey + "\\1.0"));
}

// The GUID message is the only one that ends with a line break.
TEST_F(TypeLibrary, OnlyTheGuidMessageEndsWithCrLf)
{
    MessageRecorder messages;
    EXPECT_TRUE(RegisterTypeLibrary(FixtureFile("fixture_nohelp.tlb"), raRegister, false));
    EXPECT_TRUE(RegisterTypeLibrary(FixtureFile("fixture_nohelp.tlb"), raUnregister, false));
    ASSERT_EQ(messages.shown.size(), 6u);
    for (const std::string& text : messages.shown) {
        const bool isGuid = text.rfind("Type library GUID: ", 0) == 0;
        EXPECT_EQ(text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0, isGuid) << text;
        EXPECT_EQ(text.find_first_of("\r\n"), isGuid ? text.size() - 2 : std::string::npos) << text;
    }
}

// No help file: the help directory is registered as an empty text, not left out.
TEST_F(TypeLibrary, NoHelpFileGivesEmptyHelpDirectory)
{
    const std::string tlb = FixtureFile("fixture_nohelp.tlb");
    MessageRecorder messages;
    EXPECT_TRUE(RegisterTypeLibrary(tlb, raRegister, true));
    EXPECT_TRUE(messages.shown.empty());
    EXPECT_EQ(RegValue(HKEY_CLASSES_ROOT, kNoHelpTlbKey + kPlatformKey), tlb);
    EXPECT_EQ(RegValue(HKEY_CLASSES_ROOT, kNoHelpTlbKey + "\\1.0\\HELPDIR"), "");
    EXPECT_TRUE(RegisterTypeLibrary(tlb, raUnregister, true));
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, kNoHelpTlbKey + "\\1.0"));
    EXPECT_TRUE(messages.shown.empty());
}

TEST_F(TypeLibrary, BareNameIsCompletedFromTheCurrentDirectory)
{
    CopyInto(FixtureFile("fixture_help.tlb"), Path("fixture_help.tlb"));
    MessageRecorder messages;
    EXPECT_TRUE(RegisterTypeLibrary("fixture_help.tlb", raRegister, false));
    EXPECT_EQ(messages.shown, Shown(Path("fixture_help.tlb"), FIXTURE_HELP_TLB_GUID, "registered"));
    EXPECT_EQ(RegValue(HKEY_CLASSES_ROOT, kHelpTlbKey + kPlatformKey), Path("fixture_help.tlb"));
    EXPECT_TRUE(RegisterTypeLibrary("fixture_help.tlb", raUnregister, true));
}

// At a drive's root the completed name holds two backslashes in a row: "R:\\fixture_help.tlb".
TEST_F(TypeLibrary, BareNameAtDriveRootGetsTwoBackslashes)
{
    if (!DriveMapped('R'))
        GTEST_SKIP() << "drive R: is not mapped";
    CopyInto(FixtureFile("fixture_help.tlb"), "R:\\fixture_help.tlb");
    const ScopeExit removeCopy([] { DeleteFileA("R:\\fixture_help.tlb"); });
    ASSERT_TRUE(SetCurrentDirectoryA("R:\\"));
    const ScopeExit back([this] { SetCurrentDirectoryA(dir.c_str()); });

    MessageRecorder messages;
    EXPECT_TRUE(RegisterTypeLibrary("fixture_help.tlb", raRegister, false));
    EXPECT_EQ(messages.shown, Shown("R:\\\\fixture_help.tlb", FIXTURE_HELP_TLB_GUID, "registered"));
    EXPECT_EQ(RegValue(HKEY_CLASSES_ROOT, kHelpTlbKey + kPlatformKey), "R:\\\\fixture_help.tlb");
    EXPECT_TRUE(RegisterTypeLibrary("fixture_help.tlb", raUnregister, true));
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, kHelpTlbKey + "\\1.0"));
}

// "R:fixture_help.tlb" has a directory part (the drive), so it is used as it is.
TEST_F(TypeLibrary, NameWithColonIsNotCompleted)
{
    if (!DriveMapped('R'))
        GTEST_SKIP() << "drive R: is not mapped";
    CopyInto(FixtureFile("fixture_help.tlb"), "R:\\fixture_help.tlb");
    const ScopeExit removeCopy([] { DeleteFileA("R:\\fixture_help.tlb"); });

    MessageRecorder messages;
    EXPECT_TRUE(RegisterTypeLibrary("R:fixture_help.tlb", raRegister, false));
    ASSERT_FALSE(messages.shown.empty());
    EXPECT_EQ(messages.shown.front(), "Type library name: R:fixture_help.tlb");
    EXPECT_TRUE(RegisterTypeLibrary("R:fixture_help.tlb", raUnregister, true));
}

TEST_F(TypeLibrary, MissingFileOrDirectoryIsNotFound)
{
    ASSERT_TRUE(CreateDirectoryA(Path("folder.tlb").c_str(), nullptr));
    const struct {
        std::string file;
        std::string message;
    } cases[] = {
        {"nosuch.tlb", "File \"" + Path("nosuch.tlb") + "\" not found"},
        {"folder.tlb", "File \"" + Path("folder.tlb") + "\" not found"},   // a directory does not count
        {Path("folder.tlb"), "File \"" + Path("folder.tlb") + "\" not found"},
        {"X:nosuch.tlb", "File \"X:nosuch.tlb\" not found"},                // not completed
        {"sub\\nosuch.tlb", "File \"sub\\nosuch.tlb\" not found"},          // relative, not completed
    };
    for (const auto& c : cases) {
        for (TRegAction action : {raRegister, raUnregister}) {
            for (bool quiet : {false, true}) {
                SCOPED_TRACE(c.file);
                MessageRecorder messages;
                ExpectError<Exception>([&] { RegisterTypeLibrary(c.file, action, quiet); }, c.message);
                EXPECT_TRUE(messages.shown.empty());
            }
        }
    }
}

// A file that is no type library fails in LoadTypeLib with its own HRESULT, before any message.
TEST_F(TypeLibrary, NotATypeLibraryRaisesTheLoadError)
{
    const std::string file = FixtureFile("fixture_notalibrary.dll");
    for (bool quiet : {false, true}) {
        MessageRecorder messages;
        const auto e = ExpectError<EOleSysError>([&] { RegisterTypeLibrary(file, raRegister, quiet); },
                                                 kCantLoadLibrary);
        ExpectCodeAndMessage(e, TYPE_E_CANTLOADLIBRARY, kCantLoadLibrary);
        EXPECT_TRUE(messages.shown.empty());
    }
}

// Unregistering a library that is not registered fails in UnRegisterTypeLib, after the name and
// GUID messages.
TEST_F(TypeLibrary, FailedUnregistrationFollowsNameAndGuid)
{
    const std::string tlb = FixtureFile("fixture_nohelp.tlb");
    ASSERT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, kNoHelpTlbKey));
    for (bool quiet : {false, true}) {
        MessageRecorder messages;
        const auto e = ExpectError<EOleSysError>([&] { RegisterTypeLibrary(tlb, raUnregister, quiet); },
                                                 MessagesOf(kUnregistrationRefused));
        ExpectOneOf(e, kUnregistrationRefused);
        if (quiet) {
            EXPECT_TRUE(messages.shown.empty());
        } else {
            EXPECT_EQ(messages.shown, (std::vector<std::string>{"Type library name: " + tlb,
                                                                 "Type library GUID: " FIXTURE_NOHELP_TLB_GUID "\r\n"}));
        }
    }
}

// A volatile key in the way: the registry refuses the library's lasting keys beneath it, so
// RegisterTypeLib fails after the name and GUID have been shown.
TEST_F(TypeLibrary, FailedRegistrationFollowsNameAndGuid)
{
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, kHelpTlbKey.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    const std::string tlb = FixtureFile("fixture_help.tlb");
    for (bool quiet : {false, true}) {
        MessageRecorder messages;
        const auto e = ExpectError<EOleSysError>([&] { RegisterTypeLibrary(tlb, raRegister, quiet); },
                                                 MessagesOf(kRegistrationRefused));
        ExpectOneOf(e, kRegistrationRefused);
        if (quiet) {
            EXPECT_TRUE(messages.shown.empty());
        } else {
            EXPECT_EQ(messages.shown, (std::vector<std::string>{"Type library name: " + tlb,
                                                                 "Type library GUID: " FIXTURE_HELP_TLB_GUID "\r\n"}));
        }
    }
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, kHelpTlbKey + "\\1.0"));
}

// ---------------------------------------------------------------------------------------------
// Local server executables

namespace {
const std::string kLocalClsidKey = "CLSID\\" FIXTURE_LOCALSERVER_CLSID;
const std::string kLocalServerKey = kLocalClsidKey + "\\LocalServer32";

class ServerExe : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegDeleteTreeIfAny(HKEY_CLASSES_ROOT, kLocalClsidKey);
        RegDeleteTreeIfAny(HKEY_CURRENT_USER, FIXTURE_RUNS_KEY);
    }
    void TearDown() override
    {
        RegDeleteTreeA(HKEY_CLASSES_ROOT, kLocalClsidKey.c_str());
        RegDeleteTreeA(HKEY_CURRENT_USER, FIXTURE_RUNS_KEY);
    }
    // The command line that a fixture server noted for its last run.
    static std::optional<std::string> NotedRun(const char* exeName)
    {
        return RegValue(HKEY_CURRENT_USER, FIXTURE_RUNS_KEY, exeName);
    }
};
}  // namespace

TEST_F(ServerExe, RegistersAndUnregisters)
{
    const std::string exe = FixtureFile("fixture_localserver.exe");
    MessageRecorder messages;

    EXPECT_TRUE(RegisterServerExe(exe, raRegister, false));
    EXPECT_EQ(messages.shown, std::vector<std::string>{exe + " /regserver successfully called."});
    EXPECT_TRUE(WaitFor([&] { return RegValue(HKEY_CLASSES_ROOT, kLocalServerKey) == exe; }))
        << "the server did not register itself";
    EXPECT_EQ(NotedRun("fixture_localserver.exe"), exe + " /regserver");

    messages.shown.clear();
    EXPECT_TRUE(RegisterServerExe(exe, raUnregister, false));
    EXPECT_EQ(messages.shown, std::vector<std::string>{exe + " /unregserver successfully called."});
    EXPECT_TRUE(WaitFor([&] { return !RegKeyExists(HKEY_CLASSES_ROOT, kLocalClsidKey); }))
        << "the server did not unregister itself";
}

TEST_F(ServerExe, QuietShowsNothing)
{
    const std::string exe = FixtureFile("fixture_localserver.exe");
    MessageRecorder messages;
    EXPECT_TRUE(RegisterServerExe(exe, raRegister, true));
    EXPECT_TRUE(WaitFor([&] { return RegValue(HKEY_CLASSES_ROOT, kLocalServerKey) == exe; }));
    EXPECT_TRUE(RegisterServerExe(exe, raUnregister, true));
    EXPECT_TRUE(WaitFor([&] { return !RegKeyExists(HKEY_CLASSES_ROOT, kLocalClsidKey); }));
    EXPECT_TRUE(messages.shown.empty());
}

// The application name says which file runs; the command line carries the path unquoted.
TEST_F(ServerExe, PathWithSpacesIsStarted)
{
    const std::string exe = FixtureFile("dir with spaces\\fixture_localserver.exe");
    ASSERT_TRUE(Exists(exe));
    MessageRecorder messages;
    EXPECT_TRUE(RegisterServerExe(exe, raRegister, false));
    EXPECT_EQ(messages.shown, std::vector<std::string>{exe + " /regserver successfully called."});
    EXPECT_TRUE(WaitFor([&] { return RegValue(HKEY_CLASSES_ROOT, kLocalServerKey) == exe; }));
    EXPECT_EQ(NotedRun("fixture_localserver.exe"), exe + " /regserver");
    EXPECT_TRUE(RegisterServerExe(exe, raUnregister, true));
    EXPECT_TRUE(WaitFor([&] { return !RegKeyExists(HKEY_CLASSES_ROOT, kLocalClsidKey); }));
}

// Success means the server was started, not that it registered itself.
TEST_F(ServerExe, ServerThatFailsToRegisterStillGivesTrue)
{
    const std::string exe = FixtureFile("fixture_localserver_fail.exe");
    MessageRecorder messages;
    EXPECT_TRUE(RegisterServerExe(exe, raRegister, false));
    EXPECT_EQ(messages.shown, std::vector<std::string>{exe + " /regserver successfully called."});
    EXPECT_TRUE(WaitFor([&] { return NotedRun("fixture_localserver_fail.exe").has_value(); }))
        << "the server was not started";
    EXPECT_EQ(NotedRun("fixture_localserver_fail.exe"), exe + " /regserver");
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, kLocalClsidKey));
}

TEST_F(ServerExe, ProcessThatCannotBeCreatedRaisesWin32Error)
{
    const std::string missing = FixtureFile("nosuch_server.exe");
    for (bool quiet : {false, true}) {
        MessageRecorder messages;
        SetLastError(0);
        const Texts notFound = Prefixed("Win32 Error.  Code: 2.\n", kFileNotFound);
        const auto e = ExpectError<EWin32Error>([&] { RegisterServerExe(missing, raRegister, quiet); }, notFound);
        ExpectCodeAndMessage(e, DWORD{ERROR_FILE_NOT_FOUND}, notFound);
        EXPECT_TRUE(messages.shown.empty());
    }
}

// ---------------------------------------------------------------------------------------------
// Library search for a component's dependencies, with the standard search order and with the
// search restricted as a hardened program restricts it.

namespace {
class DependencySearch : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        ASSERT_EQ(GetModuleHandleA("fixture_dep.dll"), nullptr) << "left loaded by an earlier test";
        // The component and its dependency in a folder of their own, away from the current
        // directory. Wine keeps a library file that failed to load open for the rest of the
        // process, so the folder has a fixed name and is cleared at the start of the next run.
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        componentDir = std::string(temp) + "setuptest.regsvr." +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
        RemoveTree(componentDir);
        ASSERT_TRUE(CreateDirectoryA(componentDir.c_str(), nullptr)) << componentDir;
        component = componentDir + "\\fixture_server_dep.dll";
        CopyInto(FixtureFile("fixture_server_dep.dll"), component);
    }
    void TearDown() override
    {
        EXPECT_EQ(GetModuleHandleA("fixture_dep.dll"), nullptr) << "the dependency stayed loaded";
        EXPECT_EQ(GetModuleHandleA(component.c_str()), nullptr) << "the component stayed loaded";
        RemoveTree(componentDir);
        TempDirTest::TearDown();
    }
    void PlaceDependencyBeside() { CopyInto(FixtureFile("fixture_dep.dll"), componentDir + "\\fixture_dep.dll"); }
    // Only in the current directory, where a planted library would sit.
    void PlaceDependencyInCurrentDirectory() { CopyInto(FixtureFile("fixture_dep.dll"), Path("fixture_dep.dll")); }

    void ExpectLoads()
    {
        EXPECT_TRUE(RegisterServerLibrary(component, raRegister, true));
        EXPECT_TRUE(RegisterServerLibrary(component, raUnregister, true));
    }
    void ExpectLoadFails()
    {
        ExpectError<Exception>([&] { RegisterServerLibrary(component, raRegister, true); },
                               "Failed to load \"" + component + "\"");
    }

    std::string componentDir;
    std::string component;
};

void RestrictDllSearchToSystem32()
{
    using SetDefaultDllDirectoriesProc = BOOL(WINAPI*)(DWORD);
    const FARPROC proc = GetProcAddress(GetModuleHandleA("kernel32.dll"), "SetDefaultDllDirectories");
    ASSERT_NE(proc, nullptr);
    const auto setDefault = reinterpret_cast<SetDefaultDllDirectoriesProc>(reinterpret_cast<void*>(proc));
    ASSERT_TRUE(setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32));
}

// Runs `checks` with the library search restricted to System32, in a child process of this test
// (a death test that is expected to end with 0). A process cannot go back to the standard search
// order once it is restricted, and every other case here needs that order, whatever order the
// cases run in (--gtest_shuffle). The child's failures are caught there and written to its error
// output, which the parent shows when the child ends with 1.
void WithTheSearchRestricted(const std::function<void()>& checks)
{
    EXPECT_EXIT(
        {
            ::testing::TestPartResultArray results;
            {
                ::testing::ScopedFakeTestPartResultReporter reporter(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
                RestrictDllSearchToSystem32();
                checks();
            }
            int failed = 0;
            for (int i = 0; i < results.size(); ++i) {
                const ::testing::TestPartResult& r = results.GetTestPartResult(i);
                if (r.failed()) {
                    ++failed;
                    std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(),
                                 r.message());
                }
            }
            std::fflush(stderr);
            std::_Exit(failed == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
}  // namespace

TEST_F(DependencySearch, DefaultSearchFindsDependencyBesideComponent)
{
    PlaceDependencyBeside();
    ExpectLoads();
}

TEST_F(DependencySearch, DefaultSearchIgnoresCurrentDirectory)
{
    PlaceDependencyInCurrentDirectory();
    ExpectLoadFails();
}

// The folder of the running program is where a downloaded setup program sits, beside whatever else
// was downloaded: a library there that the component imports must not be taken.
TEST_F(DependencySearch, DependencyBesideTheProgramOnlyIsNotFound)
{
    char exe[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
    ASSERT_TRUE(n > 0 && n < MAX_PATH);
    const std::string planted = ExtractFilePath(std::string(exe, n)) + "fixture_dep.dll";
    CopyInto(FixtureFile("fixture_dep.dll"), planted);
    ScopeExit remove([&] { DeleteFileA(planted.c_str()); });
    ExpectLoadFails();
    EXPECT_EQ(GetModuleHandleA(planted.c_str()), nullptr);
}

TEST_F(DependencySearch, RestrictedSearchStillFindsDependencyBesideComponent)
{
    PlaceDependencyBeside();
    WithTheSearchRestricted([&] {
        // Shows what the restriction does: a plain load by full path no longer finds the dependency.
        HMODULE plain = LoadLibraryA(component.c_str());
        EXPECT_EQ(plain, nullptr) << "the restricted search found the dependency without help";
        if (plain)
            FreeLibrary(plain);
        ExpectLoads();
    });
}

TEST_F(DependencySearch, RestrictedSearchIgnoresCurrentDirectory)
{
    PlaceDependencyInCurrentDirectory();
    WithTheSearchRestricted([&] { ExpectLoadFails(); });
}
