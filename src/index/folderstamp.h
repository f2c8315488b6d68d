#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// What lets a folder be listed first and watched afterwards: the file system
// stamps a folder's change time at every change of its entries or of its
// attributes, so a folder whose stamp is older than its listing was not
// changed between the listing and the watch.

namespace finder {

struct FolderStamp {
    std::uint64_t id = 0;     // the file id, as a listing's "." gives it
    std::int64_t changed = 0; // the change time, in nanoseconds since the epoch
};

// The clock folders' change times are stamped with.
class ChangeClock {
public:
    virtual ~ChangeClock() = default;
    // Now, in nanoseconds since the epoch, as a change made now would be stamped.
    virtual std::int64_t now() = 0;
    // How much earlier than the moment of a change its stamp may read.
    virtual std::int64_t resolution() const = 0;
    // Whether the clock was set since this was last asked, or since it was
    // made, in a way that may have it stamp a later change earlier than
    // now(): stamps made across such a setting cannot be compared with now().
    virtual bool was_set() = 0;
    // The stamp of the folder at path, a link not followed; nothing if it
    // cannot be examined or its change time is not stamped finely enough to
    // tell (on one file system, some folders may be and others not).
    virtual std::optional<FolderStamp> stamp(const std::string &path) = 0;
};

// What examining a folder told, and the stamp to trust from it: none where
// the folder's change time may be whole seconds and nothing vouches for finer.
struct StampReading {
    std::uint64_t id = 0;
    std::int64_t changed = 0;
    bool has_birth_time = false;
};
inline std::optional<FolderStamp> trusted_stamp(const StampReading &reading, bool needs_birth_time)
{
    if (needs_birth_time && !reading.has_birth_time)
        return std::nullopt;
    return FolderStamp{reading.id, reading.changed};
}

// The clock of the file system holding root; none where its folders are
// always watched before they are listed.
std::unique_ptr<ChangeClock> make_change_clock(const std::string &root);

// Whether the file system holding root stamps every folder change finely
// enough, and keeps the stamp, for its folders to be watched after listing.
bool stamps_folder_changes(const std::string &root);

} // namespace finder
