/*
 * Keeps a tree of listed folders in three growing arenas: zero-ended names, child ids and folder
 * records, where a folder's id is its index and the root is 0. A fresh listing is laid out by
 * keep_listing after forget_listing has discounted the old one. Later changes only flag files as
 * struck or folders as dead, or note new names beside the listing, while dead_bytes_ counts what
 * that wastes. When worth_compacting says so, compact copies the live parts into new arenas and
 * renumbers every folder. Lookups scan the names directly, or go through hash tables built on
 * demand and thrown away with the listing they index.
 */
#include "index/namestore.h"

#include "paths/extension.h"
#include "paths/pathrules.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <unordered_map>

namespace finder {
namespace {

// A file's bits hold its extension's place in this list plus one, so reordering the list changes
// what bits already kept mean. Entries are lower-case with their dot, and extension_id's length
// test must cover the shortest and the longest of them.
constexpr std::array<std::string_view, 19> kKnownExtensions = {
    ".txt", ".doc", ".docx", ".pdf",  ".md",  ".jpg", ".jpeg", ".png", ".gif", ".bmp",
    ".mp3", ".wav", ".ogg",  ".flac", ".mp4", ".avi", ".mov",  ".mkv", ".wmv"};
static_assert(kKnownExtensions.size() <= NameStore::kExtension, "an extension's number fits a file's bits");

// An extension of at most seven bytes as one number, its length in the top byte.
constexpr std::uint64_t extension_key(std::string_view ext)
{
    // Starting from the length keeps texts of different lengths apart. ".md" gives 0x032E6D64: 3,
    // then the bytes of '.', 'm' and 'd'.
    std::uint64_t key = ext.size();
    for (const char c : ext)
        key = key << 8 | static_cast<unsigned char>(c);
    return key;
}

// Worked out at compile time in the order of kKnownExtensions, so a key's index serves as the
// extension's index.
constexpr auto kKnownKeys = [] {
    std::array<std::uint64_t, kKnownExtensions.size()> keys{};
    for (std::size_t i = 0; i < keys.size(); ++i)
        keys[i] = extension_key(kKnownExtensions[i]);
    return keys;
}();

} // namespace

// Expects the extension lower-cased and with its dot. Returns 0 for one not in the list, otherwise
// its index plus one: ".md" is at index 4 and gives 5.
std::uint8_t extension_id(std::string_view lower_ext)
{
    // Most names have none of these; their length tells at once. A number
    // each compares faster than the texts, once for every file listed.
    if (lower_ext.size() < 3 || lower_ext.size() > 5)
        return 0;
    const std::uint64_t key = extension_key(lower_ext);
    for (std::size_t i = 0; i < kKnownKeys.size(); ++i) {
        if (kKnownKeys[i] == key)
            return static_cast<std::uint8_t>(i + 1);
    }
    return 0;
}

NameStore::NameStore(std::string root) : root_(std::move(root))
{
    clear();
}

// Also sets up a new store. The root record must exist at index 0 before anything else, since
// chains of parents end at id 0 and the other methods index folders_ without checking.
void NameStore::clear()
{
    names_ = {};
    children_ = {};
    folders_ = {};
    child_tables_.clear();
    file_tables_.clear();
    lookups_.clear();
    appeared_.clear();
    folders_.emplace_back(); // the root, not listed yet
    live_entries_ = 0;
    live_folders_ = 1;
    dead_bytes_ = 0;
}

std::size_t NameStore::arena_bytes() const
{
    return names_.capacity() + children_.capacity() * sizeof(std::uint32_t) +
           folders_.capacity() * sizeof(Folder);
}

// An estimate: the arenas by capacity, plus the side tables with a fixed allowance for each map
// entry.
std::size_t NameStore::bytes() const
{
    std::size_t tables = 0;
    for (const auto &[id, table] : child_tables_)
        tables += table.capacity() * sizeof(std::uint32_t) + 32;
    for (const auto &[id, table] : file_tables_)
        tables += table.capacity() * sizeof(FileSlot) + 32;
    std::size_t noted = 0;
    for (const auto &[id, appeared] : appeared_) {
        noted += 48 + appeared.folders.capacity() * sizeof(std::uint32_t) +
                 appeared.files.capacity() * sizeof(std::string);
        // A noted name of up to 15 bytes is taken to lie inside its string object, already counted
        // above; a longer one adds its own block and the ending zero.
        for (const std::string &name : appeared.files)
            noted += name.capacity() > 15 ? name.capacity() + 1 : 0;
    }
    return arena_bytes() + tables + noted;
}

// Returns the offset of the name in names_. When folding ASCII alone gives the lower-cased name,
// one spelling is kept: "Docs", or "Café" if it lowers to "café". Otherwise, as for "Été" lowered
// to "été", folded is set and the lower-cased spelling goes first, the listed one right behind it.
std::uint32_t NameStore::keep_folder_name(std::string_view name, const Walker &walker, bool &folded)
{
    const std::uint32_t at = static_cast<std::uint32_t>(names_.size());
    folded = false;
    if (!is_ascii_text(name)) {
        scratch_kept_.clear();
        walker.lower_into(name, scratch_kept_);
        folded = !equals_folded(name, scratch_kept_);
    }
    if (folded) {
        names_.append(scratch_kept_);
        names_.push_back('\0');
    }
    names_.append(name);
    names_.push_back('\0');
    keep_slack();
    return at;
}

// A folded folder's kept name is already lower-cased in full; any other needs just its ASCII
// letters folded.
void NameStore::lower_name_into(const Folder &folder, std::string &out) const
{
    if (folder.folded)
        out.append(kept_name(folder));
    else
        append_folded(kept_name(folder), out);
}

// File i must itself be folded, or the spelling found belongs to another file or to none.
std::string_view NameStore::listed_of_folded(const Files &files, std::uint32_t i)
{
    // The listed spellings follow the names, one for each folded file before it.
    std::uint32_t before = 0;
    // Struck files count too, because striking leaves their spelling in place. With files 1 and 4
    // folded, file 4 has one before it, so one spelling is skipped.
    for (std::uint32_t j = 0; j < i; ++j)
        before += files.bits[j] & kFolded ? 1 : 0;
    const char *at = files.listed;
    for (; before > 0; --before)
        at += std::strlen(at) + 1;
    return at;
}

// Lays a folder's files out as one region of names_: a byte of bits for each file, then the
// zero-ended names in the same order, then the listed spellings of the folded ones. Links count as
// files whatever they point to, so keep_listing leaves them out of the subfolders.
void NameStore::keep_files(Folder &folder, const DirListing &listing, const Walker &walker)
{
    std::uint32_t count = 0;
    std::size_t bytes = 0;
    for (const auto &entry : listing.entries()) {
        // Must pick the same entries as the second loop below, since count fixes how many bytes of
        // bits lie ahead of the names.
        if (entry.kind == EntryKind::File || entry.link) {
            ++count;
            bytes += entry.size + 1u;
        }
    }
    // Most names are kept as listed: room for them at once.
    names_.make_room(count + bytes);
    const std::size_t region = names_.size();
    // The bits are reserved now and filled in by index as each name is classified; an index stays
    // good even if a later append moves the arena.
    names_.extend(count);
    scratch_listed_.clear();
    std::uint32_t i = 0;
    for (const auto &entry : listing.entries()) {
        if (entry.kind != EntryKind::File && !entry.link)
            continue;
        const std::string_view name = listing.name(entry);
        std::uint8_t bits = entry.link ? kLink : 0;
        std::string_view ext;
        char folded_ext[8];
        bool as_listed = is_ascii_text(name);
        if (!as_listed) {
            scratch_kept_.clear();
            walker.lower_into(name, scratch_kept_);
            as_listed = equals_folded(name, scratch_kept_);
        }
        if (as_listed) {
            names_.append(name);
            // Only the extension's own letters need folding to number it.
            const std::string_view listed_ext = file_extension(name);
            // A longer extension leaves ext empty and is numbered 0, as extension_id would number
            // it anyway.
            if (listed_ext.size() <= sizeof(folded_ext)) {
                for (std::size_t k = 0; k < listed_ext.size(); ++k)
                    folded_ext[k] = fold_ascii(listed_ext[k]);
                ext = std::string_view(folded_ext, listed_ext.size());
            }
        } else {
            names_.append(scratch_kept_);
            ext = file_extension(std::string_view(scratch_kept_));
            bits |= kFolded;
            // Set aside until all names are written, so that the block searched holds only the
            // kept names, with no second spelling between them.
            scratch_listed_.append(name);
            scratch_listed_.push_back('\0');
        }
        names_.push_back('\0');
        names_[region + i++] = static_cast<char>(bits | extension_id(ext));
    }
    const std::size_t scan_end = names_.size();
    names_.append(scratch_listed_);
    // Searches of the last names read past their end, so readable bytes must follow whatever was
    // appended last.
    keep_slack();
    folder.files = static_cast<std::uint32_t>(region);
    folder.file_count = count;
    // Covers the names and their zeros only. For "a.txt" and "B" the region takes 2 bytes of bits
    // and 6 + 2 of names, so this is 8.
    folder.scan_bytes = static_cast<std::uint32_t>(scan_end - region - count);
}

// The bytes that become dead if this listing is given up. Struck files are left out because strike
// has already added theirs to dead_bytes_; counting them again would make the live size too small.
std::size_t NameStore::listing_bytes(const Folder &folder) const
{
    std::size_t held = folder.children_count * sizeof(std::uint32_t);
    const Files files = files_of(folder);
    const char *name = files.names.data();
    const char *listed = files.listed;
    for (std::uint32_t i = 0; i < files.count; ++i) {
        const std::size_t size = std::strlen(name) + 1;
        std::size_t listed_size = 0;
        // The listed spelling is stepped over even for a struck file, or the following folded
        // files would be measured by the wrong text.
        if (files.bits[i] & kFolded) {
            listed_size = std::strlen(listed) + 1;
            listed += listed_size;
        }
        if (!(files.bits[i] & kGone))
            held += 1 + size + listed_size;
        name += size;
    }
    return held;
}

// Climbs from the folder to the root, then joins the names in reverse. For id 0 the chain is empty
// and the result is root_ itself.
std::string NameStore::path_of(std::uint32_t id) const
{
    std::vector<std::uint32_t> chain;
    for (std::uint32_t at = id; at != 0; at = folders_[at].parent)
        chain.push_back(at);
    std::string path = root_;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        path = join_path(path, listed_name(folders_[*it]));
    return path;
}

// Compares listed spellings exactly, case included. Folders that were dropped stay in the child
// list until the next listing or compaction, hence the test of alive.
std::uint32_t NameStore::find_listed_child(std::uint32_t id, std::string_view name)
{
    const Folder &folder = folders_[id];
    const std::uint32_t *children = children_.data() + folder.children_begin;
    const auto named = [&](std::uint32_t child) {
        return folders_[child].alive && listed_name(folders_[child]) == name;
    };
    if (folder.children_count <= 16) {
        for (std::uint32_t i = 0; i < folder.children_count; ++i) {
            if (named(children[i]))
                return children[i];
        }
    } else {
        // Removing every subfolder of a large folder must not cost the
        // square of their number.
        std::vector<std::uint32_t> &table = child_tables_[id];
        std::size_t mask = 0;
        if (table.empty()) {
            std::size_t size = 32;
            // At least twice as many slots as children, in a power of two: 17 children get 64. So
            // empty slots remain to end each probe, and the mask can stand in for a division.
            while (size < 2 * std::size_t(folder.children_count))
                size *= 2;
            table.assign(size, kNoFolder);
            mask = size - 1;
            for (std::uint32_t i = 0; i < folder.children_count; ++i) {
                std::size_t at = std::hash<std::string_view>{}(listed_name(folders_[children[i]])) & mask;
                while (table[at] != kNoFolder)
                    at = (at + 1) & mask;
                // Dead children are entered too and passed over when looked up. Taking an entry
                // out would break the probe chains running through its slot.
                table[at] = children[i];
            }
        }
        mask = table.size() - 1;
        for (std::size_t at = std::hash<std::string_view>{}(name)&mask; table[at] != kNoFolder;
             at = (at + 1) & mask) {
            if (named(table[at]))
                return table[at];
        }
    }
    return kNoFolder;
}

// file_count includes struck files, so the live ones have to be counted from their bits.
std::uint32_t NameStore::live_files(const Folder &folder) const
{
    std::uint32_t live = 0;
    const std::uint8_t *bits = files_of(folder).bits;
    for (std::uint32_t i = 0; i < folder.file_count; ++i)
        live += bits[i] & kGone ? 0 : 1;
    return live;
}

// Built on first use, keyed by the lower-cased name. It holds struck files as well, so strike need
// not touch it; whoever looks through it must test kGone.
const std::vector<NameStore::FileSlot> &NameStore::file_table(std::uint32_t id)
{
    std::vector<FileSlot> &table = file_tables_[id];
    if (!table.empty())
        return table;
    const Files files = files_of(folders_[id]);
    std::size_t size = 64;
    while (size < 2 * std::size_t(files.count))
        size *= 2;
    table.assign(size, FileSlot{});
    const std::size_t mask = size - 1;
    std::uint32_t offset = 0;
    for (std::uint32_t i = 0; i < files.count; ++i) {
        const std::string_view kept(files.names.data() + offset);
        scratch_table_.clear();
        append_folded(kept, scratch_table_);
        std::size_t at = std::hash<std::string_view>{}(scratch_table_)&mask;
        while (table[at].index != kNoFolder)
            at = (at + 1) & mask;
        // The offset is stored because names vary in length: finding name i otherwise means
        // walking over all those before it.
        table[at] = {i, offset};
        offset += static_cast<std::uint32_t>(kept.size()) + 1;
    }
    return table;
}

// The lower-cased name may fit several files, such as "A.txt" and "a.txt" side by side, so fn can
// answer false to be shown the next. The views it gets point into names_, so it must not append
// there.
template <typename Fn>
bool NameStore::find_lower(std::uint32_t id, std::string_view lower_name, Fn &&fn)
{
    // Calls fn(files, i, kept name) on each file not struck whose lower-cased
    // name is lower_name, until it answers true.
    const Folder &folder = folders_[id];
    const Files files = files_of(folder);
    // A table pays for itself only in a folder looked through again and again.
    if (folder.file_count >= hash_files_from &&
        (file_tables_.count(id) != 0 || ++lookups_[id] > table_after_lookups)) {
        const std::vector<FileSlot> &table = file_table(id);
        const std::size_t mask = table.size() - 1;
        for (std::size_t at = std::hash<std::string_view>{}(lower_name)&mask; table[at].index != kNoFolder;
             at = (at + 1) & mask) {
            const FileSlot slot = table[at];
            const std::string_view kept(files.names.data() + slot.offset);
            if (!(files.bits[slot.index] & kGone) && equals_folded(kept, lower_name) &&
                fn(files, slot.index, kept))
                return true;
        }
        return false;
    }
    // The names lie back to back, each ended by a zero; one kept as listed
    // equals the name once its ASCII letters are folded.
    const FoldedFinder finder(lower_name);
    const std::string_view block = files.names;
    std::uint32_t i = 0;
    std::size_t entry = 0; // where name i begins
    for (std::size_t at = finder.find_padded(block); at != FoldedFinder::npos;
         at = finder.find_padded(block, at + 1)) {
        // A hit counts only if it fills a whole name. Seeking "a.txt" in "ba.txt", "A.txt", the
        // hit at 1 follows a 'b' and is passed over; the one at 7 lies between zeros.
        if ((at != 0 && block[at - 1] != '\0') || block[at + lower_name.size()] != '\0')
            continue;
        // Hits come in rising order, so the walk resumes where it stopped, and all of them
        // together cost one pass over the names. In the example above, entry goes from 0 to 7 and
        // i to 1.
        while (entry < at) {
            entry += std::strlen(block.data() + entry) + 1;
            ++i;
        }
        if (!(files.bits[i] & kGone) && fn(files, i, block.substr(at, lower_name.size())))
            return true;
    }
    return false;
}

// Marks a file as gone without moving anything, so offsets, indexes and tables stay valid. False
// if no live file has exactly this listed spelling.
bool NameStore::strike(std::uint32_t id, std::string_view name, const Walker &walker)
{
    scratch_.clear();
    walker.lower_into(name, scratch_);
    return find_lower(id, scratch_, [&](const Files &files, std::uint32_t i, std::string_view kept) {
        const std::string_view listed = listed_file_name(files, i, kept);
        // The search ignored case, but only the file spelled just so is gone; a neighbour
        // differing in case must stay.
        if (listed != name)
            return false;
        // Must add up to what listing_bytes counts for one file. "Notes.txt", not folded, gives 1
        // + 9 + 1 = 11.
        dead_bytes_ += 1 + kept.size() + 1 + (files.bits[i] & kFolded ? listed.size() + 1 : 0);
        names_[folders_[id].files + i] = static_cast<char>(files.bits[i] | kGone);
        --live_entries_;
        return true;
    });
}

// Like path_of, but reuses the chain and the caller's string, which spares allocations when many
// paths are built.
void NameStore::path_into(std::uint32_t id, std::string &out)
{
    chain_.clear();
    for (std::uint32_t at = id; at != 0; at = folders_[at].parent)
        chain_.push_back(at);
    out.assign(root_);
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
        // A root that already ends in a separator, such as "/", must not get a second one.
        if (out.empty() || !is_separator(out.back()))
            out.push_back(kSeparator);
        out.append(listed_name(folders_[*it]));
    }
}

// Makes the record only; the caller puts the id in a child list or among the noted folders.
// Growing folders_ can move it, so a Folder reference taken before this call must not be used
// after it.
std::uint32_t NameStore::add_folder(std::uint32_t parent, std::string_view name, const Walker &walker,
                                    std::uint64_t file_id)
{
    Folder sub;
    bool folded = false;
    sub.name = keep_folder_name(name, walker, folded);
    sub.folded = folded;
    sub.parent = parent;
    sub.file_id = file_id;
    const std::uint32_t id = static_cast<std::uint32_t>(folders_.size());
    folders_.push_back(sub);
    ++live_folders_;
    return id;
}

// To be asked before the listing is kept: offsets into names_ are 32-bit, and keep_files does not
// check them. On false nothing has been changed.
bool NameStore::make_room_for(const DirListing &listing, std::size_t limit)
{
    std::size_t names = 0, files = 0, folders = 0;
    for (const auto &entry : listing.entries()) {
        names += entry.size + 1u;
        files += entry.kind == EntryKind::File || entry.link ? 1 : 0;
        folders += entry.kind == EntryKind::Folder && !entry.link ? 1 : 0;
    }
    // Lower-casing may lengthen a name, never threefold, and a folded name
    // is kept twice.
    if (names_.size() + files + 4 * names + FoldedFinder::kSlack > limit || files > kMaxFiles)
        return false;
    children_.make_room(folders);
    folders_.make_room(folders);
    return true;
}

// Discounts a folder's listing while the folder and its subfolders live on. The caller must have
// taken the child ids beforehand if it wants to match or drop them, as they can't be reached from
// here afterwards.
void NameStore::forget_listing(std::uint32_t id)
{
    Folder &folder = folders_[id];
    child_tables_.erase(id);
    file_tables_.erase(id);
    // Both sums read the counts, so they come before the zeroing. The zeroed counts then keep a
    // second call from subtracting the same listing twice.
    live_entries_ -= live_files(folder) + folder.children_count;
    dead_bytes_ += listing_bytes(folder);
    folder.file_count = 0;
    folder.scan_bytes = 0;
    folder.children_count = 0;
}

// Pairs the subfolders of a new listing with known ones, so that what is kept below them survives.
// matched gets one id for each subfolder in listing order, or kNoFolder where the name is new or
// same denies it.
void NameStore::match_subfolders(const DirListing &listing, const std::vector<std::uint32_t> &old,
                                 const std::function<bool(std::uint32_t, const DirListing::Entry &)> &same,
                                 std::vector<std::uint32_t> &matched)
{
    matched.clear();
    // The keys are views into names_, so same must not add names while this runs.
    std::unordered_map<std::string_view, std::uint32_t> old_by_name;
    if (old.size() > 16) {
        old_by_name.reserve(old.size());
        for (const std::uint32_t child : old) {
            if (folders_[child].alive)
                old_by_name.emplace(listed_name(folders_[child]), child);
        }
    }
    for (const auto &entry : listing.entries()) {
        if (entry.kind != EntryKind::Folder || entry.link)
            continue;
        const std::string_view name = listing.name(entry);
        std::uint32_t child = kNoFolder;
        if (old.size() > 16) {
            const auto it = old_by_name.find(name);
            child = it == old_by_name.end() ? kNoFolder : it->second;
        } else {
            for (const std::uint32_t candidate : old) {
                if (folders_[candidate].alive && listed_name(folders_[candidate]) == name) {
                    child = candidate;
                    break;
                }
            }
        }
        matched.push_back(child != kNoFolder && same(child, entry) ? child : kNoFolder);
    }
}

// Needs matched from match_subfolders for this very listing, since the two are paired by position.
// An earlier listing must have gone through forget_listing, because its place and counts are
// overwritten here.
void NameStore::keep_listing(std::uint32_t id, const DirListing &listing,
                             const std::vector<std::uint32_t> &matched, const Walker &walker)
{
    keep_files(folders_[id], listing, walker);
    const std::uint32_t children_begin = static_cast<std::uint32_t>(children_.size());
    std::size_t at = 0;
    for (const auto &entry : listing.entries()) {
        if (entry.kind != EntryKind::Folder || entry.link)
            continue;
        std::uint32_t child = matched[at++];
        // A matched folder keeps its id and everything below it; just its file id is refreshed.
        if (child != kNoFolder)
            folders_[child].file_id = entry.id;
        else
            child = add_folder(id, listing.name(entry), walker, entry.id);
        children_.push_back(child);
    }
    // Fetched only now, as add_folder in the loop may have moved the records.
    Folder &folder = folders_[id];
    folder.children_begin = children_begin;
    folder.children_count = static_cast<std::uint32_t>(children_.size()) - children_begin;
    live_entries_ += folder.file_count + folder.children_count;
}

// Listed children first, then noted ones, dead ones included, so fn has to test alive where it
// matters. It must not add folders or children during the walk.
template <typename Fn>
void NameStore::for_each_child(std::uint32_t id, Fn &&fn) const
{
    const Folder &folder = folders_[id];
    for (std::uint32_t i = 0; i < folder.children_count; ++i)
        fn(children_[folder.children_begin + i]);
    if (folder.appeared) {
        for (const std::uint32_t child : appeared_.at(id).folders)
            fn(child);
    }
}

// Walks with a stack of its own, so a deep tree can't exhaust the call stack. Nothing below a dead
// folder is visited.
template <typename Fn>
void NameStore::for_each_in_subtree(std::uint32_t id, Fn &&fn)
{
    std::vector<std::uint32_t> stack{id};
    while (!stack.empty()) {
        const std::uint32_t current = stack.back();
        stack.pop_back();
        if (!folders_[current].alive)
            continue;
        // Children are collected before fn runs, because fn may erase the notes that name them, as
        // drop_subtree does.
        for_each_child(current, [&](std::uint32_t child) { stack.push_back(child); });
        fn(current, folders_[current]);
    }
}

void NameStore::mark_subtree_changed(std::uint32_t id)
{
    for_each_in_subtree(id, [](std::uint32_t, Folder &folder) { folder.changed = true; });
}

void NameStore::mark_subtree_redirected(std::uint32_t id)
{
    for_each_in_subtree(id, [](std::uint32_t, Folder &folder) {
        folder.redirected = true;
        folder.changed = true;
    });
}

// Records and names stay where they are, counted as dead, so other ids remain valid until compact.
void NameStore::drop_subtree(std::uint32_t id, const std::function<void(std::uint32_t)> &on_drop)
{
    for_each_in_subtree(id, [&](std::uint32_t current, Folder &folder) {
        // Called while the folder is still alive and its notes are in place.
        on_drop(current);
        folder.alive = false;
        live_entries_ -= live_files(folder) + folder.children_count;
        dead_bytes_ += listing_bytes(folder) + sizeof(Folder) + name_bytes(folder);
        --live_folders_;
        forget_appeared(current);
        child_tables_.erase(current);
        file_tables_.erase(current);
    });
}

// The flag and the map entry must change together: readers trust the flag and then call at(),
// which throws if the entry is missing.
void NameStore::forget_appeared(std::uint32_t id)
{
    if (folders_[id].appeared) {
        appeared_.erase(id);
        folders_[id].appeared = false;
    }
}

// Gives up on noting single changes and asks for a new listing. The noted files are dropped, but
// noted folders stay with their moved flags.
void NameStore::list_again(std::uint32_t id)
{
    folders_[id].changed = true;
    if (!folders_[id].appeared)
        return;
    // Folders that appeared keep what was listed below them, for the listing
    // to place them.
    Appeared &appeared = appeared_.at(id);
    appeared.files.clear();
    appeared.files_moved.clear();
    if (appeared.folders.empty())
        forget_appeared(id);
}

// Records a name that turned up after the listing. A file is noted by its lower-cased name; a
// folder becomes a full record at once, so things can be kept below it.
void NameStore::note_appeared(std::uint32_t id, std::string_view name, bool folder, bool moved,
                              const Walker &walker)
{
    Appeared &appeared = appeared_[id];
    folders_[id].appeared = true;
    // A large folder may note an eighth of its files: 80000 files allow 10000 notes, if
    // kMaxAppeared is not more. At the limit the new name isn't noted, and the folder is marked
    // for listing instead.
    const std::size_t most =
        folder ? kMaxAppeared : std::max<std::size_t>(kMaxAppeared, folders_[id].file_count / 8);
    if ((folder ? appeared.folders.size() : appeared.files.size()) >= most) {
        list_again(id);
        return;
    }
    if (!folder) {
        scratch_.clear();
        walker.lower_into(name, scratch_);
        appeared.files.push_back(scratch_);
        appeared.files_moved.push_back(moved);
        return;
    }
    appeared.folders.push_back(add_folder(id, name, walker));
    appeared.folders_moved.push_back(moved);
}

bool NameStore::noted_folder_was_moved(std::uint32_t id, std::uint32_t child) const
{
    if (!folders_[id].appeared)
        return false;
    const Appeared &appeared = appeared_.at(id);
    const auto at = std::find(appeared.folders.begin(), appeared.folders.end(), child);
    return at != appeared.folders.end() && appeared.folders_moved[std::size_t(at - appeared.folders.begin())];
}

// A file noted as moved is forgotten only if gone_now confirms it; for others it isn't asked. Just
// the first note of that name goes, so a name noted twice is still held once.
bool NameStore::forget_noted_file(std::uint32_t id, std::string_view lower_name,
                                  const std::function<bool()> &gone_now)
{
    if (!folders_[id].appeared)
        return false;
    Appeared &appeared = appeared_.at(id);
    const auto at = std::find(appeared.files.begin(), appeared.files.end(), lower_name);
    const std::size_t i = std::size_t(at - appeared.files.begin());
    if (at == appeared.files.end() || (appeared.files_moved[i] && !gone_now()))
        return false;
    appeared.files.erase(at);
    appeared.files_moved.erase(appeared.files_moved.begin() + std::ptrdiff_t(i));
    if (appeared.files.empty() && appeared.folders.empty())
        forget_appeared(id);
    return true;
}

// Hands the live noted folders over to out, adding to what it holds. After this no walk from the
// parent reaches them until the caller lists or drops them.
void NameStore::take_noted_folders(std::uint32_t id, std::vector<std::uint32_t> &out)
{
    if (!folders_[id].appeared)
        return;
    for (const std::uint32_t child : appeared_.at(id).folders) {
        if (folders_[child].alive)
            out.push_back(child);
    }
    forget_appeared(id);
}

std::uint32_t NameStore::find_child(std::uint32_t id, std::string_view name)
{
    const std::uint32_t listed = find_listed_child(id, name);
    if (listed != kNoFolder || !folders_[id].appeared)
        return listed;
    for (const std::uint32_t child : appeared_.at(id).folders) {
        if (folders_[child].alive && listed_name(folders_[child]) == name)
            return child;
    }
    return kNoFolder;
}

// Tells whether any live subfolder, noted file or listed file has this name regardless of case,
// unlike find_child. The file search, which may scan the whole folder, comes last.
bool NameStore::holds_name(std::uint32_t id, std::string_view lower_name)
{
    bool held = false;
    for_each_child(id, [&](std::uint32_t child) {
        held = held || (folders_[child].alive && equals_folded(kept_name(folders_[child]), lower_name));
    });
    if (held)
        return true;
    if (folders_[id].appeared) {
        for (const std::string &noted : appeared_.at(id).files) {
            if (noted == lower_name)
                return true;
        }
    }
    return find_lower(id, lower_name, [](const Files &, std::uint32_t, std::string_view) { return true; });
}

// An urgent call asks for more waste, not less. With 90 MB used and 31 dead, a usual call says yes
// since 93 > 90, but an urgent one wants 45 dead, or arenas over three times the live size.
bool NameStore::worth_compacting(std::size_t from_bytes, bool urgent) const
{
    const std::size_t used = used_bytes();
    const std::size_t live = used - dead_bytes_;
    if (used < from_bytes)
        return false;
    if (urgent)
        return dead_bytes_ >= live || arena_bytes() > 3 * live;
    return dead_bytes_ * 3 > used || arena_bytes() > 2 * live;
}

// Returns the new id for each old one, kNoFolder for dead folders. Any folder id, offset or name
// view held elsewhere is stale afterwards and must be translated or fetched again.
std::vector<std::uint32_t> NameStore::compact()
{
    std::vector<std::uint32_t> renumbered(folders_.size(), kNoFolder);
    std::uint32_t count = 0;
    std::size_t name_size = 0, child_count = 0;
    // All new ids are settled before copying starts, since a record may refer to folders that come
    // later in the arena.
    for (std::uint32_t id = 0; id < folders_.size(); ++id) {
        const Folder &folder = folders_[id];
        if (!folder.alive)
            continue;
        renumbered[id] = count++;
        if (id != 0)
            name_size += name_bytes(folder); // the root's name is its path, not kept
        name_size += listing_bytes(folder) - folder.children_count * sizeof(std::uint32_t);
        // May count children that are dead, so it is an upper bound for the reserve below.
        child_count += folder.children_count;
    }

    // Exactly what is live: the arenas grow in place from there.
    Arena<char> names;
    names.reserve(name_size + FoldedFinder::kSlack);
    Arena<std::uint32_t> children;
    children.reserve(child_count);
    Arena<Folder> folders;
    folders.reserve(count);
    live_entries_ = 0;
    for (std::uint32_t id = 0; id < folders_.size(); ++id) {
        const Folder &old = folders_[id];
        if (!old.alive)
            continue;
        Folder folder = old;
        if (id != 0) {
            folder.name = static_cast<std::uint32_t>(names.size());
            names.append(names_.data() + old.name, name_bytes(old));
        }
        folder.parent = old.parent == kNoFolder ? kNoFolder : renumbered[old.parent];
        // The files not struck, their bits, names and listed spellings in order.
        const Files files = files_of(old);
        const std::uint32_t live = live_files(old);
        folder.files = static_cast<std::uint32_t>(names.size());
        // This pointer is used while names are appended behind it, which works only because the
        // reserve above covers everything; a size counted too small could move the arena and leave
        // it dangling.
        char *bits = names.extend(live);
        std::uint32_t kept = 0;
        const char *name = files.names.data();
        for (std::uint32_t i = 0; i < files.count; ++i) {
            const std::size_t size = std::strlen(name) + 1;
            if (!(files.bits[i] & kGone)) {
                bits[kept++] = static_cast<char>(files.bits[i]);
                names.append(name, size);
            }
            // Source positions advance past struck files as well, while kept counts only those
            // copied, so bits and names stay in step.
            name += size;
        }
        folder.scan_bytes = static_cast<std::uint32_t>(names.size() - folder.files - live);
        const char *listed = files.listed;
        for (std::uint32_t i = 0; i < files.count; ++i) {
            if (!(files.bits[i] & kFolded))
                continue;
            const std::size_t size = std::strlen(listed) + 1;
            // Spellings are copied in the order of their files and skipped for struck ones, which
            // is what listed_of_folded relies on when it counts.
            if (!(files.bits[i] & kGone))
                names.append(listed, size);
            listed += size;
        }
        folder.file_count = live;
        folder.children_begin = static_cast<std::uint32_t>(children.size());
        for (std::uint32_t i = 0; i < old.children_count; ++i) {
            const std::uint32_t child = children_[old.children_begin + i];
            if (folders_[child].alive)
                children.push_back(renumbered[child]);
        }
        folder.children_count = static_cast<std::uint32_t>(children.size()) - folder.children_begin;
        // Recounted from nothing, because entries for dead children drop out here.
        live_entries_ += folder.file_count + folder.children_count;
        folders.push_back(folder);
    }

    std::unordered_map<std::uint32_t, Appeared> appeared;
    // Noted folders need new ids both as keys and as values. Dead ones are removed together with
    // their moved flag, keeping the two lists parallel.
    for (auto &[id, noted] : appeared_) {
        if (renumbered[id] == kNoFolder)
            continue;
        std::vector<std::uint32_t> folders;
        std::vector<bool> moved;
        for (std::size_t i = 0; i < noted.folders.size(); ++i) {
            if (renumbered[noted.folders[i]] != kNoFolder) {
                folders.push_back(renumbered[noted.folders[i]]);
                moved.push_back(noted.folders_moved[i]);
            }
        }
        noted.folders = std::move(folders);
        noted.folders_moved = std::move(moved);
        appeared.emplace(renumbered[id], std::move(noted));
    }
    names_ = std::move(names);
    children_ = std::move(children);
    appeared_ = std::move(appeared);
    folders_ = std::move(folders);
    // These are keyed by the old ids and hold old ids or indexes, so they can't be carried over;
    // they are built again when needed.
    child_tables_.clear();
    file_tables_.clear();
    lookups_.clear();
    live_folders_ = count;
    dead_bytes_ = 0;
    return renumbered;
}

} // namespace finder
