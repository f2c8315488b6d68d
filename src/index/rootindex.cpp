#include "index/rootindex.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "paths/pathrules.h"

#include <algorithm>
#include <chrono>
#include <span>

namespace finder {
namespace {
// Names are found by 32-bit offsets into their arenas.
constexpr std::size_t kArenaLimit = UINT32_MAX;
} // namespace

RootIndex::RootIndex(std::string root, std::shared_ptr<ChangeWatcher> watcher)
    : store_(std::move(root)), watches_(std::move(watcher))
{
}

void RootIndex::set(const Settings &settings)
{
    settings_ = settings;
    watches_.max_watches = settings.max_watches;
    store_.hash_files_from = settings.hash_files_from;
    store_.table_after_lookups = settings.table_after_lookups;
}

std::size_t RootIndex::bytes() const
{
    return store_.bytes() + watches_.bytes() + changes_.bytes() + pass_.bytes() +
           stamps_.capacity() * sizeof(FolderStamp);
}

IndexFigures RootIndex::figures() const
{
    IndexFigures figures;
    figures.folders = store_.live_folders();
    figures.entries = store_.live_entries();
    figures.bytes = bytes();
    figures.live_bytes = store_.live_bytes();
    figures.listed_last = listed_last_;
    figures.watches = watches_.count();
    figures.watch_kernel_bytes = watches_.count() * kWatchKernelBytes;
    figures.unwatched = pass_.waiting();
    for (std::uint32_t id = 0; id < store_.folder_count(); ++id) {
        const NameStore::Folder &folder = store_.folder(id);
        if (folder.alive && folder.watch == kStamped)
            ++figures.stamped;
    }
    figures.checked_last = checked_last_;
    figures.watch_pass_listed = pass_.listed_again();
    figures.compactions = compactions_;
    figures.last_compaction_ms = last_compaction_ms_;
    return figures;
}

bool RootIndex::apply_changes(const std::atomic<bool> &stop, const Walker &walker, DirLister &lister)
{
    const bool done = changes_.apply(store_, watches_, stop, walker, lister);
    changes_.take_asked(touched_);
    for (const auto &[id, stamp] : changes_.stamped())
        keep_stamp(id, stamp);
    changes_.stamped().clear();
    return done;
}

void RootIndex::drop_subtree(std::uint32_t id)
{
    store_.drop_subtree(id, [this](std::uint32_t dropped) { watches_.forget(store_, dropped); });
}

RootIndex::Refreshed RootIndex::refresh(std::uint32_t id, const std::string &path, DirLister &lister,
                                        const Walker &walker, const std::atomic<bool> &stop)
{
    ++listed_last_;
    touched_.push_back(id);
    NameStore::Folder &before = store_.folder(id);
    // Listed anew, a folder kept by its stamp is proven by a new one.
    if (before.watch == kStamped)
        before.watch = -1;
    // The root's own watch comes first, always: the store tells by it
    // whether the root itself went away.
    bool defer =
        clock_ && !watch_while_listing_ && id != 0 && before.watch == -1 && !watches_.covers_subtree();
    // Whether whatever replaced a subfolder since the last listing was
    // reported: only then may one be kept by name alone.
    const bool watched_throughout = before.watched_listing && before.watch != -1;
    const bool listed_before = before.state() == NameStore::State::Listed;
    std::int64_t listed_at = 0;
    // Below a junction the root's watch sees nothing: such a folder is
    // listed at every search, as one without a watch.
    if (id != 0 && watches_.covers_subtree())
        before.watch = before.redirected ? -1 : kWatchedWithRoot;
    else if (defer)
        listed_at = clock_->now();
    else if (before.watch == -1) {
        fit_watch_share(true);
        // Past the watches it is listed as a walk lists, and kept by its
        // stamp once the watch pass has read it; without a clock, it is
        // listed again at every search, as a folder whose watch was refused.
        if (watches_.watch(store_, id, path, unusable_) == WatchBook::Watched::NoRoom && clock_ && id != 0) {
            defer = true;
            listed_at = clock_->now();
        }
    }

    const bool ok = lister.list(path, listing_);
    if (!ok && stop.load(std::memory_order_relaxed)) {
        store_.folder(id).changed = true;
        return Refreshed::Stopped;
    }
    if (ok) {
        // Room for the listing at once, before any record is held by reference.
        if (!store_.make_room_for(listing_, kArenaLimit))
            return Refreshed::Outgrown;
    }
    // The subfolders known so far: those listed, then those that appeared.
    const std::span<const std::uint32_t> listed = store_.children(id);
    old_.assign(listed.begin(), listed.end());
    store_.take_noted_folders(id, old_);
    store_.forget_listing(id);
    NameStore::Folder &folder = store_.folder(id);
    // A folder without its own watch, or one that failed, is looked at again
    // at every search; one still to be watched is checked once watched.
    folder.changed = folder.watch == -1 && !defer;
    if (!ok) {
        folder.set_state(NameStore::State::Failed);
        folder.changed = true;
        for (const std::uint32_t child : old_)
            drop_subtree(child);
        return Refreshed::Failed;
    }
    folder.set_state(NameStore::State::Listed);
    folder.watched_listing = folder.watch != -1;

    // Subfolders in listing order; one still there keeps what is known below
    // it. Still there means the same name and the same file id; where either
    // id is unknown, the name alone says so only if this folder's watch
    // reported every change since. A folder without a watch cannot vouch
    // that the one of that name is the one it listed, whose watch may now sit
    // on a folder outside the root.
    std::vector<std::uint32_t> &matched = matched_;
    store_.match_subfolders(
        listing_, old_,
        [&](std::uint32_t old, const DirListing::Entry &entry) {
            const std::uint64_t was = store_.folder(old).file_id;
            return was != 0 && entry.id != 0 ? was == entry.id : watched_throughout;
        },
        matched);
    store_.keep_listing(id, listing_, matched, walker);
    if (watches_.covers_subtree())
        mark_junctions(id);
    // Old subfolders not listed again are gone; the kept ones are hidden from
    // that pass by being marked dead for its length.
    for (const std::uint32_t child : matched) {
        if (child != kNoFolder)
            store_.folder(child).alive = false;
    }
    for (const std::uint32_t child : old_) {
        if (store_.folder(child).alive)
            drop_subtree(child);
    }
    for (const std::uint32_t child : matched) {
        if (child != kNoFolder)
            store_.folder(child).alive = true;
    }
    // A folder whose own watch did not see it through may have been made
    // listable but not enterable (its own watch would have told): what was
    // kept below it cannot be listed now, as a walk finds.
    if (listed_before && !watched_throughout &&
        std::any_of(matched.begin(), matched.end(), [](std::uint32_t child) { return child != kNoFolder; })) {
        const std::optional<FolderAccess> access = lister.access(path);
        if (!access || !access->enter) {
            for (const std::uint32_t child : matched) {
                if (child != kNoFolder)
                    store_.mark_subtree_changed(child);
            }
        }
    }
    if (defer)
        pass_.note(id, listing_.self, listed_at);
    return Refreshed::Listed;
}

void RootIndex::mark_junctions(std::uint32_t id)
{
    // A junction leads outside the root's one watch, to another folder of
    // the volume or of the root: what lies below it is listed at each
    // search. One whose listing is refused fails, as in a walk, and is tried
    // at each search like any folder that failed.
    const bool below_one = store_.folder(id).redirected;
    const std::span<const std::uint32_t> children = store_.children(id);
    std::size_t at = 0;
    for (const auto &entry : listing_.entries()) {
        if (entry.kind != EntryKind::Folder || entry.link)
            continue;
        const std::uint32_t child = children[at++];
        const bool redirected = below_one || entry.redirect;
        if (redirected && !store_.folder(child).redirected)
            store_.mark_subtree_redirected(child); // kept from before as if the watch saw it
        else
            store_.folder(child).redirected = redirected;
    }
}

bool RootIndex::watch_listed(DirLister &lister, const Walker &walker, const std::atomic<bool> &stop)
{
    bool done = true;
    if (clock_) {
        measure();
        fit_watch_share();
        WatchPass::Hooks hooks;
        hooks.relist = [&](std::uint32_t id, const std::string &path) {
            // Not counted as listed by a search.
            const std::size_t counted = listed_last_;
            const Refreshed refreshed = refresh(id, path, lister, walker, stop);
            listed_last_ = counted;
            return refreshed != Refreshed::Outgrown;
        };
        hooks.watching = [&](std::uint32_t id) { touched_.push_back(id); };
        hooks.keep_stamp = [&](std::uint32_t id, const FolderStamp &stamp) { keep_stamp(id, stamp); };
        done = pass_.run(store_, watches_, *clock_, stop, unusable_, hooks);
    }
    note_mount_events();
    return done;
}

void RootIndex::fit_watch_share(bool while_listing)
{
    std::size_t share = settings_.max_watches;
    if (settings_.budget_bytes > 0) {
        // The names come first, then the other roots' indexes: the watches
        // have what they leave, with room for a stamp for each folder that
        // has none.
        const std::size_t unstamped =
            clock_ && store_.folder_count() > stamps_.size() ? store_.folder_count() - stamps_.size() : 0;
        // Until the root has been listed whole once, its names are judged by
        // what its file system holds, less what the other roots hold of it.
        const std::size_t expected =
            while_listing && !listed_whole_ && settings_.expected_bytes > settings_.others_bytes
                ? settings_.expected_bytes - settings_.others_bytes
                : 0;
        const std::size_t names = std::max(store_.arena_bytes() + side_bytes_, expected);
        const std::size_t own = names + unstamped * sizeof(FolderStamp) + settings_.others_bytes;
        // Each watch also takes a slot of the table of watches.
        const std::size_t room =
            own < settings_.budget_bytes ? (settings_.budget_bytes - own) / (kWatchKernelBytes + 16) : 0;
        // The root's own watch is never left out.
        share = std::min(share == 0 ? room : share, std::max<std::size_t>(room, 1));
    }
    watches_.max_watches = share;
}

void RootIndex::fit_watches_to_budget(const std::atomic<bool> &stop)
{
    if (settings_.budget_bytes == 0)
        return;
    measure();
    fit_watch_share();
    // Those on their way back, and stale ones, are not counted as kept.
    const std::size_t going = watches_.stale_count() + watches_.shedding();
    const std::size_t kept = watches_.count() > going ? watches_.count() - going : 0;
    if (kept <= watches_.max_watches)
        return;
    // The folders listed last give theirs back first, a few at a time, so
    // the system's notices of them stay a small share of its queue. Each
    // is then kept by the stamp read here, which its watch vouches for
    // until the system confirms it gone (without a clock: listed at every
    // search). A stamp that may share its tick with a change to come
    // proves nothing: that folder keeps its watch for now.
    constexpr std::size_t kAtOnce = 1024;
    std::size_t excess = std::min(kept - watches_.max_watches, kAtOnce);
    std::string path;
    for (std::uint32_t id = store_.folder_count(); id-- > 1 && excess > 0;) {
        if (id % 4096 == 0 && stop.load(std::memory_order_relaxed))
            return;
        const NameStore::Folder &folder = store_.folder(id);
        if (!folder.alive || folder.watch < 0 || folder.changed || folder.state() != NameStore::State::Listed)
            continue;
        std::optional<FolderStamp> stamp;
        if (clock_) {
            store_.path_into(id, path);
            const std::int64_t now = clock_->now();
            stamp = clock_->stamp(path);
            if (!stamp || stamp->changed >= now - clock_->resolution())
                continue;
        }
        if (watches_.shed(store_, id, stamp))
            --excess;
    }
}

void RootIndex::watch_stamped(const std::atomic<bool> &stop)
{
    if (!clock_)
        return;
    fit_watch_share();
    std::string path;
    for (std::uint32_t id = 1; id < store_.folder_count() && watches_.has_room(); ++id) {
        if (stop.load(std::memory_order_relaxed) || !unusable_.empty())
            break;
        const NameStore::Folder &folder = store_.folder(id);
        if (!folder.alive || folder.watch != kStamped || folder.state() != NameStore::State::Listed ||
            folder.changed)
            continue;
        store_.path_into(id, path);
        touched_.push_back(id);
        const WatchBook::Watched watched = watches_.watch(store_, id, path, unusable_);
        if (watched == WatchBook::Watched::NoRoom)
            break;
        if (watched != WatchBook::Watched::Yes)
            continue; // still kept by its stamp
        const std::optional<FolderStamp> now = clock_->stamp(path);
        if (!now || id >= stamps_.size() || *now != stamps_[id])
            store_.folder(id).changed = true;
    }
    note_mount_events();
}

void RootIndex::keep_stamp(std::uint32_t id, const FolderStamp &stamp)
{
    if (id >= stamps_.size())
        stamps_.resize(std::max<std::size_t>(store_.folder_count(), id + 1));
    stamps_[id] = stamp;
    store_.folder(id).watch = kStamped;
    // Its listing is no longer seen through by a watch of its own.
    store_.folder(id).watched_listing = false;
}

bool RootIndex::proven_unchanged(std::uint32_t id, const FolderPath &path, bool hold)
{
    ++checked_last_;
    const std::optional<FolderStamp> now = clock_ ? clock_->stamp_along(path, hold) : std::nullopt;
    if (now && id < stamps_.size() && *now == stamps_[id])
        return true;
    NameStore::Folder &folder = store_.folder(id);
    folder.watch = -1;
    folder.changed = true;
    return false;
}

void RootIndex::note_mount_events()
{
    // Whatever was mounted since the last look, and whether it is still
    // there or not, none of it was known when what the system answered was
    // asked: each folder touched may have been reached through it. The rest
    // was not asked, and the table, read when the index is next lent, tells
    // what still stands.
    if (mount_events_.happened())
        table_moved_ = true;
    if (table_moved_) {
        for (const std::uint32_t id : touched_)
            list_afresh(id);
    }
    touched_.clear();
    if (touched_.capacity() > 4096)
        touched_.shrink_to_fit();
}

void RootIndex::unmounted_under(int watch)
{
    std::vector<std::uint32_t> owners;
    watches_.owners_of(watch, owners);
    for (const std::uint32_t id : owners)
        list_afresh(id);
}

void RootIndex::list_afresh(std::uint32_t id)
{
    if (!store_.folder(id).alive)
        return;
    // Nothing below it is matched again: a file id read through another
    // file system says nothing of ours.
    old_.assign(store_.children(id).begin(), store_.children(id).end());
    store_.take_noted_folders(id, old_);
    for (const std::uint32_t child : old_)
        drop_subtree(child);
    watches_.forget(store_, id);
    store_.list_again(id);
}

void RootIndex::mounts_changed_at(std::string_view path, bool entered)
{
    std::uint32_t parent = kNoFolder, at = 0;
    while (!path.empty()) {
        if (at == kNoFolder)
            return; // not listed so far down: a listing asks the lister, which knows
        std::size_t cut = 0;
        while (cut < path.size() && !is_separator(path[cut]))
            ++cut;
        parent = at;
        at = store_.find_child(at, path.substr(0, cut));
        path.remove_prefix(std::min(cut + 1, path.size()));
    }
    if (parent == kNoFolder)
        return;
    if (at != kNoFolder)
        drop_subtree(at);
    // Listed again, the parent places whatever the walk enters there now.
    if (entered && store_.folder(parent).alive && store_.folder(parent).state() == NameStore::State::Listed)
        store_.list_again(parent);
}

bool RootIndex::compact_if_worth_it(bool before_answering)
{
    if (!store_.worth_compacting(settings_.compact_from_bytes, before_answering))
        return false;
    compact();
    return true;
}

void RootIndex::compact()
{
    const auto began = std::chrono::steady_clock::now();
    const std::vector<std::uint32_t> renumbered = store_.compact();
    watches_.renumber(renumbered);
    pass_.renumber(renumbered);
    if (!stamps_.empty()) {
        std::vector<FolderStamp> stamps(store_.folder_count());
        for (std::size_t id = 0; id < stamps_.size(); ++id) {
            if (renumbered[id] != kNoFolder)
                stamps[renumbered[id]] = stamps_[id];
        }
        stamps_ = std::move(stamps);
    }
    std::size_t kept = 0;
    for (const std::uint32_t id : touched_) {
        if (renumbered[id] != kNoFolder)
            touched_[kept++] = renumbered[id];
    }
    touched_.resize(kept);
#ifdef __GLIBC__
    // The tables dropped came from the heap, and glibc keeps what is freed
    // there unless it is handed back.
    ::malloc_trim(0);
#endif
    ++compactions_;
    last_compaction_ms_ =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
}

void RootIndex::give_up(const char *why)
{
    unusable_ = why;
    // The system's watches go with the watcher, which goes with the index:
    // taking each back here would only queue a notice for each.
    watches_.clear();
    pass_.forget();
    stamps_ = decltype(stamps_)();
    store_.clear();
    touched_.clear();
}

void RootIndexDeleter::operator()(RootIndex *index) const
{
    delete index;
}

IndexFigures index_figures(const RootIndex &index)
{
    return index.figures();
}

} // namespace finder
