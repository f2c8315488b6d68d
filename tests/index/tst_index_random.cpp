// The live index against a walk, at random: seeded batches of real changes to
// a real tree, each followed by searches over the index that must give exactly
// the hits, in exactly the order, of a walk with no index. A failing seed
// prints the operations that led to it.
//
// FINDER_RANDOM_SECONDS: how long to go on (60 by default), taking one seed
// after another from FINDER_RANDOM_FROM (1 by default, so a run without it
// is the same every time; "random" picks where to start); FINDER_RANDOM_SEED:
// run that seed alone, printing each step. FINDER_RANDOM_REPLAY: a file of
// shell lines run in the tree one after another ($OUT a folder beside it),
// "search TERM" comparing a search with a walk and then watching ("search
// TERM | COMMAND": the command run between the two), "look TERM" comparing
// one that leaves watching to the next, "during N COMMAND" a search not
// compared with COMMAND run right after its listing N: a failing seed's
// operations cut down by hand. How the seed had its watches leads its
// operations in the same form ("watch first", "share N", "kernel gives N").
//
// Each seed has its watches one way: the default share, a share of one to
// four (the other folders are kept by their stamps), or the kernel running
// out of them part way and maybe giving them back. Where the index has a
// clock, a root walked for lack of watches fails the seed.
//
// Run as root, it also mounts below the tree; as anybody else it leaves that
// out, and access taken away is refused by the kernel itself.

#include "index/folderstamp.h"
#include "index/nameindex.h"
#include "paths/mountinfo.h"
#include "search/searchthread.h"
#include "testlister.h"
#include "walk/walker.h"

#include <QTemporaryDir>
#include <QtTest>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

using namespace Qt::StringLiterals;
namespace fs = std::filesystem;

namespace {

struct Searched {
    QStringList hits;
    bool indexed = false;
    bool completed = false;
};

// What follows a search that ran to its end, as the worker's watch pass does.
using AfterSearch = std::function<void(finder::RootIndex &, finder::Walker &, finder::DirLister &)>;

// The test's lister, with a hook run right after the listing of a given
// number, with that folder's path: a change there lands within the clock's
// tick of the listing, before the index can have examined the folder.
class Lister final : public TestLister {
public:
    using TestLister::TestLister;
    bool list(const std::string &path, finder::DirListing &out) override
    {
        const bool listed = TestLister::list(path, out);
        if (just_after && listings == just_after_listing) {
            auto run = std::move(just_after);
            just_after = nullptr;
            run(path);
        }
        return listed;
    }
    std::function<void(const std::string &path)> just_after;
    int just_after_listing = 0;
};

// during runs at the listing numbered during_after; a stop comes with the
// listing numbered stop_after, and that listing fails, as the worker's does.
// just_after runs right after the listing numbered during_after instead.
Searched search(finder::IndexStore &store, const std::string &root, const finder::WalkQuery &query,
                const AfterSearch &after, std::function<void()> during = nullptr, int during_after = 0,
                int stop_after = 0, std::function<void(const std::string &)> just_after = nullptr)
{
    Searched out;
    finder::RootIndexPtr index = store.lend(root);
    Lister lister(root);
    lister.just_after = std::move(just_after);
    lister.just_after_listing = during_after;
    lister.during = std::move(during);
    lister.during_after = during_after;
    std::atomic<bool> stop{false};
    lister.stop = &stop;
    lister.stop_after = stop_after;
    lister.fail_when_stopped = true;
    finder::Walker walker(query, &finder::lower_utf8, lister);
    const auto on_hit = [&](std::string_view path) {
        out.hits.append(QString::fromStdString(std::string(path)));
    };
    out.indexed = index != nullptr;
    out.completed = index ? finder::search_index(*index, walker, lister, stop, on_hit, {})
                          : walker.run(root, stop, on_hit);
    if (index && out.completed)
        after(*index, walker, lister);
    store.give_back(std::move(index));
    return out;
}

// Names drawn from a few stems, so that new names often meet old ones, in
// another case too, and terms find something.
const std::vector<std::string> kStems = {"a",   "A",   "ab",       "match",        "Match", "x",
                                         "sub", "b m", "\xc3\x84", "\xc3\xa4rger", "ab.c",  "n"};
// Names that are not UTF-8, as old archives and other systems leave them: a
// byte that starts nothing, two of them, a lone continuation byte, sequences
// cut short, a Latin-1 "Mätch". Each bad byte is searched as U+FFFD.
const std::vector<std::string> kOddStems = {"\xff", "a\xfe\xfdz", "\x80x", "\xc3", "\xe2\x82", "M\xe4tch"};
const std::vector<std::string> kExtensions = {"", ".txt", ".TXT", ".md", ".jpg", ".pdf", ".mp3", "."};
const std::vector<QString> kTerms = {u""_s,    u"a"_s,   u"match"_s,  u"txt"_s,    u"/"_s,
                                     u"b/m"_s, u"sub"_s, u"x"_s,      u"\u00e4"_s, u"ab.c"_s,
                                     u".md"_s, u"n/"_s,  u"\uFFFD"_s, u"\uFFFDx"_s};

// Removes name in the folder open as dirfd, and all below it, one name at a
// time relative to open folders, so depth past the system's path limit goes too.
// As rm -r does, it goes into what is mounted below; the mount points stay, as
// do folders that cannot be listed.
void remove_tree_at(int dirfd, const char *name)
{
    if (::unlinkat(dirfd, name, 0) == 0)
        return;
    const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent *d = ::readdir(dir)) {
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
            names.emplace_back(d->d_name);
    }
    for (const std::string &inner : names)
        remove_tree_at(::dirfd(dir), inner.c_str());
    ::closedir(dir);
    ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

// False where it could not all go.
bool remove_tree(const std::string &path)
{
    const std::size_t cut = path.rfind('/');
    const int parent = ::open(path.substr(0, cut).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return false;
    remove_tree_at(parent, path.c_str() + cut + 1);
    struct stat st;
    const bool gone = ::fstatat(parent, path.c_str() + cut + 1, &st, AT_SYMLINK_NOFOLLOW) != 0;
    ::close(parent);
    return gone;
}

// The watches the kernel has left for this user, as when another program
// holds the rest; shared by every watcher of a run, as the kernel's count is.
// Unset: as many as the system gives.
struct KernelWatches {
    std::optional<long> left;
    bool refused = false; // since the last time it was given watches
    // Told of the first refusal since.
    std::function<void(const std::string &path)> refusing;
};

// The platform's watcher (through HookedWatcher, for the hook) that refuses a
// new watch as the kernel does once none is left: -1, ENOSPC, limit set. A
// watch the folder already has is given again, and one taken back, by the
// index or by the system when its folder goes, leaves room for another.
// The root's own watch is never refused: without it an index is not built,
// and that is what any lack of watches did before.
class SharedWatcher final : public finder::ChangeWatcher {
public:
    SharedWatcher(std::function<void(const std::string &path)> *hook, KernelWatches *kernel)
        : inner_(hook), kernel_(kernel)
    {
    }
    ~SharedWatcher() override
    {
        // Closing the watcher gives all of its watches back.
        if (kernel_->left)
            *kernel_->left += long(live_.size());
    }
    int watch(const std::string &path, bool root, bool &limit) override
    {
        const int id = inner_.watch(path, root, limit);
        if (id < 0 || live_.count(id) || root)
            return remember(id);
        if (kernel_->left && *kernel_->left <= 0) {
            inner_.unwatch(id);
            taken_back_.insert(id);
            if (!std::exchange(kernel_->refused, true) && kernel_->refusing)
                kernel_->refusing(path);
            limit = true;
            errno = ENOSPC;
            return -1;
        }
        return remember(id);
    }
    void unwatch(int id) override
    {
        forget(id);
        inner_.unwatch(id);
    }
    std::intptr_t handle() const override { return inner_.handle(); }
    void read(std::vector<finder::Change> &into) override
    {
        const std::size_t from = into.size();
        inner_.read(into);
        // What the refused watches reported, which the kernel never sent, goes.
        into.erase(std::remove_if(into.begin() + std::ptrdiff_t(from), into.end(),
                                  [&](const finder::Change &change) {
                                      if (change.what & finder::kChangeWatchGone) {
                                          if (taken_back_.erase(change.watch))
                                              return true;
                                          forget(change.watch);
                                      }
                                      return false;
                                  }),
                   into.end());
    }

private:
    int remember(int id)
    {
        if (id >= 0 && live_.insert(id).second && kernel_->left)
            --*kernel_->left;
        return id;
    }
    void forget(int id)
    {
        if (live_.erase(id) && kernel_->left)
            ++*kernel_->left;
    }

    HookedWatcher inner_;
    KernelWatches *kernel_;
    std::set<int> live_, taken_back_;
};

// How a run's watches are had: its own share of them (0: half of the
// system's limit, as by default), watched before listing or as the file
// system allows, and what the kernel has left.
enum class Share { Default, Small, RunsOut };

class Run {
public:
    Run(std::uint64_t seed, std::string root, bool verbose)
        : rng_(seed), watch_rng_(seed ^ 0x9e3779b97f4a7c15u), seed_(seed), root_(std::move(root)),
          verbose_(verbose)
    {
        kernel_.refusing = [this](const std::string &path) {
            note("# the kernel refused the watch of " + rel(path) + ": none left");
        };
    }
    ~Run()
    {
        // Folders above a mount may have moved since: the table says where each is now.
        for (std::vector<std::string> points = can_mount_ ? mount_points() : std::vector<std::string>{};
             !points.empty(); points = mount_points()) {
            bool any = false;
            for (auto it = points.rbegin(); it != points.rend(); ++it)
                any = ::umount2(it->c_str(), MNT_DETACH) == 0 || any;
            if (!any)
                break;
        }
        // Anybody but root needs its access back to take the tree away, and
        // names that are not UTF-8 are beyond QTemporaryDir: the tree goes here.
        give_all_access_back();
        remove_tree(root_);
        remove_tree(outside_);
    }

    // One seed: a start tree, then batches of changes, each followed by a
    // few searches that must equal a walk. False on the first mismatch.
    bool go(int batches, std::size_t &operations, std::size_t &searches)
    {
        choose_watching();
        for (int i = 0; i < 40; ++i)
            create(pick_folder(), chance(0.3));
        for (int batch = 0; batch < batches; ++batch) {
            if (share_mode == Share::RunsOut &&
                std::uniform_real_distribution<double>(0, 1)(watch_rng_) < 0.06) {
                // Another program frees the watches it held, or takes them again.
                if (kernel_.left)
                    give_kernel(std::nullopt);
                else
                    give_kernel(long(watch_rng_() % 20));
            }
            const int count = 1 + int(rng_() % 8);
            for (int i = 0; i < count; ++i)
                change();
            operations += std::size_t(count);
            if (chance(0.1)) {
                // Changes while a search runs: that search is not compared,
                // the next ones are.
                const int after = 1 + int(rng_() % 10);
                note("search with changes after " + std::to_string(after) + " listings");
                search(
                    store(), root_, random_query(), after_search(),
                    [this] {
                        for (int i = 0; i < 3; ++i)
                            change();
                    },
                    after);
            }
            if (can_mount_ && chance(0.1)) {
                // A tmpfs over a folder part way through a search, taken away
                // again before the next one half the time, when the mount
                // table no longer shows it: that search is not compared.
                // Early, since a search answered from memory lists few folders.
                const int after = 1 + int(rng_() % 3);
                note("search, a tmpfs mounted at its listing " + std::to_string(after) + " if it gets there");
                std::string onto;
                search(
                    store(), root_, random_query(), after_search(),
                    [&] {
                        onto = pick_folder();
                        if (onto == root_)
                            onto.clear();
                        else
                            did("mount tmpfs on " + rel(onto),
                                ::mount("finder-random", onto.c_str(), "tmpfs", 0, "size=1m"));
                    },
                    after);
                if (!onto.empty() && chance(0.5))
                    did("umount " + rel(onto), ::umount2(onto.c_str(), MNT_DETACH));
            }
            if (chance(0.1)) {
                // Changes in a folder right after the search lists it, within
                // the clock's tick, before the index can have looked at the
                // folder again: that search is not compared. Early, as above.
                const int after = 1 + int(rng_() % 3);
                note("# a search, with the changes below right after its listing " + std::to_string(after) +
                     " (\"during " + std::to_string(after) + " COMMAND\" replays it)");
                bool ran = false;
                search(store(), root_, random_query(), after_search(), nullptr, after, 0,
                       [&](const std::string &folder) {
                           ran = true;
                           note("# it listed " + rel(folder) + ":");
                           for (int i = 1 + int(rng_() % 3); i > 0; --i)
                               change_in(folder);
                       });
                if (!ran)
                    note("# (it did not list that many)");
            }
            if (chance(0.1)) {
                // Stopped part way, as typing on stops a search: not compared.
                const int after = 1 + int(rng_() % 10);
                note("search stopped at listing " + std::to_string(after));
                search(store(), root_, random_query(), after_search(), nullptr, 0, after);
            }
            const int looks = 1 + int(rng_() % 3);
            for (int i = 0; i < looks; ++i) {
                ++searches;
                if (!compare())
                    return false;
            }
        }
        // Whatever was taken, given back at once: every folder below opens again.
        note("chmod -R u+rwX .");
        give_all_access_back();
        ++searches;
        if (!compare())
            return false;
        // A small share past which folders were kept by their stamps. A seed
        // whose every such folder changed within a tick of each listing keeps
        // none, so this is counted over the whole run, not failed here.
        never_stamped = clocked_ && share_mode == Share::Small && most_folders_ > share_ + 1 && most_stamped_ == 0;
        return true;
    }

    void shell(const std::string &line)
    {
        const int status = std::system(("cd \"$FINDER_RANDOM_TREE\" && " + line).c_str());
        note(line + (status == 0 ? std::string() : "  (status " + std::to_string(status) + ")"));
    }

    // Lines of a shell script run in the tree, as the cut-down form of a
    // failing seed: "search TERM" compares and then watches what it listed,
    // "look TERM" compares and leaves watching to the next search, "during N
    // COMMAND" searches for everything without comparing and runs COMMAND
    // right after its listing N ($LISTED: that folder), then watches. How
    // watches are had, as a seed prints it: "watch first" (each folder
    // watched before it is listed), "share N" (the root's share of watches;
    // these two before the first search), "kernel gives N" (the kernel has N
    // watches left from here on, and refuses the next), "kernel gives all".
    bool replay(std::istream &in, std::size_t &operations, std::size_t &searches)
    {
        // $OUT is a folder beside the tree, on its file system.
        ::setenv("FINDER_RANDOM_TREE", root_.c_str(), 1);
        ::setenv("OUT", outside_.c_str(), 1);
        ::mkdir(outside_.c_str(), 0700);
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#')
                continue;
            if (line == "watch first" || line.rfind("share ", 0) == 0) {
                if (line == "watch first")
                    defer_ = false;
                else
                    share_ = std::stoul(line.substr(6));
                note(line);
                store_.reset(); // the next search builds anew with these
                continue;
            }
            if (line.rfind("kernel gives ", 0) == 0) {
                const std::string count = line.substr(13);
                give_kernel(count == "all" ? std::nullopt : std::optional<long>(std::stol(count)));
                continue;
            }
            if (line.rfind("during ", 0) == 0) {
                std::size_t used = 0;
                const int after = std::stoi(line.substr(7), &used);
                const std::string command = line.substr(7 + used + 1);
                note("during " + std::to_string(after));
                scripted_watch_ = true;
                scripted_before_watch_.clear();
                search(store(), root_, finder::WalkQuery{}, after_search(), nullptr, after, 0,
                       [&](const std::string &folder) {
                           ::setenv("LISTED", folder.c_str(), 1);
                           shell(command);
                       });
                ++operations;
                continue;
            }
            const bool search_line = line.rfind("search", 0) == 0, look_line = line.rfind("look", 0) == 0;
            if (search_line || look_line) {
                const std::size_t bar = line.find(" | ");
                scripted_before_watch_ = bar == std::string::npos ? std::string() : line.substr(bar + 3);
                line = line.substr(0, bar);
                const std::size_t space = line.find(' ');
                scripted_term_ = space == std::string::npos ? std::string() : line.substr(space + 1);
                scripted_watch_ = search_line;
                ++searches;
                if (!compare())
                    return false;
                continue;
            }
            shell(line);
            ++operations;
        }
        return true;
    }

    const std::vector<std::string> &log() const { return log_; }
    std::uint64_t seed() const { return seed_; }

private:
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    template <typename T>
    const T &one_of(const std::vector<T> &list)
    {
        return list[rng_() % list.size()];
    }

    void note(const std::string &what)
    {
        log_.push_back(what);
        if (verbose_)
            std::fprintf(stderr, "  %s\n", what.c_str());
    }
    std::string rel(const std::string &path) const
    {
        if (path == root_)
            return ".";
        if (path.compare(0, root_.size() + 1, root_ + "/") == 0)
            return path.substr(root_.size() + 1);
        const std::string above = parent_of(root_) + "/";
        return path.compare(0, above.size(), above) == 0 ? "../" + path.substr(above.size()) : path;
    }
    void did(const std::string &what, int result)
    {
        note(what + (result == 0 ? "" : std::string("  (") + std::strerror(errno) + ")"));
    }

    // What stands in the tree now, links not followed, mounts entered.
    void survey(std::vector<std::string> &folders, std::vector<std::string> &entries)
    {
        folders = {root_};
        entries.clear();
        std::vector<std::string> stack{root_};
        while (!stack.empty()) {
            const std::string folder = stack.back();
            stack.pop_back();
            std::error_code error;
            for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
                const std::string path = it->path().string();
                entries.push_back(path);
                if (it->is_directory(error) && !it->is_symlink(error) && folders.size() < 400) {
                    folders.push_back(path);
                    stack.push_back(path);
                }
            }
        }
    }
    // Changes mostly land near where the last one did, as a user works in
    // one folder for a while: what one change sets up, the next ones meet.
    std::string pick_near(const std::vector<std::string> &candidates)
    {
        std::string chosen;
        if (!focus_.empty() && focus_ != root_ && chance(0.4)) {
            const std::string area = parent_of(focus_);
            std::vector<std::string> near;
            for (const std::string &candidate : candidates) {
                if (candidate.compare(0, area.size(), area) == 0 &&
                    (candidate.size() == area.size() || candidate[area.size()] == '/'))
                    near.push_back(candidate);
            }
            if (!near.empty())
                chosen = one_of(near);
        }
        if (chosen.empty())
            chosen = one_of(candidates);
        focus_ = chosen;
        return chosen;
    }
    std::string pick_folder()
    {
        std::vector<std::string> folders, entries;
        survey(folders, entries);
        return pick_near(folders);
    }
    std::string pick_entry()
    {
        std::vector<std::string> folders, entries;
        survey(folders, entries);
        return entries.empty() ? root_ + "/none" : pick_near(entries);
    }
    std::string new_name()
    {
        const std::string &stem = chance(0.1) ? one_of(kOddStems) : one_of(kStems);
        const std::string extension = chance(0.5) ? one_of(kExtensions) : std::string();
        if (chance(0.08))
            return long_name(stem, extension);
        return stem + extension;
    }
    // 200 to 255 bytes, as far as the system lets a name go: a stem, filler
    // that long terms find, and the extension.
    std::string long_name(const std::string &stem, const std::string &extension)
    {
        const std::size_t size = 200 + rng_() % 56;
        std::string name = stem;
        const char filler = chance(0.5) ? 'n' : 'q';
        while (name.size() + extension.size() < size)
            name += chance(0.02) ? 'M' : filler;
        return name + extension;
    }

    void create(const std::string &folder, bool as_folder)
    {
        const std::string path = folder + "/" + new_name();
        if (as_folder)
            did("mkdir " + rel(path), ::mkdir(path.c_str(), 0700));
        else
            create_file(path);
    }
    void create_file(const std::string &path)
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        did("touch " + rel(path), fd < 0 ? -1 : 0);
        if (fd >= 0)
            ::close(fd);
    }

    void remove(const std::string &path)
    {
        std::error_code error;
        const bool folder = fs::is_directory(fs::symlink_status(path, error));
        if (!folder) {
            did("rm " + rel(path), ::unlink(path.c_str()));
            return;
        }
        // Mount points and what is mounted stay; whatever else can go, goes.
        note("rm -r " + rel(path) + (remove_tree(path) ? std::string() : "  (not all of it)"));
    }

    static std::string parent_of(const std::string &path) { return path.substr(0, path.rfind('/')); }
    static std::string name_of(const std::string &path) { return path.substr(path.rfind('/') + 1); }
    static bool is_folder(const std::string &path)
    {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    static bool is_link(const std::string &path)
    {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }
    static bool is_file(const std::string &path)
    {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    // One of the entries that pass test; empty when none does.
    std::string pick_entry_where(bool (*test)(const std::string &))
    {
        std::vector<std::string> folders, entries, passing;
        survey(folders, entries);
        for (const std::string &entry : entries) {
            if (test(entry))
                passing.push_back(entry);
        }
        return passing.empty() ? std::string() : pick_near(passing);
    }
    void move(const std::string &from, const std::string &to)
    {
        did("mv " + rel(from) + " " + rel(to), ::rename(from.c_str(), to.c_str()));
    }
    void set_mode(const std::string &path, mode_t mode)
    {
        char text[16];
        std::snprintf(text, sizeof text, "%04o", unsigned(mode));
        did(std::string("chmod ") + text + " " + rel(path), ::chmod(path.c_str(), mode));
    }

    // Folders and files as they were made, each before what lies below it is
    // reached; links are never followed, so nothing outside the tree changes.
    void give_all_access_back()
    {
        for (const std::string &top : {root_, outside_}) {
            std::error_code error;
            for (auto it = fs::recursive_directory_iterator(
                     top, fs::directory_options::skip_permission_denied, error);
                 it != fs::recursive_directory_iterator(); it.increment(error)) {
                struct stat st;
                if (::lstat(it->path().c_str(), &st) != 0)
                    continue;
                if (S_ISDIR(st.st_mode) && (st.st_mode & 0700) != 0700)
                    ::chmod(it->path().c_str(), 0700);
                else if (S_ISREG(st.st_mode) && (st.st_mode & 0600) != 0600)
                    ::chmod(it->path().c_str(), 0644);
            }
        }
        restricted_.clear();
    }

    // A name with its letters' case turned round: all of them, or the first.
    static std::string other_case(const std::string &name, bool all)
    {
        std::string out = name;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(out[i]);
            bool turned = true;
            if (c >= 'a' && c <= 'z')
                out[i] = char(c - 'a' + 'A');
            else if (c >= 'A' && c <= 'Z')
                out[i] = char(c - 'A' + 'a');
            else if (c == 0xc3 && i + 1 < out.size() && (out[i + 1] == '\x84' || out[i + 1] == '\xa4')) {
                ++i;
                out[i] = out[i] == '\x84' ? '\xa4' : '\x84'; // Ä and ä
            } else
                turned = false;
            if (turned && !all)
                break;
        }
        return out;
    }

    // What a desktop user's files go through besides: access taken and given
    // back, names changing case only, second names, folders swapping places
    // with their own subfolders, folders turned into links and back, trees
    // arriving at once, folders and files leaving the tree and coming back.
    void user_change(int what)
    {
        if (what < 8) {
            // Folders mostly: a file's mode changes nothing a walk sees, only
            // what the index is told.
            const std::string path = pick_entry_where(what < 6 ? is_folder : is_file);
            if (path.empty())
                return;
            static const std::vector<mode_t> folder_modes = {0000, 0100, 0300, 0400, 0500, 0600, 0700};
            static const std::vector<mode_t> file_modes = {0000, 0200, 0400, 0600, 0644};
            const bool folder = is_folder(path);
            const mode_t mode = one_of(folder ? folder_modes : file_modes);
            set_mode(path, mode);
            if ((mode & 0700) != (folder ? 0700 : 0600))
                restricted_.push_back(path);
        } else if (what < 11) {
            if (restricted_.empty() || chance(0.2)) {
                note("chmod -R u+rwX .");
                give_all_access_back();
                return;
            }
            // Often the last taken, as a user undoes a mistake.
            const std::size_t at = chance(0.5) ? restricted_.size() - 1 : rng_() % restricted_.size();
            const std::string path = restricted_[at];
            restricted_.erase(restricted_.begin() + std::ptrdiff_t(at));
            if (is_folder(path))
                set_mode(path, 0700);
            else if (is_file(path))
                set_mode(path, 0644);
        } else if (what < 14) {
            const std::string from = pick_entry();
            const std::string to = parent_of(from) + "/" + other_case(name_of(from), chance(0.5));
            if (to != from)
                move(from, to);
        } else if (what < 18) {
            if (!hard_links_.empty() && chance(0.4)) {
                const std::size_t at = rng_() % hard_links_.size();
                const auto pair = hard_links_[at];
                hard_links_.erase(hard_links_.begin() + std::ptrdiff_t(at));
                const std::string &gone = chance(0.5) ? pair.first : pair.second;
                if (!is_folder(gone))
                    did("rm " + rel(gone), ::unlink(gone.c_str()));
                return;
            }
            const std::string file = pick_entry_where(is_file);
            if (file.empty())
                return;
            const std::string name = (chance(0.5) ? parent_of(file) : pick_folder()) + "/" + new_name();
            const int result = ::link(file.c_str(), name.c_str());
            did("ln " + rel(file) + " " + rel(name), result);
            if (result == 0)
                hard_links_.emplace_back(file, name);
        } else if (what < 22) {
            swap_with_subfolder();
        } else if (what < 26) {
            folder_to_link_and_back();
        } else if (what < 28) {
            tree_arrives();
        } else if (what < 30) {
            out_of_the_tree_and_back();
        } else if (what < 33) {
            same_name_anew();
        } else {
            // Two folders exchanged: each name leads to the other's node, and
            // neither folder's own entries changed.
            const std::string a = pick_entry_where(is_folder), b = pick_entry_where(is_folder);
            if (!a.empty() && !b.empty() && a != b)
                did("exchange " + rel(a) + " " + rel(b),
                    ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
        }
    }

    // A folder removed and another made at its name at once, as a program
    // rebuilding its output does: the file system often gives the new one the
    // node the old one had, and only its birth time tells them apart.
    void same_name_anew()
    {
        const std::string folder = pick_entry_where(is_folder);
        if (folder.empty())
            return;
        remove(folder);
        did("mkdir " + rel(folder), ::mkdir(folder.c_str(), 0700));
        for (int i = int(rng_() % 3); i > 0; --i)
            create(folder, chance(0.3));
    }

    // One change to folder's own entries or access, made as soon as it was listed.
    void change_in(const std::string &folder)
    {
        std::vector<std::string> inside;
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            inside.push_back(it->path().string());
        const int what = int(rng_() % 7);
        if (inside.empty() || what < 2) {
            create(folder, chance(0.3));
        } else if (what == 2) {
            remove(one_of(inside));
        } else if (what == 3) {
            move(one_of(inside), folder + "/" + new_name());
        } else if (what == 4) {
            const std::string a = one_of(inside), b = one_of(inside);
            did("exchange " + rel(a) + " " + rel(b),
                ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
        } else if (what == 5 && folder != root_) {
            // Unlistable, not enterable, or given back.
            static const std::vector<mode_t> modes = {0000, 0100, 0300, 0500, 0700};
            const mode_t mode = one_of(modes);
            set_mode(folder, mode);
            if (mode != 0700)
                restricted_.push_back(folder);
        } else {
            tree_arrives_in(folder);
        }
    }

    // A few folders and files at once, as an archive unpacked or a folder
    // copied in: all of it listed by the next search and watched after it.
    void tree_arrives() { tree_arrives_in(pick_folder()); }
    void tree_arrives_in(const std::string &folder)
    {
        std::vector<std::string> made{folder + "/" + new_name()};
        const int result = ::mkdir(made.front().c_str(), 0700);
        did("mkdir " + rel(made.front()), result);
        if (result != 0)
            return;
        for (int i = 2 + int(rng_() % 6); i > 0; --i) {
            const std::string path = one_of(made) + "/" + new_name();
            if (chance(0.4)) {
                const int made_folder = ::mkdir(path.c_str(), 0700);
                did("mkdir " + rel(path), made_folder);
                if (made_folder == 0)
                    made.push_back(path);
            } else {
                create_file(path);
            }
        }
        // What comes next most likely lands in what just arrived.
        focus_ = made.back();
    }

    // Moved out of the tree, as to another disk's folder on the same file
    // system, or back in: a watch may go with a folder that leaves.
    void out_of_the_tree_and_back()
    {
        std::vector<std::string> away;
        std::error_code error;
        for (fs::directory_iterator it(outside_, error), end; !error && it != end; it.increment(error))
            away.push_back(it->path().string());
        if (!away.empty() && chance(0.5)) {
            move(one_of(away), pick_folder() + "/" + new_name());
            return;
        }
        ::mkdir(outside_.c_str(), 0700);
        const std::string from = pick_entry();
        if (from != root_ + "/none")
            move(from, outside_ + "/" + std::to_string(++moved_out_) + "-" + name_of(from));
    }

    // A name that led to one folder leads to another that stood above or
    // below it: the index keeps folders by name and must see that they are
    // not the ones it listed there.
    void swap_with_subfolder()
    {
        std::vector<std::string> folders, entries, inner;
        survey(folders, entries);
        for (const std::string &folder : folders) {
            if (folder != root_ && parent_of(folder) != root_)
                inner.push_back(folder);
        }
        if (inner.empty())
            return;
        const std::string child = pick_near(inner);
        const std::string parent = parent_of(child);
        const std::string aside = parent + ".tmp";
        switch (rng_() % 5) {
        case 0: // the child takes its parent's place, the parent goes below it
            move(child, aside);
            move(parent, aside + "/" + name_of(child));
            move(aside, parent);
            break;
        case 1: // the child takes its parent's place, the parent goes
            move(child, aside);
            remove(parent);
            move(aside, parent);
            break;
        case 2: // the child takes its parent's place, the parent stays aside
            move(parent, aside);
            move(aside + "/" + name_of(child), parent);
            break;
        case 3: // the parent goes where its child stood, the child below it
            move(parent, aside);
            did("mkdir " + rel(parent), ::mkdir(parent.c_str(), 0700));
            move(aside, child);
            break;
        default: // another folder of the child's name in its place
            if (chance(0.4)) {
                remove(child);
            } else if (chance(0.5)) {
                ::mkdir(outside_.c_str(), 0700);
                move(child, outside_ + "/" + std::to_string(++moved_out_) + "-" + name_of(child));
            } else {
                move(child, pick_folder() + "/" + new_name());
            }
            if (chance(0.5)) {
                did("mkdir " + rel(child), ::mkdir(child.c_str(), 0700));
            } else {
                const std::string other = pick_entry_where(is_folder);
                if (!other.empty())
                    move(other, child);
            }
            break;
        }
    }

    // A folder replaced by a link (to a folder of the tree, perhaps itself
    // moved aside, to a file, or to nothing), or a link by a folder.
    void folder_to_link_and_back()
    {
        if (chance(0.3)) {
            const std::string link = pick_entry_where(is_link);
            if (link.empty())
                return;
            did("rm " + rel(link), ::unlink(link.c_str()));
            const std::string other = chance(0.5) ? pick_entry_where(is_folder) : std::string();
            if (other.empty())
                did("mkdir " + rel(link), ::mkdir(link.c_str(), 0700));
            else
                move(other, link);
            return;
        }
        const std::string folder = pick_entry_where(is_folder);
        if (folder.empty())
            return;
        const std::string aside = folder + ".old";
        const bool kept = chance(0.5);
        if (kept)
            move(folder, aside);
        else
            remove(folder);
        const int kind = int(rng_() % 4);
        const std::string target = kind == 0   ? (kept ? aside : pick_folder())
                                   : kind == 1 ? pick_folder()
                                   : kind == 2 ? pick_entry()
                                               : root_ + "/dangling-" + new_name();
        did("ln -s " + target + " " + rel(folder), ::symlink(target.c_str(), folder.c_str()));
    }

    void change()
    {
        // The first hundred are the changes any tree sees; the rest are what
        // a desktop user's files go through besides.
        const int what = int(rng_() % 136);
        if (what >= 100) {
            user_change(what - 100);
        } else if (what < 22) {
            create(pick_folder(), chance(0.3));
        } else if (what < 34) {
            remove(pick_entry());
        } else if (what < 50) {
            // Within or across folders, over existing names where rename allows.
            const std::string from = pick_entry();
            const std::string to = chance(0.4) ? pick_entry() : pick_folder() + "/" + new_name();
            did("mv " + rel(from) + " " + rel(to), ::rename(from.c_str(), to.c_str()));
        } else if (what < 60) {
            const std::string a = pick_entry(), b = pick_entry();
            did("exchange " + rel(a) + " " + rel(b),
                ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
        } else if (what < 67) {
            // A file replaced by a folder of its name, or the other way round.
            const std::string path = pick_entry();
            std::error_code error;
            const bool folder = fs::is_directory(fs::symlink_status(path, error));
            remove(path);
            if (folder) {
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                did("touch " + rel(path), fd < 0 ? -1 : 0);
                if (fd >= 0)
                    ::close(fd);
            } else {
                did("mkdir " + rel(path), ::mkdir(path.c_str(), 0700));
            }
        } else if (what < 76) {
            // Links to a folder, to a file, dangling, or out of the tree.
            const std::string link = pick_folder() + "/" + new_name();
            const int kind = int(rng_() % 4);
            const std::string target = kind == 0   ? pick_folder()
                                       : kind == 1 ? pick_entry()
                                       : kind == 2 ? root_ + "/dangling-" + new_name()
                                                   : std::string("/usr");
            did("ln -s " + target + " " + rel(link), ::symlink(target.c_str(), link.c_str()));
        } else if (what < 84) {
            const std::string folder = pick_folder();
            if (folder == root_)
                return;
            const mode_t mode = chance(0.5) ? 0300 : 0700;
            char text[16];
            std::snprintf(text, sizeof text, "%o", unsigned(mode));
            did(std::string("chmod ") + text + " " + rel(folder), ::chmod(folder.c_str(), mode));
        } else if (what < 88) {
            const std::string path = pick_entry();
            did("touch -c " + rel(path), ::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW));
        } else if (what < 96) {
            if (!can_mount_)
                return change();
            mount_or_unmount();
        } else if (chance(0.1)) {
            deep_chain();
        } else if (chance(0.05)) {
            // More changes than the system's queue keeps while nobody reads it.
            const std::string folder = pick_folder() + "/flood";
            if (::mkdir(folder.c_str(), 0700) != 0)
                return;
            for (int i = 0; i < 17000; ++i) {
                const int fd =
                    ::open((folder + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                if (fd >= 0)
                    ::close(fd);
            }
            note("17000 files in " + rel(folder));
            remove_tree(folder);
            note("rm -r " + rel(folder));
        }
    }

    // The mount points below the root, or below the folder beside it where
    // a folder above them took them, in the order they were mounted.
    std::vector<std::string> mount_points() const
    {
        std::vector<std::string> points;
        for (const finder::MountEntry &mount : finder::read_mountinfo()) {
            for (const std::string &top : {root_, outside_}) {
                if (mount.mount_point.size() > top.size() + 1 &&
                    mount.mount_point.compare(0, top.size() + 1, top + "/") == 0)
                    points.push_back(mount.mount_point);
            }
        }
        return points;
    }

    void mount_or_unmount()
    {
        const std::vector<std::string> points = mount_points();
        if (!points.empty() && (points.size() >= 3 || chance(0.4))) {
            const std::string point = one_of(points);
            did("umount " + rel(point), ::umount2(point.c_str(), MNT_DETACH));
            return;
        }
        const std::string onto = pick_folder();
        if (onto == root_)
            return;
        if (chance(0.5)) {
            did("mount tmpfs on " + rel(onto), ::mount("finder-random", onto.c_str(), "tmpfs", 0, "size=1m"));
        } else {
            // The root's own file system at a second path, never inside itself.
            const std::string from = pick_folder();
            if (onto.compare(0, from.size(), from) == 0)
                return;
            did("mount --bind " + rel(from) + " " + rel(onto),
                ::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr));
        }
    }

    finder::WalkQuery random_query()
    {
        finder::WalkQuery query;
        if (scripted_term_) {
            query.term = QString::fromStdString(*scripted_term_).toLower().toStdString();
            return query;
        }
        query.term = chance(0.15) ? long_term() : one_of(kTerms).toLower().toStdString();
        const int types = int(rng_() % 4);
        if (types == 1)
            query.file_extensions = std::vector<std::string>{".txt", ".md"};
        else if (types == 2)
            query.file_extensions = std::vector<std::string>{".jpg"};
        if (chance(0.3)) {
            std::vector<std::string> allowed;
            for (const QString &ext : SearchThread(u""_s, u""_s).allowed_extensions)
                allowed.push_back(ext.toStdString());
            query.allowed_extensions = allowed;
        }
        return query;
    }

    // Terms of 20 to 250 bytes: of the fillers of long names, or a piece of
    // a name that stands in the tree.
    std::string long_term()
    {
        const std::size_t size = chance(0.3) ? 20 + rng_() % 20 : 30 + rng_() % 221;
        if (chance(0.5))
            return std::string(size, chance(0.5) ? 'n' : 'q');
        const std::string name = name_of(pick_entry());
        const std::size_t from = rng_() % (name.size() / 2 + 1);
        return QString::fromStdString(name.substr(from, size)).toLower().toStdString();
    }

    // Folders of long names down to near the system's path limit, and in the
    // last one a file and links whose own paths go past it.
    void deep_chain()
    {
        std::string path = pick_folder();
        const std::size_t end = PATH_MAX - 1 - rng_() % 200;
        while (path.size() + 2 < end) {
            const std::size_t room = end - path.size() - 1;
            const std::string name =
                room > 255 + 200 ? long_name("d", "") : long_name("e", "").substr(0, room);
            path += "/" + name;
            if (::mkdir(path.c_str(), 0700) != 0) {
                did("mkdir " + rel(path), -1);
                return;
            }
        }
        const std::string deep = rel(path);
        note("# " + std::to_string(path.size()) + " bytes of path:");
        note("mkdir -p " + deep);
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return;
        for (int i = 1 + int(rng_() % 4); i > 0; --i) {
            const std::string name = chance(0.5) ? long_name("match", "") : new_name();
            const int kind = int(rng_() % 4);
            if (kind == 0) {
                const int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                did("cd " + deep + " && touch " + name, file < 0 ? -1 : 0);
                if (file >= 0)
                    ::close(file);
                continue;
            }
            const std::string target = kind == 1 ? root_ : kind == 2 ? pick_entry() : root_ + "/dangling";
            did("cd " + deep + " && ln -s " + target + " " + name,
                ::symlinkat(target.c_str(), fd, name.c_str()));
        }
        ::close(fd);
    }

    bool compare()
    {
        // One search in four finds every name, so whatever the index got
        // wrong anywhere shows at once.
        const finder::WalkQuery query =
            !scripted_term_ && chance(0.25) ? finder::WalkQuery{} : random_query();
        std::string what = "search '" + query.term + "'";
        if (query.file_extensions)
            what += " types " + query.file_extensions->front();
        if (query.allowed_extensions)
            what += " filtered";
        note(what);
        // Walked first: what follows the search may change the tree.
        const QStringList expected = walked_hits(root_, query);
        const Searched got = search(store(), root_, query, after_search());
        if (got.completed && got.hits == expected) {
            if (watch_fallback_.empty())
                return true;
            // Stamps vouch for a folder without a watch wherever the index
            // has a clock: running out of watches is no cause to walk there.
            fail("the root was walked without its index though its folders' stamps can be trusted: " +
                 watch_fallback_);
            return false;
        }
        fail(what + " differs from a walk" + (got.indexed ? "" : " (walked without the index)"));
        const auto print = [&](const char *title, const QStringList &hits) {
            std::fprintf(stderr, "%s:\n", title);
            for (const QString &hit : hits)
                std::fprintf(stderr, "  %s\n", qPrintable(hit.mid(int(root_.size()))));
        };
        print("index", got.hits);
        print("walk", expected);
        return false;
    }

    void fail(const std::string &what)
    {
        std::fprintf(stderr, "seed %llu: %s\n", static_cast<unsigned long long>(seed_), what.c_str());
        std::fprintf(stderr, "operations:\n");
        for (const std::string &line : log_)
            std::fprintf(stderr, "  %s\n", line.c_str());
    }

    AfterSearch after_search()
    {
        return [this](finder::RootIndex &index, finder::Walker &walker, finder::DirLister &lister) {
            watch_pass(index, walker, lister);
            const finder::IndexFigures figures = finder::index_figures(index);
            stamped += figures.stamped;
            checked += figures.checked_last;
            most_stamped_ = std::max(most_stamped_, figures.stamped);
            most_folders_ = std::max(most_folders_, figures.folders);
        };
    }

    // Where watching waits for the search's end, the pass runs at once, later
    // (at the next search), stopped part way, or with changes before or
    // while it watches: changes that fall between a folder's listing and its watch.
    void watch_pass(finder::RootIndex &index, finder::Walker &walker, finder::DirLister &lister)
    {
        const bool waiting = finder::index_figures(index).unwatched != 0;
        std::atomic<bool> stop{false};
        if (scripted_watch_) {
            // The script's command runs whether or not anything waits.
            if (!scripted_before_watch_.empty())
                shell(scripted_before_watch_);
            if (*scripted_watch_ && waiting)
                finder::watch_listed_folders(index, walker, lister, stop);
            return;
        }
        if (!waiting)
            return;
        const double pick = std::uniform_real_distribution<double>(0, 1)(rng_);
        const int at = 1 + int(rng_() % 20);
        int watches = 0;
        if (pick < 0.15) {
            note("watch pass left to the next search");
            return;
        } else if (pick < 0.35) {
            note("watch pass stopped at watch " + std::to_string(at));
            on_watch_ = [&](const std::string &) {
                if (++watches == at)
                    stop = true;
            };
        } else if (pick < 0.55) {
            // Often a folder's access among them: one listed and not yet
            // watched may refuse its watch.
            note("changes before the watch pass");
            for (int i = 1 + int(rng_() % 3); i > 0; --i) {
                if (chance(0.3))
                    user_change(int(rng_() % 6));
                else
                    change();
            }
        } else if (pick < 0.7) {
            note("changes at watch " + std::to_string(at) + " of the pass");
            on_watch_ = [&](const std::string &) {
                if (++watches == at) {
                    for (int i = 1 + int(rng_() % 3); i > 0; --i)
                        change();
                }
            };
        }
        finder::watch_listed_folders(index, walker, lister, stop);
        on_watch_ = nullptr;
    }

    // The way this seed has its watches, from the seed alone, in the form a
    // replay reads. Most seeds have few: a share of their own of one to four
    // (the root's among them), or the kernel's running out part way.
    void choose_watching()
    {
        // One seed in four watches each folder before listing it; the others
        // leave it to the file system, which here mostly lets watching wait.
        if (seed_ % 4 == 0) {
            defer_ = false;
            note("watch first");
        }
        const int pick = int(watch_rng_() % 10);
        share_mode = pick < 2 ? Share::Default : pick < 6 ? Share::Small : Share::RunsOut;
        if (share_mode == Share::Small) {
            share_ = 1 + watch_rng_() % 4;
            note("share " + std::to_string(share_));
        } else if (share_mode == Share::RunsOut) {
            give_kernel(long(watch_rng_() % 30));
        }
    }
    void give_kernel(std::optional<long> count)
    {
        kernel_.left = count;
        kernel_.refused = false;
        note("kernel gives " + (count ? std::to_string(*count) : std::string("all")));
    }

    finder::IndexStore &store()
    {
        if (!store_) {
            store_ = std::make_unique<finder::IndexStore>(make_limits());
            clocked_ = defer_.value_or(true) && finder::stamps_folder_changes(root_);
        }
        return *store_;
    }
    finder::IndexLimits make_limits()
    {
        finder::IndexLimits limits;
        limits.make_watcher = [this] { return std::make_unique<SharedWatcher>(&on_watch_, &kernel_); };
        limits.defer_watches = defer_;
        limits.max_watches = share_;
        // Fallbacks are expected here (mounts, the queue overflowing, and
        // where folders are watched before they are listed, the watches
        // running out); counted, not printed.
        limits.report = [this](const std::string &, const std::string &why) {
            note("# walked without the index: " + why);
            if (why.find("watch") == std::string::npos) {
                ++fallbacks;
                return;
            }
            ++watch_fallbacks;
            if (clocked_ && watch_fallback_.empty())
                watch_fallback_ = why;
        };
        limits.resumed = [](const std::string &) {};
        // Compacted whenever what is left behind outweighs what is live, however small.
        limits.compact_from_bytes = 0;
        // Files found by name through a table in any folder of two or more,
        // from the second look on.
        limits.hash_files_from = 2;
        limits.table_after_lookups = 1;
        return limits;
    }

    std::mt19937_64 rng_;
    // How watches are had, and when the kernel's run out: drawn apart from
    // the operations, so that choosing them takes none of the operations' draws.
    std::mt19937_64 watch_rng_;
    std::uint64_t seed_;
    std::string root_;
    // Beside the tree, on its file system: where what leaves the tree goes.
    std::string outside_ = parent_of(root_) + "/outside";
    int moved_out_ = 0;
    bool verbose_;
    std::vector<std::string> log_;
    std::function<void(const std::string &)> on_watch_;
    // Only root may mount; anybody else leaves that out.
    const bool can_mount_ = ::geteuid() == 0;
    // What had its access taken and not yet given back, by the path it had then.
    std::vector<std::string> restricted_;
    std::string focus_;
    // Names given to one file by link(2), to take one of away later.
    std::vector<std::pair<std::string, std::string>> hard_links_;
    std::optional<std::string> scripted_term_;
    std::optional<bool> scripted_watch_;
    std::string scripted_before_watch_;
    // How watches are had: unset, watched after listing where the file
    // system allows it; 0, the default share.
    std::optional<bool> defer_;
    std::size_t share_ = 0;
    KernelWatches kernel_;
    // Whether the index has a clock its folders' stamps are trusted by.
    bool clocked_ = false;
    // Why the root was last walked for lack of watches where it had a clock.
    std::string watch_fallback_;
    std::size_t most_stamped_ = 0, most_folders_ = 0;

public:
    bool never_stamped = false;

private:
    // Made at the first search, with the tree in place and the way watches are had.
    std::unique_ptr<finder::IndexStore> store_;

public:
    Share share_mode = Share::Default;
    // Fallbacks for lack of watches, and the others.
    std::size_t watch_fallbacks = 0, fallbacks = 0;
    // Folders kept by their stamp after each search's watch pass, and those
    // the searches proved unchanged or not, summed.
    std::size_t stamped = 0, checked = 0;
};

} // namespace

class IndexRandomTest : public QObject {
    Q_OBJECT

private slots:
    void index_equals_a_walk_at_random();
    void shapes_that_went_wrong_equal_a_walk_data();
    void shapes_that_went_wrong_equal_a_walk();
};

namespace {
double seconds_to_run()
{
    return qEnvironmentVariableIsSet("FINDER_RANDOM_SECONDS")
               ? qEnvironmentVariable("FINDER_RANDOM_SECONDS").toDouble()
               : 60.0;
}
} // namespace

void IndexRandomTest::index_equals_a_walk_at_random()
{
    const QByteArray script = qgetenv("FINDER_RANDOM_REPLAY");
    const QByteArray seed_text = qgetenv("FINDER_RANDOM_SEED");
    if (!script.isEmpty()) {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        std::size_t operations = 0, searches = 0;
        bool same = false;
        {
            Run run(seed_text.isEmpty() ? 1 : seed_text.toULongLong(), dir.path().toStdString() + "/root",
                    true);
            QVERIFY(::mkdir((dir.path() + u"/root"_s).toLocal8Bit().constData(), 0700) == 0);
            std::ifstream in(script.toStdString());
            QVERIFY2(in, script.constData());
            same = run.replay(in, operations, searches);
        }
        QVERIFY2(same, "the script's searches differ from a walk, or it was walked for lack of watches");
        qInfo("%zu lines run, %zu searches compared with a walk", operations, searches);
        return;
    }
    const bool one_seed = !seed_text.isEmpty();
    const double seconds = seconds_to_run();
    const QByteArray from = qgetenv("FINDER_RANDOM_FROM");
    const std::uint64_t first = one_seed           ? seed_text.toULongLong()
                                : from == "random" ? std::random_device{}()
                                : from.isEmpty()   ? 1
                                                   : from.toULongLong();
    std::uint64_t seed = first;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::size_t seeds = 0, operations = 0, searches = 0, fallbacks = 0, watch_fallbacks = 0, stamped = 0,
                checked = 0;
    std::size_t by_share[3] = {};
    std::size_t never_stamped = 0;
    do {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        bool same = false;
        {
            Run run(seed, dir.path().toStdString() + "/root", one_seed);
            QVERIFY(::mkdir((dir.path() + u"/root"_s).toLocal8Bit().constData(), 0700) == 0);
            same = run.go(60, operations, searches);
            fallbacks += run.fallbacks;
            watch_fallbacks += run.watch_fallbacks;
            stamped += run.stamped;
            checked += run.checked;
            ++by_share[int(run.share_mode)];
            never_stamped += run.never_stamped;
        }
        ++seeds;
        if (!same)
            QFAIL(qPrintable(u"seed %1 failed, as above; FINDER_RANDOM_SEED=%1 replays it"_s.arg(seed)));
        ++seed;
    } while (!one_seed && std::chrono::steady_clock::now() < deadline);
    qInfo("%zu seeds from %llu (%zu with the default share of watches, %zu with a small one, %zu running "
          "out), %zu operations, %zu searches compared with a walk, %zu fallbacks for lack of watches, "
          "%zu for other causes; after each search, %zu folders kept by their stamp and %zu proven by "
          "them, summed",
          seeds, static_cast<unsigned long long>(first), by_share[0], by_share[1], by_share[2], operations,
          searches, watch_fallbacks, fallbacks, stamped, checked);
    // Seeds with a small share keep most folders by their stamps.
    QVERIFY2(never_stamped == 0 || never_stamped < by_share[int(Share::Small)] || by_share[int(Share::Small)] < 4,
             qPrintable(u"%1 of %2 seeds with a small share never kept a folder by its stamp"_s.arg(never_stamped)
                            .arg(by_share[int(Share::Small)])));
}

void IndexRandomTest::shapes_that_went_wrong_equal_a_walk_data()
{
    // Cut-down seeds, in the replay's own form, each of what once went wrong.
    QTest::addColumn<QString>("script");
    QTest::newRow("long names, then a long term over a folder that appeared")
        << u"for i in $(seq 10 24); do touch f$i$(printf 'n%.0s' $(seq 252)); done\n"
           u"search zz\n"
           u"mkdir -p x/s\n"
           u"search "_s +
               QString(250, u'q') + u"\n"_s;
    QTest::newRow("a name written during the search, past what was scanned")
        << u"for i in $(seq 10 24); do touch f$i$(printf 'n%.0s' $(seq 252)); done\n"
           u"touch g$(printf 'n%.0s' $(seq 185))\n"
           u"mkdir F && touch F/a\n"
           u"search zz\n"
           u"mkdir F/s && touch F/A\n"
           u"search abcdefghijklmnopqrst\n"
           u"search abcd\n"_s;
    // The folder's path is 4,001 bytes, the links' past 4,096.
    QTest::newRow("links whose paths pass the limit, in a folder whose path does not")
        << u"d=$(for i in $(seq 15); do printf 'd%.0s' $(seq 250); printf /; done)"
           u"$(printf 'e%.0s' $(seq $((4000 - ${#FINDER_RANDOM_TREE} - 3765)))); mkdir -p $d && cd $d && "
           u"ln -s /tmp lnkmatch$(printf 'l%.0s' $(seq 150)) && touch filematch && ln -s /tmp shortlnkmatch "
           u"&& ln -s filematch filelnkmatch$(printf 'l%.0s' $(seq 150))\n"
           u"search lnkmatch\n"
           u"search lnkmatch\n"
           u"search match\n"_s;
    // Q, kept by its stamp, made listable and not enterable: C, which holds
    // the watch Z gave back, can be listed no more (only as an ordinary user).
    QTest::newRow("a folder made not enterable above a watched one, its own kept by its stamp")
        << u"share 2\n"
           u"mkdir Z\n"
           u"search x\n"
           u"mkdir -p P/Q/C && touch P/Q/C/match\n"
           u"search x\n"
           u"search x\n"
           u"rm -r Z && touch P/Q/C/y\n"
           u"search x\n"
           u"chmod 0400 P/Q\n"
           u"search match\n"
           u"chmod 0700 P/Q\n"_s;
}

void IndexRandomTest::shapes_that_went_wrong_equal_a_walk()
{
    QFETCH(QString, script);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    std::size_t operations = 0, searches = 0;
    bool same = false;
    {
        Run run(1, dir.path().toStdString() + "/root", false);
        QVERIFY(::mkdir((dir.path() + u"/root"_s).toLocal8Bit().constData(), 0700) == 0);
        std::istringstream in(script.toStdString());
        same = run.replay(in, operations, searches);
        QVERIFY2(same, run.log().empty() ? "" : run.log().back().c_str());
    }
    QCOMPARE(qsizetype(searches), script.count(u"\nsearch"_s));
}

int main(int argc, char *argv[])
{
    // The one test function runs for as long as asked, past QtTest's own
    // five minutes; a seed's last batches and the clean-up get ten more.
    qputenv("QTEST_FUNCTION_TIMEOUT", QByteArray::number(qint64((seconds_to_run() + 600) * 1000)));
    QCoreApplication app(argc, argv);
    IndexRandomTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_index_random.moc"
