#pragma once

#include "index/changewatcher.h"
#include "index/folderstamp.h"
#include "index/indexchanges.h"
#include "index/nameindex.h"
#include "index/namestore.h"
#include "index/watchbook.h"
#include "index/watchpass.h"
#include "paths/mountinfo.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace finder {

// One root's index: its names (NameStore), the watches that keep them
// current (WatchBook), the changes reported since its last search
// (IndexChanges) and the folders listed before they were watched
// (WatchPass). This class ties them together: it lists a folder into the
// store, drops what went, and compacts. IndexStore holds it between
// searches; search_index() runs a search over it on the worker's thread.
class RootIndex {
public:
    RootIndex(std::string root, std::shared_ptr<ChangeWatcher> watcher);

    const std::string &root() const { return store_.root(); }

    // What the store hands over with it, and takes back.
    struct Settings {
        std::size_t max_watches = 0; // this index's share
        std::size_t budget_bytes = 0;
        std::size_t others_bytes = 0; // what the other roots' indexes cost, watches included
        // What the names may come to: a folder watched as it is listed
        // keeps its watch, so while listing, the watches have only what
        // the whole root's names would leave.
        std::size_t expected_bytes = 0;
        std::size_t compact_from_bytes = 1u << 20;
        std::uint32_t hash_files_from = 256;
        std::uint32_t table_after_lookups = 4;
    };
    void set(const Settings &settings);
    // Set where the file system stamps folder changes (see folderstamp.h): a
    // walk then lists at the speed of listing alone, and watches afterwards.
    // Past its share of watches, or where the system refuses one, a folder is
    // then kept without a watch and proven unchanged by its stamp; without a
    // clock, it is listed at every search.
    void use_clock(std::unique_ptr<ChangeClock> clock) { clock_ = std::move(clock); }
    // Mounts and unmounts from the moment the search was handed its index.
    void watch_mounts(MountEvents events)
    {
        note_mount_events(); // what came since the last search ended
        mount_events_ = std::move(events);
        table_moved_ = false;
    }
    // What a walk lists at the folder at path (below the root, without it)
    // changed with its mounts: what the index held there goes, and where the
    // walk enters it now, its parent is listed again to place it afresh. A
    // folder another file system is mounted on is not entered; its own entry
    // in its parent stays as listed.
    void mounts_changed_at(std::string_view path, bool entered);
    void add_changes(std::vector<Change> &&changes) { changes_.add(std::move(changes)); }
    std::vector<Change> take_changes() { return changes_.take(); }
    // Checking a folder once watched costs more than watching it as it is
    // listed; it pays only for a search that gets to its end. So once a
    // search was stopped part way (the user typing on), the next ones watch
    // as they list, until one gets to its end.
    void watch_while_listing(bool on) { watch_while_listing_ = on; }
    // A build that no search waits on watches as it lists; stopped, it
    // leaves the next search to list at the walk's speed.
    void build_ahead()
    {
        watch_while_listing_ = true;
        building_ahead_ = true;
    }
    void searched(bool completed)
    {
        watch_while_listing_ = !completed && !building_ahead_;
        building_ahead_ = false;
        listed_whole_ = listed_whole_ || completed;
    }
    // Stopped before it listed anything: a search leaves the rule as it was.
    void stopped_early()
    {
        if (building_ahead_)
            searched(false);
    }
    // Why this root must be walked for now.
    const std::string &unusable() const { return unusable_; }
    int root_watch() const { return store_.folder(0).watch; }
    // The file system under a watch went away: its folders are listed afresh.
    void unmounted_under(int watch);
    std::size_t watch_count() const { return watches_.count(); }
    std::size_t bytes() const;
    // What the index costs the machine: its own bytes and what its watches
    // hold in the kernel.
    std::size_t budget_bytes() const { return bytes() + watches_.count() * kWatchKernelBytes; }
    IndexFigures figures() const;

    // Worker side: the steps of search_index().
    bool apply_changes(const std::atomic<bool> &stop, const Walker &walker, DirLister &lister);
    // Watches the folders listed before they were watched (see WatchPass);
    // answers false, keeping the rest for next time, when stopped.
    bool watch_listed(DirLister &lister, const Walker &walker, const std::atomic<bool> &stop);
    // Takes back some of the watches of dropped folders.
    void retire_stale_watches(std::size_t at_most) { watches_.retire_stale(at_most); }
    // Whether the folder, kept without a watch, is unchanged since it was
    // listed: its stamp, read as a search reaches it, is the one kept. Where
    // it is not, its stamp is let go and it is to be listed again.
    bool proven_unchanged(std::uint32_t id, const FolderPath &path, bool hold);
    // Lets go of the folders the checks held open.
    void end_checks()
    {
        if (clock_)
            clock_->let_go();
    }
    // Watches that came free go to folders kept by their stamps, unseen
    // after a search: each is watched, then its stamp read again; the same
    // stamp proves it unchanged until the watch, from which on its changes
    // arrive as notices. One that changed is listed at the next search.
    void watch_stamped(const std::atomic<bool> &stop);
    // Watches placed while what they share the budget with was smaller are
    // given up, once the names have grown, for those folders to be kept by
    // their stamps from their next listing on.
    void fit_watches_to_budget(const std::atomic<bool> &stop);
    // Compacts once what is left behind is worth copying, and before a
    // search answers only once it reaches what is live: otherwise the copy
    // waits until a search has reported its last hit.
    bool compact_if_worth_it(bool before_answering = false);
    void start_search()
    {
        listed_last_ = 0;
        checked_last_ = 0;
    }
    // If anything was mounted or unmounted since last asked, what was listed,
    // watched or asked of the system since then is listed afresh.
    void note_mount_events();

    // What a search reads and lists.
    NameStore &store() { return store_; }
    const NameStore &store() const { return store_; }
    enum class Refreshed : std::uint8_t {
        Listed,
        Failed,   // cannot be listed: it contributes nothing
        Outgrown, // its names would not fit the arenas' offsets: left as it was
        Stopped,  // the stop came while it was listed: left as it was, to be listed next time
    };
    // Watches and lists the folder again; with a clock, a folder below the
    // root is listed first and watched later by watch_listed().
    Refreshed refresh(std::uint32_t id, const std::string &path, DirLister &lister, const Walker &walker,
                      const std::atomic<bool> &stop);
    // Whether what is held, the arenas as they are and the rest as last
    // measured, leaves room under the budget for another listing.
    bool over_budget() const
    {
        return settings_.budget_bytes > 0 && store_.arena_bytes() + side_bytes_ > settings_.budget_bytes;
    }
    void measure() { side_bytes_ = bytes() - store_.arena_bytes(); }
    // Gives the index up for now, for why; what was being searched is walked.
    void give_up(const char *why);

private:
    // This index's share of watches, less what the budget leaves them; while
    // listing, what it would leave once every name is listed.
    void fit_watch_share(bool while_listing = false);
    void keep_stamp(std::uint32_t id, const FolderStamp &stamp);
    void compact();
    void drop_subtree(std::uint32_t id);
    // Drops what lies below the folder and its watch, and lists it again.
    void list_afresh(std::uint32_t id);
    // Marks the junctions the folder's listing holds, and what lies below them.
    void mark_junctions(std::uint32_t id);

    NameStore store_;
    WatchBook watches_;
    IndexChanges changes_;
    WatchPass pass_;
    std::unique_ptr<ChangeClock> clock_;
    Settings settings_;
    bool watch_while_listing_ = false;
    bool building_ahead_ = false;
    bool listed_whole_ = false; // a search got to its end: the names are known
    // The stamp of each folder kept without a watch (kStamped), by its number.
    std::vector<FolderStamp> stamps_;
    std::size_t checked_last_ = 0;
    std::string unusable_;
    // Something mounted or unmounted since the search began may have been
    // listed, watched or asked through, and gone again, which no reading of
    // the table shows afterwards: so the folders touched on disk since the
    // last look at the table are kept here, to be listed afresh if it changed.
    MountEvents mount_events_;
    std::vector<std::uint32_t> touched_;
    // Once the table changed, the reading the index was lent with no longer
    // tells what a path reaches: whatever the worker touches from then on,
    // until the next lending, is listed afresh too.
    bool table_moved_ = false;
    std::size_t side_bytes_ = 0; // held beside the arenas, as last measured
    std::size_t listed_last_ = 0;
    std::size_t compactions_ = 0;
    double last_compaction_ms_ = 0;
    DirListing listing_;
    std::vector<std::uint32_t> old_;     // a folder's subfolders before it is listed again
    std::vector<std::uint32_t> matched_; // which of them each subfolder listed is
};

} // namespace finder
