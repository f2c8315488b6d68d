// The live name index on the generated tree, warm cache, each figure a ratio
// to the walk measured in the same run: the first search that builds the
// index, a repeat search, a flood through the real window, memory per entry,
// typing a keyword letter by letter, and a search after 10,000 changes.

#include "benchsupport.h"

#include "app/mainwindow.h"
#include "index/nameindex.h"
#include "search/searchthread.h"
#include "walk/walker.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

finder::WalkQuery query_for(const std::string &term)
{
    finder::WalkQuery query;
    query.term = QString::fromStdString(term).toLower().toStdString();
    return query;
}

// The platform's lister, which runs a hook once it has listed so many folders.
class HookedLister final : public finder::DirLister {
public:
    HookedLister(const std::string &root, int after, std::function<void()> hook)
        : inner_(finder::make_platform_lister(root)), after_(after), hook_(std::move(hook))
    {
    }
    bool list(const std::string &path, finder::DirListing &out) override
    {
        if (++listed_ == after_ && hook_)
            hook_();
        return inner_->list(path, out);
    }
    std::optional<finder::FolderAccess> access(const std::string &path) override
    {
        return inner_->access(path);
    }

private:
    std::unique_ptr<finder::DirLister> inner_;
    int listed_ = 0;
    int after_;
    std::function<void()> hook_;
};

// What the watch pass after a search did: its time and the folders it listed again.
struct Pass {
    double seconds = 0;
    std::size_t listed = 0, watched = 0;
};

// One search as the worker runs it, without the window: walking, or over the
// store's index of root. Seconds to its last hit, and the hits; with pass,
// the watch pass that follows is run and timed too. during runs after
// during_after folders are listed.
double timed_search(const std::string &root, const std::string &term, finder::IndexStore *store,
                    std::vector<std::string> *hits = nullptr, Pass *pass = nullptr,
                    std::function<void()> during = nullptr, int during_after = 0)
{
    const finder::WalkQuery query = query_for(term);
    const auto lister = std::make_unique<HookedLister>(root, during_after, std::move(during));
    finder::Walker walker(query, &finder::lower_utf8, *lister);
    const std::atomic<bool> stop{false};
    const auto on_hit = [&](std::string_view path) {
        if (hits)
            hits->emplace_back(path);
    };
    const double start = bench::now_seconds();
    if (!store) {
        walker.run(root, stop, on_hit);
        return bench::now_seconds() - start;
    }
    finder::RootIndexPtr index = store->lend(root);
    if (!index) {
        std::fprintf(stderr, "no index for %s\n", root.c_str());
        std::exit(1);
    }
    finder::search_index(*index, walker, *lister, stop, on_hit, [] {});
    const double seconds = bench::now_seconds() - start;
    if (pass) {
        pass->watched = finder::index_figures(*index).unwatched;
        const double from = bench::now_seconds();
        finder::watch_listed_folders(*index, walker, *lister, stop);
        pass->seconds = bench::now_seconds() - from;
        pass->listed = finder::index_figures(*index).watch_pass_listed;
    }
    store->give_back(std::move(index));
    return seconds;
}

// The worker itself, from start() to its own finished.
double worker_search(const std::string &root, const std::string &term, finder::IndexStore *store)
{
    SearchThread worker(QString::fromStdString(term), QString::fromStdString(root));
    worker.deliver_in_batches(8192);
    QObject receiver;
    QObject::connect(&worker, &SearchThread::hitsFound, &receiver, [&] { worker.hits_delivered(); });
    if (store)
        worker.use_index(store->lend(root));
    QEventLoop loop;
    double finished = 0;
    const double start = bench::now_seconds();
    QObject::connect(&worker, &SearchThread::finished, &loop, [&] {
        finished = bench::now_seconds();
        loop.quit();
    });
    worker.start();
    loop.exec();
    worker.wait();
    if (store)
        store->give_back(worker.take_index());
    return finished - start;
}

// Seconds from start_search() until the bar shows full. settle: the event
// loop's pending work runs first; a window shown a moment ago then starts
// building its root's index, which the search stops.
double window_search(MainWindow &window, const std::string &term, bool settle = true)
{
    window.search_box->setText(QString::fromStdString(term));
    window.search_timer->stop();
    if (settle)
        QCoreApplication::processEvents();
    QEventLoop loop;
    double full = -1;
    const double start = bench::now_seconds();
    QObject::connect(window.progress_bar, &QProgressBar::valueChanged, &loop, [&](int value) {
        if (window.progress_bar->maximum() == 1 && value == 1 && full < 0) {
            full = bench::now_seconds();
            loop.quit();
        }
    });
    window.start_search();
    if (full < 0)
        loop.exec();
    return full - start;
}

void pick_root(MainWindow &window, const std::string &root)
{
    window.disk_selector->addItem(QString::fromStdString(root));
    window.disk_selector->setCurrentIndex(window.disk_selector->count() - 1);
    window.file_type_selector->setCurrentIndex(0);
    window.filter_system_files_checkbox->setChecked(false);
    QCoreApplication::processEvents();
}

void wait_ms(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void row(const char *what, const std::string &value, const char *target = "")
{
    std::printf("%-58s %14s  %s\n", what, value.c_str(), target);
}

std::string text(double v, const char *unit)
{
    char out[48];
    std::snprintf(out, sizeof out, "%.1f%s", v, unit);
    return out;
}

// Changes of files and folders of our own, spread over the tree's folders,
// undone afterwards so the tree stays as generated.
class Churn {
public:
    explicit Churn(const std::string &root)
    {
        std::error_code error;
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error),
             end;
             it != end; it.increment(error)) {
            if (error)
                break;
            if (it->is_directory(error) && !it->is_symlink(error))
                folders_.push_back(it->path().string());
        }
        folders_.push_back(root);
    }

    int run(int changes, const std::function<void()> &now_and_then)
    {
        std::mt19937_64 random(20261216);
        int done = 0;
        for (int i = 0; i < changes; ++i) {
            const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
            const std::string &folder = folders_[pick(folders_.size())];
            const std::string fresh = folder + "/.finder-churn-" + std::to_string(next_++);
            std::error_code error;
            switch (made_.empty() ? 0 : random() % 4) {
            case 0: { // a file
                std::FILE *f = std::fopen((fresh + ".txt").c_str(), "w");
                if (f) {
                    std::fclose(f);
                    made_.push_back(fresh + ".txt");
                }
                break;
            }
            case 1: // a folder with a file in it
                if (fs::create_directory(fresh, error)) {
                    if (std::FILE *f = std::fopen((fresh + "/inner.md").c_str(), "w"))
                        std::fclose(f);
                    made_.push_back(fresh);
                }
                break;
            case 2: { // delete one of ours
                const std::size_t at = pick(made_.size());
                fs::remove_all(made_[at], error);
                made_[at] = made_.back();
                made_.pop_back();
                break;
            }
            default: { // rename one of ours, often into another folder
                const std::size_t at = pick(made_.size());
                fs::rename(made_[at], fresh, error);
                if (!error)
                    made_[at] = fresh;
                break;
            }
            }
            ++done;
            if (i % 50 == 0)
                now_and_then();
        }
        return done;
    }

    void undo()
    {
        std::error_code error;
        for (const auto &path : made_)
            fs::remove_all(path, error);
        made_.clear();
    }

    std::size_t folders() const { return folders_.size(); }

private:
    std::vector<std::string> folders_;
    std::vector<std::string> made_;
    std::uint64_t next_ = 0;
};

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // --build-only: just the first two figures, for profiling the build;
    // --changes-only: just the last one.
    // --keep-dentries: leave the kernel's name cache as it is; by default it
    // is emptied first (as root), since the tree's generator leaves an entry
    // for every one of its files there, which a disk in use does not have,
    // and a new watch visits the cached entries of its folder.
    bool build_only = false, keep_dentries = false, changes_only = false;
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--build-only")
            build_only = true;
        else if (std::string_view(argv[i]) == "--keep-dentries")
            keep_dentries = true;
        else if (std::string_view(argv[i]) == "--changes-only")
            changes_only = true;
        else
            args.push_back(argv[i]);
    }
    bench::Options options;
    if (!bench::parse_options(static_cast<int>(args.size()), args.data(), true, options)) {
        std::fprintf(stderr, "       [--build-only] [--changes-only] [--keep-dentries]\n");
        return 2;
    }
    const std::string root = bench::resolve_root(options);
    if (root.empty())
        return 1;
    const std::string term = options.term;
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    QTemporaryDir workdir;
    if (!workdir.isValid() || !QDir::setCurrent(workdir.path()))
        return 1;

    std::printf("load average %s at the start; root %s, term \"%s\", %d rounds\n",
                bench::load_average().c_str(), root.c_str(), term.c_str(), options.runs);
    if (!keep_dentries) {
        const bool dropped = bench::drop_name_cache();
        std::printf("name cache %s\n",
                    dropped ? "emptied (drop_caches 2), then one warm-up walk" : "left as it is (not root)");
    }
    timed_search(root, term, nullptr); // warm the cache

    // 1 and 4: the first search builds the index; what it costs against the
    // walk, taking turns, and what the index holds in memory.
    double walk = 0, build = 0, bare = 0;
    double bytes_per_entry = 0;
    std::size_t entries = 0;
    Pass pass;
    for (int round = 0; round < (changes_only ? 0 : options.runs); ++round) {
        const double w = timed_search(root, term, nullptr);
        // bench_walk's first row: the same lister, matching nothing.
        const double bare_start = bench::now_seconds();
        bench::walk_without_matching(root);
        const double l = bench::now_seconds() - bare_start;
        bare = bare == 0 ? l : std::min(bare, l);
        const std::uint64_t before = bench::resident_bytes();
        auto store = std::make_unique<finder::IndexStore>();
        Pass p;
        const double b = timed_search(root, term, store.get(), nullptr, &p);
        if (pass.seconds == 0 || p.seconds < pass.seconds)
            pass = p;
        const std::uint64_t after = bench::resident_bytes();
        if (round == 0) {
            finder::RootIndexPtr index = store->lend(root);
            entries = finder::index_figures(*index).entries;
            store->give_back(std::move(index));
            bytes_per_entry = static_cast<double>(after - before) / static_cast<double>(entries);
        }
        walk = walk == 0 ? w : std::min(walk, w);
        build = build == 0 ? b : std::min(build, b);
    }
    if (!changes_only) {
        std::printf("\n%zu entries indexed\n", entries);
        row("walk, rare term", bench::seconds_text(walk));
        row("first search, building the index", bench::seconds_text(build));
        row("  / walk", bench::ratio_text(build, walk), "(target <= 1.15)");
        row("the same lister matching nothing (bench_walk's first row)", bench::seconds_text(bare));
        row("  first search / that", bench::ratio_text(build, bare));
        row("then the watch pass, after the last hit", bench::seconds_text(pass.seconds));
        {
            // The next search finishes a pass that was stopped before it began.
            finder::IndexStore at_once;
            timed_search(root, term, &at_once);
            const double next = timed_search(root, term, &at_once);
            row("  a search over the index with the whole pass still to do", bench::seconds_text(next));
        }
        row("  folders it watched / listed again",
            std::to_string(pass.watched) + " / " + std::to_string(pass.listed), "(quiet tree: none again)");
        row("resident bytes per indexed entry", text(bytes_per_entry, " B"), "(target <= 64)");
    }
    if (build_only)
        return 0;

    // 2: a repeat search through the worker, start() to finished.
    finder::IndexStore store;
    timed_search(root, term, &store, nullptr, &pass);
    double worker_walk = 0, worker_repeat = 0, worker_first = 0;
    for (int round = 0; round < (changes_only ? 0 : options.runs); ++round) {
        const double w = worker_search(root, term, nullptr);
        const double r = worker_search(root, term, &store);
        finder::IndexStore fresh;
        const double f = worker_search(root, term, &fresh);
        worker_walk = worker_walk == 0 ? w : std::min(worker_walk, w);
        worker_repeat = worker_repeat == 0 ? r : std::min(worker_repeat, r);
        worker_first = worker_first == 0 ? f : std::min(worker_first, f);
    }
    if (!changes_only) {
        row("worker walk, start to finished", bench::seconds_text(worker_walk));
        row("worker first search, building, start to finished", bench::seconds_text(worker_first));
        row("  / worker walk", bench::ratio_text(worker_first, worker_walk), "(target <= 1.15)");
        row("worker repeat over the index, start to finished", text(worker_repeat * 1e3, " ms"));
        row("  / walk", bench::ratio_text(worker_repeat, worker_walk), "(target <= 0.05)");
    }

    // 2b: through the window, a repeat search 1 s after the first one's
    // finished, and one started at once, which stops the watch pass.
    if (!changes_only) {
        double later = 0, at_once = 0, window_first = 0, after_build = 0;
        // One window at a time: another's watches on the same folders would
        // make each watch and listing dearer than in the program.
        for (int round = 0; round < options.runs; ++round) {
            double l = 0, a = 0;
            {
                // Searched before the event loop gets to build anything: a
                // first search with nothing listed before it.
                MainWindow window;
                pick_root(window, root);
                window.show();
                const double f = window_search(window, term, false);
                window_first = window_first == 0 ? f : std::min(window_first, f);
                wait_ms(1000);
                l = window_search(window, term);
            }
            {
                // Searched once the window has started building its root's
                // index: the search stops the build at once, goes on from
                // the little it listed and watches as it lists, as after any
                // stopped search.
                MainWindow window;
                window.show();
                pick_root(window, root);
                const double b = window_search(window, term);
                after_build = after_build == 0 ? b : std::min(after_build, b);
            }
            {
                MainWindow window;
                window.show();
                pick_root(window, root);
                window_search(window, term);
                a = window_search(window, term);
            }
            later = later == 0 ? l : std::min(later, l);
            at_once = at_once == 0 ? a : std::min(at_once, a);
        }
        row("window, first search (builds), bar full", bench::seconds_text(window_first));
        row("  / walk", bench::ratio_text(window_first, walk), "(target <= 1.15)");
        row("window, first search stopping the build at once, bar full", bench::seconds_text(after_build));
        row("  / walk", bench::ratio_text(after_build, walk));
        row("window, repeat 1 s after the first search's finished", text(later * 1e3, " ms"));
        row("  / walk", bench::ratio_text(later, walk), "(target <= 0.05)");
        row("window, repeat started at once after finished", text(at_once * 1e3, " ms"));
        row("  / walk", bench::ratio_text(at_once, walk));
    }

    // 3: every file a hit, through the real window, bar full.
    if (!changes_only) {
        const double alone = timed_search(root, "/", nullptr);
        MainWindow window;
        window.show();
        pick_root(window, root);
        const double first = window_search(window, "/");
        wait_ms(2000); // the first search's watch pass, past finished
        const double repeat = window_search(window, "/");
        row("walk alone, \"/\"", bench::seconds_text(alone));
        row("window, \"/\", first (builds), bar full", bench::seconds_text(first));
        row("window, \"/\", repeat, bar full", bench::seconds_text(repeat));
        row("  / walk alone", bench::ratio_text(repeat, alone), "(target <= 1.0)");
    }

    // 5: a six-letter keyword typed one letter every 400 ms on a cold index.
    if (!changes_only) {
        const std::string keyword = "weekly";
        MainWindow window;
        window.show();
        pick_root(window, root);
        double last_start = 0, full = -1;
        QObject::connect(window.search_timer, &QTimer::timeout, [&] { last_start = bench::now_seconds(); });
        QObject::connect(window.progress_bar, &QProgressBar::valueChanged, [&](int value) {
            if (window.progress_bar->maximum() == 1 && value == 1 &&
                window.search_box->text() == QString::fromStdString(keyword))
                full = bench::now_seconds();
        });
        for (std::size_t i = 1; i <= keyword.size(); ++i) {
            window.search_box->setText(QString::fromStdString(keyword.substr(0, i)));
            wait_ms(400);
        }
        while (full < 0)
            wait_ms(10);
        row("typed \"weekly\", last search start to bar full", text((full - last_start) * 1e3, " ms"));
        row("  / one walk", bench::ratio_text(full - last_start, walk), "(target <= 0.1)");
    }

    // 6: 10,000 changes of files and folders, then a search.
    {
        Churn churn(root);
        const int changes = churn.run(10000, [&] {
            QCoreApplication::processEvents();
            store.note_changes();
        });
        QCoreApplication::processEvents();
        std::vector<std::string> from_index, from_walk;
        const double after = timed_search(root, term, &store, &from_index);
        std::size_t relisted = 0;
        if (finder::RootIndexPtr index = store.lend(root)) {
            relisted = finder::index_figures(*index).listed_last;
            store.give_back(std::move(index));
        }
        const double fresh = timed_search(root, term, nullptr, &from_walk);
        std::vector<std::string> all_index, all_walk;
        timed_search(root, ".finder-churn", &store, &all_index);
        timed_search(root, ".finder-churn", nullptr, &all_walk);
        churn.undo();
        std::printf("%d changes over %zu folders\n", changes, churn.folders());
        row("search after the changes", text(after * 1e3, " ms"));
        row("  folders it listed again", std::to_string(relisted));
        row("  / walk", bench::ratio_text(after, fresh), "(target <= 0.1)");
        row("same hits as a fresh walk (rare term / the changed names)",
            std::string(from_index == from_walk ? "yes" : "NO") + " / " +
                (all_index == all_walk ? "yes" : "NO") + " (" + std::to_string(all_walk.size()) + ")");
    }
    // 7: changes made while the first search walks, half way through, in
    // folders listed already and in folders not listed yet.
    if (!changes_only) {
        finder::IndexStore during_store;
        Churn churn(root);
        int changes = 0;
        Pass p;
        timed_search(
            root, term, &during_store, nullptr, &p,
            [&] { changes = churn.run(3000, [&] { during_store.note_changes(); }); },
            static_cast<int>(churn.folders() / 2));
        QCoreApplication::processEvents();
        std::vector<std::string> all_index, all_walk;
        timed_search(root, ".finder-churn", &during_store, &all_index);
        timed_search(root, ".finder-churn", nullptr, &all_walk);
        churn.undo();
        std::printf("%d changes made half way through a first search\n", changes);
        row("  folders the watch pass then listed again", std::to_string(p.listed));
        row("  the next search finds them all, as a walk does",
            std::string(all_index == all_walk ? "yes" : "NO") + " (" + std::to_string(all_walk.size()) + ")");
    }
    std::printf("\nload average %s at the end\n", bench::load_average().c_str());
    return 0;
}
