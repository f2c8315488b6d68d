#pragma once

#include "index/changewatcher.h"
#include "index/nameindex.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace finder {

inline constexpr std::uint32_t kNoFolder = UINT32_MAX;
// The watch of a folder that the root's watch of the whole subtree covers.
inline constexpr int kWatchedWithRoot = -2;

// One root's names. Entries live in a few arenas in listing order, not one
// heap object each: the lower-cased names of a folder's files lie back to
// back, so a search scans them as one block.
//
// A folder is not listed again for every change reported in it. An entry that
// went away is struck from its listing. A file that appeared is noted by name,
// a folder that appeared is listed and searched on its own, and the folder that
// holds them is listed again only once a search could find that file or finds
// something in that folder, since only then does their place among the others
// matter. This relies on what every file system trusted here does (hash,
// B-tree, offset or slot order): adding or removing entries leaves the others
// in the order they were listed.
class RootIndex {
public:
    RootIndex(std::string root, std::shared_ptr<ChangeWatcher> watcher);

    const std::string &root() const { return root_; }

    // A name as kept: lower-cased always, as listed only where that differs.
    struct Name {
        std::uint32_t lower = 0;
        std::uint32_t listed = kSameAsLower;
        std::uint16_t lower_size = 0;
        std::uint16_t listed_size = 0;
        static constexpr std::uint32_t kSameAsLower = UINT32_MAX;
    };
    struct File {
        Name name;
        std::uint8_t ext = 0; // see extension_id(); 0: none of those
        bool link = false;    // its kind is looked up again when it is a hit
        bool gone = false;    // removed since its folder was listed
    };
    enum class State : std::uint8_t { Unlisted, Listed, Failed };
    struct Folder {
        Name name;
        std::uint32_t parent = kNoFolder;
        std::uint32_t files_begin = 0, files_count = 0;
        std::uint32_t children_begin = 0, children_count = 0;
        int watch = -1; // -1: none
        State state = State::Unlisted;
        bool changed = false; // to be listed again before it is answered
        bool alive = true;
        bool appeared = false; // entries noted in appeared_ since it was listed
    };
    // What appeared in a listed folder since it was listed.
    struct Appeared {
        std::vector<std::string> files;     // names, as listed; of files or of entries of unknown kind
        std::vector<std::uint32_t> folders; // folders not yet placed among its subfolders
    };
    // How many of either a folder notes before it is simply listed again.
    static constexpr std::size_t kMaxAppeared = 64;

    // Worker side. Marks what the changes reported for listing again; answers
    // false, keeping what it did not get to, when stopped.
    bool apply_changes(const std::atomic<bool> &stop, const Walker &walker);
    // Watches and lists the folder again; false if it cannot be listed.
    bool refresh(std::uint32_t id, const std::string &path, DirLister &lister, const Walker &walker);
    std::string_view lower(const Name &n) const { return {lower_.data() + n.lower, n.lower_size}; }
    std::string_view listed(const Name &n) const
    {
        return n.listed == Name::kSameAsLower ? lower(n)
                                              : std::string_view(listed_.data() + n.listed, n.listed_size);
    }
    void clear();
    std::size_t bytes() const;
    const Appeared &appeared(std::uint32_t id) const { return appeared_.at(id); }

    // Interface side, while the store holds it.
    std::vector<Change> changes; // reported since the last search
    std::size_t max_watches = 0; // this index's share
    std::size_t budget_bytes = 0;
    std::string unusable; // why this root must be walked from now on
    std::size_t watch_count() const { return watches_; }
    int root_watch() const { return folders_.empty() ? -1 : folders_[0].watch; }

    std::string root_;
    std::shared_ptr<ChangeWatcher> watcher_;
    std::string lower_, listed_;
    std::vector<File> files_;
    std::vector<std::uint32_t> children_;
    std::vector<Folder> folders_;
    // Watch ids are small numbers handed out in turn, so a vector maps them.
    std::vector<std::uint32_t> watch_to_folder_;
    std::size_t watches_ = 0;
    std::uint32_t folder_of_watch(int watch) const
    {
        return watch >= 0 && std::size_t(watch) < watch_to_folder_.size()
                   ? watch_to_folder_[std::size_t(watch)]
                   : kNoFolder;
    }
    std::size_t live_entries_ = 0;
    std::size_t live_folders_ = 0;
    std::size_t listed_last_ = 0;

private:
    Name keep_name(std::string_view name, const Walker &walker);
    std::uint32_t find_named(std::uint32_t begin, std::uint32_t count, std::string_view name) const;
    std::uint32_t find_child(std::uint32_t id, std::string_view name) const;
    void mark_subtree_changed(std::uint32_t id);
    void drop_subtree(std::uint32_t id);
    void forget_watch(Folder &folder, std::uint32_t id);
    template <typename Fn>
    void for_each_child(std::uint32_t id, Fn &&fn) const;
    // Calls fn on each live folder of the subtree, after taking its children.
    template <typename Fn>
    void for_each_in_subtree(std::uint32_t id, Fn &&fn);
    void list_again(std::uint32_t id);
    void forget_appeared(std::uint32_t id);
    void note_appeared(std::uint32_t id, std::string_view name, bool folder, const Walker &walker);
    void strike(std::uint32_t id, std::string_view name);

    std::unordered_map<std::uint32_t, Appeared> appeared_;
    DirListing listing_;
    std::vector<std::uint32_t> old_; // a folder's subfolders before it is listed again
    std::string scratch_;
};

// The system-file filter's whitelist and every extension a file-type label
// names, numbered from 1, so a filter is a bit test on a kept number.
std::uint8_t extension_id(std::string_view lower_ext);

} // namespace finder
