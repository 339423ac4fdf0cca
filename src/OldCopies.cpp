// The old copies of the product's files: recycling the pools that run them, deleting them.
#include "OldCopies.h"

#include "FilesInUse.h"
#include "InstallUi.h"
#include "RestartList.h"
#include "iis/AppPools.h"
#include "iis/IisConfig.h"
#include "iis/Recycling.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"

#include <algorithm>

namespace {

constexpr DWORD AppcmdLimitMs = 60000;   // appcmd asks WAS and returns: it never needs this long

// The lengths are passed and case is ignored, so "Shop" and "SHOP" are one pool. PoolsToRecycle
// and Finish both group workers by this test, and their lists agree because of it.
bool SamePool(const std::wstring& a, const std::wstring& b)
{
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

std::string Quoted(const std::string& pool)
{
    return "\"" + pool + "\"";
}

// Two workers give "worker processes 412, 980", one gives "worker process 412". Finish calls it
// with the workers of one pool, of which there is at least one.
std::string Pids(const std::vector<const Worker*>& workers)
{
    std::string text = workers.size() == 1 ? "worker process " : "worker processes ";
    for (std::size_t i = 0; i < workers.size(); ++i)
        text += (i ? ", " : "") + std::to_string(workers[i]->pid);
    return text;
}

// The extension is compared without regard to case. Find passes over the other names in
// toRegister, so they start no search for workers.
bool IsLibrary(const char* name)
{
    const std::string ext = ExtractFileExt(name);
    return lstrcmpiA(ext.c_str(), ".ocx") == 0 || lstrcmpiA(ext.c_str(), ".dll") == 0;
}

}  // namespace

DWORD WorkerWaitMs(unsigned shutdownSeconds)
{
    // The sum is made in 64 bits so that a huge configured limit cannot wrap round to a short
    // wait. A limit of 90 seconds gives 100000 ms; one of 900 gives 910, cut to 600, so 600000 ms.
    const unsigned long long seconds = static_cast<unsigned long long>(shutdownSeconds) + 10;
    return static_cast<DWORD>(std::min<unsigned long long>(seconds, 600) * 1000);
}

void OldCopies::Find(const ProductFiles& product, const std::string& dir, InstallUi& ui)
{
    // Finish works from what is stored here: the folder, the names whose old copies it deletes,
    // and the holders. Each call starts the holders afresh.
    dir_ = dir;
    names_.assign(product.toCopy.begin(), product.toCopy.end());
    holders_.clear();
    for (const char* name : product.toRegister) {
        if (!IsLibrary(name))
            continue;
        const std::string component = JoinPath(dir, name);
        const Destination state = ProbeDestination(component);
        const char* const names[] = {name};
        // Looking through the workers is left out for a component that is neither in use nor held
        // and has no copy moved aside: there is nothing old that a worker could have loaded.
        if (state != Destination::InUse && state != Destination::Held && MovedAsideCopies(dir, names).empty())
            continue;
        for (Worker& worker : FindWorkers(component)) {
            const std::string who = "IIS's worker process " + std::to_string(worker.pid) +
                                    (worker.pool.empty() ? std::string(" (no application pool on its command line)")
                                                         : " (application pool " + Quoted(worker.PoolName()) + ")");
            // A worker that could not be examined is reported but does not become a holder, so its
            // pool is not recycled on a guess.
            if (!worker.problem.empty()) {
                ui.Progress(who + " could not be looked into: " + worker.problem);
                continue;
            }
            for (const LoadedCopy& copy : worker.copies)
                ui.Progress(copy.isFile ? who + " has " + component + " loaded"
                                        : who + " has an earlier copy of " + name + " loaded, from " + copy.loadedAs +
                                              " before it was moved aside");
            if (worker.copies.empty())
                continue;
            // Recycling goes by pool name. Without one the worker stays out of holders_, and
            // Finish neither recycles it nor waits for it; the message leaves that to the
            // administrator.
            if (worker.pool.empty())
                ui.Progress(who + " cannot be recycled by its pool: recycle the pool it serves by hand "
                                  "(%windir%\\system32\\inetsrv\\appcmd list wp names it)");
            else
                holders_.push_back(std::move(worker));
        }
    }
}

std::vector<std::string> OldCopies::PoolsToRecycle() const
{
    std::vector<std::string> pools;
    // With recycling turned off the answer is empty even when there are holders; Finish then just
    // prints the commands to run by hand.
    if (!recycle_)
        return pools;
    // Each holder is compared with those before it, so a pool is listed once, in the order found
    // and in the spelling met first.
    for (std::size_t i = 0; i < holders_.size(); ++i) {
        bool seen = false;
        for (std::size_t j = 0; j < i; ++j)
            seen = seen || SamePool(holders_[j].pool, holders_[i].pool);
        if (!seen)
            pools.push_back(holders_[i].PoolName());
    }
    return pools;
}

void OldCopies::Finish(InstallUi& ui, HANDLE cancel, RestartList* restart)
{
    // No folder means that Find has recorded nothing, and there is neither a pool to recycle nor a
    // copy to delete.
    if (dir_.empty())
        return;
    // The pools, each once, with the workers that hold an old copy.
    struct Pool {
        std::wstring name;
        std::vector<const Worker*> workers;
        bool recycled = false;
        unsigned shutdownSeconds = 90;
    };
    // The workers are pointed to, not copied: holders_ must stay unchanged until this method
    // returns.
    std::vector<Pool> pools;
    for (const Worker& worker : holders_) {
        auto pool = std::find_if(pools.begin(), pools.end(), [&worker](const Pool& p) { return SamePool(p.name, worker.pool); });
        if (pool == pools.end())
            pool = pools.insert(pools.end(), Pool{worker.pool, {}, false, 90});
        pool->workers.push_back(&worker);
    }

    if (!pools.empty() && !recycle_) {
        for (const Pool& pool : pools) {
            const std::string name = ToAnsi(pool.name.c_str());
            ui.Progress("Application pool " + Quoted(name) + " (" + Pids(pool.workers) +
                        ") still runs the old version (/norecycle): recycle it with " + RecyclePoolCommand(name));
        }
    } else if (!pools.empty()) {
        // How long IIS lets each pool's old workers finish their requests.
        const ServerIisConfig server = ReadServerIisConfig();
        // A pool that the configuration does not name keeps the 90 seconds it was given above.
        for (Pool& pool : pools)
            for (const IisPool& configured : server.config.pools)
                if (SamePool(ToWide(configured.name), pool.name))
                    pool.shutdownSeconds = configured.shutdownSeconds;
        // The two lists run in parallel: waits[i] is the process handle of waited[i]. WaitForEnds
        // answers with indexes, which are looked up in the second list.
        std::vector<HANDLE> waits;
        std::vector<std::pair<Pool*, const Worker*>> waited;
        unsigned longest = 0;
        for (Pool& pool : pools) {
            const std::string name = ToAnsi(pool.name.c_str());
            const std::string command = RecyclePoolCommand(name);
            ui.Progress("Recycling application pool " + Quoted(name) + " (" + Pids(pool.workers) +
                        " hold the old version): " + command);
            // The pools are asked one after another and waited for together afterwards, so the
            // wait is bounded by the longest shutdown limit, not by the sum of them.
            const RecycleResult result = RecyclePool(pool.name, AppcmdLimitMs, cancel);
            const std::string said = result.output.empty() ? std::string() : "; appcmd said: " + result.output;
            // One pool's failure does not stop the others. Its workers are not waited for, since
            // nothing has told them to end.
            if (!result.Succeeded()) {
                ui.Progress("Application pool " + Quoted(name) + " was not recycled: " +
                            (result.ran ? "appcmd ended with exit code " + std::to_string(result.exitCode) : result.failure) +
                            said + ". Recycle it by hand: " + command);
                continue;
            }
            if (!result.output.empty())
                ui.Progress("appcmd: " + result.output);
            // Provisional: the wait below takes it back for a pool with a worker that is still
            // running.
            pool.recycled = true;
            // Pools with limits of 90 and 120 seconds give one wait of 130 seconds for both.
            longest = std::max(longest, pool.shutdownSeconds);
            for (const Worker* worker : pool.workers)
                if (worker->process) {
                    waits.push_back(worker->process.Get());
                    waited.push_back({&pool, worker});
                }
        }
        if (!waits.empty()) {
            const DWORD limit = WorkerWaitMs(longest);
            std::string list;
            for (const auto& [pool, worker] : waited)
                list += (list.empty() ? "" : ", ") + std::to_string(worker->pid) + " (" + ToAnsi(pool->name.c_str()) + ")";
            ui.Progress("Waiting up to " + std::to_string(limit / 1000) +
                        " seconds for the old worker processes to finish their requests and end: " + list);
            for (const std::size_t late : WaitForEnds(waits, limit, cancel)) {
                Pool& pool = *waited[late].first;
                pool.recycled = false;
                const std::string name = ToAnsi(pool.name.c_str());
                // The cancel event is asked again without waiting, to tell an interrupted wait
                // from one that ran out. A null handle means that nothing can interrupt it.
                ui.Progress("Worker process " + std::to_string(waited[late].second->pid) + " of application pool " +
                            Quoted(name) + " still runs the old version" +
                            (cancel && WaitForSingleObject(cancel, 0) == WAIT_OBJECT_0
                                 ? std::string(": the wait was interrupted")
                                 : " after " + std::to_string(limit / 1000) + " seconds") +
                            "; its old copy stays until it ends and is deleted at the next restart. Recycle the pool "
                            "again by hand: " + RecyclePoolCommand(name));
            }
        }
        for (const Pool& pool : pools)
            if (pool.recycled)
                ui.Progress("Recycled application pool " + Quoted(ToAnsi(pool.name.c_str())) +
                            ": its old worker processes have ended; new ones run the new version");
    }

    // Old copies that nothing holds any more go now, and with them what the restart would do to
    // them. One still held stays as it is, left to the restart.
    std::unique_ptr<RestartList> own;
    // A caller's list is used as it is; without one, a list made here lives until the method
    // returns.
    if (!restart) {
        own = std::make_unique<RestartList>();
        restart = own.get();
    }
    // The folder is searched again at this point, because the recycling above may have freed
    // copies that were held when Find ran.
    for (const std::string& copy : MovedAsideCopies(dir_, names_)) {
        // The deletion is itself the test: Windows refuses it while a process has the copy loaded,
        // and the entry for the restart then stays.
        if (!DeleteFileA(copy.c_str()))
            continue;
        ui.Progress("Deleted the old copy " + copy + ": nothing holds it any more");
        // The file is already gone, so a failure to change the restart's list is reported and the
        // next copy is still tried.
        try {
            restart->TakeOff(copy, "the old copy is deleted already", ui);
        } catch (const Exception& e) {
            ui.Progress("Its deletion stays on the restart's list, where it does no harm: " + e.Message());
        }
    }
}
