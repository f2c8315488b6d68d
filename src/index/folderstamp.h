#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// What lets a folder be listed first and watched afterwards: the file system
// stamps a folder's change time at every change of its entries or of its
// attributes, so a folder whose stamp is older than its listing was not
// changed between the listing and the watch.

namespace finder {

struct FolderStamp {
    std::uint64_t id = 0;     // the file id, as a listing's "." gives it
    std::int64_t changed = 0; // the change time, in nanoseconds since the epoch
    std::int64_t born = 0;    // the birth time, where the file system keeps one; 0 otherwise
    bool operator==(const FolderStamp &) const = default;
};

// A folder below the root as a search reaches it: the folders its path runs
// through, from the root's first subfolder down to it, and where each one's
// name ends in path.
struct FolderPath {
    std::span<const std::uint32_t> folders;
    std::span<const std::size_t> ends;
    std::string_view path;
    std::size_t first_name = 0; // where the first folder's name begins in path
    std::string_view name(std::size_t i) const
    {
        const std::size_t begin = i == 0 ? first_name : ends[i - 1] + 1;
        return path.substr(begin, ends[i] - begin);
    }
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
    // The same, of the last folder of path, examined relative to the
    // nearest folder above it held open. Held open are the root and each
    // folder examined with hold, for the folders below it, until a call
    // reaches elsewhere; a search calls in its own order, depth first.
    virtual std::optional<FolderStamp> stamp_along(const FolderPath &path, bool hold) = 0;
    // Lets go of the folders held open (at the end of each search: the
    // folders' numbers change when the index is compacted).
    virtual void let_go() = 0;
};

// What examining a folder told, and the stamp to trust from it: none where
// the folder's change time may be whole seconds and nothing vouches for finer.
struct StampReading {
    std::uint64_t id = 0;
    std::int64_t changed = 0;
    bool has_birth_time = false;
    std::int64_t born = 0;
};
inline std::optional<FolderStamp> trusted_stamp(const StampReading &reading, bool needs_birth_time)
{
    if (needs_birth_time && !reading.has_birth_time)
        return std::nullopt;
    return FolderStamp{reading.id, reading.changed, reading.has_birth_time ? reading.born : 0};
}

// The clock of the file system holding root; none where its folders are
// always watched before they are listed. A folder kept without a watch is
// proven unchanged by its stamp, which the same rule makes exact: a change
// made after the folder was listed is stamped no earlier than the clock read
// before its listing, later than the stamp kept, so it never equals it.
std::unique_ptr<ChangeClock> make_change_clock(const std::string &root);

// Whether the file system holding root stamps every folder change finely
// enough, and keeps the stamp, for its folders to be watched after listing.
bool stamps_folder_changes(const std::string &root);

} // namespace finder
