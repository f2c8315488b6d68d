#include "index/watchpass.h"

#include <algorithm>
#include <array>

namespace finder {

void WatchPass::forget()
{
    waiting_ = decltype(waiting_)();
    next_ = 0;
    changed_until_ = 0;
}

bool WatchPass::run(NameStore &store, WatchBook &watches, ChangeClock &clock, const std::atomic<bool> &stop,
                    std::string &unusable, const Hooks &hooks)
{
    listed_again_ = 0;
    if (run_until_stopped(store, watches, clock, stop, unusable, hooks)) {
        forget();
        return true;
    }
    if (!unusable.empty()) {
        // The index is given up after this search; until then nothing unchecked is trusted.
        for (std::size_t i = next_; i < waiting_.size(); ++i)
            store.folder(waiting_[i].folder).changed = true;
        forget();
        return !stop.load(std::memory_order_relaxed);
    }
    return false;
}

bool WatchPass::run_until_stopped(NameStore &store, WatchBook &watches, ChangeClock &clock,
                                  const std::atomic<bool> &stop, std::string &unusable, const Hooks &hooks)
{
    // Checked a batch at a time: a clock set before a folder's stamp was read
    // shows by the batch's end, so the whole batch then counts as changed.
    constexpr std::size_t kBatch = 64;
    std::array<bool, kBatch> changed{};
    std::string path;
    bool stopped = false;
    const auto listed_unwatched = [&](std::uint32_t id) {
        const NameStore::Folder &folder = store.folder(id);
        return folder.alive && folder.state() == NameStore::State::Listed;
    };
    while (next_ < waiting_.size() && !stopped) {
        const std::size_t begin = next_;
        std::size_t end = std::min(begin + kBatch, waiting_.size());
        for (std::size_t i = begin; i < end; ++i) {
            if (stop.load(std::memory_order_relaxed) || !unusable.empty()) {
                end = i;
                stopped = true;
                break;
            }
            const Waiting &entry = waiting_[i];
            changed[i - begin] = false;
            // Gone, failed or listed again since, with its watch: nothing to check.
            if (!listed_unwatched(entry.folder) || store.folder(entry.folder).watch != -1)
                continue;
            store.path_into(entry.folder, path);
            hooks.watching(entry.folder);
            const WatchBook::Watched watched = watches.watch(store, entry.folder, path, unusable);
            const bool stamped = watched == WatchBook::Watched::NoRoom;
            if (watched != WatchBook::Watched::Yes && !stamped) {
                store.folder(entry.folder).changed = true; // looked at again at every search, as unwatched
                continue;
            }
            // After the watch, so any later change arrives as a notice; a
            // folder without one is kept by what is read here.
            const std::optional<FolderStamp> stamp = clock.stamp(path);
            const bool unchanged = stamp && entry.self != 0 && stamp->id == entry.self &&
                                   stamp->changed < entry.listed_at - clock.resolution();
            if (!stamped) {
                changed[i - begin] = !unchanged;
            } else if (unchanged) {
                hooks.keep_stamp(entry.folder, *stamp);
            } else {
                // Listed at the next search rather than now: a folder that
                // keeps changing would otherwise be listed here over and over.
                store.folder(entry.folder).changed = true;
            }
        }
        if (clock.was_set())
            changed_until_ = waiting_.size();
        for (std::size_t i = begin; i < end; ++i) {
            const std::uint32_t id = waiting_[i].folder;
            if (!changed[i - begin] && i >= changed_until_)
                continue;
            if (listed_unwatched(id) && store.folder(id).watch == kStamped) {
                // Read across a setting of the clock: its stamp proves nothing.
                store.folder(id).watch = -1;
                store.folder(id).changed = true;
                continue;
            }
            if (!listed_unwatched(id) || store.folder(id).watch == -1)
                continue;
            if (stopped || stop.load(std::memory_order_relaxed)) {
                store.folder(id).changed = true;
                continue;
            }
            store.path_into(id, path);
            if (!hooks.relist(id, path))
                store.folder(id).changed = true;
            ++listed_again_;
        }
        next_ = end;
    }
    return next_ == waiting_.size();
}

void WatchPass::renumber(const std::vector<std::uint32_t> &renumbered)
{
    std::vector<Waiting> waiting;
    std::size_t changed_until = 0;
    for (std::size_t i = next_; i < waiting_.size(); ++i) {
        if (renumbered[waiting_[i].folder] == kNoFolder)
            continue;
        waiting.push_back(waiting_[i]);
        waiting.back().folder = renumbered[waiting_[i].folder];
        if (i < changed_until_)
            changed_until = waiting.size();
    }
    waiting_ = std::move(waiting);
    next_ = 0;
    changed_until_ = changed_until;
}

} // namespace finder
