#include "index/rootindex.h"

#include "paths/extension.h"
#include "paths/pathrules.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <system_error>

namespace finder {
namespace {

constexpr std::array<std::string_view, 19> kKnownExtensions = {
    ".txt", ".doc", ".docx", ".pdf",  ".md",  ".jpg", ".jpeg", ".png", ".gif", ".bmp",
    ".mp3", ".wav", ".ogg",  ".flac", ".mp4", ".avi", ".mov",  ".mkv", ".wmv"};

} // namespace

std::uint8_t extension_id(std::string_view lower_ext)
{
    // Most names have none of these; their length tells at once.
    if (lower_ext.size() < 3 || lower_ext.size() > 5)
        return 0;
    for (std::size_t i = 0; i < kKnownExtensions.size(); ++i) {
        if (kKnownExtensions[i] == lower_ext)
            return static_cast<std::uint8_t>(i + 1);
    }
    return 0;
}

RootIndex::RootIndex(std::string root, std::shared_ptr<ChangeWatcher> watcher)
    : root_(std::move(root)), watcher_(std::move(watcher))
{
    clear();
}

void RootIndex::forget_unwatched()
{
    unwatched_ = decltype(unwatched_)();
    unwatched_next_ = 0;
    changed_until_ = 0;
}

void RootIndex::clear()
{
    // The system's watches go with the watcher, which goes with the index:
    // taking each back here would only queue a notice for each.
    watch_to_folder_.clear();
    stale_watches_ = decltype(stale_watches_)();
    shared_watches_.clear();
    watches_ = 0;
    names_ = {};
    children_ = {};
    folders_ = {};
    appeared_.clear();
    child_tables_.clear();
    file_tables_.clear();
    folders_.emplace_back(); // the root, not listed yet
    forget_unwatched();
    live_entries_ = 0;
    live_folders_ = 1;
    dead_bytes_ = 0;
}

std::size_t RootIndex::arena_bytes() const
{
    return names_.capacity() + children_.capacity() * sizeof(std::uint32_t) +
           folders_.capacity() * sizeof(Folder) + watch_to_folder_.bytes() +
           stale_watches_.capacity() * sizeof(int) + changes.capacity() * sizeof(Change) +
           unwatched_.capacity() * sizeof(Unwatched);
}

std::size_t RootIndex::bytes() const
{
    std::size_t tables = 0;
    for (const auto &[id, table] : child_tables_)
        tables += table.capacity() * sizeof(std::uint32_t) + 32;
    for (const auto &[id, table] : file_tables_)
        tables += table.capacity() * sizeof(FileSlot) + 32;
    for (const auto &[watch, others] : shared_watches_)
        tables += others.capacity() * sizeof(std::uint32_t) + 32;
    std::size_t noted = 0;
    for (const auto &[id, appeared] : appeared_) {
        noted += 48 + appeared.folders.capacity() * sizeof(std::uint32_t) +
                 appeared.files.capacity() * sizeof(std::string);
        for (const std::string &name : appeared.files)
            noted += name.capacity() > 15 ? name.capacity() + 1 : 0;
    }
    return arena_bytes() + tables + noted;
}

std::uint32_t RootIndex::keep_folder_name(std::string_view name, const Walker &walker, bool &folded)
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

void RootIndex::lower_name_into(const Folder &folder, std::string &out) const
{
    if (folder.folded)
        out.append(kept_name(folder));
    else
        append_folded(kept_name(folder), out);
}

std::string_view RootIndex::listed_of_folded(const Files &files, std::uint32_t i)
{
    // The listed spellings follow the names, one for each folded file before it.
    std::uint32_t before = 0;
    for (std::uint32_t j = 0; j < i; ++j)
        before += files.bits[j] & kFolded ? 1 : 0;
    const char *at = files.listed;
    for (; before > 0; --before)
        at += std::strlen(at) + 1;
    return at;
}

void RootIndex::keep_files(Folder &folder, const Walker &walker)
{
    std::uint32_t count = 0;
    std::size_t bytes = 0;
    for (const auto &entry : listing_.entries()) {
        if (entry.kind == EntryKind::File || entry.link) {
            ++count;
            bytes += entry.size + 1u;
        }
    }
    // Most names are kept as listed: room for them at once.
    names_.make_room(count + bytes);
    const std::size_t region = names_.size();
    names_.extend(count);
    scratch_listed_.clear();
    std::uint32_t i = 0;
    for (const auto &entry : listing_.entries()) {
        if (entry.kind != EntryKind::File && !entry.link)
            continue;
        const std::string_view name = listing_.name(entry);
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
            if (listed_ext.size() <= sizeof(folded_ext)) {
                for (std::size_t k = 0; k < listed_ext.size(); ++k)
                    folded_ext[k] = fold_ascii(listed_ext[k]);
                ext = std::string_view(folded_ext, listed_ext.size());
            }
        } else {
            names_.append(scratch_kept_);
            ext = file_extension(std::string_view(scratch_kept_));
            bits |= kFolded;
            scratch_listed_.append(name);
            scratch_listed_.push_back('\0');
        }
        names_.push_back('\0');
        names_[region + i++] = static_cast<char>(bits | extension_id(ext));
    }
    const std::size_t scan_end = names_.size();
    names_.append(scratch_listed_);
    keep_slack();
    folder.files = static_cast<std::uint32_t>(region);
    folder.file_count = count;
    folder.scan_bytes = static_cast<std::uint32_t>(scan_end - region - count);
}

std::size_t RootIndex::listing_bytes(const Folder &folder) const
{
    std::size_t held = folder.children_count * sizeof(std::uint32_t);
    const Files files = files_of(folder);
    const char *name = files.names.data();
    const char *listed = files.listed;
    for (std::uint32_t i = 0; i < files.count; ++i) {
        const std::size_t size = std::strlen(name) + 1;
        std::size_t listed_size = 0;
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

std::string RootIndex::path_of(std::uint32_t id) const
{
    std::vector<std::uint32_t> chain;
    for (std::uint32_t at = id; at != 0; at = folders_[at].parent)
        chain.push_back(at);
    std::string path = root_;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        path = join_path(path, listed_name(folders_[*it]));
    return path;
}

std::uint32_t RootIndex::find_child(std::uint32_t id, std::string_view name)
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
            while (size < 2 * std::size_t(folder.children_count))
                size *= 2;
            table.assign(size, kNoFolder);
            mask = size - 1;
            for (std::uint32_t i = 0; i < folder.children_count; ++i) {
                std::size_t at = std::hash<std::string_view>{}(listed_name(folders_[children[i]])) & mask;
                while (table[at] != kNoFolder)
                    at = (at + 1) & mask;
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
    if (!folder.appeared)
        return kNoFolder;
    for (const std::uint32_t child : appeared_.at(id).folders) {
        if (named(child))
            return child;
    }
    return kNoFolder;
}

template <typename Fn>
void RootIndex::for_each_child(std::uint32_t id, Fn &&fn) const
{
    const Folder &folder = folders_[id];
    for (std::uint32_t i = 0; i < folder.children_count; ++i)
        fn(children_[folder.children_begin + i]);
    if (folder.appeared) {
        for (const std::uint32_t child : appeared_.at(id).folders)
            fn(child);
    }
}

void RootIndex::owners_of(int watch, std::vector<std::uint32_t> &out) const
{
    out.clear();
    const std::uint32_t first = folder_of_watch(watch);
    if (first == kNoFolder)
        return;
    out.push_back(first);
    if (const auto it = shared_watches_.find(watch); it != shared_watches_.end())
        out.insert(out.end(), it->second.begin(), it->second.end());
}

void RootIndex::forget_watch(Folder &folder, std::uint32_t id)
{
    if (folder.watch < 0)
        return;
    const int watch = folder.watch;
    folder.watch = -1;
    // A watch belongs to a folder's node on disk, which other paths may still
    // reach; it goes with the last of them.
    const auto shared = shared_watches_.find(watch);
    if (shared != shared_watches_.end()) {
        std::vector<std::uint32_t> &others = shared->second;
        if (folder_of_watch(watch) == id) {
            watch_to_folder_.set(watch, others.back());
            others.pop_back();
        } else {
            std::erase(others, id);
        }
        if (others.empty())
            shared_watches_.erase(shared);
        return;
    }
    if (folder_of_watch(watch) == id) {
        watch_to_folder_.set(watch, kStaleWatch);
        stale_watches_.push_back(watch);
    }
}

void RootIndex::retire_stale_watches(std::size_t at_most)
{
    std::size_t retired = 0;
    while (!stale_watches_.empty() && retired < at_most) {
        const int watch = stale_watches_.back();
        stale_watches_.pop_back();
        // Watched again meanwhile at the folder's new place, or already
        // given up by the system: nothing to take back.
        if (watch_to_folder_.find(watch) != kStaleWatch)
            continue;
        watcher_->unwatch(watch);
        watch_to_folder_.erase(watch);
        --watches_;
        ++retired;
    }
    if (stale_watches_.empty() && stale_watches_.capacity() > 1024)
        stale_watches_ = decltype(stale_watches_)();
}

std::uint32_t RootIndex::live_files(const Folder &folder) const
{
    std::uint32_t live = 0;
    const std::uint8_t *bits = files_of(folder).bits;
    for (std::uint32_t i = 0; i < folder.file_count; ++i)
        live += bits[i] & kGone ? 0 : 1;
    return live;
}

template <typename Fn>
void RootIndex::for_each_in_subtree(std::uint32_t id, Fn &&fn)
{
    std::vector<std::uint32_t> stack{id};
    while (!stack.empty()) {
        const std::uint32_t current = stack.back();
        stack.pop_back();
        if (!folders_[current].alive)
            continue;
        for_each_child(current, [&](std::uint32_t child) { stack.push_back(child); });
        fn(current, folders_[current]);
    }
}

void RootIndex::mark_subtree_changed(std::uint32_t id)
{
    for_each_in_subtree(id, [](std::uint32_t, Folder &folder) { folder.changed = true; });
}

void RootIndex::drop_subtree(std::uint32_t id)
{
    for_each_in_subtree(id, [this](std::uint32_t current, Folder &folder) {
        folder.alive = false;
        forget_watch(folder, current);
        live_entries_ -= live_files(folder) + folder.children_count;
        dead_bytes_ += listing_bytes(folder) + sizeof(Folder) + name_bytes(folder);
        --live_folders_;
        forget_appeared(current);
        child_tables_.erase(current);
        file_tables_.erase(current);
    });
}

void RootIndex::forget_appeared(std::uint32_t id)
{
    if (folders_[id].appeared) {
        appeared_.erase(id);
        folders_[id].appeared = false;
    }
}

void RootIndex::list_again(std::uint32_t id)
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

void RootIndex::note_appeared(std::uint32_t id, std::string_view name, bool folder, bool moved,
                              const Walker &walker)
{
    Appeared &appeared = appeared_[id];
    folders_[id].appeared = true;
    const std::size_t most =
        folder ? kMaxAppeared : std::max<std::size_t>(kMaxAppeared, folders_[id].file_count / 8);
    if ((folder ? appeared.folders.size() : appeared.files.size()) >= most) {
        list_again(id);
        return;
    }
    if (!folder) {
        scratch_noted_.clear();
        walker.lower_into(name, scratch_noted_);
        appeared.files.push_back(scratch_noted_);
        appeared.files_moved.push_back(moved);
        return;
    }
    Folder sub;
    bool folded = false;
    sub.name = keep_folder_name(name, walker, folded);
    sub.folded = folded;
    sub.parent = id;
    folders_.make_room(1);
    appeared.folders.push_back(static_cast<std::uint32_t>(folders_.size()));
    appeared.folders_moved.push_back(moved);
    folders_.push_back(sub);
    ++live_folders_;
}

bool RootIndex::noted_folder_was_moved(std::uint32_t id, std::uint32_t child) const
{
    if (!folders_[id].appeared)
        return false;
    const Appeared &appeared = appeared_.at(id);
    const auto at = std::find(appeared.folders.begin(), appeared.folders.end(), child);
    return at != appeared.folders.end() && appeared.folders_moved[std::size_t(at - appeared.folders.begin())];
}

bool RootIndex::forget_noted_file(std::uint32_t id, std::string_view lower_name,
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

const std::vector<RootIndex::FileSlot> &RootIndex::file_table(std::uint32_t id)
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
        table[at] = {i, offset};
        offset += static_cast<std::uint32_t>(kept.size()) + 1;
    }
    return table;
}

template <typename Fn>
bool RootIndex::find_lower(std::uint32_t id, std::string_view lower_name, Fn &&fn)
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
        if ((at != 0 && block[at - 1] != '\0') || block[at + lower_name.size()] != '\0')
            continue;
        while (entry < at) {
            entry += std::strlen(block.data() + entry) + 1;
            ++i;
        }
        if (!(files.bits[i] & kGone) && fn(files, i, block.substr(at, lower_name.size())))
            return true;
    }
    return false;
}

bool RootIndex::strike(std::uint32_t id, std::string_view name, const Walker &walker)
{
    scratch_noted_.clear();
    walker.lower_into(name, scratch_noted_);
    return find_lower(id, scratch_noted_, [&](const Files &files, std::uint32_t i, std::string_view kept) {
        const std::string_view listed = listed_file_name(files, i, kept);
        if (listed != name)
            return false;
        dead_bytes_ += 1 + kept.size() + 1 + (files.bits[i] & kFolded ? listed.size() + 1 : 0);
        names_[folders_[id].files + i] = static_cast<char>(files.bits[i] | kGone);
        --live_entries_;
        return true;
    });
}

bool RootIndex::holds_name(std::uint32_t id, std::string_view lower_name)
{
    const Folder &folder = folders_[id];
    bool held = false;
    for_each_child(id, [&](std::uint32_t child) {
        held = held || (folders_[child].alive && equals_folded(kept_name(folders_[child]), lower_name));
    });
    if (held)
        return true;
    if (folder.appeared) {
        for (const std::string &noted : appeared_.at(id).files) {
            if (noted == lower_name)
                return true;
        }
    }
    return find_lower(id, lower_name, [](const Files &, std::uint32_t, std::string_view) { return true; });
}

namespace {
// Names of a large folder are looked through a few times at most between two
// searches; past that, listing it again is cheaper.
constexpr std::uint32_t kLookupsInLargeFolder = 8, kLargeFolder = 1024;
} // namespace

bool RootIndex::apply_changes(const std::atomic<bool> &stop, const Walker &walker, DirLister &lister)
{
    lookups_.clear();
    std::size_t applied = 0;
    for (const Change &change : changes) {
        // What is not applied yet waits for the next search.
        if ((++applied & 4095) == 0 && stop.load(std::memory_order_relaxed)) {
            changes.erase(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(applied - 1));
            return false;
        }
        if ((change.what & kChangeWatchGone) && watch_to_folder_.find(change.watch) == kStaleWatch) {
            watch_to_folder_.erase(change.watch); // the system took it back itself
            --watches_;
            continue;
        }
        // What the system reports of a folder holds for every path that
        // reaches it; a stale watch has none.
        owners_of(change.watch, owners_);
        if (owners_.empty())
            continue;
        if (change.name.empty()) {
            if (change.what & kChangeWatchGone) {
                watch_to_folder_.erase(change.watch);
                shared_watches_.erase(change.watch);
                --watches_;
            }
            for (const std::uint32_t id : owners_) {
                Folder &folder = folders_[id];
                if (change.what & kChangeAttributes)
                    access_changed(id, lister);
                if (change.what & kChangeWatchGone)
                    folder.watch = -1;
                if (change.what & (kChangeSelfGone | kChangeWatchGone))
                    list_again(id);
            }
            continue;
        }
        for (const std::uint32_t id : owners_) {
            // A watch of a whole subtree names a path below its folder.
            std::uint32_t parent = id;
            std::string_view name = change.name;
            while (parent != kNoFolder) {
                std::size_t cut = 0;
                while (cut < name.size() && !is_separator(name[cut]))
                    ++cut;
                if (cut == name.size())
                    break;
                const std::uint32_t below = find_child(parent, name.substr(0, cut));
                // A listed folder that lacks the folder named did not expect
                // this change; a folder not listed yet is listed when reached.
                if (below == kNoFolder && folders_[parent].state() == State::Listed)
                    list_again(parent);
                parent = below;
                name.remove_prefix(cut + 1);
            }
            if (parent != kNoFolder)
                apply_named(parent, name, change.what, walker, lister);
        }
    }
    // Their room goes too: beside names kept this compactly, even a
    // modest batch's would be a large share of what the index holds.
    changes = decltype(changes)();
    return true;
}

void RootIndex::access_changed(std::uint32_t id, DirLister &lister)
{
    // Times, owners and modes that keep the folder listable and enterable
    // change nothing a walk sees. Only a listed folder's access matters: one
    // that failed is tried at every search, one not listed when reached. One
    // already to be listed again still hides what lies below, which listing
    // it again keeps by name.
    if (folders_[id].state() != State::Listed)
        return;
    const std::optional<FolderAccess> access = lister.access(path_of(id));
    if (!access)
        mark_subtree_changed(id); // cannot tell: all of it is looked at again
    else if (!access->list)
        list_again(id); // it fails, and hides what lies below
    else if (!access->enter)
        mark_subtree_changed(id); // what lies below cannot be listed now
}

void RootIndex::apply_named(std::uint32_t parent, std::string_view name, std::uint32_t what,
                            const Walker &walker, DirLister &lister)
{
    const bool appeared = what & (kChangeCreated | kChangeMovedTo);
    const bool went = what & (kChangeDeleted | kChangeMovedFrom);
    const bool may_be_folder = what & kChangeMayBeFolder;
    const bool folder = what & kChangeFolder;
    std::uint32_t child = kNoFolder;
    if (may_be_folder) {
        child = find_child(parent, name);
        if (child != kNoFolder && (appeared || went))
            drop_subtree(child); // what now stands under that name is listed afresh
        else if (child != kNoFolder && (what & kChangeAttributes))
            access_changed(child, lister);
    }
    const Folder &holder = folders_[parent];
    if (!(appeared || went) || holder.state() != State::Listed || holder.changed)
        return; // a file's attributes change no name; the rest is listed anyway

    // Only what can be placed exactly takes a cheap path; anything else (a
    // name that arrives where one of it is already kept, as after two names
    // were exchanged; a name that is not found as kept, as a case-blind file
    // system reports it; an entry of unknown kind) lists the folder again.
    // Files are found by name in constant time; subfolders, by their
    // lower-cased names, only one by one.
    const bool large = holder.children_count > kLargeFolder;
    if (large && ++lookups_[parent] > kLookupsInLargeFolder) {
        list_again(parent);
        return;
    }
    if (appeared && went) {
        list_again(parent);
    } else if (went) {
        // What went is sure to be gone if it was listed, or made here since.
        // What moved in since may have moved in twice: the system folds a
        // report that repeats the one before it into that one, and an
        // exchange of two names makes "arrived, arrived, went" of one that
        // stays there. Such a one is settled only if nothing stands under its
        // name now; what comes there later is reported later.
        const auto gone_now = [&] {
            std::error_code error;
            const std::filesystem::path path(join_path(path_of(parent), name));
            return std::filesystem::symlink_status(path, error).type() ==
                   std::filesystem::file_type::not_found;
        };
        bool settled = false;
        if (child != kNoFolder) {
            settled = !noted_folder_was_moved(parent, child) || gone_now();
        } else if (!folder) {
            scratch_.clear();
            walker.lower_into(name, scratch_);
            settled = forget_noted_file(parent, scratch_, gone_now) || strike(parent, name, walker);
        }
        if (!settled)
            list_again(parent);
    } else if (child != kNoFolder || (may_be_folder && !folder)) {
        list_again(parent);
    } else {
        scratch_.clear();
        walker.lower_into(name, scratch_);
        if (holds_name(parent, scratch_))
            list_again(parent);
        else
            note_appeared(parent, name, folder, what & kChangeMovedTo, walker);
    }
}

bool RootIndex::watch_folder(std::uint32_t id, const std::string &path)
{
    bool limit = false;
    const int watch = watcher_->watch(path, id == 0, limit);
    const std::uint32_t owner = watch >= 0 ? watch_to_folder_.find(watch) : WatchMap::kNone;
    if (watch < 0 && limit)
        unusable = "the system's limit on watched folders was reached";
    if (watch >= 0 && owner == WatchMap::kNone && watches_ >= max_watches && max_watches > 0) {
        watcher_->unwatch(watch);
        unusable = "this root has more folders than may be watched";
    } else if (watch >= 0) {
        if (owner == WatchMap::kNone) {
            ++watches_;
            watch_to_folder_.set(watch, id);
        } else if (owner == kStaleWatch) {
            watch_to_folder_.set(watch, id); // a dropped folder, met again at its new place
        } else if (owner != id) {
            // The same folder on disk at another path of the root.
            std::vector<std::uint32_t> &others = shared_watches_[watch];
            if (std::find(others.begin(), others.end(), id) == others.end())
                others.push_back(id);
        }
        folders_[id].watch = watch;
    }
    return folders_[id].watch != -1;
}

RootIndex::Refreshed RootIndex::refresh(std::uint32_t id, const std::string &path, DirLister &lister,
                                        const Walker &walker, const std::atomic<bool> &stop)
{
    ++listed_last_;
    // The root's own watch comes first, always: the store tells by it
    // whether the root itself went away.
    const bool defer =
        clock && !watch_while_listing && id != 0 && folders_[id].watch == -1 && !watcher_->covers_subtree();
    // Whether whatever replaced a subfolder since the last listing was
    // reported: only then may one be kept by name alone.
    const bool watched_throughout = folders_[id].watched_listing && folders_[id].watch != -1;
    std::int64_t listed_at = 0;
    if (id != 0 && watcher_->covers_subtree())
        folders_[id].watch = kWatchedWithRoot;
    else if (defer)
        listed_at = clock->now();
    else if (folders_[id].watch == -1)
        watch_folder(id, path);

    const bool ok = lister.list(path, listing_);
    if (!ok && stop.load(std::memory_order_relaxed)) {
        folders_[id].changed = true;
        return Refreshed::Stopped;
    }
    if (ok) {
        std::size_t names = 0;
        for (const auto &entry : listing_.entries())
            names += entry.size + 1;
        std::size_t file_entries = 0;
        for (const auto &entry : listing_.entries())
            file_entries += entry.kind == EntryKind::File || entry.link ? 1 : 0;
        // Lower-casing may lengthen a name, never threefold, and a folded
        // name is kept twice.
        if (names_.size() + file_entries + 4 * names + 64 > arena_limit || file_entries > kMaxFiles)
            return Refreshed::Outgrown;
        // Room for the listing at once, before any record is held by reference.
        const std::size_t folder_entries = listing_.entries().size() - file_entries;
        children_.make_room(folder_entries);
        folders_.make_room(folder_entries);
    }
    Folder &folder = folders_[id];
    // The subfolders known so far: those listed, then those that appeared.
    old_.assign(children_.begin() + folder.children_begin,
                children_.begin() + folder.children_begin + folder.children_count);
    if (folder.appeared) {
        for (const std::uint32_t child : appeared_.at(id).folders) {
            if (folders_[child].alive)
                old_.push_back(child);
        }
        forget_appeared(id);
    }
    child_tables_.erase(id);
    file_tables_.erase(id);
    const std::uint32_t old_count = static_cast<std::uint32_t>(old_.size());
    live_entries_ -= live_files(folder) + folder.children_count;
    dead_bytes_ += listing_bytes(folder);
    folder.file_count = 0;
    folder.scan_bytes = 0;
    folder.children_count = 0;
    // A folder without its own watch, or one that failed, is looked at again
    // at every search; one still to be watched is checked once watched.
    folder.changed = folder.watch == -1 && !defer;
    if (!ok) {
        folder.set_state(State::Failed);
        folder.changed = true;
        for (const std::uint32_t child : old_)
            drop_subtree(child);
        return Refreshed::Failed;
    }
    folder.set_state(State::Listed);
    folder.watched_listing = folder.watch != -1;

    // Subfolders in listing order; one still there keeps what is known below
    // it. Still there means the same name and the same file id; where either
    // id is unknown, the name alone says so only if this folder's watch
    // reported every change since. A folder without a watch cannot vouch
    // that the one of that name is the one it listed, whose watch may now sit
    // on a folder outside the root. Which are still there is settled before
    // any new name is kept, since keeping one may move the arena the lookup's
    // names lie in.
    const auto same_folder = [&](std::uint32_t old, const DirListing::Entry &entry) {
        const std::uint64_t was = folders_[old].file_id;
        return was != 0 && entry.id != 0 ? was == entry.id : watched_throughout;
    };
    const std::uint32_t children_begin = static_cast<std::uint32_t>(children_.size());
    {
        std::unordered_map<std::string_view, std::uint32_t> old_by_name;
        if (old_count > 16) {
            old_by_name.reserve(old_count);
            for (const std::uint32_t child : old_) {
                if (folders_[child].alive)
                    old_by_name.emplace(listed_name(folders_[child]), child);
            }
        }
        for (const auto &entry : listing_.entries()) {
            if (entry.kind != EntryKind::Folder || entry.link)
                continue;
            if (entry.redirect && watcher_->covers_subtree())
                unusable = "a junction below it leads outside the watch of the root";
            const std::string_view name = listing_.name(entry);
            std::uint32_t child = kNoFolder;
            if (old_count > 16) {
                const auto it = old_by_name.find(name);
                child = it == old_by_name.end() ? kNoFolder : it->second;
            } else {
                for (const std::uint32_t old : old_) {
                    if (folders_[old].alive && listed_name(folders_[old]) == name) {
                        child = old;
                        break;
                    }
                }
            }
            if (child != kNoFolder && !same_folder(child, entry))
                child = kNoFolder; // dropped below with what it held, and listed afresh
            children_.push_back(child);
        }
    }
    // The files' names only once which subfolders stay is settled, since
    // keeping a name may move the arena their names lie in.
    keep_files(folders_[id], walker);
    std::size_t kept = 0;
    std::size_t at = children_begin;
    for (const auto &entry : listing_.entries()) {
        if (entry.kind != EntryKind::Folder || entry.link)
            continue;
        std::uint32_t &child = children_[at++];
        if (child != kNoFolder) {
            folders_[child].file_id = entry.id;
            ++kept;
            continue;
        }
        Folder sub;
        sub.file_id = entry.id;
        bool folded = false;
        sub.name = keep_folder_name(listing_.name(entry), walker, folded);
        sub.folded = folded;
        sub.parent = id;
        child = static_cast<std::uint32_t>(folders_.size());
        folders_.push_back(sub);
        ++live_folders_;
    }
    // Old children not listed again are gone; the kept ones are hidden from
    // that pass by being marked dead for its length.
    const std::span listed_children(children_.data() + children_begin, children_.size() - children_begin);
    if (kept > 0) {
        for (const std::uint32_t child : listed_children)
            folders_[child].alive = false;
    }
    for (const std::uint32_t child : old_) {
        if (folders_[child].alive)
            drop_subtree(child);
    }
    if (kept > 0) {
        for (const std::uint32_t child : listed_children)
            folders_[child].alive = true;
    }
    Folder &listed_folder = folders_[id];
    listed_folder.children_begin = children_begin;
    listed_folder.children_count = static_cast<std::uint32_t>(children_.size()) - children_begin;
    live_entries_ += listed_folder.file_count + listed_folder.children_count;
    if (defer)
        unwatched_.push_back({id, listing_.self, listed_at});
    return Refreshed::Listed;
}

void RootIndex::path_into(std::uint32_t id, std::string &out)
{
    chain_.clear();
    for (std::uint32_t at = id; at != 0; at = folders_[at].parent)
        chain_.push_back(at);
    out.assign(root_);
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
        if (out.empty() || !is_separator(out.back()))
            out.push_back(kSeparator);
        out.append(listed_name(folders_[*it]));
    }
}

bool RootIndex::watch_listed(DirLister &lister, const Walker &walker, const std::atomic<bool> &stop)
{
    watch_pass_listed_ = 0;
    const bool done = watch_listed_until_stopped(lister, walker, stop);
    note_mount_events();
    // What a pass listed again may leave as much behind as is live.
    if (done && watch_pass_listed_ > 0 && !stop.load(std::memory_order_relaxed))
        compact_if_worth_it();
    return done;
}

void RootIndex::note_mount_events()
{
    if (rebuild.empty() && mount_events.happened())
        rebuild = "a file system was mounted or unmounted while it was searched";
}

bool RootIndex::watch_listed_until_stopped(DirLister &lister, const Walker &walker,
                                           const std::atomic<bool> &stop)
{
    // Checked a batch at a time: a clock set before a folder's stamp was read
    // shows by the batch's end, so the whole batch then counts as changed.
    constexpr std::size_t kBatch = 64;
    std::array<bool, kBatch> changed{};
    std::string path;
    bool stopped = false;
    while (unwatched_next_ < unwatched_.size() && !stopped) {
        const std::size_t begin = unwatched_next_;
        std::size_t end = std::min(begin + kBatch, unwatched_.size());
        for (std::size_t i = begin; i < end; ++i) {
            if (stop.load(std::memory_order_relaxed) || !unusable.empty()) {
                end = i;
                stopped = true;
                break;
            }
            const Unwatched &entry = unwatched_[i];
            Folder &folder = folders_[entry.folder];
            changed[i - begin] = false;
            // Gone, failed or listed again since, with its watch: nothing to check.
            if (!folder.alive || folder.state() != State::Listed || folder.watch != -1)
                continue;
            path_into(entry.folder, path);
            if (!watch_folder(entry.folder, path)) {
                folders_[entry.folder].changed = true; // looked at again at every search, as unwatched
                continue;
            }
            // After the watch, so any later change arrives as a notice.
            const std::optional<FolderStamp> stamp = clock->stamp(path);
            changed[i - begin] = !stamp || entry.self == 0 || stamp->id != entry.self ||
                                 stamp->changed >= entry.listed_at - clock->resolution();
        }
        if (clock->was_set())
            changed_until_ = unwatched_.size();
        for (std::size_t i = begin; i < end; ++i) {
            const std::uint32_t id = unwatched_[i].folder;
            if (!changed[i - begin] && i >= changed_until_)
                continue;
            if (!folders_[id].alive || folders_[id].state() != State::Listed || folders_[id].watch == -1)
                continue;
            if (stopped || stop.load(std::memory_order_relaxed)) {
                folders_[id].changed = true;
                continue;
            }
            path_into(id, path);
            const std::size_t counted = listed_last_;
            if (refresh(id, path, lister, walker, stop) == Refreshed::Outgrown)
                folders_[id].changed = true;
            listed_last_ = counted;
            ++watch_pass_listed_;
        }
        unwatched_next_ = end;
    }
    if (unwatched_next_ == unwatched_.size()) {
        forget_unwatched();
        return true;
    }
    if (!unusable.empty()) {
        // The index is given up after this search; until then nothing unchecked is trusted.
        for (std::size_t i = unwatched_next_; i < unwatched_.size(); ++i)
            folders_[unwatched_[i].folder].changed = true;
        forget_unwatched();
        return !stop.load(std::memory_order_relaxed);
    }
    return false;
}

bool RootIndex::compact_if_worth_it()
{
    // Copying what is live after at least half as much was left behind, or
    // once the arenas have grown to twice it, keeps the cost at a constant
    // per byte appended.
    const std::size_t used = used_bytes();
    const std::size_t live = used - dead_bytes_;
    const std::size_t room = names_.capacity() + children_.capacity() * sizeof(std::uint32_t) +
                             folders_.capacity() * sizeof(Folder);
    if (used < compact_from_bytes || (dead_bytes_ * 3 <= used && room <= 2 * live))
        return false;
    compact();
    return true;
}

void RootIndex::compact()
{
    const auto began = std::chrono::steady_clock::now();
    // New ids keep the old ones' order, so the root stays 0 and a folder's
    // children stay in listing order.
    std::vector<std::uint32_t> renumbered(folders_.size(), kNoFolder);
    std::uint32_t count = 0;
    std::size_t name_size = 0, child_count = 0;
    for (std::uint32_t id = 0; id < folders_.size(); ++id) {
        const Folder &folder = folders_[id];
        if (!folder.alive)
            continue;
        renumbered[id] = count++;
        if (id != 0)
            name_size += name_bytes(folder); // the root's name is its path, not kept
        name_size += listing_bytes(folder) - folder.children_count * sizeof(std::uint32_t);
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
        char *bits = names.extend(live);
        std::uint32_t kept = 0;
        const char *name = files.names.data();
        for (std::uint32_t i = 0; i < files.count; ++i) {
            const std::size_t size = std::strlen(name) + 1;
            if (!(files.bits[i] & kGone)) {
                bits[kept++] = static_cast<char>(files.bits[i]);
                names.append(name, size);
            }
            name += size;
        }
        folder.scan_bytes = static_cast<std::uint32_t>(names.size() - folder.files - live);
        const char *listed = files.listed;
        for (std::uint32_t i = 0; i < files.count; ++i) {
            if (!(files.bits[i] & kFolded))
                continue;
            const std::size_t size = std::strlen(listed) + 1;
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
        live_entries_ += folder.file_count + folder.children_count;
        folders.push_back(folder);
    }

    std::unordered_map<std::uint32_t, Appeared> appeared;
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
    watch_to_folder_.for_each([&](int, std::uint32_t &id) {
        if (id != kStaleWatch)
            id = renumbered[id];
    });
    for (auto &[watch, others] : shared_watches_) {
        for (std::uint32_t &id : others)
            id = renumbered[id];
    }
    {
        std::vector<Unwatched> unwatched;
        std::size_t changed_until = 0;
        for (std::size_t i = unwatched_next_; i < unwatched_.size(); ++i) {
            if (renumbered[unwatched_[i].folder] == kNoFolder)
                continue;
            unwatched.push_back(unwatched_[i]);
            unwatched.back().folder = renumbered[unwatched_[i].folder];
            if (i < changed_until_)
                changed_until = unwatched.size();
        }
        unwatched_ = std::move(unwatched);
        unwatched_next_ = 0;
        changed_until_ = changed_until;
    }

    names_ = std::move(names);
    children_ = std::move(children);
    folders_ = std::move(folders);
    appeared_ = std::move(appeared);
    child_tables_.clear();
    file_tables_.clear();
    live_folders_ = count;
    dead_bytes_ = 0;
#ifdef __GLIBC__
    // The tables dropped above came from the heap, and glibc keeps what is
    // freed there unless it is handed back.
    ::malloc_trim(0);
#endif
    ++compactions_;
    last_compaction_ms_ =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
}

void RootIndexDeleter::operator()(RootIndex *index) const
{
    delete index;
}

IndexFigures index_figures(const RootIndex &index)
{
    IndexFigures figures;
    figures.folders = index.live_folders_;
    figures.entries = index.live_entries_;
    figures.bytes = index.bytes();
    figures.live_bytes = index.live_bytes();
    figures.listed_last = index.listed_last_;
    figures.watches = index.watch_count();
    figures.unwatched = index.unwatched();
    figures.watch_pass_listed = index.watch_pass_listed_;
    figures.compactions = index.compactions_;
    figures.last_compaction_ms = index.last_compaction_ms_;
    return figures;
}

} // namespace finder
