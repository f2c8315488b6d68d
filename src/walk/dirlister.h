#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace finder {

// How the walk treats a listed entry.
enum class EntryKind : std::uint8_t {
    File,   // examined: files, links to files, dangling links, unknown kinds
    Folder, // entered
    Skip,   // neither: links to folders, folders on another device
};

// One folder's complete listing. Names are UTF-8, kept in one buffer so a
// listing costs no allocation per entry.
class DirListing {
public:
    struct Entry {
        // Its file id as the listing gives it (d_ino); 0 where the platform
        // tells none. The index knows by it that a folder of a name is still
        // the one it listed there.
        std::uint64_t id;
        std::uint32_t offset;
        std::uint16_t size; // no platform has names of 64 KiB
        EntryKind kind;
        // A symbolic link, whose kind follows its target: a name index must
        // look again, since the target can change without its folder changing.
        bool link : 1;
        // A folder the platform redirects (a junction): what lies below it is
        // changed elsewhere.
        bool redirect : 1;
    };

    void clear()
    {
        names_.clear();
        entries_.clear();
        self = 0;
    }
    void add(std::string_view name, EntryKind kind, bool link = false, bool redirect = false,
             std::uint64_t id = 0)
    {
        entries_.push_back({id, static_cast<std::uint32_t>(names_.size()),
                            static_cast<std::uint16_t>(name.size()), kind, link, redirect});
        names_.append(name);
    }
    const std::vector<Entry> &entries() const { return entries_; }
    std::string_view name(const Entry &e) const { return {names_.data() + e.offset, e.size}; }

    // The listed folder's own file id as its "." entry gave it; 0 where the
    // platform tells none. A folder listed before it was watched is known by
    // it afterwards to be the folder that was listed.
    std::uint64_t self = 0;

private:
    std::string names_;
    std::vector<Entry> entries_;
};

// Whether a folder can be listed and what lies below it reached.
struct FolderAccess {
    bool list = false;
    bool enter = false;
};

// An entry of a folder as it stands now.
enum class EntryNow : std::uint8_t {
    Gone,    // nothing stands under its name, or its folder is gone
    Folder,  // a folder, or a link that leads to one
    Other,   // anything else, a dangling link among them
    Unknown, // cannot be told
};

// The seam between the walk and the operating system.
class DirLister {
public:
    virtual ~DirLister() = default;
    // Lists the folder at path completely into out, without "." and "..".
    // Answers false, whatever out holds, when the folder cannot be listed,
    // at once or part way.
    virtual bool list(const std::string &path, DirListing &out) = 0;
    // What list() would make of the folder at path now, short of listing it;
    // nothing where the platform cannot tell.
    virtual std::optional<FolderAccess> access(const std::string &path)
    {
        (void)path;
        return std::nullopt;
    }
    // What stands under name in the folder at folder now. The walk asks the
    // open folder, so an entry's own path may be longer than the system takes
    // whole; this asks the same way where the platform can.
    virtual EntryNow entry_now(const std::string &folder, std::string_view name);
};

// The platform's lister for a walk below root. It keeps the walk on the file
// system that holds root.
std::unique_ptr<DirLister> make_platform_lister(const std::string &root);

} // namespace finder
