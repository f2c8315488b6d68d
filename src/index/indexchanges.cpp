#include "index/indexchanges.h"

#include "paths/pathrules.h"

#include <utility>

namespace finder {
namespace {
// Names of a large folder are looked through a few times at most between two
// searches; past that, listing it again is cheaper.
constexpr std::uint32_t kLookupsInLargeFolder = 8, kLargeFolder = 1024;
} // namespace

void IndexChanges::add(std::vector<Change> &&changes)
{
    if (pending_.empty())
        pending_ = std::move(changes);
    else
        pending_.insert(pending_.end(), std::make_move_iterator(changes.begin()),
                        std::make_move_iterator(changes.end()));
}

bool IndexChanges::apply(NameStore &store, WatchBook &watches, const std::atomic<bool> &stop,
                         const Walker &walker, DirLister &lister)
{
    lookups_.clear();
    store.start_lookups();
    std::size_t applied = 0;
    for (const Change &change : pending_) {
        // What is not applied yet waits for the next search.
        if ((++applied & 4095) == 0 && stop.load(std::memory_order_relaxed)) {
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(applied - 1));
            return false;
        }
        if ((change.what & kChangeWatchGone) && watches.gone_if_stale(change.watch))
            continue;
        // What the system reports of a folder holds for every path that
        // reaches it; a stale watch has none.
        watches.owners_of(change.watch, owners_);
        if (owners_.empty())
            continue;
        if (change.name.empty()) {
            if (change.what & kChangeWatchGone) {
                const auto shed = watches.take_shed(change.watch);
                watches.gone(change.watch);
                // Given back for want of room: every change until now was
                // reported, so its stamp from before it was given back
                // proves it from here on; where it was to be listed again
                // anyway, or has no stamp, it is listed.
                if (shed) {
                    for (const std::uint32_t id : owners_) {
                        NameStore::Folder &folder = store.folder(id);
                        folder.watch = -1;
                        if (*shed && folder.alive && !folder.changed &&
                            folder.state() == NameStore::State::Listed)
                            stamped_.push_back({id, **shed});
                        else
                            store.list_again(id);
                    }
                    continue;
                }
            }
            for (const std::uint32_t id : owners_) {
                if (change.what & kChangeAttributes)
                    access_changed(store, id, lister);
                if (change.what & kChangeWatchGone)
                    store.folder(id).watch = -1;
                if (change.what & (kChangeSelfGone | kChangeWatchGone))
                    store.list_again(id);
            }
            continue;
        }
        for (const std::uint32_t id : owners_) {
            // A watch of a whole subtree names a path below its folder.
            std::uint32_t parent = id;
            std::string_view name = change.name;
            while (parent != kNoFolder) {
                std::size_t cut = 0;
                while (cut < name.size() && !is_separator(name[cut]))
                    ++cut;
                if (cut == name.size())
                    break;
                const std::uint32_t below = store.find_child(parent, name.substr(0, cut));
                // A listed folder that lacks the folder named did not expect
                // this change; a folder not listed yet is listed when reached.
                if (below == kNoFolder && store.folder(parent).state() == NameStore::State::Listed)
                    store.list_again(parent);
                parent = below;
                name.remove_prefix(cut + 1);
            }
            if (parent != kNoFolder)
                apply_named(store, watches, parent, name, change.what, walker, lister);
        }
    }
    // Their room goes too: beside names kept this compactly, even a
    // modest batch's would be a large share of what the index holds.
    pending_ = decltype(pending_)();
    return true;
}

void IndexChanges::access_changed(NameStore &store, std::uint32_t id, DirLister &lister)
{
    // Times, owners and modes that keep the folder listable and enterable
    // change nothing a walk sees. Only a listed folder's access matters: one
    // that failed is tried at every search, one not listed when reached. One
    // already to be listed again still hides what lies below, which listing
    // it again keeps by name.
    if (store.folder(id).state() != NameStore::State::Listed)
        return;
    asked_.push_back(id);
    const std::optional<FolderAccess> access = lister.access(store.path_of(id));
    if (!access)
        store.mark_subtree_changed(id); // cannot tell: all of it is looked at again
    else if (!access->list)
        store.list_again(id); // it fails, and hides what lies below
    else if (!access->enter)
        store.mark_subtree_changed(id); // what lies below cannot be listed now
}

void IndexChanges::apply_named(NameStore &store, WatchBook &watches, std::uint32_t parent,
                               std::string_view name, std::uint32_t what, const Walker &walker,
                               DirLister &lister)
{
    const bool appeared = what & (kChangeCreated | kChangeMovedTo);
    const bool went = what & (kChangeDeleted | kChangeMovedFrom);
    const bool may_be_folder = what & kChangeMayBeFolder;
    const bool folder = what & kChangeFolder;
    std::uint32_t child = kNoFolder;
    if (may_be_folder) {
        child = store.find_child(parent, name);
        if (child != kNoFolder && (appeared || went)) // what now stands under that name is listed afresh
            store.drop_subtree(child, [&](std::uint32_t dropped) { watches.forget(store, dropped); });
        else if (child != kNoFolder && (what & kChangeAttributes))
            access_changed(store, child, lister);
    }
    const NameStore::Folder &holder = store.folder(parent);
    if (!(appeared || went) || holder.state() != NameStore::State::Listed || holder.changed)
        return; // a file's attributes change no name; the rest is listed anyway

    // Only what can be placed exactly takes a cheap path; anything else (a
    // name that arrives where one of it is already kept, as after two names
    // were exchanged; a name that is not found as kept, as a case-blind file
    // system reports it; an entry of unknown kind) lists the folder again.
    // Files are found by name in constant time; subfolders, by their
    // lower-cased names, only one by one.
    const bool large = holder.children_count > kLargeFolder;
    if (large && ++lookups_[parent] > kLookupsInLargeFolder) {
        store.list_again(parent);
        return;
    }
    if (appeared && went) {
        store.list_again(parent);
    } else if (went) {
        // What went is sure to be gone if it was listed, or made here since.
        // What moved in since may have moved in twice: the system folds a
        // report that repeats the one before it into that one, and an
        // exchange of two names makes "arrived, arrived, went" of one that
        // stays there. Such a one is settled only if nothing stands under its
        // name now; what comes there later is reported later.
        const auto gone_now = [&] {
            asked_.push_back(parent);
            return lister.entry_now(store.path_of(parent), name) == EntryNow::Gone;
        };
        bool settled = false;
        if (child != kNoFolder) {
            settled = !store.noted_folder_was_moved(parent, child) || gone_now();
        } else if (!folder) {
            scratch_.clear();
            walker.lower_into(name, scratch_);
            settled =
                store.forget_noted_file(parent, scratch_, gone_now) || store.strike(parent, name, walker);
        }
        if (!settled)
            store.list_again(parent);
    } else if (child != kNoFolder || (may_be_folder && !folder)) {
        store.list_again(parent);
    } else {
        scratch_.clear();
        walker.lower_into(name, scratch_);
        if (store.holds_name(parent, scratch_))
            store.list_again(parent);
        else
            store.note_appeared(parent, name, folder, what & kChangeMovedTo, walker);
    }
}

} // namespace finder
