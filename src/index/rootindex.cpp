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
    return store_.bytes() + watches_.bytes() + changes_.bytes() + pass_.bytes();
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
    figures.unwatched = pass_.waiting();
    figures.watch_pass_listed = pass_.listed_again();
    figures.compactions = compactions_;
    figures.last_compaction_ms = last_compaction_ms_;
    return figures;
}

bool RootIndex::apply_changes(const std::atomic<bool> &stop, const Walker &walker, DirLister &lister)
{
    const bool done = changes_.apply(store_, watches_, stop, walker, lister);
    changes_.take_asked(touched_);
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
    // The root's own watch comes first, always: the store tells by it
    // whether the root itself went away.
    const bool defer =
        clock_ && !watch_while_listing_ && id != 0 && before.watch == -1 && !watches_.covers_subtree();
    // Whether whatever replaced a subfolder since the last listing was
    // reported: only then may one be kept by name alone.
    const bool watched_throughout = before.watched_listing && before.watch != -1;
    std::int64_t listed_at = 0;
    // Below a junction the root's watch sees nothing: such a folder is
    // listed at every search, as one without a watch.
    if (id != 0 && watches_.covers_subtree())
        before.watch = before.redirected ? -1 : kWatchedWithRoot;
    else if (defer)
        listed_at = clock_->now();
    else if (before.watch == -1)
        watches_.watch(store_, id, path, unusable_);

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
        done = pass_.run(
            store_, watches_, *clock_, stop, unusable_,
            [&](std::uint32_t id, const std::string &path) {
                // Not counted as listed by a search.
                const std::size_t counted = listed_last_;
                const Refreshed refreshed = refresh(id, path, lister, walker, stop);
                listed_last_ = counted;
                return refreshed != Refreshed::Outgrown;
            },
            [&](std::uint32_t id) { touched_.push_back(id); });
    }
    note_mount_events();
    return done;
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
