// The old copies of the product's files: recycling the pools that run them, deleting them.
#include "install/OldCopies.h"

#include "install/FilesInUse.h"
#include "install/InstallUi.h"
#include "install/RestartList.h"
#include "iis/AppPools.h"
#include "iis/IisConfig.h"
#include "iis/Recycling.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"
#include "registration/regsvr.h"

#include <algorithm>

namespace {

constexpr DWORD AppcmdLimitMs = 60000;   // appcmd asks WAS and returns: it never needs this long

std::string Pids(const std::vector<const Worker*>& workers)
{
    std::string text = workers.size() == 1 ? "worker process " : "worker processes ";
    for (std::size_t i = 0; i < workers.size(); ++i)
        text += (i ? ", " : "") + std::to_string(workers[i]->pid);
    return text;
}

}  // namespace

DWORD WorkerWaitMs(unsigned shutdownSeconds)
{
    const unsigned long long seconds = static_cast<unsigned long long>(shutdownSeconds) + 10;
    return static_cast<DWORD>(std::min<unsigned long long>(seconds, 600) * 1000);
}

void OldCopies::Find(const ProductFiles& product, const std::string& dir, InstallUi& ui)
{
    dir_ = dir;
    names_.assign(product.toCopy.begin(), product.toCopy.end());
    holders_.clear();
    const std::vector<std::string> earlier = MovedAsideCopies(dir, product.toCopy);
    anything_ = !earlier.empty();
    for (const char* name : product.toRegister) {
        // What the installation registers as a library is what the workers load.
        if (RegistrationOf(name) != Registration::Library)
            continue;
        const std::string component = JoinPath(dir, name);
        const Destination state = ProbeDestination(component);
        const bool inUse = state == Destination::InUse || state == Destination::Held;
        anything_ = anything_ || inUse;
        // A copy moved aside is named for no file: any of them may be an earlier component.
        if (!inUse && earlier.empty())
            continue;
        WorkerSearch search = FindWorkers(component);
        if (!search.listed) {
            ui.Progress(Concat({"Could not look for IIS's worker processes that hold ", component,
                                ": the system's list of processes cannot be had (", search.failure,
                                "). No application pool is recycled; what is in use stays for the restart"}));
            continue;
        }
        for (const StrayWorker& stray : search.strays)
            ui.Progress(stray.Text());
        for (Worker& worker : search.workers) {
            const std::string who = worker.Who();
            if (!worker.problem.empty()) {
                ui.Progress(Concat({who, " could not be looked into: ", worker.problem}));
                continue;
            }
            for (const LoadedCopy& copy : worker.copies)
                ui.Progress(copy.isFile ? Concat({who, " has ", component, " loaded"})
                                        : Concat({who, " has an earlier copy of ", name, " loaded, from ", copy.loadedAs,
                                                  " before it was moved aside"}));
            // Only a worker of a pool IIS has gets here: its pool is named.
            if (!worker.copies.empty())
                holders_.push_back(std::move(worker));
        }
    }
}

std::vector<std::string> OldCopies::PoolsToRecycle() const
{
    std::vector<std::string> pools;
    if (!recycle_)
        return pools;
    for (std::size_t i = 0; i < holders_.size(); ++i) {
        bool seen = false;
        for (std::size_t j = 0; j < i; ++j)
            seen = seen || SameText(holders_[j].pool, holders_[i].pool);
        if (!seen)
            pools.push_back(holders_[i].PoolName());
    }
    return pools;
}

namespace {

// A pool to recycle, with the workers that hold an old copy.
struct Pool {
    std::wstring name;
    std::string text;   // the name for the log and the command
    std::vector<const Worker*> workers;
    bool recycled = false;
    unsigned shutdownSeconds = 90;
};

// Recycles each pool once and waits for its old workers; says what failed, with the command.
void Recycle(std::vector<Pool>& pools, InstallUi& ui, HANDLE cancel)
{
    // How long IIS lets each pool's old workers finish their requests.
    const ServerIisConfig server = ReadServerIisConfig();
    std::vector<HANDLE> waits;
    std::vector<std::pair<Pool*, DWORD>> waited;   // the pool and the process of each wait
    unsigned longest = 0;
    for (Pool& pool : pools) {
        for (const IisPool& configured : server.config.pools)
            if (lstrcmpiA(configured.name.c_str(), pool.text.c_str()) == 0)
                pool.shutdownSeconds = configured.shutdownSeconds;
        const std::string command = RecyclePoolCommand(pool.text);
        ui.Progress(Concat({"Recycling application pool \"", pool.text, "\" (", Pids(pool.workers),
                            pool.workers.size() == 1 ? " holds" : " hold", " the old version): ", command}));
        const RecycleResult result = RecyclePool(pool.name, AppcmdLimitMs, cancel);
        if (!result.Succeeded()) {
            ui.Progress(Concat({"Application pool \"", pool.text, "\" was not recycled: ",
                                result.ran ? "appcmd ended with exit code " + std::to_string(result.exitCode)
                                           : result.failure,
                                result.output.empty() ? "" : "; appcmd said: ", result.output,
                                ". Recycle it by hand: ", command}));
            continue;
        }
        if (!result.output.empty())
            ui.Progress("appcmd: " + result.output);
        pool.recycled = true;
        longest = std::max(longest, pool.shutdownSeconds);
        for (const Worker* worker : pool.workers)
            if (worker->process) {
                waits.push_back(worker->process.Get());
                waited.push_back({&pool, worker->pid});
            }
    }
    if (!waits.empty()) {
        const DWORD limit = WorkerWaitMs(longest);
        const std::string seconds = std::to_string(limit / 1000);
        std::string list;
        for (const auto& [pool, pid] : waited)
            list += Concat({list.empty() ? "" : ", ", std::to_string(pid), " (", pool->text, ")"});
        ui.Progress(Concat({"Waiting up to ", seconds,
                            " seconds for the old worker processes to finish their requests and end: ", list}));
        for (const std::size_t late : WaitForEnds(waits, limit, cancel)) {
            Pool& pool = *waited[late].first;
            pool.recycled = false;
            const bool interrupted = cancel && WaitForSingleObject(cancel, 0) == WAIT_OBJECT_0;
            ui.Progress(Concat({"Worker process ", std::to_string(waited[late].second), " of application pool \"",
                                pool.text, "\" still runs the old version",
                                interrupted ? ": the wait was interrupted" : " after ", interrupted ? "" : seconds,
                                interrupted ? "" : " seconds",
                                "; its old copy stays until it ends and is deleted at the next restart. Recycle the pool "
                                "again by hand: ",
                                RecyclePoolCommand(pool.text)}));
        }
    }
    for (const Pool& pool : pools)
        if (pool.recycled)
            ui.Progress(Concat({"Recycled application pool \"", pool.text,
                                "\": its old worker processes have ended, and no worker holds the old copy any more"}));
}

}  // namespace

void OldCopies::Finish(InstallUi& ui, HANDLE cancel, RestartList* restart)
{
    // Nothing was in use and no old copy lay there: this run has moved nothing aside either.
    if (dir_.empty() || !anything_)
        return;
    std::vector<Pool> pools;
    for (const Worker& worker : holders_) {
        auto pool = std::find_if(pools.begin(), pools.end(), [&worker](const Pool& p) { return SameText(p.name, worker.pool); });
        if (pool == pools.end())
            pool = pools.insert(pools.end(), Pool{worker.pool, worker.PoolName(), {}, false, 90});
        pool->workers.push_back(&worker);
    }
    if (recycle_ && !pools.empty())
        Recycle(pools, ui, cancel);
    notRecycled_.clear();
    for (const Pool& pool : pools)
        if (!pool.recycled)
            notRecycled_.push_back(Concat({"\"", pool.text, "\" (", RecyclePoolCommand(pool.text), ")"}));
    for (const Pool& pool : pools)
        if (!recycle_)
            ui.Progress(Concat({"Application pool \"", pool.text, "\" (", Pids(pool.workers),
                                ") still runs the old version (/norecycle): recycle it with ",
                                RecyclePoolCommand(pool.text)}));

    // Old copies that nothing holds any more go now, and with them what the restart would do to
    // them. One still held stays as it is, left to the restart.
    std::unique_ptr<RestartList> own;
    if (!restart) {
        own = std::make_unique<RestartList>();
        restart = own.get();
    }
    for (const std::string& copy : MovedAsideCopies(dir_, names_)) {
        if (!DeleteFileA(copy.c_str()))
            continue;
        ui.Progress(Concat({"Deleted the old copy ", copy, ": nothing holds it any more"}));
        try {
            restart->TakeOff(copy, "the old copy is deleted already", ui);
        } catch (const Exception& e) {
            ui.Progress("Its deletion stays on the restart's list, where it does no harm: " + e.Message());
        }
    }
}
