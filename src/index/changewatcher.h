#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QObject;

namespace finder {

// What the system reported of one watched folder.
enum ChangeFlag : std::uint32_t {
    kChangeCreated = 1u << 0,
    kChangeDeleted = 1u << 1,
    kChangeMovedFrom = 1u << 2,
    kChangeMovedTo = 1u << 3,
    kChangeAttributes = 1u << 4,  // permissions, ownership: listable or not may change
    kChangeSelfGone = 1u << 5,    // the watched folder itself was deleted or moved
    kChangeWatchGone = 1u << 6,   // the system dropped the watch
    kChangeMayBeFolder = 1u << 7, // the entry named is a folder, or may be one
    kChangeOverflow = 1u << 8,    // the system lost changes: nothing can be vouched for
    kChangeUnmounted = 1u << 9,   // the file system under the watch went away
    kChangeFolder = 1u << 10,     // the entry named is a folder, as the system knows
};

struct Change {
    int watch = -1; // the watched folder's id; -1 for an overflow
    std::uint32_t what = 0;
    std::string name; // the entry within that folder; empty: the folder itself
};

// The seam between the index and the system's change notifications: one
// watcher per indexed root. watch() and unwatch() are called by the search
// worker, handle() and read() by the interface thread; the two sides share
// only the system's own object, so no lock is needed.
class ChangeWatcher {
public:
    virtual ~ChangeWatcher() = default;

    // Interface side, once, before the first search: a watcher of a whole
    // subtree starts on root here. False: root cannot be watched.
    virtual bool watch_root(const std::string &root)
    {
        (void)root;
        return true;
    }
    // Whether watch_root() already covers every folder below root, so the
    // folders need no watch of their own.
    virtual bool covers_subtree() const { return false; }

    // Starts watching the folder at path, before it is listed, so no change
    // made after its listing can be missed. Answers the watch's id, or -1;
    // limit then tells whether the system's limit on watches was the cause.
    // Below the root, a link is not followed.
    virtual int watch(const std::string &path, bool root, bool &limit) = 0;
    virtual void unwatch(int id) = 0;

    // What turns signalled when changes wait: a descriptor that turns
    // readable, or on Windows an event handle.
    virtual std::intptr_t handle() const = 0;
    // Appends every change waiting, without blocking.
    virtual void read(std::vector<Change> &into) = 0;
};

// The platform's watcher, or none where the platform has no reliable one.
std::unique_ptr<ChangeWatcher> make_change_watcher();

// Calls ready on the interface thread whenever the watcher has changes
// waiting, for as long as the object it answers lives.
std::unique_ptr<QObject> notify_changes(ChangeWatcher &watcher, std::function<void()> ready);

// How many folders one process may watch, as the system says; 0 if unknown.
std::size_t system_watch_limit();

// Why the file system holding root cannot be trusted to report every change
// (remote, FUSE, or of a kind not known to), or nothing if it can. Also
// nothing when root cannot be examined at all: a walk then finds nothing.
std::optional<std::string> unreliable_file_system(const std::string &root);

// How many files and folders the file system holding root has in all, as it
// says; 0 where it does not say. No root holds more.
std::uint64_t entries_on_file_system(const std::string &root);

// The device and node of root, to tell whether its path still leads to the
// folder that was indexed; nothing if root cannot be examined.
std::optional<std::pair<std::uint64_t, std::uint64_t>> folder_identity(const std::string &root);

} // namespace finder
