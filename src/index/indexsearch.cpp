#include "index/rootindex.h"

#include "paths/extension.h"
#include "paths/pathrules.h"

#include <bitset>
#include <cstring>
#include <optional>
#include <span>

namespace finder {
namespace {

// A kept name's extension, lower-cased.
std::string_view lower_extension(std::uint8_t bits, std::string_view kept, std::string &scratch)
{
    const std::string_view ext = file_extension(kept);
    if (bits & NameStore::kFolded)
        return ext;
    scratch.clear();
    append_folded(ext, scratch);
    return scratch;
}

// One of the two extension filters, as a bit test on the kept extension
// number where every extension it lists has one.
class ExtensionFilter {
public:
    explicit ExtensionFilter(const std::optional<std::vector<std::string>> &list)
        : list_(list ? &*list : nullptr)
    {
        if (!list_)
            return;
        for (const auto &ext : *list_) {
            const std::uint8_t id = extension_id(ext);
            if (id == 0)
                by_name_ = true;
            bits_.set(id);
        }
    }
    bool passes(std::uint8_t bits, std::string_view kept, std::string &scratch) const
    {
        if (!list_)
            return true;
        if (by_name_)
            return is_member(*list_, lower_extension(bits, kept, scratch));
        return bits_.test(bits & NameStore::kExtension);
    }
    bool passes(std::string_view lower_name) const
    {
        return !list_ || is_member(*list_, file_extension(lower_name));
    }

private:
    const std::vector<std::string> *list_;
    bool by_name_ = false;
    std::bitset<256> bits_;
};

// The listed spellings of a folder's folded files, read in file order.
class ListedCursor {
public:
    explicit ListedCursor(const NameStore::Files &files) : files_(files), at_(files.listed) {}
    std::string_view listed(std::uint32_t i, std::string_view kept)
    {
        if (!(files_.bits[i] & NameStore::kFolded))
            return kept;
        for (; next_ < i; ++next_) {
            if (files_.bits[next_] & NameStore::kFolded)
                at_ += std::strlen(at_) + 1;
        }
        return at_;
    }

private:
    const NameStore::Files &files_;
    const char *at_;
    std::uint32_t next_ = 0; // at_ is the listed spelling of the first folded file from here
};

class IndexSearch {
public:
    IndexSearch(RootIndex &index, const WalkQuery &query, Walker &walker, DirLister &lister,
                const std::atomic<bool> &stop, const Walker::HitFn &on_hit, bool probe = false)
        : index_(index), query_(query), term_(query.term), finder_(query.term),
          allowed_(query.allowed_extensions), types_(query.file_extensions), walker_(walker), lister_(lister),
          stop_(stop), on_hit_(on_hit), probe_(probe),
          // A term that holds a separator may span a folder's path and a
          // name; one that holds a zero byte can match no name, but could
          // match across two in a block.
          scan_blocks_(term_.find(kSeparator) == std::string::npos && term_.find('\0') == std::string::npos)
    {
        walker_.lower_into(index_.root(), lower_root_);
    }

    bool run(const std::function<void()> &next_folder)
    {
        const bool matches = contains(lower_root_, term_);
        // Where the root's path holds the term, every name is a hit anyway.
        if (scan_blocks_ && !matches) {
            if (!chunks_.scan(finder_, index_.store().arena_text(), stop_))
                return false;
            // A term held nowhere finds nothing, unless a folder must be
            // listed first.
            if (chunks_.none() && !any_to_list())
                return !stop_.load(std::memory_order_relaxed);
        }
        return search_from(0, matches, next_folder);
    }

private:
    // A folder still to be searched. Its record is read only once it is
    // taken, so a folder costs one trip to memory, not two.
    struct Pending {
        std::uint32_t folder;
        // Where blocks are scanned: whether its parent's path holds the
        // term, or, for the folder a search starts at, its own path.
        bool matches;
        bool own = false;
    };

    bool search_from(std::uint32_t start, bool matches, const std::function<void()> &next_folder);
    bool examine(std::uint32_t id, bool matches);
    bool examine_each(const NameStore::Files &files, bool matches);
    void report(std::string_view listed_name, std::uint8_t bits);
    bool candidate(std::uint8_t bits, std::string_view kept)
    {
        return !(bits & NameStore::kGone) && allowed_.passes(bits, kept, ext_) &&
               types_.passes(bits, kept, ext_);
    }
    bool must_list(std::uint32_t id);
    // Proves the current folder, kept without a watch, unchanged, by a
    // short path from a folder above it held open.
    bool proven_unchanged(std::uint32_t id)
    {
        path();
        const std::string &root = index_.root();
        const FolderPath at{path_folders_, path_ends_, path_,
                            root.size() + (root.empty() || !is_separator(root.back()) ? 1 : 0)};
        // Held open where folders lie two levels below it: the subfolders
        // of one whose subfolders hold none are reached through it by name,
        // a call each, without an open and a close for it.
        bool hold = false;
        for (const std::uint32_t child : index_.store().children(id)) {
            if (index_.store().folder(child).children_count > 0) {
                hold = true;
                break;
            }
        }
        return index_.proven_unchanged(id, at, hold);
    }
    // Whether any folder is to be listed before it is answered: one pass
    // over the records in the order they lie, not the tree's.
    bool any_to_list() const;
    bool could_find_appeared(std::uint32_t id);
    bool finds_in_appeared_folders(std::uint32_t id);
    // A probe ends at its first hit, as it ends at the stop.
    bool stopped() const { return found_ || stop_.load(std::memory_order_relaxed); }
    bool walk_on(std::vector<Pending> &pending, const char *why);

    // The current folder's path and its lower-cased form, made when first needed.
    const std::string &path()
    {
        if (!path_ready_) {
            path_of_current();
            path_ready_ = true;
        }
        return path_;
    }
    void path_of_current();
    const std::string &lower_path()
    {
        if (!lower_ready_) {
            lower_path_of(current_, lower_path_);
            lower_ready_ = true;
        }
        return lower_path_;
    }
    void lower_path_of(std::uint32_t id, std::string &out);
    bool adds_separator() { return path().empty() || !is_separator(path().back()); }
    // Whether the folder's path holds the term, where blocks are scanned.
    bool path_matches(const Pending &item, const NameStore::Folder &folder);

    RootIndex &index_;
    const WalkQuery &query_;
    const std::string &term_;
    const FoldedFinder finder_;
    const ExtensionFilter allowed_;
    const ExtensionFilter types_;
    Walker &walker_;
    DirLister &lister_;
    const std::atomic<bool> &stop_;
    const Walker::HitFn &on_hit_;
    // A probe only tells whether a folder that appeared holds a hit, and
    // reports none.
    const bool probe_;
    bool found_ = false;
    bool reported_ = false;
    const bool scan_blocks_;

    std::string lower_root_;
    std::uint32_t current_ = 0;
    bool path_ready_ = false, lower_ready_ = false;
    std::string path_, lower_path_;
    std::vector<std::uint32_t> chain_;
    // The folders path_ runs through, from the root's first subfolder, and
    // where each one's name ends in it: the next folder, a subfolder or a
    // sibling, shares all but its last name or two.
    std::vector<std::uint32_t> path_folders_;
    std::vector<std::size_t> path_ends_;
    std::string window_, hit_, name_, ext_;
    MatchChunks chunks_; // a probe finds in each folder itself
};

void IndexSearch::path_of_current()
{
    const NameStore &store = index_.store();
    chain_.clear();
    for (std::uint32_t at = current_; at != 0; at = store.folder(at).parent)
        chain_.push_back(at);
    // How many folders from the top the path built last has in common.
    std::size_t same = 0;
    while (same < chain_.size() && same < path_folders_.size() &&
           path_folders_[same] == chain_[chain_.size() - 1 - same])
        ++same;
    path_folders_.resize(same);
    path_ends_.resize(same);
    if (same == 0)
        path_.assign(index_.root());
    else
        path_.resize(path_ends_.back());
    for (std::size_t i = chain_.size() - same; i > 0; --i) {
        const std::uint32_t folder = chain_[i - 1];
        if (path_.empty() || !is_separator(path_.back()))
            path_.push_back(kSeparator);
        path_.append(store.listed_name(store.folder(folder)));
        path_folders_.push_back(folder);
        path_ends_.push_back(path_.size());
    }
}

void IndexSearch::lower_path_of(std::uint32_t id, std::string &out)
{
    chain_.clear();
    for (std::uint32_t at = id; at != 0; at = index_.store().folder(at).parent)
        chain_.push_back(at);
    out.assign(lower_root_);
    const std::string &root = index_.root();
    bool separate = root.empty() || !is_separator(root.back());
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
        if (separate)
            out.push_back(kSeparator);
        separate = true;
        index_.store().lower_name_into(index_.store().folder(*it), out);
    }
}

bool IndexSearch::path_matches(const Pending &item, const NameStore::Folder &folder)
{
    if (item.own || item.matches)
        return item.matches;
    // Without a separator the term lies inside one name of the path; below
    // the root, whose own path may end in one, that is the folder's own name.
    if (folder.parent != 0)
        return chunks_.may_hold_text(folder.name) && finder_.in_padded_text(index_.store().kept_text(folder));
    lower_path_of(item.folder, window_);
    return contains(window_, term_);
}

bool IndexSearch::search_from(std::uint32_t start, bool matches, const std::function<void()> &next_folder)
{
    std::vector<Pending> pending{{start, matches, true}};
    while (!pending.empty()) {
        if (stopped())
            return false;
        const Pending item = pending.back();
        pending.pop_back();
        if (!index_.store().folder(item.folder).alive)
            continue;
        current_ = item.folder;
        path_ready_ = lower_ready_ = false;

        // Until a hit is reported there is nothing for it to hand on.
        if (next_folder && reported_)
            next_folder();
        if (must_list(item.folder)) {
            if (stopped())
                return false;
            const bool over_budget = index_.over_budget();
            const RootIndex::Refreshed refreshed =
                over_budget ? RootIndex::Refreshed::Outgrown
                            : index_.refresh(item.folder, path(), lister_, walker_, stop_);
            if (refreshed == RootIndex::Refreshed::Outgrown) {
                if (probe_) {
                    found_ = true; // the search itself walks on from the folder probed
                    return false;
                }
                pending.push_back(item);
                return walk_on(pending, over_budget ? "its index would outgrow the memory set aside"
                                                    : "its names would outgrow what the index can address");
            }
            if (refreshed == RootIndex::Refreshed::Stopped)
                return false;
            if (refreshed == RootIndex::Refreshed::Failed)
                continue; // an unlistable folder contributes nothing
        }
        const bool folder_matches = scan_blocks_ ? path_matches(item, index_.store().folder(item.folder))
                                                 : contains(lower_path(), term_);
        if (!examine(item.folder, folder_matches))
            return false;

        const std::span<const std::uint32_t> children = index_.store().children(item.folder);
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            prefetch(&index_.store().folder(*it));
            pending.push_back({*it, folder_matches});
        }
    }
    return !found_;
}

bool IndexSearch::any_to_list() const
{
    const NameStore &store = index_.store();
    for (std::uint32_t id = 0; id < store.folder_count(); ++id) {
        if (id % 65536 == 0 && stop_.load(std::memory_order_relaxed))
            return true; // the search sees the stop next
        const NameStore::Folder &folder = store.folder(id);
        // A folder kept by its stamp may have changed: it is proven as the search reaches it.
        if (folder.alive && (folder.state() != NameStore::State::Listed || folder.changed || folder.appeared ||
                             folder.watch == kStamped))
            return true;
    }
    return false;
}

bool IndexSearch::must_list(std::uint32_t id)
{
    const NameStore::Folder &folder = index_.store().folder(id);
    if (folder.state() != NameStore::State::Listed || folder.changed)
        return true;
    if (folder.watch == kStamped && !proven_unchanged(id))
        return true;
    if (!folder.appeared)
        return false;
    // Within a probe, listing again is simpler than probing deeper.
    return probe_ || could_find_appeared(id) || finds_in_appeared_folders(id);
}

bool IndexSearch::finds_in_appeared_folders(std::uint32_t id)
{
    // Only a folder that holds a hit needs its place among its siblings.
    const std::vector<std::uint32_t> folders = index_.store().appeared(id).folders;
    for (const std::uint32_t child : folders) {
        if (!index_.store().folder(child).alive)
            continue;
        std::string lower;
        lower_path_of(child, lower);
        IndexSearch probe(index_, query_, walker_, lister_, stop_, on_hit_, true);
        if (!probe.search_from(child, contains(lower, term_), {}))
            return true; // a hit, or the stop, which the search sees next
    }
    return false;
}

bool IndexSearch::could_find_appeared(std::uint32_t id)
{
    // The walk's own tests on each name, as if it were a file: whatever it
    // turns out to be, a listing tells.
    for (const std::string &lower : index_.store().appeared(id).files) {
        if (!allowed_.passes(lower) || !types_.passes(lower))
            continue;
        window_.assign(lower_path());
        if (adds_separator())
            window_.push_back(kSeparator);
        window_.append(lower);
        if (contains(window_, term_))
            return true;
    }
    return false;
}

bool IndexSearch::examine(std::uint32_t id, bool matches)
{
    const NameStore::Folder &folder = index_.store().folder(id);
    const NameStore::Files files = index_.store().files_of(folder);
    if (files.count == 0)
        return true;
    if (matches || !scan_blocks_)
        return examine_each(files, matches);
    const std::size_t names_begin = folder.files + folder.file_count;
    if (!chunks_.may_hold(names_begin, names_begin + folder.scan_bytes))
        return true;

    // One scan of the folder's names finds those that hold the term, in
    // listing order; a match never spans two, since the term holds no zero.
    const std::string_view block = files.names;
    ListedCursor listed(files);
    std::size_t from = 0;
    std::uint32_t i = 0;
    std::size_t entry = 0; // where name i begins
    while (from < block.size()) {
        if (stopped())
            return false;
        const std::size_t at = finder_.find_padded(block, from);
        if (at == FoldedFinder::npos)
            break;
        std::size_t end = entry + std::strlen(block.data() + entry);
        while (end < at) {
            entry = end + 1;
            end = entry + std::strlen(block.data() + entry);
            ++i;
        }
        const std::string_view kept = block.substr(entry, end - entry);
        if (candidate(files.bits[i], kept))
            report(listed.listed(i, kept), files.bits[i]);
        from = entry = end + 1;
        if (++i == files.count)
            break;
    }
    return true;
}

bool IndexSearch::examine_each(const NameStore::Files &files, bool matches)
{
    // The walk's own test where the term may span the folder's path and a
    // name: the end of the folder's path, the separator and the name.
    std::size_t prefix = 0;
    if (!matches) {
        const std::string &lower = lower_path();
        std::size_t tail = term_.empty() ? 0 : term_.size() - 1;
        if (tail > lower.size())
            tail = lower.size();
        window_.assign(lower, lower.size() - tail, tail);
        if (adds_separator())
            window_.push_back(kSeparator);
        prefix = window_.size();
    }
    ListedCursor listed(files);
    const char *name = files.names.data();
    for (std::uint32_t i = 0; i < files.count; ++i) {
        if (stopped())
            return false;
        const std::string_view kept(name);
        name += kept.size() + 1;
        if (!candidate(files.bits[i], kept))
            continue;
        bool hit = matches;
        if (!hit) {
            name_.clear();
            if (files.bits[i] & NameStore::kFolded)
                name_.append(kept);
            else
                append_folded(kept, name_);
            hit = contains(name_, term_);
            if (!hit) {
                window_.resize(prefix);
                window_.append(name_);
                hit = contains(window_, term_);
            }
        }
        if (hit)
            report(listed.listed(i, kept), files.bits[i]);
    }
    return true;
}

void IndexSearch::report(std::string_view listed_name, std::uint8_t bits)
{
    hit_.clear();
    append_path(hit_, path(), listed_name);
    if (bits & NameStore::kLink) {
        // A link to a folder is neither entered nor examined; whether it
        // leads to one is asked now, since its target may have changed unseen,
        // and of its folder, since its own path may be past the system's limit.
        if (lister_.entry_now(path(), listed_name) == EntryNow::Folder)
            return;
    }
    if (probe_) {
        found_ = true;
    } else {
        on_hit_(hit_);
        reported_ = true;
    }
}

bool IndexSearch::walk_on(std::vector<Pending> &pending, const char *why)
{
    // Too large to keep: what is still to be searched is walked, in the same
    // order, and the index is given up.
    std::vector<Walker::Pending> rest;
    rest.reserve(pending.size());
    for (const Pending &item : pending) {
        if (!index_.store().folder(item.folder).alive)
            continue;
        Walker::Pending folder;
        folder.path = index_.store().path_of(item.folder);
        walker_.lower_into(folder.path, folder.lower);
        rest.push_back(std::move(folder));
    }
    index_.give_up(why);
    return walker_.run(std::move(rest), stop_, on_hit_);
}

} // namespace

bool search_index(RootIndex &index, Walker &walker, DirLister &lister, const std::atomic<bool> &stop,
                  const Walker::HitFn &on_hit, const std::function<void()> &next_folder)
{
    // What an earlier search listed and did not get to watch is checked
    // before anything is answered from it.
    if (!index.watch_listed(lister, walker, stop)) {
        index.stopped_early();
        return false;
    }
    index.start_search();
    if (!index.apply_changes(stop, walker, lister)) {
        index.stopped_early();
        return false;
    }
    // A few at a time, so their notices stay a small share of the system's queue.
    index.retire_stale_watches(1024);
    if (!stop.load(std::memory_order_relaxed))
        index.compact_if_worth_it(true);
    index.measure();
    IndexSearch search(index, walker.query(), walker, lister, stop, on_hit);
    const bool completed = search.run(next_folder);
    index.end_checks();
    index.searched(completed);
    index.note_mount_events();
    return completed;
}

bool watch_listed_folders(RootIndex &index, const Walker &walker, DirLister &lister,
                          const std::atomic<bool> &stop)
{
    if (!index.watch_listed(lister, walker, stop))
        return false;
    // Unseen after the search: watches past the budget go back, or free
    // ones go to folders kept by their stamps.
    index.fit_watches_to_budget(stop);
    index.watch_stamped(stop);
    // Unseen here, what listing again left behind is copied away.
    if (!stop.load(std::memory_order_relaxed))
        index.compact_if_worth_it();
    return true;
}

} // namespace finder
