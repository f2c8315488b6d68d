#pragma once

#include "index/arena.h"
#include "index/namescan.h"
#include "walk/dirlister.h"
#include "walk/walker.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace finder {

inline constexpr std::uint32_t kNoFolder = UINT32_MAX;

// Asks for memory a loop will read soon, so it need not wait for it then.
inline void prefetch(const void *at)
{
#if defined(__GNUC__)
    __builtin_prefetch(at);
#else
    (void)at;
#endif
}

// One root's names as they were listed, in three arenas rather than a heap
// object each.
//
// Each folder's files lie in one region of the names arena: a byte of bits
// for each (its extension's number, whether it is a link, struck, folded),
// then their names back to back in listing order, each ended by a zero, then
// the listed spelling of each folded name, in the same order. A name is kept
// as listed wherever folding its ASCII letters lower-cases it, which is
// nearly always, and lower-cased ("folded") otherwise; so one scan of the
// names, folding ASCII letters as it compares, tests every name as the walk
// tests it, and no name is kept twice but a folded one. A folder's own name
// lies in the same arena the same way: as kept, a zero, and the listed
// spelling after it where folded.
//
// Listing a folder again writes a new region and leaves the old one behind;
// what is left behind is counted, and compact() copies what is live into
// fresh arenas, renumbering the folders.
class NameStore {
public:
    enum class State : std::uint8_t { Unlisted, Listed, Failed };
    // 40 bytes; the other parts of the index keep the flags, the store the rest.
    struct Folder {
        // Its file id as its parent's listing gave it; 0: unknown (noted
        // from a notice, or the platform tells none).
        std::uint64_t file_id = 0;
        std::uint32_t parent = kNoFolder;
        std::uint32_t name = 0;       // where its name lies in the names arena
        std::uint32_t files = 0;      // where its files' region begins
        std::uint32_t scan_bytes = 0; // its files' names, zeros included
        std::uint32_t children_begin = 0, children_count = 0;
        int watch = -1; // -1: none
        std::uint32_t file_count : 24 = 0;
        std::uint32_t state_bits : 2 = 0;
        std::uint32_t changed : 1 = 0; // to be listed again before it is answered
        std::uint32_t alive : 1 = 1;
        std::uint32_t appeared : 1 = 0;        // entries noted since it was listed
        std::uint32_t watched_listing : 1 = 0; // its watch was in place when it was listed
        std::uint32_t folded : 1 = 0;          // its name is kept lower-cased, listed after it
        // It is a junction the walk enters, or lies below one: the root's one
        // watch of its subtree does not see what changes there.
        std::uint32_t redirected : 1 = 0;
        State state() const { return static_cast<State>(state_bits); }
        void set_state(State state) { state_bits = static_cast<std::uint32_t>(state); }
    };
    static constexpr std::uint32_t kMaxFiles = (1u << 24) - 1;
    // A file's bits: its extension's number (see extension_id()), then flags.
    static constexpr std::uint8_t kExtension = 0x1f;
    static constexpr std::uint8_t kLink = 0x20;   // its kind is looked up again when it is a hit
    static constexpr std::uint8_t kGone = 0x40;   // struck since its folder was listed
    static constexpr std::uint8_t kFolded = 0x80; // kept lower-cased; its listed spelling follows the names

    // A folder's files, as a search reads them. The names are followed by
    // FoldedFinder::kSlack readable bytes.
    struct Files {
        const std::uint8_t *bits = nullptr;
        std::string_view names; // each ended by a zero
        const char *listed = nullptr;
        std::uint32_t count = 0;
    };

    explicit NameStore(std::string root);
    const std::string &root() const { return root_; }
    // Holds the root alone, not listed.
    void clear();

    std::uint32_t folder_count() const { return static_cast<std::uint32_t>(folders_.size()); }
    const Folder &folder(std::uint32_t id) const { return folders_[id]; }
    // For the flags, which the other parts keep.
    Folder &folder(std::uint32_t id) { return folders_[id]; }
    std::span<const std::uint32_t> children(std::uint32_t id) const
    {
        return {children_.data() + folders_[id].children_begin, folders_[id].children_count};
    }
    Files files_of(const Folder &folder) const
    {
        const char *region = names_.data() + folder.files;
        return {reinterpret_cast<const std::uint8_t *>(region),
                std::string_view(region + folder.file_count, folder.scan_bytes),
                region + folder.file_count + folder.scan_bytes, folder.file_count};
    }
    // Everything the names arena holds, live or left behind, followed by
    // FoldedFinder::kSlack readable bytes; offsets into it are the records'.
    std::string_view arena_text() const { return {names_.data(), names_.size()}; }
    // A folder's name as kept, ended by a zero and followed by slack.
    const char *kept_text(const Folder &folder) const { return names_.data() + folder.name; }
    std::string_view kept_name(const Folder &folder) const { return kept_text(folder); }
    std::string_view listed_name(const Folder &folder) const
    {
        const std::string_view kept = kept_name(folder);
        return folder.folded ? std::string_view(kept.data() + kept.size() + 1) : kept;
    }
    void lower_name_into(const Folder &folder, std::string &out) const;
    // The listed spelling of file i of files, a folded one.
    static std::string_view listed_of_folded(const Files &files, std::uint32_t i);
    static std::string_view listed_file_name(const Files &files, std::uint32_t i, std::string_view kept)
    {
        return files.bits[i] & kFolded ? listed_of_folded(files, i) : kept;
    }
    std::uint32_t live_files(const Folder &folder) const;
    std::string path_of(std::uint32_t id) const;
    void path_into(std::uint32_t id, std::string &out);

    // Lookups by name, for the changes the system reports. A listed
    // subfolder by its listed name:
    std::uint32_t find_listed_child(std::uint32_t id, std::string_view name);
    // Strikes the file listed as name; false if the folder holds none.
    bool strike(std::uint32_t id, std::string_view name, const Walker &walker);
    // Folders with at least this many files find them by name through a
    // table, once looked through more than table_after_lookups times between
    // two calls of start_lookups().
    std::uint32_t hash_files_from = 256;
    std::uint32_t table_after_lookups = 4;
    void start_lookups() { lookups_.clear(); }

    // What appeared in a listed folder since it was listed, noted rather
    // than listing the folder again at once (see RootIndex).
    struct Appeared {
        std::vector<std::string> files;     // names, lower-cased; of files or of entries of unknown kind
        std::vector<std::uint32_t> folders; // folders not yet placed among its subfolders
        // Whether each came by a move rather than being made there: the
        // system folds a report of a move that repeats the one before it into
        // that one, so what moved in may have moved in twice.
        std::vector<bool> files_moved, folders_moved;
    };
    // How many of either a folder notes before it is simply listed again; a
    // large folder notes files up to an eighth of what it holds.
    static constexpr std::size_t kMaxAppeared = 64;
    const Appeared &appeared(std::uint32_t id) const { return appeared_.at(id); }
    void note_appeared(std::uint32_t id, std::string_view name, bool folder, bool moved,
                       const Walker &walker);
    // Whether a noted folder came by a move; a placed folder is not noted.
    bool noted_folder_was_moved(std::uint32_t id, std::uint32_t child) const;
    // Forgets the file noted by the lower-cased name if it was made where it
    // is noted, or moved there and gone_now() tells nothing stands there now.
    bool forget_noted_file(std::uint32_t id, std::string_view lower_name,
                           const std::function<bool()> &gone_now);
    void forget_appeared(std::uint32_t id);
    // The noted subfolders that are still there, the notes forgotten.
    void take_noted_folders(std::uint32_t id, std::vector<std::uint32_t> &out);

    // The whole tree below a folder, noted subfolders included.
    std::uint32_t find_child(std::uint32_t id, std::string_view listed_name);
    // Whether the folder holds, has noted or may hold under another
    // spelling an entry whose name lower-cases to lower_name.
    bool holds_name(std::uint32_t id, std::string_view lower_name);
    // To be listed again; the folders noted keep what is known below them.
    void list_again(std::uint32_t id);
    void mark_subtree_changed(std::uint32_t id);
    // The folder turned out to be a junction: it and all below it are
    // redirected, and listed again.
    void mark_subtree_redirected(std::uint32_t id);
    // Drops the folder and all below it, calling on_drop on each first.
    void drop_subtree(std::uint32_t id, const std::function<void(std::uint32_t)> &on_drop);

    // A folder below parent, not listed, not among its children: the caller
    // places it.
    std::uint32_t add_folder(std::uint32_t parent, std::string_view name, const Walker &walker,
                             std::uint64_t file_id = 0);
    // Whether the listing's names fit the arenas' 32-bit offsets, kept at
    // most at limit bytes, and its files a folder record; if so, room for
    // its records, before any is held by reference.
    bool make_room_for(const DirListing &listing, std::size_t limit);
    // Lets go of the folder's listing: it holds nothing until listed again.
    void forget_listing(std::uint32_t id);
    // Which of old (the folder's subfolders so far) each subfolder of the
    // listing is, in listing order: same tells whether one of the same name
    // is the same folder. kNoFolder: a new one.
    void match_subfolders(const DirListing &listing, const std::vector<std::uint32_t> &old,
                          const std::function<bool(std::uint32_t, const DirListing::Entry &)> &same,
                          std::vector<std::uint32_t> &matched);
    // Writes the listing as the folder's, after forget_listing(): its files,
    // and its subfolders, the matched ones kept, the rest new.
    void keep_listing(std::uint32_t id, const DirListing &listing, const std::vector<std::uint32_t> &matched,
                      const Walker &walker);

    // What is held, capacity included, of the arenas and the lookup tables;
    // of that, what live listings use.
    std::size_t bytes() const;
    std::size_t arena_bytes() const;
    std::size_t live_bytes() const { return used_bytes() - dead_bytes_; }
    std::size_t live_entries() const { return live_entries_; }
    std::size_t live_folders() const { return live_folders_; }
    // Once what no listing refers to reaches half of what is live, or the
    // arenas hold twice it, copying the live part costs a constant per byte
    // appended; urgent: once it reaches what is live, or they hold thrice it.
    bool worth_compacting(std::size_t from_bytes, bool urgent = false) const;
    // Copies what is live into fresh arenas; answers each old id's new one
    // (kNoFolder for the dropped). New ids keep the old ones' order, so the
    // root stays 0 and a folder's children stay in listing order.
    std::vector<std::uint32_t> compact();

private:
    template <typename Fn>
    void for_each_child(std::uint32_t id, Fn &&fn) const;
    // Calls fn on each live folder of the subtree, after taking its children.
    template <typename Fn>
    void for_each_in_subtree(std::uint32_t id, Fn &&fn);
    struct FileSlot {
        std::uint32_t index = kNoFolder;
        std::uint32_t offset = 0;
    };
    std::uint32_t keep_folder_name(std::string_view name, const Walker &walker, bool &folded);
    void keep_files(Folder &folder, const DirListing &listing, const Walker &walker);
    std::size_t name_bytes(const Folder &folder) const
    {
        const std::size_t kept = kept_name(folder).size() + 1;
        return kept + (folder.folded ? listed_name(folder).size() + 1 : 0);
    }
    // A search reads the names FoldedFinder::find_padded() reads, so that
    // much past the last is always committed.
    void keep_slack() { names_.make_room(FoldedFinder::kSlack); }
    std::size_t used_bytes() const
    {
        return names_.size() + children_.size() * sizeof(std::uint32_t) + folders_.size() * sizeof(Folder);
    }
    // What a folder's listing holds in the arenas, struck files left out
    // (they were counted when struck).
    std::size_t listing_bytes(const Folder &folder) const;
    // The folder's files by lower-cased name: open addressing over their
    // numbers and places among its names, made when first asked, dropped
    // when it is listed again.
    const std::vector<FileSlot> &file_table(std::uint32_t id);
    // Calls fn(files, i, kept name) on each file not struck whose
    // lower-cased name is lower_name, until it answers true.
    template <typename Fn>
    bool find_lower(std::uint32_t id, std::string_view lower_name, Fn &&fn);

    std::string root_;
    Arena<char> names_;
    Arena<std::uint32_t> children_;
    Arena<Folder> folders_;
    std::size_t live_entries_ = 0;
    std::size_t live_folders_ = 0;
    std::size_t dead_bytes_ = 0;
    // Subfolders by name, for folders with many: open addressing over the
    // children's own names, made when first asked and dropped when the folder
    // is listed again.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> child_tables_;
    std::unordered_map<std::uint32_t, std::vector<FileSlot>> file_tables_;
    std::unordered_map<std::uint32_t, std::uint32_t> lookups_;
    std::unordered_map<std::uint32_t, Appeared> appeared_;
    std::vector<std::uint32_t> chain_;
    std::string scratch_, scratch_kept_, scratch_listed_, scratch_table_;
};

// The system-file filter's whitelist and every extension a file-type label
// names, numbered from 1, so a filter is a bit test on a kept number.
std::uint8_t extension_id(std::string_view lower_ext);

} // namespace finder
