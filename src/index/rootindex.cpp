#include "index/rootindex.h"

#include "paths/extension.h"
#include "paths/pathrules.h"

#include <array>
#include <filesystem>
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

void RootIndex::clear()
{
    for (std::size_t watch = 0; watch < watch_to_folder_.size(); ++watch) {
        if (watch_to_folder_[watch] != kNoFolder)
            watcher_->unwatch(static_cast<int>(watch));
    }
    watch_to_folder_.clear();
    watches_ = 0;
    lower_.clear();
    listed_.clear();
    files_.clear();
    children_.clear();
    folders_.clear();
    appeared_.clear();
    folders_.emplace_back(); // the root, not listed yet
    live_entries_ = 0;
    live_folders_ = 1;
}

std::size_t RootIndex::bytes() const
{
    // What the arenas hold, plus roughly what a noted name costs.
    return lower_.capacity() + listed_.capacity() + files_.capacity() * sizeof(File) +
           children_.capacity() * sizeof(std::uint32_t) + folders_.capacity() * sizeof(Folder) +
           watch_to_folder_.capacity() * sizeof(std::uint32_t) + appeared_.size() * 96;
}

RootIndex::Name RootIndex::keep_name(std::string_view name, const Walker &walker)
{
    Name kept;
    kept.lower = static_cast<std::uint32_t>(lower_.size());
    walker.lower_into(name, lower_);
    kept.lower_size = static_cast<std::uint16_t>(lower_.size() - kept.lower);
    if (lower(kept) != name) {
        kept.listed = static_cast<std::uint32_t>(listed_.size());
        kept.listed_size = static_cast<std::uint16_t>(name.size());
        listed_.append(name);
    }
    // Names are kept apart by a byte no name holds, so one search of a
    // folder's block cannot match across two of them.
    lower_.push_back('\0');
    return kept;
}

std::uint32_t RootIndex::find_named(std::uint32_t begin, std::uint32_t count, std::string_view name) const
{
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t child = children_[begin + i];
        if (folders_[child].alive && listed(folders_[child].name) == name)
            return child;
    }
    return kNoFolder;
}

std::uint32_t RootIndex::find_child(std::uint32_t id, std::string_view name) const
{
    const Folder &folder = folders_[id];
    const std::uint32_t placed = find_named(folder.children_begin, folder.children_count, name);
    if (placed != kNoFolder || !folder.appeared)
        return placed;
    for (const std::uint32_t child : appeared_.at(id).folders) {
        if (folders_[child].alive && listed(folders_[child].name) == name)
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

void RootIndex::forget_watch(Folder &folder, std::uint32_t id)
{
    if (folder.watch < 0)
        return;
    // A watch belongs to a folder's node on disk; a folder that moved may have
    // been watched again under its new name, and that watch stays.
    if (folder_of_watch(folder.watch) == id) {
        watcher_->unwatch(folder.watch);
        watch_to_folder_[std::size_t(folder.watch)] = kNoFolder;
        --watches_;
    }
    folder.watch = -1;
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
        live_entries_ -= folder.files_count + folder.children_count;
        --live_folders_;
        forget_appeared(current);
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
    if (appeared.folders.empty())
        forget_appeared(id);
}

void RootIndex::note_appeared(std::uint32_t id, std::string_view name, bool folder, const Walker &walker)
{
    Appeared &appeared = appeared_[id];
    folders_[id].appeared = true;
    if ((folder ? appeared.folders.size() : appeared.files.size()) >= kMaxAppeared) {
        list_again(id);
        return;
    }
    if (!folder) {
        appeared.files.emplace_back(name);
        return;
    }
    Folder sub;
    sub.name = keep_name(name, walker);
    sub.parent = id;
    appeared.folders.push_back(static_cast<std::uint32_t>(folders_.size()));
    folders_.push_back(sub);
    ++live_folders_;
}

void RootIndex::strike(std::uint32_t id, std::string_view name)
{
    Folder &folder = folders_[id];
    if (folder.appeared) {
        Appeared &appeared = appeared_.at(id);
        std::erase(appeared.files, name);
        if (appeared.files.empty() && appeared.folders.empty())
            forget_appeared(id);
    }
    File *files = files_.data() + folder.files_begin;
    for (std::uint32_t i = 0; i < folder.files_count; ++i) {
        if (!files[i].gone && listed(files[i].name) == name) {
            files[i].gone = true;
            --live_entries_;
            return;
        }
    }
}

bool RootIndex::apply_changes(const std::atomic<bool> &stop, const Walker &walker)
{
    // Names of a large folder are looked through a few times at most; past
    // that, listing it again is cheaper.
    constexpr std::uint32_t kStrikesInLargeFolder = 8, kLargeFolder = 1024;
    std::unordered_map<std::uint32_t, std::uint32_t> strikes;
    std::size_t applied = 0;
    for (const Change &change : changes) {
        // What is not applied yet waits for the next search.
        if ((++applied & 4095) == 0 && stop.load(std::memory_order_relaxed)) {
            changes.erase(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(applied - 1));
            return false;
        }
        const std::uint32_t id = folder_of_watch(change.watch);
        if (id == kNoFolder)
            continue; // a watch already given up
        Folder &folder = folders_[id];
        if (change.name.empty()) {
            if (change.what & kChangeAttributes)
                mark_subtree_changed(id); // below a folder made unlistable, nothing can be listed
            if (change.what & kChangeWatchGone) {
                watch_to_folder_[std::size_t(change.watch)] = kNoFolder;
                --watches_;
                folder.watch = -1;
            }
            if (change.what & (kChangeSelfGone | kChangeWatchGone))
                list_again(id);
            continue;
        }
        // A watch of a whole subtree names a path below its folder.
        std::uint32_t parent = id;
        std::string_view name = change.name;
        while (parent != kNoFolder) {
            std::size_t cut = 0;
            while (cut < name.size() && !is_separator(name[cut]))
                ++cut;
            if (cut == name.size())
                break;
            parent = find_child(parent, name.substr(0, cut));
            name.remove_prefix(cut + 1);
        }
        if (parent == kNoFolder)
            continue; // below a folder the index does not hold: it is listed when reached
        const bool appeared = change.what & (kChangeCreated | kChangeMovedTo);
        const bool went = change.what & (kChangeDeleted | kChangeMovedFrom);
        const bool may_be_folder = change.what & kChangeMayBeFolder;
        std::uint32_t child = kNoFolder;
        if (may_be_folder) {
            child = find_child(parent, name);
            if (child != kNoFolder && (appeared || went))
                drop_subtree(child); // what now stands under that name is listed afresh
            else if (child != kNoFolder && (change.what & kChangeAttributes))
                mark_subtree_changed(child);
        }
        const Folder &holder = folders_[parent];
        if (!(appeared || went) || holder.state != State::Listed || holder.changed)
            continue; // a file's attributes change no name; the rest is listed anyway
        if (went && child == kNoFolder) {
            const bool large = holder.files_count > kLargeFolder;
            if (large && ++strikes[parent] > kStrikesInLargeFolder)
                list_again(parent);
            else
                strike(parent, name);
        }
        // An entry that may be a folder or a file is listed to tell which.
        if (appeared && may_be_folder && !(change.what & kChangeFolder))
            list_again(parent);
        else if (appeared)
            note_appeared(parent, name, change.what & kChangeFolder, walker);
    }
    changes.clear();
    return true;
}

bool RootIndex::refresh(std::uint32_t id, const std::string &path, DirLister &lister, const Walker &walker)
{
    ++listed_last_;
    if (id != 0 && watcher_->covers_subtree()) {
        folders_[id].watch = kWatchedWithRoot;
    } else if (folders_[id].watch == -1) {
        bool limit = false;
        const int watch = watcher_->watch(path, id == 0, limit);
        if (watch < 0 && limit)
            unusable = "the system's limit on watched folders was reached";
        if (watch >= 0 && watches_ >= max_watches && max_watches > 0 && folder_of_watch(watch) == kNoFolder) {
            watcher_->unwatch(watch);
            unusable = "this root has more folders than may be watched";
        } else if (watch >= 0) {
            // The same folder on disk under two names: the older one is
            // listed afresh at each search from now on.
            if (std::size_t(watch) >= watch_to_folder_.size())
                watch_to_folder_.resize(std::size_t(watch) + 1 + watch_to_folder_.size() / 2, kNoFolder);
            std::uint32_t &owner = watch_to_folder_[std::size_t(watch)];
            if (owner == kNoFolder) {
                ++watches_;
            } else if (owner != id) {
                folders_[owner].watch = -1;
                folders_[owner].changed = true;
            }
            owner = id;
            folders_[id].watch = watch;
        }
    }

    const bool ok = lister.list(path, listing_);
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
    const std::uint32_t old_count = static_cast<std::uint32_t>(old_.size());
    live_entries_ -= folder.files_count + folder.children_count;
    folder.files_count = 0;
    folder.children_count = 0;
    // A folder without its own watch, or one that failed, is looked at again
    // at every search.
    folder.changed = folder.watch == -1;
    if (!ok) {
        folder.state = State::Failed;
        folder.changed = true;
        for (const std::uint32_t child : old_)
            drop_subtree(child);
        return false;
    }
    folder.state = State::Listed;

    // Files first, so their lower-cased names lie back to back.
    folder.files_begin = static_cast<std::uint32_t>(files_.size());
    for (const auto &entry : listing_.entries()) {
        if (entry.kind != EntryKind::File && !entry.link)
            continue;
        File file;
        file.name = keep_name(listing_.name(entry), walker);
        file.ext = extension_id(file_extension(lower(file.name)));
        file.link = entry.link;
        files_.push_back(file);
    }
    folders_[id].files_count = static_cast<std::uint32_t>(files_.size()) - folders_[id].files_begin;

    // Subfolders in listing order; one still there keeps what is known below it.
    std::unordered_map<std::string_view, std::uint32_t> old_by_name;
    if (old_count > 16) {
        old_by_name.reserve(old_count);
        for (const std::uint32_t child : old_) {
            if (folders_[child].alive)
                old_by_name.emplace(listed(folders_[child].name), child);
        }
    }
    const auto old_child = [&](std::string_view name) -> std::uint32_t {
        if (old_count <= 16) {
            for (const std::uint32_t child : old_) {
                if (folders_[child].alive && listed(folders_[child].name) == name)
                    return child;
            }
            return kNoFolder;
        }
        const auto it = old_by_name.find(name);
        return it == old_by_name.end() ? kNoFolder : it->second;
    };
    std::vector<std::uint32_t> kept;
    const std::uint32_t children_begin = static_cast<std::uint32_t>(children_.size());
    for (const auto &entry : listing_.entries()) {
        if (entry.kind != EntryKind::Folder || entry.link)
            continue;
        if (entry.redirect && watcher_->covers_subtree())
            unusable = "a junction below it leads outside the watch of the root";
        const std::string_view name = listing_.name(entry);
        std::uint32_t child = old_count > 0 ? old_child(name) : kNoFolder;
        if (child != kNoFolder) {
            kept.push_back(child);
        } else {
            child = static_cast<std::uint32_t>(folders_.size());
            Folder sub;
            sub.name = keep_name(name, walker);
            sub.parent = id;
            folders_.push_back(sub);
            ++live_folders_;
        }
        children_.push_back(child);
    }
    if (!kept.empty()) {
        // Old children not listed again are gone; the kept ones are hidden
        // from that pass by being marked dead for its length.
        for (const std::uint32_t child : kept)
            folders_[child].alive = false;
        for (const std::uint32_t child : old_) {
            if (folders_[child].alive)
                drop_subtree(child);
        }
        for (const std::uint32_t child : kept)
            folders_[child].alive = true;
    } else {
        for (const std::uint32_t child : old_)
            drop_subtree(child);
    }
    Folder &listed_folder = folders_[id];
    listed_folder.children_begin = children_begin;
    listed_folder.children_count = static_cast<std::uint32_t>(children_.size()) - children_begin;
    live_entries_ += listed_folder.files_count + listed_folder.children_count;
    return true;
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
    figures.listed_last = index.listed_last_;
    figures.watches = index.watch_count();
    return figures;
}

} // namespace finder
