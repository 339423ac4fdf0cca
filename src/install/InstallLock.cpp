// The lock that keeps two runs of the setup program from changing the machine at once.
#include "install/InstallLock.h"

#include "platform/FolderSecurity.h"
#include "platform/SysUtils.h"

#include <aclapi.h>
#include <sddl.h>

namespace {

// Full control for SYSTEM and the Administrators, nobody else; owned by the Administrators, so
// that a run of another administrator (or as SYSTEM) recognises it. Without the owner for a
// token that may not give it away.
const wchar_t* const LockSecurity = L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";
const wchar_t* const LockSecurityNoOwner = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

// Security attributes from their text; empty attributes when the system cannot make them.
class Security {
public:
    explicit Security(const wchar_t* sddl)
    {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr))
            descriptor_.Reset(descriptor);
        attributes_ = {sizeof attributes_, descriptor_.Get(), FALSE};
    }
    SECURITY_ATTRIBUTES* Get() { return &attributes_; }

private:
    UniqueLocal descriptor_;
    SECURITY_ATTRIBUTES attributes_{};
};

const InstallLock::System& RealSystem()
{
    static const InstallLock::System system = [] {
        InstallLock::System calls{};
        // Looked up, not imported: Windows before Vista and Wine have none of them (Wine 8 exports
        // CreateBoundaryDescriptorW as a stub that makes nothing, and no private namespace calls).
        const HMODULE kernel = GetModuleHandleA("kernel32.dll");
        BindExport(kernel, "CreateBoundaryDescriptorW", calls.createBoundary);
        BindExport(kernel, "AddSIDToBoundaryDescriptor", calls.addSid);
        BindExport(kernel, "DeleteBoundaryDescriptor", calls.deleteBoundary);
        BindExport(kernel, "CreatePrivateNamespaceW", calls.createNamespace);
        BindExport(kernel, "OpenPrivateNamespaceW", calls.openNamespace);
        BindExport(kernel, "ClosePrivateNamespace", calls.closeNamespace);
        calls.createMutex = &::CreateMutexW;
        return calls;
    }();
    return system;
}

const InstallLock::System* testSystem = nullptr;

const InstallLock::System& CurrentSystem()
{
    return testSystem ? *testSystem : RealSystem();
}

std::string Narrow(const std::wstring& text)
{
    return ToAnsi(text.c_str());
}

}  // namespace

InstallLock::InstallLock(const std::string& product) : product_(ToWide(product + ".Setup")) {}

const InstallLock::System* InstallLock::SetSystemForTests(const System* system)
{
    const System* previous = testSystem;
    testSystem = system;
    return previous;
}

bool InstallLock::OwnedByAdministrators(PSECURITY_DESCRIPTOR descriptor)
{
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    return descriptor && GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) && owner &&
           (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
}

InstallLock::Result InstallLock::TryAcquire()
{
    if (held_)
        return Result::Acquired;
    if (!mutex_) {
        const Result opened = Open();
        if (opened != Result::Acquired)
            return opened;
    }
    switch (WaitForSingleObject(mutex_, 0)) {
    case WAIT_OBJECT_0:
        held_ = true;
        return Result::Acquired;
    case WAIT_ABANDONED:
        held_ = true;
        return Result::Abandoned;
    case WAIT_TIMEOUT:
        return Result::Busy;
    default:
        problem_ = name_ + ": " + SysErrorMessage(GetLastError());
        return Result::Unavailable;
    }
}

InstallLock::Result InstallLock::Peek()
{
    if (held_)
        return Result::Acquired;
    if (!mutex_) {
        const Result opened = Open();
        if (opened != Result::Acquired)
            return opened;
    }
    // The mutex's state as the system keeps it: a count of 0 or less while a thread owns it.
    // Waiting on it would take it, however briefly, and a run starting in that moment would stop.
    struct MutantBasicInformation {
        LONG currentCount;
        BOOLEAN ownedByCaller;
        BOOLEAN abandonedState;
    };
    using QueryMutant = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    static QueryMutant query = nullptr;
    static const bool bound = BindExport(GetModuleHandleA("ntdll.dll"), "NtQueryMutant", query);
    MutantBasicInformation state{};
    const LONG status = bound ? query(mutex_, 0 /* MutantBasicInformation */, &state, sizeof state, nullptr) : -1;
    if (status < 0) {
        problem_ = Concat({name_, ": whether another run holds it cannot be read (status ",
                           Format("0x%08lX", static_cast<unsigned long>(status)), ")"});
        return Result::Unavailable;
    }
    return state.currentCount <= 0 ? Result::Busy : Result::Free;
}

// Acquired here means a handle to the mutex is in hand, to wait on.
InstallLock::Result InstallLock::Open()
{
    Release();   // what an earlier attempt left open
    system_ = &CurrentSystem();
    const System& system = *system_;
    if (system.createBoundary && system.addSid && system.deleteBoundary && system.createNamespace &&
        system.openNamespace && system.closeNamespace) {
        boundary_ = system.createBoundary(product_.c_str(), 0);
        if (boundary_) {
            BYTE administrators[SECURITY_MAX_SID_SIZE];
            DWORD size = sizeof administrators;
            if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size) &&
                system.addSid(&boundary_, administrators))
                return OpenInNamespace(system);
            system.deleteBoundary(boundary_);
            boundary_ = nullptr;
        }
    }
    return OpenGlobal(system);
}

InstallLock::Result InstallLock::OpenInNamespace(const System& system)
{
    Security security(LockSecurity);
    // Made by the first run, opened by the others; made once more when it went between the two
    // calls (the last run that had it open ended).
    for (int attempt = 0; attempt < 2 && !namespace_; ++attempt) {
        namespace_ = system.createNamespace(security.Get(), boundary_, product_.c_str());
        if (!namespace_ && GetLastError() == ERROR_INVALID_OWNER) {
            Security unowned(LockSecurityNoOwner);
            namespace_ = system.createNamespace(unowned.Get(), boundary_, product_.c_str());
        }
        if (!namespace_ && GetLastError() == ERROR_ALREADY_EXISTS)
            namespace_ = system.openNamespace(boundary_, product_.c_str());
    }
    const std::wstring name = product_ + L"\\Lock";
    name_ = Narrow(name) + " (private namespace of the Administrators)";
    if (!namespace_) {
        problem_ = Concat({"the private namespace ", Narrow(product_), " cannot be made or opened: ",
                           SysErrorMessage(GetLastError())});
        return Result::Unavailable;
    }
    mutex_ = system.createMutex(security.Get(), FALSE, name.c_str());
    if (!mutex_ && GetLastError() == ERROR_INVALID_OWNER) {
        Security unowned(LockSecurityNoOwner);
        mutex_ = system.createMutex(unowned.Get(), FALSE, name.c_str());
    }
    if (!mutex_) {
        problem_ = name_ + ": " + SysErrorMessage(GetLastError());
        return Result::Unavailable;
    }
    return Result::Acquired;
}

InstallLock::Result InstallLock::OpenGlobal(const System& system)
{
    const std::wstring name = L"Global\\" + product_;
    name_ = Narrow(name);
    Security security(LockSecurity);
    SetLastError(ERROR_SUCCESS);
    mutex_ = system.createMutex(security.Get(), FALSE, name.c_str());
    if (!mutex_ && GetLastError() == ERROR_INVALID_OWNER) {
        Security unowned(LockSecurityNoOwner);
        SetLastError(ERROR_SUCCESS);
        mutex_ = system.createMutex(unowned.Get(), FALSE, name.c_str());
    }
    if (!mutex_) {
        // Our runs make a mutex that lets administrators in: an object of another kind, or one
        // that keeps them out, was put there by someone else.
        const DWORD error = GetLastError();
        if (error == ERROR_INVALID_HANDLE) {
            problem_ = name_ + " is taken by an object of another kind, which no run of this program makes";
            return Result::Tampered;
        }
        if (error == ERROR_ACCESS_DENIED) {
            problem_ = name_ + " is held by an object that keeps administrators out, which no run of this program makes";
            return Result::Tampered;
        }
        problem_ = name_ + ": " + SysErrorMessage(error);
        return Result::Unavailable;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS)
        return Result::Acquired;
    // There before us: a run of ours (or another administrator's) made it, or someone squats the
    // name to keep every run out.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status =
        GetSecurityInfo(mutex_, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &descriptor);
    const UniqueLocal ownDescriptor(descriptor);
    if (status == ERROR_SUCCESS && OwnedByAdministrators(descriptor))
        return Result::Acquired;
    problem_ = status == ERROR_SUCCESS ? Concat({name_, " was made by ", owner ? AccountName(owner) : "nobody",
                                                 ", not by an administrator"})
                                       : Concat({name_, ": its owner cannot be read (", SysErrorMessage(status), ")"});
    CloseHandle(mutex_);
    mutex_ = nullptr;
    return Result::Tampered;
}

void InstallLock::Release()
{
    if (held_)
        ReleaseMutex(mutex_);
    held_ = false;
    if (mutex_)
        CloseHandle(mutex_);
    mutex_ = nullptr;
    if (namespace_)
        system_->closeNamespace(namespace_, 0);
    namespace_ = nullptr;
    if (boundary_)
        system_->deleteBoundary(boundary_);
    boundary_ = nullptr;
}
