#pragma once

#include "index/arena.h"
#include "index/changewatcher.h"
#include "index/folderstamp.h"
#include "index/nameindex.h"
#include "index/namescan.h"
#include "index/watchmap.h"
#include "paths/mountinfo.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace finder {

inline constexpr std::uint32_t kNoFolder = UINT32_MAX;
// The watch of a folder that the root's watch of the whole subtree covers.
inline constexpr int kWatchedWithRoot = -2;

// One root's names. Entries live in a few arenas in listing order, not one
// heap object each: the lower-cased names of a folder's files lie back to
// back, so a search scans them as one block.
//
// A folder is not listed again for every change reported in it. An entry that
// went away is struck from its listing. A file that appeared is noted by name,
// a folder that appeared is listed and searched on its own, and the folder that
// holds them is listed again only once a search could find that file or finds
// something in that folder, since only then does their place among the others
// matter. This relies on what every file system trusted here does (hash,
// B-tree, offset or slot order): adding or removing entries leaves the others
// in the order they were listed. What cannot be placed exactly (a name that
// arrives where one of it is kept, a name that goes and is not found, an entry
// of unknown kind) lists its folder again.
//
// What listing again leaves behind in the arenas is counted, and once it
// reaches half of what is live, or the arenas hold twice that, the live part
// is copied into fresh arenas, so the index stays within about twice its live
// size however long it runs.
class RootIndex {
public:
    RootIndex(std::string root, std::shared_ptr<ChangeWatcher> watcher);

    const std::string &root() const { return root_; }

    enum class State : std::uint8_t { Unlisted, Listed, Failed };
    // A folder's record. Its files lie in one region of names_: a byte of
    // bits for each (see kFolded and the rest), then their names back to back
    // in listing order, each ended by a zero, then the listed spelling of each
    // name whose lower-case form is not its ASCII folding, in the same order.
    // A name is kept as listed wherever folding its ASCII letters lower-cases
    // it, which is nearly always, and lower-cased otherwise; so one scan of
    // the names, folding ASCII letters as it compares, tests every name as the
    // walk tests it. Its own name lies in names_ the same way: kept, a zero,
    // and the listed spelling after it where folded.
    struct Folder {
        // Its file id as its parent's listing gave it; 0: unknown (noted
        // from a notice, or the platform tells none).
        std::uint64_t file_id = 0;
        std::uint32_t parent = kNoFolder;
        std::uint32_t name = 0;
        std::uint32_t files = 0;      // where its files' region begins
        std::uint32_t scan_bytes = 0; // its files' names, zeros included
        std::uint32_t children_begin = 0, children_count = 0;
        int watch = -1; // -1: none
        std::uint32_t file_count : 24 = 0;
        std::uint32_t state_bits : 2 = 0;
        std::uint32_t changed : 1 = 0; // to be listed again before it is answered
        std::uint32_t alive : 1 = 1;
        std::uint32_t appeared : 1 = 0;        // entries noted in appeared_ since it was listed
        std::uint32_t watched_listing : 1 = 0; // its watch was in place when it was listed
        std::uint32_t folded : 1 = 0;          // its name is kept lower-cased, listed after it
        State state() const { return static_cast<State>(state_bits); }
        void set_state(State state) { state_bits = static_cast<std::uint32_t>(state); }
    };
    static constexpr std::uint32_t kMaxFiles = (1u << 24) - 1;
    // A file's bits: its extension's number (see extension_id()), then flags.
    static constexpr std::uint8_t kExtension = 0x1f;
    static constexpr std::uint8_t kLink = 0x20;   // its kind is looked up again when it is a hit
    static constexpr std::uint8_t kGone = 0x40;   // removed since its folder was listed
    static constexpr std::uint8_t kFolded = 0x80; // kept lower-cased; its listed spelling follows the names

    // A folder's files, as a search reads them.
    struct Files {
        const std::uint8_t *bits = nullptr;
        std::string_view names; // each ended by a zero
        const char *listed = nullptr;
        std::uint32_t count = 0;
    };
    Files files_of(const Folder &folder) const
    {
        const char *region = names_.data() + folder.files;
        return {reinterpret_cast<const std::uint8_t *>(region),
                std::string_view(region + folder.file_count, folder.scan_bytes),
                region + folder.file_count + folder.scan_bytes, folder.file_count};
    }
    // A folder's name as kept, which a search folds as it compares.
    std::string_view kept_name(const Folder &folder) const { return names_.data() + folder.name; }
    std::string_view listed_name(const Folder &folder) const
    {
        const std::string_view kept = kept_name(folder);
        return folder.folded ? std::string_view(kept.data() + kept.size() + 1) : kept;
    }
    void lower_name_into(const Folder &folder, std::string &out) const;

    // What appeared in a listed folder since it was listed.
    struct Appeared {
        std::vector<std::string> files;     // names, lower-cased; of files or of entries of unknown kind
        std::vector<std::uint32_t> folders; // folders not yet placed among its subfolders
        // Whether each came by a move rather than being made there: the
        // system folds a report of a move that repeats the one before it into
        // that one, so what moved in may have moved in twice.
        std::vector<bool> files_moved, folders_moved;
    };
    // How many of either a folder notes before it is simply listed again; a
    // large folder notes files up to an eighth of what it holds.
    static constexpr std::size_t kMaxAppeared = 64;

    // Worker side. Marks what the changes reported for listing again; answers
    // false, keeping what it did not get to, when stopped. lister tells
    // whether a folder whose attributes changed can still be listed.
    bool apply_changes(const std::atomic<bool> &stop, const Walker &walker, DirLister &lister);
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
    // Watches the folders listed before they were watched, parents first, and
    // lists again each one that may have changed in between: its id is not the
    // one listed, its change time is not older than its listing, or the clock
    // was set meanwhile. Answers false, keeping the rest for next time, when
    // stopped; what it had checked by then is listed at the next search.
    bool watch_listed(DirLister &lister, const Walker &walker, const std::atomic<bool> &stop);
    std::size_t unwatched() const { return unwatched_.size() - unwatched_next_; }
    // Sets rebuild if anything was mounted or unmounted since last asked.
    void note_mount_events();
    std::string path_of(std::uint32_t id) const;
    void path_into(std::uint32_t id, std::string &out);
    void clear();
    // What is held, capacity included, and of that what live listings use.
    std::size_t bytes() const;
    // Cheaply, for a check before each listing: the arenas as they are, the
    // rest (tables, notes) as measured().
    std::size_t held_estimate() const { return arena_bytes() + side_bytes_; }
    void measure() { side_bytes_ = bytes() - arena_bytes(); }
    std::size_t live_bytes() const { return used_bytes() - dead_bytes_; }
    // Copies what is live into fresh arenas once what no listing refers to
    // reaches half of it or the arenas hold twice it; folder ids change.
    bool compact_if_worth_it();
    void compact();
    // Takes back some of the watches of dropped folders, a few at a time so
    // the notices the system queues for them never flood its queue.
    void retire_stale_watches(std::size_t at_most);
    const Appeared &appeared(std::uint32_t id) const { return appeared_.at(id); }

    // Interface side, while the store holds it.
    std::vector<Change> changes; // reported since the last search
    std::size_t max_watches = 0; // this index's share
    std::size_t budget_bytes = 0;
    // Names are found by 32-bit offsets into their arenas, so these hold at
    // most that much; lower only to try the limit.
    std::size_t arena_limit = UINT32_MAX;
    std::size_t compact_from_bytes = 1u << 20;
    // Folders with at least this many files find them by name through a
    // table, once looked through more than table_after_lookups times.
    std::uint32_t hash_files_from = 256;
    std::uint32_t table_after_lookups = 4;
    // Set where the file system stamps folder changes (see folderstamp.h): a
    // walk then lists at the speed of listing alone, and watches afterwards.
    std::unique_ptr<ChangeClock> clock;
    // Checking a folder once watched costs more than watching it as it is
    // listed; it pays only for a search that gets to its end. So once a
    // search was stopped part way (the user typing on), the next ones watch
    // as they list, until one gets to its end.
    bool watch_while_listing = false;
    std::string unusable; // why this root must be walked for now
    // Something was mounted or unmounted since the search began: a folder
    // may have been listed or watched through a mount that has gone again,
    // which no reading of the table shows afterwards.
    MountEvents mount_events;
    std::string rebuild; // why it must be built anew
    std::size_t watch_count() const { return watches_; }
    int root_watch() const { return folders_.empty() ? -1 : folders_[0].watch; }

    std::string root_;
    std::shared_ptr<ChangeWatcher> watcher_;
    Arena<char> names_;
    Arena<std::uint32_t> children_;
    Arena<Folder> folders_;
    // The folder each watch belongs to. A dropped folder's watch is not taken
    // back at once (each removal queues a notice, and a large drop would
    // overflow the system's queue): it turns stale, its changes are ignored,
    // and it is taken back a few at a time, unless the same folder is watched
    // again at its new place first.
    static constexpr std::uint32_t kStaleWatch = UINT32_MAX - 1;
    WatchMap watch_to_folder_;
    std::vector<int> stale_watches_;
    std::size_t watches_ = 0; // held from the system, stale ones included
    std::uint32_t folder_of_watch(int watch) const
    {
        const std::uint32_t id = watch_to_folder_.find(watch);
        return id == kStaleWatch ? kNoFolder : id;
    }
    // One folder on disk reached by more than one path of the root (a bind
    // mount): the system hands out one watch for it, and what it reports holds
    // for every path. The first holder is in watch_to_folder_, the others here.
    std::unordered_map<int, std::vector<std::uint32_t>> shared_watches_;
    std::size_t live_entries_ = 0;
    std::size_t live_folders_ = 0;
    std::size_t listed_last_ = 0;
    std::size_t watch_pass_listed_ = 0; // by the last watch_listed()
    std::size_t compactions_ = 0;
    double last_compaction_ms_ = 0;

private:
    // A folder listed before it was watched: what was listed and when.
    struct Unwatched {
        std::uint32_t folder;
        std::uint64_t self;     // its file id as listed; 0: unknown
        std::int64_t listed_at; // the clock just before it was listed
    };
    // Sets the folder's watch, unless a limit says no; false when it has none.
    bool watch_folder(std::uint32_t id, const std::string &path);
    void forget_unwatched();
    bool watch_listed_until_stopped(DirLister &lister, const Walker &walker, const std::atomic<bool> &stop);

    std::uint32_t keep_folder_name(std::string_view name, const Walker &walker, bool &folded);
    std::size_t name_bytes(const Folder &folder) const
    {
        const std::size_t kept = kept_name(folder).size() + 1;
        return kept + (folder.folded ? listed_name(folder).size() + 1 : 0);
    }
    // A search reads the names FoldedFinder::find_padded() reads, so that
    // much past the last is always committed.
    void keep_slack() { names_.make_room(FoldedFinder::kSlack); }
    // Writes the listing's files as the folder's region.
    void keep_files(Folder &folder, const Walker &walker);
    std::size_t arena_bytes() const;
    std::size_t used_bytes() const
    {
        return names_.size() + children_.size() * sizeof(std::uint32_t) + folders_.size() * sizeof(Folder);
    }
    // What a folder's listing holds in the arenas, struck files left out
    // (they were counted when struck).
    std::size_t listing_bytes(const Folder &folder) const;
    std::uint32_t find_child(std::uint32_t id, std::string_view name);
    // Whether the folder holds, has noted or may hold under another spelling
    // an entry whose name lower-cases to lower_name.
    bool holds_name(std::uint32_t id, std::string_view lower_name);
    std::uint32_t live_files(const Folder &folder) const;
    // The listed spelling of file i of files, which is folded.
    static std::string_view listed_of_folded(const Files &files, std::uint32_t i);
    std::string_view listed_file_name(const Files &files, std::uint32_t i, std::string_view kept) const
    {
        return files.bits[i] & kFolded ? listed_of_folded(files, i) : kept;
    }
    void apply_named(std::uint32_t parent, std::string_view name, std::uint32_t what, const Walker &walker,
                     DirLister &lister);
    void owners_of(int watch, std::vector<std::uint32_t> &out) const;
    void access_changed(std::uint32_t id, DirLister &lister);
    void mark_subtree_changed(std::uint32_t id);
    void drop_subtree(std::uint32_t id);
    void forget_watch(Folder &folder, std::uint32_t id);
    template <typename Fn>
    void for_each_child(std::uint32_t id, Fn &&fn) const;
    // Calls fn on each live folder of the subtree, after taking its children.
    template <typename Fn>
    void for_each_in_subtree(std::uint32_t id, Fn &&fn);
    void list_again(std::uint32_t id);
    void forget_appeared(std::uint32_t id);
    void note_appeared(std::uint32_t id, std::string_view name, bool folder, bool moved,
                       const Walker &walker);
    // Whether a noted folder came by a move; a placed folder is not noted.
    bool noted_folder_was_moved(std::uint32_t id, std::uint32_t child) const;
    // Forgets the file noted by the lower-cased name if it was made where it
    // is noted, or moved there and gone_now() tells nothing stands there now.
    bool forget_noted_file(std::uint32_t id, std::string_view lower_name,
                           const std::function<bool()> &gone_now);
    bool strike(std::uint32_t id, std::string_view name, const Walker &walker);
    // The folder's files by lower-cased name: open addressing over their
    // numbers and places in its names, made when first asked, dropped when it
    // is listed again.
    struct FileSlot {
        std::uint32_t index = kNoFolder;
        std::uint32_t offset = 0;
    };
    const std::vector<FileSlot> &file_table(std::uint32_t id);
    template <typename Fn>
    bool find_lower(std::uint32_t id, std::string_view lower_name, Fn &&fn);

    std::unordered_map<std::uint32_t, Appeared> appeared_;
    // Subfolders by name, for folders with many: open addressing over the
    // children's own names, made when first asked and dropped when the folder
    // is listed again.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> child_tables_;
    std::unordered_map<std::uint32_t, std::vector<FileSlot>> file_tables_;
    std::unordered_map<std::uint32_t, std::uint32_t> lookups_; // per folder, while changes are applied
    // In listing order, so parents before their subfolders; the pass has
    // come as far as unwatched_next_, and all before changed_until_ count as
    // changed, since the clock was set while they waited.
    std::vector<Unwatched> unwatched_;
    std::size_t unwatched_next_ = 0;
    std::size_t changed_until_ = 0;
    std::vector<std::uint32_t> chain_;
    std::size_t dead_bytes_ = 0;
    std::size_t side_bytes_ = 0; // held in the arenas, referred to by no live listing
    DirListing listing_;
    std::vector<std::uint32_t> old_; // a folder's subfolders before it is listed again
    std::vector<std::uint32_t> owners_;
    std::string scratch_, scratch_noted_, scratch_kept_, scratch_listed_, scratch_table_;
};

// The system-file filter's whitelist and every extension a file-type label
// names, numbered from 1, so a filter is a bit test on a kept number.
std::uint8_t extension_id(std::string_view lower_ext);

} // namespace finder
