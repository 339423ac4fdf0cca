// What is left of the product's old files once an upgrade or a removal has moved them aside: the
// application pools whose IIS worker processes still run an old copy of the component, recycled
// once the new files are in place (or the old ones are gone), and the moved-aside copies, deleted
// as soon as nothing holds them, with their deletions taken off the restart's list.
//
// A worker that loaded the component keeps it until it ends, so its pages run the old version
// until its pool recycles: by default a day and more later. A recycle is overlapped: IIS starts a
// new worker for the pool's new requests while the old one finishes those it has, so no request
// is lost and no other pool notices. Only the pools whose workers hold an old copy are recycled,
// each once however many workers it runs.
#pragma once

#include "install/ProductFiles.h"
#include "iis/Workers.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

class InstallUi;
class RestartList;

class OldCopies {
public:
    // `recycle` false (/norecycle): no pool is recycled; the log names each that still runs an old
    // copy, and the command that recycles it.
    explicit OldCopies(bool recycle = true) : recycle_(recycle) {}

    // Before anything in `dir` is moved aside or removed: the workers that hold the component there
    // (the file itself, which is about to become the old copy, or a copy an earlier run moved
    // aside), each named through ui.Progress. Looked for only when the component is in use or an
    // earlier copy lies beside it: most runs start no process list at all.
    void Find(const ProductFiles& product, const std::string& dir, InstallUi& ui);

    bool Recycles() const { return recycle_; }
    // The pools that Finish recycles, each once, in the order their workers were found; none with
    // /norecycle.
    std::vector<std::string> PoolsToRecycle() const;

    // Once the new files are in place and registered, or the old ones removed: each pool whose
    // workers hold an old copy recycled once, and its old workers waited for (as long as the pool's
    // shutdownTimeLimit gives them, 90 s by default, and 10 s more; at most 10 minutes); then each
    // moved-aside copy of a product file that nothing holds any more deleted, and its deletion taken
    // off the restart's list (`restart`, when the caller holds one). What fails is logged with the
    // command to run by hand, and the old copy stays for the restart. `cancel`, once set, stops
    // the waiting.
    void Finish(InstallUi& ui, HANDLE cancel = nullptr, RestartList* restart = nullptr);

    // True when Finish will recycle pools and wait for their workers (it may take minutes).
    bool Waits() const { return recycle_ && !holders_.empty(); }
    // After Finish: the pools that still run an old copy (not recycled, or a worker outlived the
    // wait), each with the command that recycles it.
    const std::vector<std::string>& NotRecycled() const { return notRecycled_; }

private:
    bool recycle_;
    std::vector<std::string> notRecycled_;
    std::string dir_;
    std::vector<const char*> names_;   // the product's files, whose moved-aside copies are ours
    std::vector<Worker> holders_;      // workers that hold a copy of the component
    bool anything_ = false;            // the component was in use, or old copies lay beside it
};

// The longest Finish waits for a pool's old workers: its shutdownTimeLimit and 10 seconds, at most
// 10 minutes.
DWORD WorkerWaitMs(unsigned shutdownSeconds);
