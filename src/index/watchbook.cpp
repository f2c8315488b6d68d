#include "index/watchbook.h"

#include <algorithm>

namespace finder {

WatchBook::Watched WatchBook::watch(NameStore &store, std::uint32_t id, const std::string &path,
                                    std::string &unusable)
{
    // Only the root needs one: the store tells by it whether the root itself
    // went away. Below it a folder goes without, proven by its stamp or
    // listed at every search.
    const bool may_go_without = id != 0;
    // Asked before the system, which would only be told to take it back.
    if (may_go_without && !has_room())
        return Watched::NoRoom;
    bool limit = false;
    const int watch = watcher_->watch(path, id == 0, limit);
    const std::uint32_t owner = watch >= 0 ? to_folder_.find(watch) : WatchMap::kNone;
    if (watch < 0 && limit) {
        if (may_go_without)
            return Watched::NoRoom; // another program holds the rest
        unusable = "the system's limit on watched folders was reached";
    }
    if (watch >= 0 && owner == WatchMap::kNone && !has_room()) {
        watcher_->unwatch(watch);
        if (may_go_without)
            return Watched::NoRoom;
        unusable = "this root has more folders than may be watched";
    } else if (watch >= 0) {
        if (owner == WatchMap::kNone) {
            ++watches_;
            to_folder_.set(watch, id);
        } else if (owner == kStale) {
            to_folder_.set(watch, id); // a dropped folder, met again at its new place
        } else if (owner != id) {
            // The same folder on disk at another path of the root.
            std::vector<std::uint32_t> &others = shared_[watch];
            if (std::find(others.begin(), others.end(), id) == others.end())
                others.push_back(id);
        }
        store.folder(id).watch = watch;
    }
    return store.folder(id).watch >= 0 ? Watched::Yes : limit ? Watched::NoRoom : Watched::Refused;
}

bool WatchBook::shed(NameStore &store, std::uint32_t id, std::optional<FolderStamp> stamp)
{
    const int watch = store.folder(id).watch;
    if (watch < 0 || folder_of(watch) != id || shared_.count(watch) || shed_.count(watch))
        return false;
    watcher_->unwatch(watch);
    shed_.emplace(watch, stamp);
    return true;
}

std::optional<std::optional<FolderStamp>> WatchBook::take_shed(int watch)
{
    const auto it = shed_.find(watch);
    if (it == shed_.end())
        return std::nullopt;
    std::optional<FolderStamp> stamp = it->second;
    shed_.erase(it);
    return stamp;
}

void WatchBook::forget(NameStore &store, std::uint32_t id)
{
    NameStore::Folder &folder = store.folder(id);
    if (folder.watch == kStamped)
        folder.watch = -1;
    if (folder.watch < 0)
        return;
    const int watch = folder.watch;
    folder.watch = -1;
    // A watch belongs to a folder's node on disk, which other paths may still
    // reach; it goes with the last of them.
    const auto shared = shared_.find(watch);
    if (shared != shared_.end()) {
        std::vector<std::uint32_t> &others = shared->second;
        if (folder_of(watch) == id) {
            to_folder_.set(watch, others.back());
            others.pop_back();
        } else {
            std::erase(others, id);
        }
        if (others.empty())
            shared_.erase(shared);
        return;
    }
    if (folder_of(watch) == id) {
        to_folder_.set(watch, kStale);
        // Taken back already: the system's notice of it ends the stale watch.
        if (shed_.erase(watch) == 0)
            stale_.push_back(watch);
    }
}

void WatchBook::owners_of(int watch, std::vector<std::uint32_t> &out) const
{
    out.clear();
    const std::uint32_t first = folder_of(watch);
    if (first == kNoFolder)
        return;
    out.push_back(first);
    if (const auto it = shared_.find(watch); it != shared_.end())
        out.insert(out.end(), it->second.begin(), it->second.end());
}

bool WatchBook::gone_if_stale(int watch)
{
    if (to_folder_.find(watch) != kStale)
        return false;
    to_folder_.erase(watch); // the system took it back itself
    --watches_;
    return true;
}

void WatchBook::gone(int watch)
{
    to_folder_.erase(watch);
    shared_.erase(watch);
    --watches_;
}

void WatchBook::retire_stale(std::size_t at_most)
{
    std::size_t retired = 0;
    while (!stale_.empty() && retired < at_most) {
        const int watch = stale_.back();
        stale_.pop_back();
        // Watched again meanwhile at the folder's new place, or already
        // given up by the system: nothing to take back.
        if (to_folder_.find(watch) != kStale)
            continue;
        watcher_->unwatch(watch);
        to_folder_.erase(watch);
        --watches_;
        ++retired;
    }
    if (stale_.empty() && stale_.capacity() > 1024)
        stale_ = decltype(stale_)();
}

void WatchBook::renumber(const std::vector<std::uint32_t> &renumbered)
{
    to_folder_.for_each([&](int, std::uint32_t &id) {
        if (id != kStale)
            id = renumbered[id];
    });
    for (auto &[watch, others] : shared_) {
        for (std::uint32_t &id : others)
            id = renumbered[id];
    }
}

void WatchBook::clear()
{
    shed_.clear();
    to_folder_.clear();
    stale_ = decltype(stale_)();
    shared_.clear();
    watches_ = 0;
}

std::size_t WatchBook::bytes() const
{
    std::size_t held = to_folder_.bytes() + stale_.capacity() * sizeof(int);
    for (const auto &[watch, others] : shared_)
        held += others.capacity() * sizeof(std::uint32_t) + 32;
    return held;
}

} // namespace finder
