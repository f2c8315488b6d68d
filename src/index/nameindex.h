#pragma once

// The live name index: what earlier searches listed of a root, kept in memory
// and brought up to date from the system's change notifications, so a repeat
// search answers without walking the disk again. It gives exactly the hits, in
// exactly the order, that a walk started at the same moment would give.

#include "paths/mountinfo.h"
#include "walk/dirlister.h"
#include "walk/walker.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace finder {

class ChangeClock;
class ChangeWatcher;
class RootIndex;
// Owns one root's index; its parts stay private to the index.
struct RootIndexDeleter {
    void operator()(RootIndex *index) const;
};
using RootIndexPtr = std::unique_ptr<RootIndex, RootIndexDeleter>;

// What all indexes together may hold; the least recently searched root goes first.
inline constexpr std::size_t kIndexBudgetBytes = 300u * 1024 * 1024;
// What one watch holds in the kernel, counted in that budget: the folder's
// inode and dentry, which the watch keeps from being reclaimed, and the watch
// itself (measured on ext4 and xfs after dropping the caches: 1.1 to 1.3 KB).
inline constexpr std::size_t kWatchKernelBytes = 1280;
// What an index holds for each entry, about: 22 to 24 bytes on the trees
// measured. A root's listing is judged by it before its names are known.
inline constexpr std::size_t kIndexBytesPerEntry = 24;

struct IndexLimits {
    std::size_t budget_bytes = kIndexBudgetBytes;
    // Folders all indexes together may watch; 0: half of what the system allows.
    std::size_t max_watches = 0;
    // Below this an index is never compacted: copying would cost more than it frees.
    std::size_t compact_from_bytes = 1u << 20;
    // From this many files on, a folder's files are found by name through a
    // table once it is looked through more than table_after_lookups times.
    std::uint32_t hash_files_from = 256;
    std::uint32_t table_after_lookups = 4;
    // Changes that may wait for the next search before the index is built anew.
    std::size_t max_waiting_changes = 1u << 20;
    // Where a root falls back to walking, and why, and where it is indexed
    // again afterwards; standard error by default.
    std::function<void(const std::string &root, const std::string &why)> report;
    std::function<void(const std::string &root)> resumed;
    // Makes each root's watcher; the platform's by default. Tests put a file
    // system's own way of reporting in between.
    std::function<std::unique_ptr<ChangeWatcher>()> make_watcher;
    // Whether a walk lists folders before it watches them; unset: where the
    // file system allows it. The clock they are then checked by; the
    // platform's by default.
    std::optional<bool> defer_watches;
    std::function<std::unique_ptr<ChangeClock>()> make_clock;
};

// The indexes of the roots searched so far. Lives on the interface thread,
// which also notes the system's change notifications as they arrive; an index
// is lent to one search worker at a time and touched by nothing else meanwhile.
class IndexStore {
public:
    explicit IndexStore(IndexLimits limits = {});
    ~IndexStore();
    IndexStore(const IndexStore &) = delete;
    IndexStore &operator=(const IndexStore &) = delete;

    // The root's index with every change reported so far, for the next worker;
    // none where the root is walked without one.
    RootIndexPtr lend(const std::string &root);
    // Takes an index back from a worker that has ended.
    void give_back(RootIndexPtr index);

    // Reads the change notifications waiting; the event loop calls this as
    // they arrive.
    void note_changes();
    // The mount table now lists these mounts; a root with a mount added,
    // removed or replaced at it or above it is built anew. Each lend() reads
    // the system's table itself, and tells the index what changed below the
    // root: only the folders mounted on change.
    void mounts_changed(const std::vector<MountEntry> &mounts);

    std::size_t bytes() const;

private:
    struct Entry;
    struct MountView;
    Entry *find(const std::string &root);
    void take_changes(Entry &entry);
    void drop(const std::string &root, const std::string &why);
    // Walks the root for a while: for a few searches, twice as many after
    // each try that falls back again; for good where lasting.
    void disable(const std::string &root, const std::string &why, bool lasting);
    void evict_to_budget(const Entry *keep);

    IndexLimits limits_;
    std::vector<std::unique_ptr<Entry>> entries_;
    struct Walked {
        std::string root;
        bool lasting = false;       // its file system cannot be trusted: never tried again
        std::size_t searches = 0;   // walked before the next try
        std::size_t next_pause = 1; // searches walked after the next try falls back
    };
    std::vector<Walked> walked_;
    std::vector<std::string> to_resume_; // fell back; said so again once indexed
    std::uint64_t clock_ = 0;
};

// Runs a search over the index on the worker's thread: applies the changes
// handed over with it, lists again what changed and what earlier searches had
// not reached, and reports the hits of walker's query as the walk would. Checks stop before each
// folder and each entry, as the walk does; answers false when stopped. A root
// that outgrows the budget is walked on by walker from where it got to.
// next_folder, for handing on the hits found so far, is called before each
// folder once there is a hit.
bool search_index(RootIndex &index, Walker &walker, DirLister &lister, const std::atomic<bool> &stop,
                  const Walker::HitFn &on_hit, const std::function<void()> &next_folder);

// After a search has reported its last hit: watches what it listed before
// watching, and lists again what changed in between. Reports nothing. Checks
// stop before each folder; answers false when stopped, and the next search
// over the index then does the rest first. Then copies away what listing
// again left behind, where that is worth it.
bool watch_listed_folders(RootIndex &index, const Walker &walker, DirLister &lister,
                          const std::atomic<bool> &stop);

struct IndexFigures {
    std::size_t folders = 0;     // folders listed and kept
    std::size_t entries = 0;     // files and folders kept
    std::size_t bytes = 0;       // memory held, capacity included
    std::size_t live_bytes = 0;  // of that, what live listings refer to
    std::size_t listed_last = 0; // folders the last search listed from disk
    std::size_t watches = 0;
    // What the watches hold in the system (each pins its folder's node in the
    // kernel's caches), as the budget counts it.
    std::size_t watch_kernel_bytes = 0;
    std::size_t unwatched = 0;         // folders listed and not yet watched
    // Folders kept without a watch: each is proven unchanged at every search.
    std::size_t stamped = 0;
    std::size_t checked_last = 0; // folders the last search proved unchanged, or not
    std::size_t watch_pass_listed = 0; // folders the last watch pass listed again
    std::size_t compactions = 0;       // since the index was made
    double last_compaction_ms = 0;     // how long the last one took
};
IndexFigures index_figures(const RootIndex &index);

// Has the searches over index watch each folder as they list it, as after a
// stopped search, until one gets to its end: for a build that no search waits
// on, one pass costs less than listing first and watching afterwards.
void watch_as_it_lists(RootIndex &index);

} // namespace finder
