// One change to the machine at a time. A quiet installation or removal, from its start to its end,
// and the wizard's Finish work hold a named mutex in the global namespace, so that runs in other
// sessions see it too: an administrator's desktop and a deployment agent running as SYSTEM.
#pragma once

#include <windows.h>

#include <string>

class InstallLock {
public:
    enum class Result {
        Acquired,      // this run holds the lock now
        Abandoned,     // held now; a run before this one ended (crashed, was killed) while holding it
        Busy,          // another run holds it: change nothing
        Unavailable,   // the system gave no lock (the name taken by another kind of object): go on
    };

    // The lock of one product: "Global\<product>.Setup".
    explicit InstallLock(const std::string& product);
    ~InstallLock() { Release(); }
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;

    const std::string& Name() const { return name_; }
    // Takes the lock without waiting. With Unavailable, the last error tells why.
    Result TryAcquire();
    bool Held() const { return held_; }
    void Release();

private:
    std::string name_;
    HANDLE mutex_ = nullptr;
    bool held_ = false;
};
