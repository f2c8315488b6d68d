#pragma once

#include "index/folderstamp.h"
#include "index/namestore.h"
#include "index/watchbook.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace finder {

// Folders listed before they were watched, and the pass that watches them.
//
// Where the file system stamps each folder's changes finely, a walk lists at
// the speed of listing alone and leaves the watching to this pass: each
// folder is watched, parents first, and then its change time and file id
// read; one that may have changed between its listing and its watch is
// listed again.
class WatchPass {
public:
    // A folder was listed, unwatched, when the clock read listed_at; self
    // is its file id as listed (0: unknown).
    void note(std::uint32_t folder, std::uint64_t self, std::int64_t listed_at)
    {
        waiting_.push_back({folder, self, listed_at});
    }
    std::size_t waiting() const { return waiting_.size() - next_; }
    struct Hooks {
        // Lists a folder again; answers false where it could not be kept.
        std::function<bool(std::uint32_t id, const std::string &path)> relist;
        // Told of each folder as it is about to be watched.
        std::function<void(std::uint32_t id)> watching;
        // A folder past the watches, unchanged since its listing, is kept
        // by this stamp.
        std::function<void(std::uint32_t id, const FolderStamp &stamp)> keep_stamp;
    };
    // Watches what waits and lists again each folder that may have changed
    // in between: its id is not the one listed, its change time is not
    // older than its listing, or the clock was set meanwhile. A folder past
    // the watches is kept by its stamp instead, or, where it may have
    // changed, listed at the next search. Answers false, keeping the rest
    // for next time, when stopped or once unusable is set; what it had
    // checked by then is listed at the next search.
    bool run(NameStore &store, WatchBook &watches, ChangeClock &clock, const std::atomic<bool> &stop,
             std::string &unusable, const Hooks &hooks);
    // Folders the last run listed again.
    std::size_t listed_again() const { return listed_again_; }
    void renumber(const std::vector<std::uint32_t> &renumbered);
    void forget();
    std::size_t bytes() const { return waiting_.capacity() * sizeof(Waiting); }

private:
    struct Waiting {
        std::uint32_t folder;
        std::uint64_t self;
        std::int64_t listed_at; // the clock just before it was listed
    };
    bool run_until_stopped(NameStore &store, WatchBook &watches, ChangeClock &clock,
                           const std::atomic<bool> &stop, std::string &unusable, const Hooks &hooks);

    // In listing order, so parents before their subfolders; the pass has
    // come as far as next_, and all before changed_until_ count as changed,
    // since the clock was set while they waited.
    std::vector<Waiting> waiting_;
    std::size_t next_ = 0;
    std::size_t changed_until_ = 0;
    std::size_t listed_again_ = 0;
};

} // namespace finder
