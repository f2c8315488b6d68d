#pragma once

// The live name index: what earlier searches listed of a root, kept in memory
// and brought up to date from the system's change notifications, so a repeat
// search answers without walking the disk again. It gives exactly the hits, in
// exactly the order, that a walk started at the same moment would give.

#include "search/dirlister.h"
#include "search/walker.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QObject;

namespace finder {

class RootIndex;
// Owns one root's index; its parts stay private to the index.
struct RootIndexDeleter {
    void operator()(RootIndex *index) const;
};
using RootIndexPtr = std::unique_ptr<RootIndex, RootIndexDeleter>;

// What all indexes together may hold; the least recently searched root goes first.
inline constexpr std::size_t kIndexBudgetBytes = 300u * 1024 * 1024;

struct IndexLimits {
    std::size_t budget_bytes = kIndexBudgetBytes;
    // Folders all indexes together may watch; 0: half of what the system allows.
    std::size_t max_watches = 0;
    // Changes that may wait for the next search before the index is built anew.
    std::size_t max_waiting_changes = 1u << 20;
    // Where a root falls back to walking, and why; standard error by default.
    std::function<void(const std::string &root, const std::string &why)> report;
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
    // The mount table now lists these mount points; a root with a mount added
    // or removed at or below it is built anew.
    void mounts_changed(const std::vector<std::string> &mount_points);

    std::size_t bytes() const;

private:
    struct Entry;
    Entry *find(const std::string &root);
    void take_changes(Entry &entry);
    void drop(const std::string &root, const std::string &why);
    void disable(const std::string &root, const std::string &why);
    void evict_to_budget(const Entry *keep);

    IndexLimits limits_;
    std::vector<std::unique_ptr<Entry>> entries_;
    std::vector<std::string> disabled_; // roots walked for the rest of the run
    std::uint64_t clock_ = 0;
    std::unique_ptr<QObject> mount_notifier_;
};

// Runs a search over the index on the worker's thread: applies the changes
// handed over with it, lists again what changed and what earlier searches had
// not reached, and reports the hits of walker's query as the walk would. Checks stop before each
// folder and each entry, as the walk does; answers false when stopped. A root
// that outgrows the budget is walked on by walker from where it got to.
bool search_index(RootIndex &index, Walker &walker, DirLister &lister, const std::atomic<bool> &stop,
                  const Walker::HitFn &on_hit, const std::function<void()> &next_folder);

struct IndexFigures {
    std::size_t folders = 0;     // folders listed and kept
    std::size_t entries = 0;     // files and folders kept
    std::size_t bytes = 0;       // memory held
    std::size_t listed_last = 0; // folders the last search listed from disk
    std::size_t watches = 0;
};
IndexFigures index_figures(const RootIndex &index);

} // namespace finder
