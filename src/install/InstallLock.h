// One change to the machine at a time. A quiet installation or removal, from its start to its end,
// and the wizard's Finish work hold a named mutex that runs in every session see: an
// administrator's desktop and a deployment agent running as SYSTEM.
//
// Any local user can create a kernel object of a given name first, so the mutex lives in a private
// namespace whose boundary holds the Administrators group: only an administrator (or SYSTEM) can
// create or open that namespace, and the mutex in it lets in SYSTEM and the Administrators only.
// Where the system offers no private namespaces, the mutex is made in the global namespace with
// the same permissions and owned by the Administrators; an object of that name that an
// administrator did not make is taken for tampering, not for a run in progress.
#pragma once

#include <windows.h>

#include <string>

class InstallLock {
public:
    enum class Result {
        Acquired,      // this run holds the lock now
        Abandoned,     // held now; a run before this one ended (crashed, was killed) while holding it
        Busy,          // another run holds it: change nothing
        Unavailable,   // the system gave no lock (Problem() says why): go on
        Tampered,      // the name is held by an object no administrator made (Problem() names it): go on
        Free,          // Peek: no run holds it, and this one has not taken it either
    };

    // The lock of one product: "<product>.Setup\Lock" in the private namespace, else
    // "Global\<product>.Setup".
    explicit InstallLock(const std::string& product);
    ~InstallLock() { Release(); }
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;

    // Takes the lock without waiting.
    Result TryAcquire();
    // Looks whether another run holds the lock, without taking it: Busy or Free (or, as
    // TryAcquire, Unavailable or Tampered). For a run that only reads, which must never keep a
    // run that changes the machine out, not even for a moment.
    Result Peek();
    bool Held() const { return held_; }
    void Release();

    // The lock's name as the log shows it, once TryAcquire has run (and with it, which namespace).
    const std::string& Name() const { return name_; }
    // Why the lock is Unavailable or Tampered.
    const std::string& Problem() const { return problem_; }

    // True when a security descriptor's owner is SYSTEM or the Administrators: an object that one
    // of our runs (or another administrator) made.
    static bool OwnedByAdministrators(PSECURITY_DESCRIPTOR descriptor);

    // The system calls the lock makes. The private namespace's are looked up at run time (null
    // where the system has none); a test puts its own in their place and gets the previous back.
    struct System {
        decltype(&::CreateBoundaryDescriptorW) createBoundary;
        decltype(&::AddSIDToBoundaryDescriptor) addSid;
        decltype(&::DeleteBoundaryDescriptor) deleteBoundary;
        decltype(&::CreatePrivateNamespaceW) createNamespace;
        decltype(&::OpenPrivateNamespaceW) openNamespace;
        decltype(&::ClosePrivateNamespace) closeNamespace;
        decltype(&::CreateMutexW) createMutex;
    };
    static const System* SetSystemForTests(const System* system);

private:
    Result Open();
    Result OpenInNamespace(const System& system);
    Result OpenGlobal(const System& system);

    const System* system_ = nullptr;   // what Open used, for Release
    std::wstring product_;
    std::string name_;
    std::string problem_;
    HANDLE boundary_ = nullptr;
    HANDLE namespace_ = nullptr;
    HANDLE mutex_ = nullptr;
    bool held_ = false;
};
