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

// The clock folders' change times are stamped with.
class ChangeClock {
public:
    virtual ~ChangeClock() = default;
    // Now, in nanoseconds since the epoch, as a change made now would be stamped.
    virtual std::int64_t now() = 0;
    // How much earlier than the moment of a change its stamp may read.
    virtual std::int64_t resolution() const = 0;
    // Whether the clock was set since this was last asked, or since it was
    // made: stamps made across a setting cannot be compared with now().
    virtual bool was_set() = 0;
};

// The platform's clock; none where folders are always watched before they are listed.
std::unique_ptr<ChangeClock> make_change_clock();

struct FolderStamp {
    std::uint64_t id = 0;     // the file id, as a listing's "." gives it
    std::int64_t changed = 0; // the change time, in nanoseconds since the epoch
};
// The stamp of the folder at path, a link not followed; nothing if it cannot be examined.
std::optional<FolderStamp> folder_stamp(const std::string &path);

// Whether the file system holding root stamps every folder change finely
// enough, and keeps the stamp, for its folders to be watched after listing.
bool stamps_folder_changes(const std::string &root);

} // namespace finder
