#include "search/indexprebuild.h"

#include "search/searchthread.h"
#include "walk/walker.h"

#include <utility>

namespace {

IndexPrebuild::ListingHook &listing_hook()
{
    static IndexPrebuild::ListingHook hook;
    return hook;
}

// Lists nothing. The index hands a root that outgrows its budget to the walk
// to finish; for a build that reports nothing, that walk would be wasted, so
// it ends at once and the root is walked at its next search, as it would be.
class NoLister final : public finder::DirLister {
public:
    bool list(const std::string &, finder::DirListing &out) override
    {
        out.clear();
        return false;
    }
};

} // namespace

class IndexPrebuild::HookedLister final : public finder::DirLister {
public:
    HookedLister(finder::DirLister &inner, const ListingHook &hook, const std::atomic<bool> &stop)
        : inner_(inner), hook_(hook), stop_(stop)
    {
    }

    bool list(const std::string &path, finder::DirListing &out) override
    {
        const bool listed = inner_.list(path, out);
        hook_(++count_, false, stop_);
        return listed;
    }
    std::optional<finder::FolderAccess> access(const std::string &path) override
    {
        return inner_.access(path);
    }
    finder::EntryNow entry_now(const std::string &folder, std::string_view name) override
    {
        return inner_.entry_now(folder, name);
    }
    std::size_t count() const { return count_; }

private:
    finder::DirLister &inner_;
    const ListingHook &hook_;
    const std::atomic<bool> &stop_;
    std::size_t count_ = 0;
};

IndexPrebuild::IndexPrebuild(const QString &root) : QThread(nullptr), root(root), hook_(listing_hook())
{
}

IndexPrebuild::~IndexPrebuild()
{
    stop();
    wait();
}

void IndexPrebuild::set_listing_hook(ListingHook hook)
{
    listing_hook() = std::move(hook);
}

void IndexPrebuild::use_index(finder::RootIndexPtr index)
{
    index_ = std::move(index);
}

finder::RootIndexPtr IndexPrebuild::take_index()
{
    return std::move(index_);
}

void IndexPrebuild::stop()
{
    stop_requested_.store(true, std::memory_order_relaxed);
}

bool IndexPrebuild::stop_requested() const
{
    return stop_requested_.load(std::memory_order_relaxed);
}

void IndexPrebuild::run()
{
    if (!index_)
        return;
    // A type filter that lists no type: no file can be a hit, so the search
    // lists and keeps every folder and reports nothing.
    finder::WalkQuery query;
    query.file_extensions.emplace();
    NoLister no_lister;
    finder::Walker walker(std::move(query), &finder::lower_utf8, no_lister);

    const auto platform_lister = finder::make_platform_lister(root.toStdString());
    HookedLister hooked(*platform_lister, hook_, stop_requested_);
    finder::DirLister &lister = hook_ ? static_cast<finder::DirLister &>(hooked) : *platform_lister;

    // No one waits for a first hit here, so nothing is gained by listing
    // before watching: each folder is watched as it is listed, and the pass
    // after it has little or nothing left to do.
    finder::watch_as_it_lists(*index_);
    const auto no_hit = [](std::string_view) {};
    if (!finder::search_index(*index_, walker, lister, stop_requested_, no_hit, {}))
        return;
    if (hook_)
        hook_(hooked.count(), true, stop_requested_);
    if (!finder::watch_listed_folders(*index_, walker, lister, stop_requested_))
        return;
    if (!stop_requested())
        emit built();
}
