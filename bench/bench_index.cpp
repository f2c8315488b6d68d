// The live name index on the generated tree (of any size), warm cache, each
// figure a ratio to the walk measured in the same run: the first search that
// builds the index, repeat searches (the rare term, and a term that matches
// nothing, over the index on one thread and through the real window), a flood
// through the window, memory per entry held and resident, typing a keyword
// letter by letter, a search after 10,000 changes and what compaction cost.
// Where an index falls back to walking, the rows say so and why.

#include "benchsupport.h"
#include "treegenerator.h"

#include "app/mainwindow.h"
#include "index/nameindex.h"
#include "results/draggablelistwidget.h"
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

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char *kUsage =
    "usage: bench_index [--root PATH] [--tree-size N] [--term TERM] [--runs N (3)] [--repeats N (7)]\n"
    "                   [--budget-mib N (the program's 300)] [--watch-limit N]\n"
    "                   [--build-only] [--changes-only] [--keep-dentries]\n"
    "  --tree-size N: the generated tree of N entries (10m, 500k, ...); --root PATH alone: any folder as it is\n"
    "  --watch-limit N: the run's inotify watch limit, at most the machine's: set in a user namespace of\n"
    "    the run's own (as root without one: fs.inotify.max_user_watches lowered for the run and put back);\n"
    "    without it the run measures the limit the machine has. Nothing is ever raised.\n"
    "  --build-only: the first search and what the index holds; --changes-only: the search after 10,000 changes\n"
    "  --keep-dentries: leave the kernel's name cache as it is (as root it is emptied first)\n";

// A term no name or path of the generated tree holds: its search looks at
// every entry and reports nothing, so it times the scan alone.
constexpr const char *kNoHitTerm = "qqqqzz";

// What the benchmark's own stores reported: every fallback to walking, and why.
std::vector<std::string> g_fallbacks;
// Searches that found no index to use (the store walks the root for a while) and walked.
std::size_t g_walked = 0;
std::size_t g_budget = finder::kIndexBudgetBytes;
// The figures of the last index a search here gave back, read just before; and
// the fullest an index was seen while a search built it, for one given up part way.
finder::IndexFigures g_last;
finder::IndexFigures g_peak;

finder::IndexLimits bench_limits()
{
    finder::IndexLimits limits;
    limits.budget_bytes = g_budget;
    limits.report = [](const std::string &root, const std::string &why) {
        g_fallbacks.push_back(why);
        std::fprintf(stderr, "bench_index: %s is walked without its index: %s\n", root.c_str(), why.c_str());
    };
    return limits;
}

// A point in the run, to tell whether the stores fell back since.
struct Mark {
    std::size_t reports = g_fallbacks.size();
    std::size_t walked = g_walked;
};

// Empty when the stores neither reported a fallback nor walked since mark.
std::string fallback_since(const Mark &mark)
{
    std::vector<std::string> why(g_fallbacks.begin() + static_cast<std::ptrdiff_t>(mark.reports),
                                 g_fallbacks.end());
    std::sort(why.begin(), why.end());
    why.erase(std::unique(why.begin(), why.end()), why.end());
    std::string out;
    for (const auto &w : why)
        out += (out.empty() ? "" : "; ") + w;
    if (g_walked > mark.walked)
        out += (out.empty() ? "" : "; ") + std::string("the store lent no index to ") +
               std::to_string(g_walked - mark.walked) + " of the searches, which walked";
    return out;
}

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
    finder::EntryNow entry_now(const std::string &folder, std::string_view name) override
    {
        return inner_->entry_now(folder, name);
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
        // The store walks this root for now, and so does the worker.
        ++g_walked;
        walker.run(root, stop, on_hit);
        return bench::now_seconds() - start;
    }
    // Now and then the figures, so an index given up part way still tells how full it got.
    g_peak = {};
    std::size_t folders = 0;
    const finder::RootIndex &held = *index;
    const auto sample = [&] {
        if (++folders % 4096 == 0) {
            const finder::IndexFigures now = finder::index_figures(held);
            if (now.bytes > g_peak.bytes)
                g_peak = now;
        }
    };
    finder::search_index(*index, walker, *lister, stop, on_hit, sample);
    const double seconds = bench::now_seconds() - start;
    if (pass) {
        pass->watched = finder::index_figures(*index).unwatched;
        const double from = bench::now_seconds();
        finder::watch_listed_folders(*index, walker, *lister, stop);
        pass->seconds = bench::now_seconds() - from;
        pass->listed = finder::index_figures(*index).watch_pass_listed;
    }
    g_last = finder::index_figures(*index);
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
    if (store) {
        finder::RootIndexPtr index = store->lend(root);
        if (!index)
            ++g_walked; // the worker walks
        worker.use_index(std::move(index));
    }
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

void row(const char *what, const std::string &value, const std::string &target = "")
{
    std::printf("%-58s %14s  %s\n", what, value.c_str(), target.c_str());
}

std::string text(double v, const char *unit)
{
    char out[48];
    std::snprintf(out, sizeof out, "%.1f%s", v, unit);
    return out;
}

std::string ms(double seconds)
{
    return text(seconds * 1e3, " ms");
}

// A ratio with both its times beside it; where the index fell back, says so
// and why instead, as the ratio would then be a walk's against a walk.
void ratio_row(const char *what, double a, double b, const std::string &target = "",
               const std::string &fallback = "")
{
    if (!fallback.empty()) {
        row(what, "n/a", "FELL BACK TO WALKING: " + fallback);
        return;
    }
    row(what, bench::ratio_text(a, b), ms(a) + " / " + ms(b) + (target.empty() ? "" : "  " + target));
}

// Standard error into a file of its own while a window runs: the window's own
// store reports a fallback there ("... is walked without its index: why").
// Everything caught is passed on to the real standard error afterwards.
class StderrCapture {
public:
    StderrCapture()
    {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = ::dup(STDERR_FILENO);
        if (file_ && saved_ >= 0)
            ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() { finish(); }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    // The reasons given since, once each; what was caught goes on to standard error.
    std::string fallbacks()
    {
        finish();
        std::vector<std::string> why;
        const std::string marker = "is walked without its index: ";
        std::size_t at = 0;
        while ((at = caught_.find(marker, at)) != std::string::npos) {
            at += marker.size();
            const std::size_t end = caught_.find('\n', at);
            why.push_back(caught_.substr(at, end == std::string::npos ? std::string::npos : end - at));
        }
        std::sort(why.begin(), why.end());
        why.erase(std::unique(why.begin(), why.end()), why.end());
        std::string out;
        for (const auto &w : why)
            out += (out.empty() ? "" : "; ") + w;
        return out;
    }

private:
    void finish()
    {
        if (!file_)
            return;
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
        std::rewind(file_);
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0)
            caught_.append(buffer, n);
        std::fclose(file_);
        file_ = nullptr;
        std::fputs(caught_.c_str(), stderr);
    }

    std::FILE *file_ = nullptr;
    int saved_ = -1;
    std::string caught_;
};

// Whether the window's own store holds an index: none once it fell back.
bool window_holds_index(const MainWindow &window)
{
    return window.index_store() && window.index_store()->bytes() > 0;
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
    // --repeats N: the repeats of the term without a hit whose median is shown.
    // --budget-mib N: the memory the benchmark's own stores may give their
    // indexes (the window's store keeps the program's own).
    // --watch-limit N: the run's inotify watch limit, at most the machine's
    // (see bench::set_run_watch_limit); set first, while this is the only thread.
    bool build_only = false, keep_dentries = false, changes_only = false;
    int repeats = 7;
    std::size_t watch_limit = 0;
    std::vector<char *> args;
    bool bad = !bench::take_watch_limit_option(argc, argv, watch_limit);
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf("%s", kUsage);
            return 0;
        } else if (arg == "--build-only") {
            build_only = true;
        } else if (arg == "--keep-dentries") {
            keep_dentries = true;
        } else if (arg == "--changes-only") {
            changes_only = true;
        } else if (arg == "--repeats" && i + 1 < argc) {
            repeats = std::atoi(argv[++i]);
            bad = bad || repeats < 1;
        } else if (arg == "--budget-mib" && i + 1 < argc) {
            const long long mib = std::atoll(argv[++i]);
            bad = bad || mib < 1;
            g_budget = static_cast<std::size_t>(mib) * 1024 * 1024;
        } else {
            args.push_back(argv[i]);
        }
    }
    bench::Options options;
    if (bad || !bench::parse_options(static_cast<int>(args.size()), args.data(), true, options)) {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    if (!bench::set_run_watch_limit(watch_limit))
        return 1;
    const std::string root = bench::resolve_root(options);
    if (root.empty())
        return 1;
    const std::string term = options.term;
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    QTemporaryDir workdir;
    if (!workdir.isValid() || !QDir::setCurrent(workdir.path()))
        return 1;

    std::printf("load average %s at the start; root %s (%s), term \"%s\", %d rounds, %d repeats\n",
                bench::load_average().c_str(), root.c_str(), bench::tree_text(root).c_str(), term.c_str(),
                options.runs, repeats);
    std::printf("index budget %.0f MiB for the benchmark's own stores%s\n",
                static_cast<double>(g_budget) / (1024.0 * 1024.0),
                g_budget == finder::kIndexBudgetBytes ? ", as the window's" : "; the window's keeps 300 MiB");
    {
        // A watch per folder, and the few thousand folders the changes make
        // below; the benchmark's store and a window's watch the tree at the
        // same time.
        bench::TreeMarker marker;
        const std::size_t folders = bench::read_tree_marker(root, marker)
                                        ? static_cast<std::size_t>(marker.folders) + 1
                                        : bench::walk_without_matching(root).folders;
        const std::size_t per_index = folders + 5000;
        bench::report_watch_limits(per_index, 2 * per_index);
    }
    if (!keep_dentries) {
        const bool dropped = bench::drop_name_cache();
        std::printf("name cache %s\n",
                    dropped ? "emptied (drop_caches 2), then one warm-up walk" : "left as it is (not root)");
    }
    timed_search(root, term, nullptr); // warm the cache

    // 1 and 4: the first search builds the index; what it costs against the
    // walk, taking turns, and what the index holds in memory.
    double walk = 0, build = 0, bare = 0;
    double bytes_per_entry = 0, held_per_entry = 0;
    std::size_t entries = 0, held = 0;
    finder::IndexFigures gave_up, built;
    Pass pass;
    const Mark build_mark;
    for (int round = 0; round < (changes_only ? 0 : options.runs); ++round) {
        const double w = timed_search(root, term, nullptr);
        // bench_walk's first row: the same lister, matching nothing.
        const double bare_start = bench::now_seconds();
        bench::walk_without_matching(root);
        const double l = bench::now_seconds() - bare_start;
        bare = bare == 0 ? l : std::min(bare, l);
        const std::uint64_t before = bench::resident_bytes();
        auto store = std::make_unique<finder::IndexStore>(bench_limits());
        Pass p;
        const double b = timed_search(root, term, store.get(), nullptr, &p);
        if (pass.seconds == 0 || p.seconds < pass.seconds)
            pass = p;
        const std::uint64_t after = bench::resident_bytes();
        if (round == 0) {
            built = g_last;
            entries = g_last.entries;
            held = g_last.bytes;
            gave_up = g_peak;
            if (entries > 0) {
                bytes_per_entry = static_cast<double>(after - before) / static_cast<double>(entries);
                held_per_entry = static_cast<double>(held) / static_cast<double>(entries);
            }
        }
        walk = walk == 0 ? w : std::min(walk, w);
        build = build == 0 ? b : std::min(build, b);
    }
    const std::string build_fallback = fallback_since(build_mark);
    if (!changes_only) {
        if (build_fallback.empty()) {
            std::printf("\n%zu entries indexed\n", entries);
        } else {
            std::printf("\nFALLBACK: the first search's index fell back to walking: %s\n",
                        build_fallback.c_str());
            if (gave_up.entries > 0)
                std::printf(
                    "  when it gave up it held about %zu entries in %zu folders, %.1f MiB: %.1f B per entry "
                    "held\n",
                    gave_up.entries, gave_up.folders, static_cast<double>(gave_up.bytes) / 1048576.0,
                    static_cast<double>(gave_up.bytes) / static_cast<double>(gave_up.entries));
        }
        row("walk, rare term", bench::seconds_text(walk));
        row("first search, building the index", bench::seconds_text(build));
        ratio_row("  / walk", build, walk, "(target <= 1.15)", build_fallback);
        row("the same lister matching nothing (bench_walk's first row)", bench::seconds_text(bare));
        ratio_row("  first search / that", build, bare, "", build_fallback);
        row("then the watch pass, after the last hit", bench::seconds_text(pass.seconds));
        {
            // The next search finishes a pass that was stopped before it began.
            finder::IndexStore at_once(bench_limits());
            const Mark mark;
            timed_search(root, term, &at_once);
            const double next = timed_search(root, term, &at_once);
            const std::string fallback = fallback_since(mark);
            row("  a search over the index with the whole pass still to do", bench::seconds_text(next),
                fallback.empty() ? "" : "FELL BACK TO WALKING: " + fallback);
        }
        row("  folders it watched / listed again",
            std::to_string(pass.watched) + " / " + std::to_string(pass.listed), "(quiet tree: none again)");
        row("  then folders watched / kept by their stamp",
            std::to_string(built.watches) + " / " + std::to_string(built.stamped),
            "(of " + std::to_string(built.folders) + " kept)");
        if (build_fallback.empty()) {
            row("bytes per entry held (index_figures bytes / entries)", text(held_per_entry, " B"),
                "(" + text(static_cast<double>(held) / 1048576.0, " MiB held") + ")");
            row("resident bytes per indexed entry", text(bytes_per_entry, " B"), "(target <= 64)");
        } else {
            row("bytes per entry held (index_figures bytes / entries)", "n/a", "FELL BACK TO WALKING");
            row("resident bytes per indexed entry", "n/a", "FELL BACK TO WALKING");
        }
    }

    // 1b: what an index keeps after a repeat search (folders watched, kept by
    // their stamp, checked by it) and what its watches hold in the kernel:
    // the inode and dentry caches emptied and read before the index is built
    // and again with it held. Emptying them cools the name cache, so a walk
    // warms it again afterwards.
    if (!changes_only) {
        bench::KernelCaches without;
        if (keep_dentries)
            without.why = "not measured (--keep-dentries)";
        else
            without = bench::kernel_caches_after_drop(root);
        finder::IndexFigures figures;
        bench::KernelCaches with = without;
        {
            finder::IndexStore held_store(bench_limits());
            const Mark mark;
            Pass p;
            g_last = {};
            timed_search(root, term, &held_store, nullptr, &p);
            timed_search(root, term, &held_store); // a repeat: the folders it checks by their stamp
            figures = g_last;
            if (!keep_dentries)
                with = bench::kernel_caches_after_drop(root);
            const std::string fallback = fallback_since(mark);
            std::printf("\nafter the first search, its watch pass and a repeat%s\n",
                        fallback.empty() ? "" : (" (FELL BACK TO WALKING: " + fallback + ")").c_str());
        }
        bench::print_index_and_watch_memory(figures, with, without, "before it was built");
        if (!keep_dentries)
            timed_search(root, term, nullptr);
        std::printf("\n");
    }
    if (build_only)
        return 0;

    // 2: a repeat search through the worker, start() to finished.
    finder::IndexStore store(bench_limits());
    timed_search(root, term, &store, nullptr, &pass);
    double worker_walk = 0, worker_repeat = 0, worker_first = 0;
    const Mark worker_mark;
    for (int round = 0; round < (changes_only ? 0 : options.runs); ++round) {
        const double w = worker_search(root, term, nullptr);
        const double r = worker_search(root, term, &store);
        finder::IndexStore fresh(bench_limits());
        const double f = worker_search(root, term, &fresh);
        worker_walk = worker_walk == 0 ? w : std::min(worker_walk, w);
        worker_repeat = worker_repeat == 0 ? r : std::min(worker_repeat, r);
        worker_first = worker_first == 0 ? f : std::min(worker_first, f);
    }
    if (!changes_only) {
        const std::string fallback = fallback_since(worker_mark);
        row("worker walk, start to finished", bench::seconds_text(worker_walk));
        row("worker first search, building, start to finished", bench::seconds_text(worker_first));
        ratio_row("  / worker walk", worker_first, worker_walk, "(target <= 1.15)", fallback);
        row("worker repeat over the index, start to finished", ms(worker_repeat));
        ratio_row("  / walk", worker_repeat, worker_walk, "(target <= 0.05)", fallback);
    }

    // 2b: a repeat of a term that matches nothing, so every entry is looked
    // at and none reported: over the index on this thread, then through the
    // window, each 1 s after the last one's finished. Medians of --repeats.
    double none_direct = 0, none_window = 0;
    std::string none_direct_fallback, none_window_fallback;
    if (!changes_only) {
        const Mark mark;
        timed_search(root, kNoHitTerm, &store); // untimed, as a repeat always follows some first search
        std::vector<double> times;
        for (int r = 0; r < repeats; ++r)
            times.push_back(timed_search(root, kNoHitTerm, &store));
        none_direct = bench::median(times);
        none_direct_fallback = fallback_since(mark);
        const std::string spread = "median of " + std::to_string(repeats) + ", " +
                                   ms(*std::min_element(times.begin(), times.end())) + " to " +
                                   ms(*std::max_element(times.begin(), times.end()));
        row("repeat \"qqqqzz\" (no hit), search_index on one thread", ms(none_direct), spread);
        ratio_row("  / walk", none_direct, walk, "(target <= 0.05)", none_direct_fallback);

        times.clear();
        bool held_throughout = true;
        StderrCapture capture;
        {
            MainWindow window;
            pick_root(window, root);
            window.show();
            window_search(window, kNoHitTerm, false); // the first, building
            wait_ms(1000);
            window_search(window, kNoHitTerm); // untimed: it finishes what the first left to watch
            for (int r = 0; r < repeats; ++r) {
                wait_ms(1000);
                times.push_back(window_search(window, kNoHitTerm));
                held_throughout = held_throughout && window_holds_index(window);
            }
        }
        none_window_fallback = capture.fallbacks();
        if (none_window_fallback.empty() && !held_throughout)
            none_window_fallback = "the window's store held no index after a repeat";
        none_window = bench::median(times);
        const std::string window_spread = "median of " + std::to_string(repeats) + ", " +
                                          ms(*std::min_element(times.begin(), times.end())) + " to " +
                                          ms(*std::max_element(times.begin(), times.end()));
        row("window, repeat \"qqqqzz\" (no hit) 1 s after the last, bar full", ms(none_window),
            window_spread);
        ratio_row("  / walk", none_window, walk, "(target <= 0.05)", none_window_fallback);
    }

    // 2c: through the window, a repeat search 1 s after the first one's
    // finished, and one started at once, which stops the watch pass.
    if (!changes_only) {
        double later = 0, at_once = 0, window_first = 0, after_build = 0;
        StderrCapture capture;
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
        const std::string fallback = capture.fallbacks();
        row("window, first search (builds), bar full", bench::seconds_text(window_first));
        ratio_row("  / walk", window_first, walk, "(target <= 1.15)", fallback);
        row("window, first search stopping the build at once, bar full", bench::seconds_text(after_build));
        ratio_row("  / walk", after_build, walk, "", fallback);
        row("window, repeat 1 s after the first search's finished", ms(later));
        ratio_row("  / walk", later, walk, "(target <= 0.05)", fallback);
        row("window, repeat started at once after finished", ms(at_once));
        ratio_row("  / walk", at_once, walk, "", fallback);
    }

    // 3: every file a hit, through the real window, bar full.
    if (!changes_only) {
        const double alone = timed_search(root, "/", nullptr);
        StderrCapture capture;
        double first = 0, repeat = 0;
        {
            MainWindow window;
            window.show();
            pick_root(window, root);
            first = window_search(window, "/");
            wait_ms(2000); // the first search's watch pass, past finished
            repeat = window_search(window, "/");
        }
        const std::string fallback = capture.fallbacks();
        row("walk alone, \"/\"", bench::seconds_text(alone));
        row("window, \"/\", first (builds), bar full", bench::seconds_text(first));
        row("window, \"/\", repeat, bar full", bench::seconds_text(repeat));
        ratio_row("  / walk alone", repeat, alone, "(target <= 1.0)", fallback);
    }

    // 5: a six-letter keyword typed one letter every 400 ms on a cold index.
    if (!changes_only) {
        const std::string keyword = "weekly";
        StderrCapture capture;
        double last_start = 0, full = -1;
        {
            MainWindow window;
            window.show();
            pick_root(window, root);
            QObject::connect(window.search_timer, &QTimer::timeout,
                             [&] { last_start = bench::now_seconds(); });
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
        }
        const std::string fallback = capture.fallbacks();
        row("typed \"weekly\", last search start to bar full", ms(full - last_start));
        ratio_row("  / one walk", full - last_start, walk, "(target <= 0.1)", fallback);
    }

    // 6: 10,000 changes of files and folders, then a search; and what
    // compaction cost so far (no public call forces one: it comes when
    // listing again has left enough behind, as bench_churn shows).
    finder::IndexFigures compacted;
    {
        const Mark mark;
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
            compacted = finder::index_figures(*index);
            relisted = compacted.listed_last;
            store.give_back(std::move(index));
        }
        const double fresh = timed_search(root, term, nullptr, &from_walk);
        std::vector<std::string> all_index, all_walk;
        timed_search(root, ".finder-churn", &store, &all_index);
        timed_search(root, ".finder-churn", nullptr, &all_walk);
        churn.undo();
        const std::string fallback = fallback_since(mark);
        std::printf("%d changes over %zu folders\n", changes, churn.folders());
        row("search after the changes", ms(after));
        row("  folders it listed again", std::to_string(relisted));
        ratio_row("  / walk", after, fresh, "(target <= 0.1)", fallback);
        row("same hits as a fresh walk (rare term / the changed names)",
            std::string(from_index == from_walk ? "yes" : "NO") + " / " +
                (all_index == all_walk ? "yes" : "NO") + " (" + std::to_string(all_walk.size()) + ")");
        row("index compactions so far / the last took",
            std::to_string(compacted.compactions) + " / " + text(compacted.last_compaction_ms, " ms"),
            compacted.compactions ? "" : "(none yet: bench_churn's long run shows them)");
    }
    // 6b: a tmpfs mounted over the folder of a hit below the root, then taken
    // away: the search after each, over the index, against a walk in the same
    // round. Mounting needs root; run in a mount namespace of its own
    // (unshare --mount --propagation private), so nothing leaks.
    if (!changes_only) {
        std::vector<std::string> first_hits;
        timed_search(root, term, nullptr, &first_hits);
        const std::string point =
            first_hits.empty() ? std::string() : fs::path(first_hits.front()).parent_path().string();
        if (::geteuid() != 0 || point.empty() || point == root) {
            row("search after a tmpfs over the folder of a hit / walk", "n/a",
                point.empty() || point == root ? "(no hit below the root)" : "(mounting needs root)");
        } else {
            const Mark mark;
            double mounted = 0, unmounted = 0, walk_mounted = 0, walk_unmounted = 0;
            std::size_t listed_mounted = 0, listed_unmounted = 0;
            bool same = true, mounted_ok = true;
            timed_search(root, term, &store); // the index as a repeat finds it
            for (int round = 0; round < options.runs && mounted_ok; ++round) {
                if (::mount("finder-bench", point.c_str(), "tmpfs", 0, "size=1m") != 0) {
                    mounted_ok = false;
                    break;
                }
                std::vector<std::string> index_hits, walk_hits;
                const double m = timed_search(root, term, &store, &index_hits);
                const std::size_t lm = g_last.listed_last;
                const double wm = timed_search(root, term, nullptr, &walk_hits);
                same = same && index_hits == walk_hits;
                ::umount2(point.c_str(), 0);
                index_hits.clear();
                walk_hits.clear();
                const double u = timed_search(root, term, &store, &index_hits);
                const std::size_t lu = g_last.listed_last;
                const double wu = timed_search(root, term, nullptr, &walk_hits);
                same = same && index_hits == walk_hits;
                if (round == 0 || m < mounted) {
                    mounted = m;
                    listed_mounted = lm;
                }
                if (round == 0 || u < unmounted) {
                    unmounted = u;
                    listed_unmounted = lu;
                }
                walk_mounted = round == 0 ? wm : std::min(walk_mounted, wm);
                walk_unmounted = round == 0 ? wu : std::min(walk_unmounted, wu);
            }
            const std::string fallback = fallback_since(mark);
            if (!mounted_ok) {
                row("search after a tmpfs over the folder of a hit / walk", "n/a", "(no tmpfs mount here)");
            } else {
                std::printf("a tmpfs over %s, then taken away, %d rounds\n", point.c_str(), options.runs);
                row("search after the mount", ms(mounted),
                    std::to_string(listed_mounted) + " folders listed");
                ratio_row("  / walk", mounted, walk_mounted, "(target <= 0.05)", fallback);
                row("search after the unmount", ms(unmounted),
                    std::to_string(listed_unmounted) + " folders listed");
                ratio_row("  / walk", unmounted, walk_unmounted, "(target <= 0.05)", fallback);
                row("same hits as a walk, each time", same ? "yes" : "NO");

                // The same through the window, its own store: built, then
                // mounted over and taken away, each search 1 s after the last.
                StderrCapture capture;
                MainWindow window;
                pick_root(window, root);
                window.show();
                window_search(window, term, false);
                wait_ms(1000);
                const auto window_hits = [&] {
                    std::vector<std::string> out;
                    for (int i = 0; i < window.result_list->count(); ++i)
                        out.push_back(
                            window.result_list->item(i)->data(Qt::UserRole).toString().toStdString());
                    return out;
                };
                std::vector<std::string> walked;
                bool window_same = true;
                double window_mounted = 0, window_unmounted = 0;
                if (::mount("finder-bench", point.c_str(), "tmpfs", 0, "size=1m") == 0) {
                    window_mounted = window_search(window, term);
                    timed_search(root, term, nullptr, &walked);
                    window_same = window_hits() == walked;
                    wait_ms(1000);
                    ::umount2(point.c_str(), 0);
                    window_unmounted = window_search(window, term);
                    walked.clear();
                    timed_search(root, term, nullptr, &walked);
                    window_same = window_same && window_hits() == walked;
                }
                const std::string window_fallback = capture.fallbacks();
                row("window, search after the mount, bar full", ms(window_mounted));
                ratio_row("  / walk", window_mounted, walk_mounted, "(target <= 0.05)", window_fallback);
                row("window, search after the unmount, bar full", ms(window_unmounted));
                ratio_row("  / walk", window_unmounted, walk_unmounted, "(target <= 0.05)", window_fallback);
                row("window, same hits as a walk, each time", window_same ? "yes" : "NO");
            }
        }
    }
    // 7: changes made while the first search walks, half way through, in
    // folders listed already and in folders not listed yet.
    if (!changes_only) {
        finder::IndexStore during_store(bench_limits());
        Churn churn(root);
        int changes = 0;
        Pass p;
        const Mark mark;
        timed_search(
            root, term, &during_store, nullptr, &p,
            [&] { changes = churn.run(3000, [&] { during_store.note_changes(); }); },
            static_cast<int>(churn.folders() / 2));
        QCoreApplication::processEvents();
        std::vector<std::string> all_index, all_walk;
        timed_search(root, ".finder-churn", &during_store, &all_index);
        timed_search(root, ".finder-churn", nullptr, &all_walk);
        churn.undo();
        const std::string fallback = fallback_since(mark);
        std::printf("%d changes made half way through a first search%s\n", changes,
                    fallback.empty() ? "" : (" (FELL BACK TO WALKING: " + fallback + ")").c_str());
        row("  folders the watch pass then listed again", std::to_string(p.listed));
        row("  the next search finds them all, as a walk does",
            std::string(all_index == all_walk ? "yes" : "NO") + " (" + std::to_string(all_walk.size()) + ")");
    }

    // The figures the comparison between trees needs, in one place.
    if (!changes_only) {
        std::printf("\nsummary for %s (%s)\n", root.c_str(), bench::tree_text(root).c_str());
        if (build_fallback.empty()) {
            row("entries indexed", std::to_string(entries));
            row("bytes per entry held", text(held_per_entry, " B"));
            row("bytes per entry resident", text(bytes_per_entry, " B"));
            row("folders watched / kept by their stamp", std::to_string(built.watches) + " / " +
                                                            std::to_string(built.stamped));
        } else {
            row("entries indexed", "none", "FELL BACK TO WALKING: " + build_fallback);
        }
        ratio_row("first search / walk", build, walk, "", build_fallback);
        ratio_row("repeat \"qqqqzz\", search_index on one thread / walk", none_direct, walk, "",
                  none_direct_fallback);
        ratio_row("repeat \"qqqqzz\", window / walk", none_window, walk, "", none_window_fallback);
        row("compactions / the last took",
            std::to_string(compacted.compactions) + " / " + text(compacted.last_compaction_ms, " ms"));
    }
    std::printf("\nload average %s at the end\n", bench::load_average().c_str());
    return 0;
}
