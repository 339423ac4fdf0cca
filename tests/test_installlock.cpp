// The lock of runs that change the machine. Wine 8 has no private namespaces (its
// CreateBoundaryDescriptorW makes nothing, and CreatePrivateNamespaceW is not exported), so here
// the lock always takes the global name with its own permissions: that branch is tested on the
// system itself, squatters included. The private namespace branch is tested with the system's
// calls replaced by recording stand-ins that hand out a real mutex of another name.
#include "install/InstallLock.h"

#include <sddl.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Unique(const std::string& what)
{
    return "Zorvik.LockTest." + std::to_string(GetCurrentProcessId()) + "." + what;
}

// A security descriptor from its text, freed with the object.
class Descriptor {
public:
    explicit Descriptor(const wchar_t* sddl)
    {
        EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor_, nullptr));
        attributes_ = {sizeof attributes_, descriptor_, FALSE};
    }
    ~Descriptor() { LocalFree(descriptor_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    PSECURITY_DESCRIPTOR Get() const { return descriptor_; }
    SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

std::string Sddl(PSECURITY_DESCRIPTOR descriptor, SECURITY_INFORMATION what)
{
    char* text = nullptr;
    if (!descriptor || !ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1, what, &text, nullptr))
        return "<none>";
    std::string result = text;
    LocalFree(text);
    return result;
}

// Another run: takes the lock on a thread of its own (a mutex belongs to the thread that took it)
// and gives the result back.
InstallLock::Result FromAnotherThread(InstallLock& lock)
{
    InstallLock::Result result = InstallLock::Result::Unavailable;
    std::thread([&] { result = lock.TryAcquire(); }).join();
    return result;
}

}  // namespace

TEST(InstallLockOwner, OnlySystemOrTheAdministratorsMadeIt)
{
    const std::pair<const wchar_t*, bool> cases[] = {
        {L"O:SYD:", true}, {L"O:BAD:", true}, {L"O:BUD:", false}, {L"O:WDD:", false},
        {L"O:S-1-5-21-1-2-3-1001D:", false}, {L"D:", false},
    };
    for (const auto& [sddl, administrative] : cases) {
        Descriptor descriptor(sddl);
        EXPECT_EQ(InstallLock::OwnedByAdministrators(descriptor.Get()), administrative)
            << std::string(sddl, sddl + wcslen(sddl));
    }
}

// Without private namespaces: the global name, owned by the Administrators and open to SYSTEM and
// the Administrators only; one run at a time, another run's lock busy until it is released, and
// one that ended while holding it tells so to the next.
TEST(InstallLockGlobal, OneRunAtATime)
{
    const std::string product = Unique("one");
    InstallLock first(product);
    ASSERT_EQ(first.TryAcquire(), InstallLock::Result::Acquired) << first.Problem();
    EXPECT_EQ(first.Name(), "Global\\" + product + ".Setup");
    EXPECT_EQ(first.Problem(), "");

    const HANDLE opened = OpenMutexA(READ_CONTROL, FALSE, first.Name().c_str());
    ASSERT_NE(opened, nullptr);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(opened, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(Sddl(descriptor, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION), "O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)");
    LocalFree(descriptor);
    CloseHandle(opened);

    InstallLock second(product);
    EXPECT_EQ(FromAnotherThread(second), InstallLock::Result::Busy);
    first.Release();
    // The other thread takes it and ends holding it, as a run that crashed.
    EXPECT_EQ(FromAnotherThread(second), InstallLock::Result::Acquired);
    InstallLock third(product);
    EXPECT_EQ(third.TryAcquire(), InstallLock::Result::Abandoned);
}

// A run that only reads looks at the lock without taking it: busy while another run holds it; free
// otherwise, also after a run that ended holding it; and while it looks (its handle open) another
// run takes the lock at once.
TEST(InstallLockGlobal, PeekingTakesNothing)
{
    const std::string product = Unique("peek");
    InstallLock check(product);
    EXPECT_EQ(check.Peek(), InstallLock::Result::Free) << check.Problem();
    EXPECT_FALSE(check.Held());

    InstallLock run(product);
    EXPECT_EQ(FromAnotherThread(run), InstallLock::Result::Acquired) << "the peek kept a run out";
    // That thread ended holding it, as a run that crashed: nobody is at work.
    EXPECT_EQ(check.Peek(), InstallLock::Result::Free);

    InstallLock holder(product);
    ASSERT_EQ(holder.TryAcquire(), InstallLock::Result::Abandoned);
    EXPECT_EQ(check.Peek(), InstallLock::Result::Busy);
    InstallLock another(product);
    EXPECT_EQ(FromAnotherThread(another), InstallLock::Result::Busy);
    holder.Release();
    EXPECT_EQ(check.Peek(), InstallLock::Result::Free);
    EXPECT_EQ(FromAnotherThread(another), InstallLock::Result::Acquired);
}

// A squatter (any local user may make an object of that name first) is no run in progress: an
// empty-permission mutex, one that lets everyone in but that no administrator owns, or an object of
// another kind are all tampering, named for the log, and the run goes on.
TEST(InstallLockGlobal, ASquattersObjectIsTamperingNotARunInProgress)
{
    const struct {
        const char* what;
        const wchar_t* security;
        bool event;
        const char* problem;
    } cases[] = {
        {"a mutex that keeps everyone out", L"D:", false,
         " is held by an object that keeps administrators out, which no run of this program makes"},
        {"a mutex that no administrator owns", L"O:BUD:(A;;GA;;;WD)", false, " was made by BUILTIN\\Users, not by an administrator"},
        {"an event of that name", L"D:(A;;GA;;;WD)", true,
         " is taken by an object of another kind, which no run of this program makes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string product = Unique(c.event ? "event" : "squat");
        const std::wstring name = L"Global\\" + std::wstring(product.begin(), product.end()) + L".Setup";
        Descriptor security(c.security);
        const HANDLE squatter = c.event ? CreateEventW(security.Attributes(), TRUE, FALSE, name.c_str())
                                        : CreateMutexW(security.Attributes(), TRUE, name.c_str());
        ASSERT_NE(squatter, nullptr);
        InstallLock lock(product);
        EXPECT_EQ(FromAnotherThread(lock), InstallLock::Result::Tampered);
        EXPECT_EQ(lock.Problem(), "Global\\" + product + ".Setup" + c.problem) << lock.Problem();
        // A check that looks sees the same tampering, not a run in progress.
        InstallLock check(product);
        EXPECT_EQ(check.Peek(), InstallLock::Result::Tampered);
        CloseHandle(squatter);
    }
}

namespace {

// Stand-ins for the system's calls that record what the lock asks for. The namespace calls hand
// out tokens; the mutex is a real one under another name, so that waiting on it is real.
struct Recorder {
    HANDLE boundaryResult = reinterpret_cast<HANDLE>(0x1000);
    std::vector<std::string> calls;
    std::string boundarySid;
    std::string namespaceSecurity;
    std::wstring alias;
    std::wstring mutexName;
    std::string mutexSecurity;
    DWORD createNamespaceError = ERROR_SUCCESS;   // what a failed CreatePrivateNamespaceW says
    std::wstring realMutex;
};
Recorder* recorder = nullptr;

std::string SidText(PSID sid)
{
    char* text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text))
        return "<bad sid>";
    std::string result = text;
    LocalFree(text);
    return result;
}

HANDLE WINAPI FakeCreateBoundary(LPCWSTR, ULONG)
{
    recorder->calls.push_back("CreateBoundaryDescriptor");
    return recorder->boundaryResult;
}
BOOL WINAPI FakeAddSid(HANDLE* boundary, PSID sid)
{
    recorder->calls.push_back("AddSIDToBoundaryDescriptor");
    recorder->boundarySid = *boundary == recorder->boundaryResult ? SidText(sid) : "<another boundary>";
    return TRUE;
}
VOID WINAPI FakeDeleteBoundary(HANDLE)
{
    recorder->calls.push_back("DeleteBoundaryDescriptor");
}
HANDLE WINAPI FakeCreateNamespace(LPSECURITY_ATTRIBUTES attributes, LPVOID, LPCWSTR alias)
{
    recorder->calls.push_back("CreatePrivateNamespace");
    recorder->namespaceSecurity = Sddl(attributes ? attributes->lpSecurityDescriptor : nullptr,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
    recorder->alias = alias;
    if (recorder->createNamespaceError != ERROR_SUCCESS) {
        SetLastError(recorder->createNamespaceError);
        return nullptr;
    }
    return reinterpret_cast<HANDLE>(0x2000);
}
HANDLE WINAPI FakeOpenNamespace(LPVOID, LPCWSTR alias)
{
    recorder->calls.push_back("OpenPrivateNamespace");
    recorder->alias = alias;
    return reinterpret_cast<HANDLE>(0x3000);
}
BOOLEAN WINAPI FakeCloseNamespace(HANDLE handle, ULONG flags)
{
    recorder->calls.push_back("ClosePrivateNamespace " + std::to_string(reinterpret_cast<std::uintptr_t>(handle)) +
                              " " + std::to_string(flags));
    return TRUE;
}
HANDLE WINAPI FakeCreateMutex(LPSECURITY_ATTRIBUTES attributes, BOOL owned, LPCWSTR name)
{
    recorder->calls.push_back("CreateMutex");
    recorder->mutexName = name;
    recorder->mutexSecurity = Sddl(attributes ? attributes->lpSecurityDescriptor : nullptr,
                                   OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
    return CreateMutexW(nullptr, owned, recorder->realMutex.c_str());
}

const InstallLock::System kFakes = {FakeCreateBoundary, FakeAddSid,        FakeDeleteBoundary, FakeCreateNamespace,
                                    FakeOpenNamespace,  FakeCloseNamespace, FakeCreateMutex};

class InstallLockNamespace : public ::testing::Test {
protected:
    void SetUp() override
    {
        record.realMutex = L"Local\\Zorvik.LockTest." + std::to_wstring(GetCurrentProcessId());
        recorder = &record;
        previous = InstallLock::SetSystemForTests(&system);
    }
    void TearDown() override
    {
        InstallLock::SetSystemForTests(previous);
        recorder = nullptr;
    }
    Recorder record;
    InstallLock::System system = kFakes;
    const InstallLock::System* previous = nullptr;
};

}  // namespace

// The first run makes the namespace: its boundary holds the Administrators, it and the mutex in it
// let in SYSTEM and the Administrators only; a later run opens it; both keep it open until they
// release the lock, and never destroy it under another run.
TEST_F(InstallLockNamespace, MadeByTheFirstRunOpenedByTheNext)
{
    {
        InstallLock first("Zorvik.Quennix");
        ASSERT_EQ(first.TryAcquire(), InstallLock::Result::Acquired) << first.Problem();
        EXPECT_EQ(record.boundarySid, "S-1-5-32-544");
        EXPECT_EQ(record.alias, L"Zorvik.Quennix.Setup");
        EXPECT_EQ(record.namespaceSecurity, "O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)");
        EXPECT_EQ(record.mutexName, L"Zorvik.Quennix.Setup\\Lock");
        EXPECT_EQ(record.mutexSecurity, "O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)");
        EXPECT_EQ(first.Name(), "Zorvik.Quennix.Setup\\Lock (private namespace of the Administrators)");

        record.createNamespaceError = ERROR_ALREADY_EXISTS;
        InstallLock second("Zorvik.Quennix");
        EXPECT_EQ(FromAnotherThread(second), InstallLock::Result::Busy);
    }
    EXPECT_EQ(record.calls,
              (std::vector<std::string>{"CreateBoundaryDescriptor", "AddSIDToBoundaryDescriptor", "CreatePrivateNamespace",
                                        "CreateMutex", "CreateBoundaryDescriptor", "AddSIDToBoundaryDescriptor",
                                        "CreatePrivateNamespace", "OpenPrivateNamespace", "CreateMutex",
                                        "ClosePrivateNamespace 12288 0", "DeleteBoundaryDescriptor",
                                        "ClosePrivateNamespace 8192 0", "DeleteBoundaryDescriptor"}));
}

// A namespace that cannot be had (an account outside the boundary) leaves no lock, and no
// fall-back to a name anyone could take; a system without the namespace calls, or whose boundary
// call makes nothing (as Wine's), takes the global name.
TEST_F(InstallLockNamespace, WhenTheNamespaceCannotBeHad)
{
    record.createNamespaceError = ERROR_ACCESS_DENIED;
    {
        InstallLock lock("Zorvik.Quennix");
        EXPECT_EQ(lock.TryAcquire(), InstallLock::Result::Unavailable);
        EXPECT_EQ(lock.Problem().rfind("the private namespace Zorvik.Quennix.Setup cannot be made or opened: ", 0), 0u)
            << lock.Problem();
    }
    EXPECT_EQ(std::count(record.calls.begin(), record.calls.end(), "CreateMutex"), 0);

    for (const bool stub : {true, false}) {
        SCOPED_TRACE(stub ? "a boundary call that makes nothing" : "no namespace calls");
        record = Recorder();
        record.realMutex = L"Local\\Zorvik.LockTest." + std::to_wstring(GetCurrentProcessId());
        system = kFakes;
        if (stub)
            record.boundaryResult = nullptr;
        else
            system.createNamespace = nullptr;
        InstallLock lock("Zorvik.Quennix");
        EXPECT_EQ(lock.TryAcquire(), InstallLock::Result::Acquired);
        EXPECT_EQ(record.mutexName, L"Global\\Zorvik.Quennix.Setup");
        EXPECT_EQ(lock.Name(), "Global\\Zorvik.Quennix.Setup");
    }
}
