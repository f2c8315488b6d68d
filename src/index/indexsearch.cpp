#include "index/rootindex.h"

#include "paths/extension.h"
#include "paths/pathrules.h"

#include <bitset>
#include <filesystem>
#include <optional>
#include <system_error>

namespace finder {
namespace {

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
    bool passes(const RootIndex::File &file, std::string_view lower_name) const
    {
        if (!list_)
            return true;
        if (by_name_)
            return is_member(*list_, file_extension(lower_name));
        return bits_.test(file.ext);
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

class IndexSearch {
public:
    IndexSearch(RootIndex &index, const WalkQuery &query, Walker &walker, DirLister &lister,
                const std::atomic<bool> &stop, const Walker::HitFn &on_hit, bool probe = false)
        : index_(index), query_(query), term_(query.term), allowed_(query.allowed_extensions),
          types_(query.file_extensions), walker_(walker), lister_(lister), stop_(stop), on_hit_(on_hit),
          probe_(probe),
          // A term that holds a separator may span a folder's path and a
          // name; one that holds a zero byte can match no name, but could
          // match across two in a block.
          scan_blocks_(term_.find(kSeparator) == std::string::npos && term_.find('\0') == std::string::npos)
    {
    }

    bool run(const std::function<void()> &next_folder)
    {
        std::string lower;
        walker_.lower_into(index_.root(), lower);
        return search_from(0, index_.root(), lower, next_folder);
    }

private:
    struct Pending {
        std::uint32_t folder;
        std::uint32_t depth;
    };

    bool examine(std::uint32_t id);
    void report(const RootIndex::File &file);
    bool candidate(const RootIndex::File &file) const
    {
        const std::string_view name = index_.lower(file.name);
        return !file.gone && allowed_.passes(file, name) && types_.passes(file, name);
    }
    bool search_from(std::uint32_t start, const std::string &path, const std::string &lower,
                     const std::function<void()> &next_folder);
    bool must_list(std::uint32_t id);
    bool could_find_appeared(std::uint32_t id);
    bool finds_in_appeared_folders(std::uint32_t id);
    // A probe ends at its first hit, as it ends at the stop.
    bool stopped() const { return found_ || stop_.load(std::memory_order_relaxed); }
    bool walk_on(std::vector<Pending> &pending, const char *why);

    RootIndex &index_;
    const WalkQuery &query_;
    const std::string &term_;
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
    const bool scan_blocks_;

    std::string path_, lower_path_;
    std::vector<std::size_t> path_ends_, lower_ends_; // per depth
    std::string window_, hit_, name_;
};

bool IndexSearch::search_from(std::uint32_t start, const std::string &path, const std::string &lower,
                              const std::function<void()> &next_folder)
{
    std::vector<Pending> pending{{start, 0}};
    while (!pending.empty()) {
        if (stopped())
            return false;
        const Pending item = pending.back();
        pending.pop_back();

        // The folder's path and its lower-cased form, from its parent's.
        if (item.depth == 0) {
            path_ = path;
            lower_path_ = lower;
        } else {
            path_.resize(path_ends_[item.depth - 1]);
            lower_path_.resize(lower_ends_[item.depth - 1]);
            const bool adds_separator = path_.empty() || !is_separator(path_.back());
            if (adds_separator) {
                path_.push_back(kSeparator);
                lower_path_.push_back(kSeparator);
            }
            const RootIndex::Name &name = index_.folders_[item.folder].name;
            path_.append(index_.listed(name));
            lower_path_.append(index_.lower(name));
        }
        path_ends_.resize(item.depth + 1);
        lower_ends_.resize(item.depth + 1);
        path_ends_[item.depth] = path_.size();
        lower_ends_[item.depth] = lower_path_.size();

        if (next_folder)
            next_folder();
        if (must_list(item.folder)) {
            if (stopped())
                return false;
            const bool over_budget = index_.held_estimate() > index_.budget_bytes && index_.budget_bytes > 0;
            const RootIndex::Refreshed refreshed =
                over_budget ? RootIndex::Refreshed::Outgrown
                            : index_.refresh(item.folder, path_, lister_, walker_, stop_);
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
        if (!examine(item.folder))
            return false;

        const RootIndex::Folder &folder = index_.folders_[item.folder];
        for (std::uint32_t i = folder.children_count; i > 0; --i) {
            const std::uint32_t child = index_.children_[folder.children_begin + i - 1];
            if (index_.folders_[child].alive)
                pending.push_back({child, item.depth + 1});
        }
    }
    return !found_;
}

bool IndexSearch::must_list(std::uint32_t id)
{
    const RootIndex::Folder &folder = index_.folders_[id];
    if (folder.state != RootIndex::State::Listed || folder.changed)
        return true;
    if (!folder.appeared)
        return false;
    // Within a probe, listing again is simpler than probing deeper.
    return probe_ || could_find_appeared(id) || finds_in_appeared_folders(id);
}

bool IndexSearch::finds_in_appeared_folders(std::uint32_t id)
{
    // Only a folder that holds a hit needs its place among its siblings.
    const std::vector<std::uint32_t> folders = index_.appeared(id).folders;
    const bool adds_separator = path_.empty() || !is_separator(path_.back());
    for (const std::uint32_t child : folders) {
        if (!index_.folders_[child].alive)
            continue;
        const RootIndex::Name &name = index_.folders_[child].name;
        std::string path = path_, lower = lower_path_;
        if (adds_separator) {
            path.push_back(kSeparator);
            lower.push_back(kSeparator);
        }
        path.append(index_.listed(name));
        lower.append(index_.lower(name));
        IndexSearch probe(index_, query_, walker_, lister_, stop_, on_hit_, true);
        if (!probe.search_from(child, path, lower, {}))
            return true; // a hit, or the stop, which the search sees next
    }
    return false;
}

bool IndexSearch::could_find_appeared(std::uint32_t id)
{
    // The walk's own tests on each name, as if it were a file: whatever it
    // turns out to be, a listing tells.
    const bool adds_separator = path_.empty() || !is_separator(path_.back());
    for (const std::string &lower : index_.appeared(id).files) {
        if (!allowed_.passes(lower) || !types_.passes(lower))
            continue;
        window_.assign(lower_path_);
        if (adds_separator)
            window_.push_back(kSeparator);
        window_.append(lower);
        if (contains(window_, term_))
            return true;
    }
    return false;
}

bool IndexSearch::examine(std::uint32_t id)
{
    const RootIndex::Folder &folder = index_.folders_[id];
    if (folder.files_count == 0)
        return true;
    const RootIndex::File *files = index_.files_.data() + folder.files_begin;
    const std::uint32_t count = folder.files_count;
    const bool folder_matches = contains(lower_path_, term_);

    if (folder_matches) {
        for (std::uint32_t i = 0; i < count; ++i) {
            if (stopped())
                return false;
            if (candidate(files[i]))
                report(files[i]);
        }
        return true;
    }

    if (!scan_blocks_) {
        // The walk's own test: the end of the folder's path, the separator and the name.
        const bool adds_separator = path_.empty() || !is_separator(path_.back());
        std::size_t tail = term_.empty() ? 0 : term_.size() - 1;
        if (tail > lower_path_.size())
            tail = lower_path_.size();
        window_.assign(lower_path_, lower_path_.size() - tail, tail);
        if (adds_separator)
            window_.push_back(kSeparator);
        const std::size_t prefix = window_.size();
        for (std::uint32_t i = 0; i < count; ++i) {
            if (stopped())
                return false;
            if (!candidate(files[i]))
                continue;
            const std::string_view name = index_.lower(files[i].name);
            bool hit = contains(name, term_);
            if (!hit) {
                window_.resize(prefix);
                window_.append(name);
                hit = contains(window_, term_);
            }
            if (hit)
                report(files[i]);
        }
        return true;
    }

    // The folder's lower-cased names lie back to back: one search of the
    // block finds the names that hold the term, in listing order.
    const std::size_t base = files[0].name.lower;
    const std::size_t end = files[count - 1].name.lower + files[count - 1].name.lower_size;
    const std::string_view block(index_.lower_.data() + base, end - base);
    std::size_t from = 0;
    std::uint32_t i = 0;
    while (from <= block.size()) {
        if (stopped())
            return false;
        const std::size_t at = block.find(term_, from);
        if (at == std::string_view::npos)
            break;
        while (files[i].name.lower - base + files[i].name.lower_size < at + term_.size())
            ++i;
        if (candidate(files[i]))
            report(files[i]);
        from = files[i].name.lower - base + files[i].name.lower_size + 1;
        if (++i == count)
            break;
    }
    return true;
}

void IndexSearch::report(const RootIndex::File &file)
{
    hit_.clear();
    append_path(hit_, path_, index_.listed(file.name));
    if (file.link) {
        // A link to a folder is neither entered nor examined; whether it
        // leads to one is asked now, since its target may have changed unseen.
        std::error_code error;
        if (std::filesystem::is_directory(std::filesystem::path(hit_), error))
            return;
    }
    if (probe_)
        found_ = true;
    else
        on_hit_(hit_);
}

bool IndexSearch::walk_on(std::vector<Pending> &pending, const char *why)
{
    // Too large to keep: what is still to be searched is walked, in the same
    // order, and the index is given up.
    std::vector<Walker::Pending> rest;
    rest.reserve(pending.size());
    for (const Pending &item : pending) {
        Walker::Pending folder;
        folder.path = index_.path_of(item.folder);
        walker_.lower_into(folder.path, folder.lower);
        rest.push_back(std::move(folder));
    }
    index_.unusable = why;
    index_.clear();
    return walker_.run(std::move(rest), stop_, on_hit_);
}

} // namespace

bool search_index(RootIndex &index, Walker &walker, DirLister &lister, const std::atomic<bool> &stop,
                  const Walker::HitFn &on_hit, const std::function<void()> &next_folder)
{
    // What an earlier search listed and did not get to watch is checked
    // before anything is answered from it.
    if (!index.watch_listed(lister, walker, stop))
        return false;
    index.listed_last_ = 0;
    if (!index.apply_changes(stop, walker, lister))
        return false;
    // A few at a time, so their notices stay a small share of the system's queue.
    index.retire_stale_watches(1024);
    if (!stop.load(std::memory_order_relaxed))
        index.compact_if_worth_it();
    index.measure();
    IndexSearch search(index, walker.query(), walker, lister, stop, on_hit);
    const bool completed = search.run(next_folder);
    index.watch_while_listing = !completed;
    index.note_mount_events();
    return completed;
}

bool watch_listed_folders(RootIndex &index, const Walker &walker, DirLister &lister,
                          const std::atomic<bool> &stop)
{
    return index.watch_listed(lister, walker, stop);
}

} // namespace finder
