// One change to the machine at a time. A quiet installation or removal, from its start to its end,
// and the wizard's Finish work hold a named mutex in the global namespace, so that runs in other
// sessions see it too: an administrator's desktop and a deployment agent running as SYSTEM.
#pragma once

#include <windows.h>

#include <string>

// "Global\<product>.Setup".
std::string InstallLockName();

// "Another installation of <product> is in progress. Wait until it has finished, then try again."
std::string InstallInProgressText();

class InstallLock {
public:
    enum class Result {
        Acquired,      // this run holds the lock now
        Abandoned,     // held now; a run before this one ended (crashed, was killed) while holding it
        Busy,          // another run holds it: change nothing
        Unavailable,   // the system gave no lock (the name taken by another kind of object): go on
    };

    InstallLock() = default;
    ~InstallLock() { Release(); }
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;

    // Takes the lock without waiting. With Unavailable, the last error tells why.
    Result TryAcquire();
    bool Held() const { return held_; }
    void Release();

private:
    HANDLE mutex_ = nullptr;
    bool held_ = false;
};
