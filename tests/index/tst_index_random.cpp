// The live index against a walk, at random: seeded batches of real changes to
// a real tree, each followed by searches over the index that must give exactly
// the hits, in exactly the order, of a walk with no index. A failing seed
// prints the operations that led to it.
//
// FINDER_RANDOM_SECONDS: how long to go on (60 by default), taking one seed
// after another from FINDER_RANDOM_FROM (1 by default, so a run without it
// is the same every time; "random" picks where to start); FINDER_RANDOM_SEED:
// run that seed alone, printing each step.

#include "index/nameindex.h"
#include "paths/mountinfo.h"
#include "search/searchthread.h"
#include "testlister.h"
#include "walk/walker.h"

#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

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

// during runs at the listing numbered during_after; a stop comes with the
// listing numbered stop_after, and that listing fails, as the worker's does.
Searched search(finder::IndexStore &store, const std::string &root, const finder::WalkQuery &query,
                const AfterSearch &after, std::function<void()> during = nullptr, int during_after = 0,
                int stop_after = 0)
{
    Searched out;
    finder::RootIndexPtr index = store.lend(root);
    TestLister lister(root);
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
const std::vector<std::string> kExtensions = {"", ".txt", ".TXT", ".md", ".jpg", ".pdf", ".mp3", "."};
const std::vector<QString> kTerms = {u""_s,    u"a"_s, u"match"_s,  u"txt"_s,  u"/"_s,   u"b/m"_s,
                                     u"sub"_s, u"x"_s, u"\u00e4"_s, u"ab.c"_s, u".md"_s, u"n/"_s};

class Run {
public:
    Run(std::uint64_t seed, std::string root, bool verbose)
        : rng_(seed), seed_(seed), root_(std::move(root)), verbose_(verbose)
    {
    }
    ~Run()
    {
        // Folders above a mount may have moved since: the table says where each is now.
        for (std::vector<std::string> points = mount_points(); !points.empty(); points = mount_points()) {
            bool any = false;
            for (auto it = points.rbegin(); it != points.rend(); ++it)
                any = ::umount2(it->c_str(), MNT_DETACH) == 0 || any;
            if (!any)
                break;
        }
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied,
                                                        error);
             it != fs::recursive_directory_iterator(); it.increment(error)) {
            if (it->is_directory(error) && !it->is_symlink(error))
                ::chmod(it->path().c_str(), 0700);
        }
    }

    // One seed: a start tree, then batches of changes, each followed by a
    // few searches that must equal a walk. False on the first mismatch.
    bool go(int batches, std::size_t &operations, std::size_t &searches)
    {
        for (int i = 0; i < 40; ++i)
            create(pick_folder(), chance(0.3));
        for (int batch = 0; batch < batches; ++batch) {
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
                    store_, root_, random_query(), after_search(),
                    [this] {
                        for (int i = 0; i < 3; ++i)
                            change();
                    },
                    after);
            }
            if (chance(0.1)) {
                // Stopped part way, as typing on stops a search: not compared.
                const int after = 1 + int(rng_() % 10);
                note("search stopped at listing " + std::to_string(after));
                search(store_, root_, random_query(), after_search(), nullptr, 0, after);
            }
            const int looks = 1 + int(rng_() % 3);
            for (int i = 0; i < looks; ++i) {
                ++searches;
                if (!compare())
                    return false;
            }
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
        return path.size() > root_.size() ? path.substr(root_.size() + 1) : std::string(".");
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
    std::string pick_folder()
    {
        std::vector<std::string> folders, entries;
        survey(folders, entries);
        return one_of(folders);
    }
    std::string pick_entry()
    {
        std::vector<std::string> folders, entries;
        survey(folders, entries);
        return entries.empty() ? root_ + "/none" : one_of(entries);
    }
    std::string new_name() { return one_of(kStems) + (chance(0.5) ? one_of(kExtensions) : std::string()); }

    void create(const std::string &folder, bool as_folder)
    {
        const std::string path = folder + "/" + new_name();
        if (as_folder) {
            did("mkdir " + rel(path), ::mkdir(path.c_str(), 0700));
        } else {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            did("touch " + rel(path), fd < 0 ? -1 : 0);
            if (fd >= 0)
                ::close(fd);
        }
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
        fs::remove_all(path, error);
        note("rm -r " + rel(path) + (error ? "  (" + error.message() + ")" : std::string()));
    }

    void change()
    {
        const int what = int(rng_() % 100);
        if (what < 22) {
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
            mount_or_unmount();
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
            std::error_code error;
            fs::remove_all(folder, error);
            note("rm -r " + rel(folder));
        }
    }

    // The mount points below the root, in the order they were mounted.
    std::vector<std::string> mount_points() const
    {
        std::vector<std::string> points;
        for (const finder::MountEntry &mount : finder::read_mountinfo()) {
            if (mount.mount_point.size() > root_.size() + 1 &&
                mount.mount_point.compare(0, root_.size() + 1, root_ + "/") == 0)
                points.push_back(mount.mount_point);
        }
        return points;
    }

    void mount_or_unmount()
    {
        if (::geteuid() != 0)
            return;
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
        query.term = one_of(kTerms).toLower().toStdString();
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

    bool compare()
    {
        const finder::WalkQuery query = random_query();
        std::string what = "search '" + query.term + "'";
        if (query.file_extensions)
            what += " types " + query.file_extensions->front();
        if (query.allowed_extensions)
            what += " filtered";
        note(what);
        // Walked first: what follows the search may change the tree.
        const QStringList expected = walked_hits(root_, query);
        const Searched got = search(store_, root_, query, after_search());
        if (got.completed && got.hits == expected)
            return true;
        std::fprintf(stderr, "seed %llu: %s differs from a walk%s\n", static_cast<unsigned long long>(seed_),
                     what.c_str(), got.indexed ? "" : " (walked without the index)");
        std::fprintf(stderr, "operations:\n");
        for (const std::string &line : log_)
            std::fprintf(stderr, "  %s\n", line.c_str());
        const auto print = [&](const char *title, const QStringList &hits) {
            std::fprintf(stderr, "%s:\n", title);
            for (const QString &hit : hits)
                std::fprintf(stderr, "  %s\n", qPrintable(hit.mid(int(root_.size()))));
        };
        print("index", got.hits);
        print("walk", expected);
        return false;
    }

    // Where watching waits for the search's end, the pass runs at once, later
    // (at the next search), stopped part way, or with changes before or
    // while it watches: changes that fall between a folder's listing and its watch.
    AfterSearch after_search()
    {
        return [this](finder::RootIndex &index, finder::Walker &walker, finder::DirLister &lister) {
            if (finder::index_figures(index).unwatched == 0)
                return;
            std::atomic<bool> stop{false};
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
                note("changes before the watch pass");
                for (int i = 1 + int(rng_() % 3); i > 0; --i)
                    change();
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
        };
    }

    std::mt19937_64 rng_;
    std::uint64_t seed_;
    std::string root_;
    bool verbose_;
    std::vector<std::string> log_;
    std::function<void(const std::string &)> on_watch_;
    finder::IndexStore store_{[this] {
        finder::IndexLimits limits;
        limits.make_watcher = [this] { return std::make_unique<HookedWatcher>(&on_watch_); };
        // One seed in four watches each folder before listing it; the others
        // leave it to the file system, which here mostly lets watching wait.
        if (seed_ % 4 == 0)
            limits.defer_watches = false;
        // Fallbacks are expected here (mounts, the queue overflowing); counted, not printed.
        limits.report = [this](const std::string &, const std::string &) { ++fallbacks; };
        limits.resumed = [](const std::string &) {};
        // Compacted whenever what is left behind outweighs what is live, however small.
        limits.compact_from_bytes = 0;
        // Files found by name through a table in any folder of two or more,
        // from the second look on.
        limits.hash_files_from = 2;
        limits.table_after_lookups = 1;
        return limits;
    }()};

public:
    std::size_t fallbacks = 0;
};

} // namespace

class IndexRandomTest : public QObject {
    Q_OBJECT

private slots:
    void index_equals_a_walk_at_random();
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
    const QByteArray seed_text = qgetenv("FINDER_RANDOM_SEED");
    const bool one_seed = !seed_text.isEmpty();
    const double seconds = seconds_to_run();
    const QByteArray from = qgetenv("FINDER_RANDOM_FROM");
    const std::uint64_t first = one_seed           ? seed_text.toULongLong()
                                : from == "random" ? std::random_device{}()
                                : from.isEmpty()   ? 1
                                                   : from.toULongLong();
    std::uint64_t seed = first;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::size_t seeds = 0, operations = 0, searches = 0, fallbacks = 0;
    do {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        bool same = false;
        {
            Run run(seed, dir.path().toStdString() + "/root", one_seed);
            QVERIFY(::mkdir((dir.path() + u"/root"_s).toLocal8Bit().constData(), 0700) == 0);
            same = run.go(60, operations, searches);
            fallbacks += run.fallbacks;
        }
        ++seeds;
        if (!same)
            QFAIL(qPrintable(u"seed %1 differs from a walk; FINDER_RANDOM_SEED=%1 replays it"_s.arg(seed)));
        ++seed;
    } while (!one_seed && std::chrono::steady_clock::now() < deadline);
    qInfo("%zu seeds from %llu, %zu operations, %zu searches compared with a walk, %zu fallbacks", seeds,
          static_cast<unsigned long long>(first), operations, searches, fallbacks);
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
