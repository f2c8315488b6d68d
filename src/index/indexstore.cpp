#include "index/nameindex.h"

#include "index/rootindex.h"
#include "paths/mountinfo.h"
#include "paths/pathrules.h"

#include <QObject>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

namespace finder {
namespace {

void report_to_stderr(const std::string &root, const std::string &why)
{
    std::fprintf(stderr, "localfinder: %s is walked without its index: %s\n", root.c_str(), why.c_str());
}

void resumed_to_stderr(const std::string &root)
{
    std::fprintf(stderr, "localfinder: %s is indexed again\n", root.c_str());
}

bool at_or_below(const std::string &path, const std::string &root)
{
    if (path.size() < root.size() || path.compare(0, root.size(), root) != 0)
        return false;
    return path.size() == root.size() || is_separator(root.back()) || is_separator(path[root.size()]);
}

// A mount by its id, its device and the folder of that device it shows as
// well as its point, so one file system mounted where another was is a change
// too. (The kernel hands out the lowest free id, so the id alone would not
// tell a bind mount replaced by one of another folder.)
std::string mount_key(const MountEntry &mount)
{
    std::string key = std::to_string(mount.id) + ' ' + std::to_string(mount.major) + ':' +
                      std::to_string(mount.minor) + ' ' + mount.mount_point;
    key += '\0';
    key += mount.root;
    return key;
}

} // namespace

// The mount table as one root sees it: what is mounted at it or above it,
// which changes what the root is, and each folder below it that something is
// mounted on, as the walk takes it: one with another file system among its
// mounts is not entered (the lister's rule, by the same device numbers); one
// with only the root's own is entered, and shows what they show.
struct IndexStore::MountView {
    std::vector<std::string> at_or_above;
    struct Point {
        std::string path; // below the root, without it
        bool foreign = false;
        std::vector<std::string> own; // keys of the mounts of the root's own file system there
        bool operator==(const Point &) const = default;
    };
    std::vector<Point> below; // by path

    MountView() = default;
    MountView(const std::vector<MountEntry> &mounts, const std::string &root, std::uint64_t root_device)
    {
        // "/" has every mount below it: grouped by a sort, not a search each.
        std::vector<const MountEntry *> inside;
        for (const auto &mount : mounts) {
            if (at_or_below(root, mount.mount_point))
                at_or_above.push_back(mount_key(mount));
            else if (at_or_below(mount.mount_point, root))
                inside.push_back(&mount);
        }
        std::sort(at_or_above.begin(), at_or_above.end());
        std::stable_sort(inside.begin(), inside.end(), [](const MountEntry *a, const MountEntry *b) {
            return a->mount_point < b->mount_point;
        });
        const std::size_t skip = root.size() + (is_separator(root.back()) ? 0 : 1);
        for (const MountEntry *mount : inside) {
            if (below.empty() || below.back().path.size() != mount->mount_point.size() - skip ||
                mount->mount_point.compare(skip, std::string::npos, below.back().path) != 0)
                below.push_back(Point{mount->mount_point.substr(skip), false, {}});
            if (mount->device() != root_device)
                below.back().foreign = true;
            else
                below.back().own.push_back(mount_key(*mount));
        }
        for (Point &point : below)
            std::sort(point.own.begin(), point.own.end());
    }

    // Tells index of each folder below the root whose mounts changed what a
    // walk lists there. A folder that another file system was on and still
    // is, stacked or mounted anew, was not entered and still is not.
    void tell_changes(const MountView &now, RootIndex &index) const
    {
        const Point none;
        auto was = below.begin();
        auto is = now.below.begin();
        while (was != below.end() || is != now.below.end()) {
            const Point *before = &none, *after = &none;
            std::string_view path;
            if (is == now.below.end() || (was != below.end() && was->path < is->path)) {
                before = &*was++;
                path = before->path;
            } else if (was == below.end() || is->path < was->path) {
                after = &*is++;
                path = after->path;
            } else {
                before = &*was++;
                after = &*is++;
                path = after->path;
            }
            if ((before->foreign && after->foreign) || *before == *after)
                continue;
            index.mounts_changed_at(path, !after->foreign);
        }
    }
};

struct IndexStore::Entry {
    std::string root;
    std::shared_ptr<ChangeWatcher> watcher;
    std::unique_ptr<QObject> notifier;
    RootIndexPtr index;          // none while a worker has it
    std::vector<Change> changes; // reported while a worker had it
    MountView mounts;            // as the index was last told
    std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;
    std::string stale; // why it must be built anew
    std::size_t bytes = 0;
    std::size_t watches = 0;
    std::uint64_t last_used = 0;
};

IndexStore::IndexStore(IndexLimits limits) : limits_(std::move(limits))
{
    if (!limits_.report)
        limits_.report = report_to_stderr;
    if (!limits_.resumed)
        limits_.resumed = resumed_to_stderr;
    if (limits_.max_watches == 0)
        limits_.max_watches = system_watch_limit() / 2;
}

IndexStore::~IndexStore() = default;

IndexStore::Entry *IndexStore::find(const std::string &root)
{
    for (auto &entry : entries_) {
        if (entry->root == root)
            return entry.get();
    }
    return nullptr;
}

void IndexStore::drop(const std::string &root, const std::string &why)
{
    if (!why.empty()) {
        limits_.report(root, why);
        if (std::find(to_resume_.begin(), to_resume_.end(), root) == to_resume_.end())
            to_resume_.push_back(root);
    }
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const std::unique_ptr<Entry> &entry) { return entry->root == root; }),
                   entries_.end());
}

void IndexStore::disable(const std::string &root, const std::string &why, bool lasting)
{
    drop(root, why);
    const auto it =
        std::find_if(walked_.begin(), walked_.end(), [&](const Walked &w) { return w.root == root; });
    Walked &walked = it != walked_.end() ? *it : walked_.emplace_back(Walked{root});
    walked.lasting = lasting;
    // A cause that passes (another program holding the watches, a root that
    // shrinks) is given its chance again; one that does not costs ever less.
    walked.searches = walked.next_pause;
    walked.next_pause = std::min<std::size_t>(walked.next_pause * 2, 64);
}

std::size_t IndexStore::bytes() const
{
    std::size_t total = 0;
    for (const auto &entry : entries_)
        total += entry->bytes;
    return total;
}

void IndexStore::take_changes(Entry &entry)
{
    entry.watcher->read(entry.changes);
    if (entry.changes.size() > limits_.max_waiting_changes) {
        entry.changes.clear();
        if (entry.stale.empty())
            entry.stale = "more changes than can wait for the next search";
    }
}

void IndexStore::note_changes()
{
    for (auto &entry : entries_)
        take_changes(*entry);
}

void IndexStore::mounts_changed(const std::vector<MountEntry> &mounts)
{
    // What changed below a root is told to its index when it is next lent.
    for (auto &entry : entries_) {
        if (entry->stale.empty() && entry->identity &&
            MountView(mounts, entry->root, entry->identity->first).at_or_above != entry->mounts.at_or_above)
            entry->stale = "a file system was mounted or unmounted at it or above it";
    }
}

RootIndexPtr IndexStore::lend(const std::string &root)
{
    if (root.empty())
        return nullptr;
    if (const auto it =
            std::find_if(walked_.begin(), walked_.end(), [&](const Walked &w) { return w.root == root; });
        it != walked_.end() && (it->lasting || it->searches > 0)) {
        if (!it->lasting)
            --it->searches;
        return nullptr;
    }

    note_changes();
    Entry *entry = find(root);
    if (entry && !entry->index)
        return nullptr; // lent already; a second worker walks
    // Read now, not when the table's notice reaches the event loop: a search
    // started right after a mount must not list what the mount now hides.
    // What is mounted from here on until the worker has done is told apart.
    MountEvents mount_events;
    const std::vector<MountEntry> mounts = read_mountinfo();
    mounts_changed(mounts);
    if (entry) {
        // What the system cannot vouch for is built anew.
        std::string why = entry->stale;
        for (const Change &change : entry->changes) {
            if (!why.empty())
                break;
            if (change.what & kChangeOverflow)
                why = "the system's queue of changes overflowed";
            else if (change.watch == entry->index->root_watch() && change.watch >= 0 &&
                     (change.what & kChangeUnmounted))
                why = "its file system was unmounted";
            // Another file system the index was listed on went away, one the
            // table did not show where it was reached: a folder above its
            // mount renamed during a search, which tells the table nothing.
            // What was listed from it goes.
            else if (change.what & kChangeUnmounted)
                entry->index->unmounted_under(change.watch);
            else if (change.watch == entry->index->root_watch() && change.watch >= 0 &&
                     (change.what & (kChangeSelfGone | kChangeWatchGone)))
                why = "the root itself went away";
        }
        if (why.empty() && folder_identity(root) != entry->identity)
            why = "the root itself went away";
        if (!why.empty()) {
            drop(root, why);
            entry = nullptr;
        } else {
            // Before the changes waiting: each is placed by the folders as
            // the index holds them, and a folder dropped here has none.
            MountView now(mounts, root, entry->identity->first);
            entry->mounts.tell_changes(now, *entry->index);
            entry->mounts = std::move(now);
        }
    }

    if (!entry) {
        const auto identity = folder_identity(root);
        if (!identity)
            return nullptr; // nothing there to index; the walk finds nothing
        if (const auto why = unreliable_file_system(root)) {
            disable(root, *why, true);
            return nullptr;
        }
        std::shared_ptr<ChangeWatcher> watcher =
            limits_.make_watcher ? limits_.make_watcher() : make_change_watcher();
        if (!watcher || !watcher->watch_root(root))
            return nullptr;
        auto made = std::make_unique<Entry>();
        made->root = root;
        made->identity = identity;
        made->mounts = MountView(mounts, root, identity->first);
        made->watcher = watcher;
        made->index = RootIndexPtr(new RootIndex(root, watcher));
        const bool defer = limits_.defer_watches ? *limits_.defer_watches : stamps_folder_changes(root);
        if (defer && !watcher->covers_subtree())
            made->index->use_clock(limits_.make_clock ? limits_.make_clock() : make_change_clock(root));
        Entry *raw = made.get();
        made->notifier = notify_changes(*watcher, [this, raw] { take_changes(*raw); });
        entries_.push_back(std::move(made));
        entry = raw;
    }

    std::size_t watched_elsewhere = 0, elsewhere_bytes = 0;
    for (const auto &other : entries_) {
        if (other.get() != entry) {
            watched_elsewhere += other->watches;
            elsewhere_bytes += other->bytes;
        }
    }
    entry->last_used = ++clock_;
    RootIndexPtr index = std::move(entry->index);
    index->watch_mounts(std::move(mount_events));
    // Moved whole: a burst keeps no room here for the rest of the run.
    index->add_changes(std::exchange(entry->changes, {}));
    RootIndex::Settings settings;
    settings.max_watches =
        limits_.max_watches > watched_elsewhere ? limits_.max_watches - watched_elsewhere : 1;
    settings.budget_bytes = limits_.budget_bytes;
    settings.others_bytes = elsewhere_bytes;
    settings.expected_bytes = static_cast<std::size_t>(
        std::min<std::uint64_t>(entries_on_file_system(root), limits_.budget_bytes / kIndexBytesPerEntry) *
        kIndexBytesPerEntry);
    settings.compact_from_bytes = limits_.compact_from_bytes;
    settings.hash_files_from = limits_.hash_files_from;
    settings.table_after_lookups = limits_.table_after_lookups;
    index->set(settings);
    return index;
}

void IndexStore::give_back(RootIndexPtr index)
{
    if (!index)
        return;
    Entry *entry = find(index->root());
    if (!entry || entry->index)
        return; // dropped meanwhile
    if (!index->unusable().empty()) {
        const std::string root = index->root();
        const std::string why = index->unusable();
        index.reset();
        disable(root, why, false);
        return;
    }
    if (const auto it = std::find(to_resume_.begin(), to_resume_.end(), index->root());
        it != to_resume_.end()) {
        to_resume_.erase(it);
        walked_.erase(std::remove_if(walked_.begin(), walked_.end(),
                                     [&](const Walked &w) { return w.root == index->root(); }),
                      walked_.end());
        limits_.resumed(index->root());
    }
    // Changes the worker did not get to apply come first.
    if (std::vector<Change> waiting = index->take_changes(); !waiting.empty()) {
        waiting.insert(waiting.end(), std::make_move_iterator(entry->changes.begin()),
                       std::make_move_iterator(entry->changes.end()));
        entry->changes = std::move(waiting);
    }
    entry->bytes = index->budget_bytes();
    entry->watches = index->watch_count();
    entry->index = std::move(index);
    evict_to_budget(entry);
}

void IndexStore::evict_to_budget(const Entry *keep)
{
    while (bytes() > limits_.budget_bytes) {
        Entry *oldest = nullptr;
        for (auto &entry : entries_) {
            if (entry.get() != keep && entry->index && (!oldest || entry->last_used < oldest->last_used))
                oldest = entry.get();
        }
        if (!oldest)
            break;
        drop(oldest->root, {});
    }
}

void watch_as_it_lists(RootIndex &index)
{
    index.build_ahead();
}

} // namespace finder
