#pragma once

#include "index/changewatcher.h"
#include "index/folderstamp.h"
#include "index/namestore.h"
#include "index/watchmap.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace finder {

// The watch of a folder that the root's watch of the whole subtree covers.
inline constexpr int kWatchedWithRoot = -2;
// A folder kept without a watch: its stamp proves it unchanged at each search.
inline constexpr int kStamped = -3;

// The watches one root's index holds from the system, and the folder each
// belongs to.
//
// A dropped folder's watch is not taken back at once (each removal queues a
// notice, and a large drop would overflow the system's queue): it turns
// stale, its changes are ignored, and it is taken back a few at a time,
// unless the same folder is watched again at its new place first. One
// folder on disk reached by more than one path of the root (a bind mount)
// has one watch, and what it reports holds for every path.
class WatchBook {
public:
    explicit WatchBook(std::shared_ptr<ChangeWatcher> watcher) : watcher_(std::move(watcher)) {}

    bool covers_subtree() const { return watcher_->covers_subtree(); }
    enum class Watched : std::uint8_t {
        Yes,
        NoRoom,  // the share is used up, or the system refused for its limit
        Refused, // for any other reason (no read access)
    };
    // Watches the folder at path unless a limit says no, setting its
    // folder's watch. Where a limit is met for the root, unusable tells why.
    Watched watch(NameStore &store, std::uint32_t id, const std::string &path, std::string &unusable);
    bool has_room() const { return max_watches == 0 || watches_ < max_watches; }
    // The folder's watch is no longer its own.
    void forget(NameStore &store, std::uint32_t id);
    // Gives the folder's watch back for the folder to be kept by stamp (or,
    // with none, listed at every search) once the system confirms it gone:
    // what the watch reports until then still applies to the folder. False
    // where the watch is shared with another path, or already on its way.
    bool shed(NameStore &store, std::uint32_t id, std::optional<FolderStamp> stamp);
    // For a watch the system confirms gone: whether it was shed, and the
    // stamp its folder is kept by then.
    std::optional<std::optional<FolderStamp>> take_shed(int watch);
    std::size_t shedding() const { return shed_.size(); }
    // The folders a reported watch speaks for; none for a stale watch.
    void owners_of(int watch, std::vector<std::uint32_t> &out) const;
    // The system gave a watch back: answers whether it was a stale one,
    // then forgotten.
    bool gone_if_stale(int watch);
    // The system gave a live watch back.
    void gone(int watch);
    // Takes back some stale watches, a few at a time so the notices the
    // system queues for them never flood its queue.
    void retire_stale(std::size_t at_most);
    void renumber(const std::vector<std::uint32_t> &renumbered);
    // The system's watches go with the watcher, which goes with the index:
    // taking each back here would only queue a notice for each.
    void clear();

    std::size_t max_watches = 0; // this index's share; 0: no limit of its own
    std::size_t count() const { return watches_; }
    // At most this many of them are stale.
    std::size_t stale_count() const { return std::min(stale_.size(), watches_); }
    std::size_t bytes() const;

private:
    static constexpr std::uint32_t kStale = UINT32_MAX - 1;
    std::uint32_t folder_of(int watch) const
    {
        const std::uint32_t id = to_folder_.find(watch);
        return id == kStale ? kNoFolder : id;
    }

    std::shared_ptr<ChangeWatcher> watcher_;
    WatchMap to_folder_; // the first holder of each
    std::vector<int> stale_;
    // The other holders of a shared watch.
    std::unordered_map<int, std::vector<std::uint32_t>> shared_;
    std::unordered_map<int, std::optional<FolderStamp>> shed_;
    std::size_t watches_ = 0; // held from the system, stale ones included
};

} // namespace finder
