// The lock that keeps two runs of the setup program from changing the machine at once.
#include "InstallLock.h"

InstallLock::InstallLock(const std::string& product) : name_("Global\\" + product + ".Setup") {}

InstallLock::Result InstallLock::TryAcquire()
{
    if (held_)
        return Result::Acquired;
    if (!mutex_) {
        mutex_ = CreateMutexA(nullptr, FALSE, name_.c_str());
        if (!mutex_) {
            // The mutex exists only while a run holds a handle to it. Made by a run under another
            // account (a deployment agent as SYSTEM), its default security lets an administrator
            // wait on it but not open it for everything CreateMutex asks: that run is going on.
            return GetLastError() == ERROR_ACCESS_DENIED ? Result::Busy : Result::Unavailable;
        }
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
        return Result::Unavailable;
    }
}

void InstallLock::Release()
{
    if (held_)
        ReleaseMutex(mutex_);
    held_ = false;
    if (mutex_)
        CloseHandle(mutex_);
    mutex_ = nullptr;
}
