// The chosen root's index built from the moment the window shows, on the
// generated tree: each case a fresh program (a child process) whose window
// has the tree as its only drive, figures as ratios to a plain walk measured
// in the same run.
//
//   bench_prebuild [--root PATH] [--runs N] [--keep-dentries]   every case, N fresh programs each
//   bench_prebuild --child typing ROOT DELAY_MS INTERVAL_MS
//       "weekly" typed a letter every INTERVAL_MS, the first DELAY_MS after the show
//   bench_prebuild --child restart ROOT AFTER_MS
//       a search started AFTER_MS after the show, the start_search() call timed
//   bench_prebuild --child build ROOT [measure]
//       the build alone: the show to everything listed, then its watch pass;
//       with measure, then what the index keeps and, the kernel's caches
//       emptied, what they hold with it
//   bench_prebuild --child shown ROOT
//       main() to the window exposed, then how late a 10 ms timer runs for 2 s

#include "benchsupport.h"
#include "treegenerator.h"

#include "app/mainwindow.h"
#include "index/nameindex.h"
#include "results/draggablelistwidget.h"
#include "search/driveroots.h"
#include "search/indexprebuild.h"
#include "search/searchthread.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

constexpr const char *kKeyword = "weekly";

QElapsedTimer &since_main()
{
    static QElapsedTimer timer;
    return timer;
}

double now_ms()
{
    return bench::now_seconds() * 1e3;
}

void wait_ms(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The worker's own walk, no index: the hits a search must give, in order.
QStringList walk_hits(const QString &root, const QString &term)
{
    SearchThread walk(term, root);
    QStringList hits;
    QObject::connect(
        &walk, &SearchThread::resultFound, &walk, [&](const QString &path) { hits.append(path); },
        Qt::DirectConnection);
    walk.start();
    walk.wait();
    return hits;
}

QStringList list_hits(const MainWindow &w)
{
    QStringList hits;
    for (int i = 0; i < w.result_list->count(); ++i)
        hits.append(w.result_list->item(i)->data(Qt::UserRole).toString());
    return hits;
}

// A window whose only drive is root, every file type, the filter off: the
// walk it is compared with. The choices are made before the show, as stored
// settings are.
std::unique_ptr<MainWindow> window_on(const QString &root)
{
    finder::override_drive_roots(QStringList{root});
    auto w = std::make_unique<MainWindow>();
    w->filter_system_files_checkbox->setChecked(false);
    return w;
}

// Runs until the bar shows full for term; false after two minutes.
bool wait_full(MainWindow &w, const QString &term)
{
    QEventLoop loop;
    bool full = false;
    const auto check = [&] {
        if (w.progress_bar->maximum() == 1 && w.progress_bar->value() == 1 && w.search_box->text() == term) {
            full = true;
            loop.quit();
        }
    };
    QObject::connect(w.progress_bar, &QProgressBar::valueChanged, &loop, check);
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    check();
    if (!full)
        loop.exec();
    return full;
}

// Notes when the window's build of the index is released, and whether it had
// ended by itself before a search began.
struct BuildWatch {
    double released = -1;
    QTimer poll; // the build starts once the window is painted
    void watch(MainWindow &w)
    {
        QObject::connect(&poll, &QTimer::timeout, [this, &w] {
            if (const IndexPrebuild *build = w.index_prebuild()) {
                poll.stop();
                QObject::connect(build, &QObject::destroyed, [this] { released = now_ms(); });
            }
        });
        poll.start(1);
    }
};

int child_typing(const QString &root, int delay, int interval)
{
    QTemporaryDir cwd;
    QDir::setCurrent(cwd.path());
    // Folders the build listed, on its thread, and whether it listed them all.
    std::atomic<std::size_t> listed{0};
    std::atomic<bool> all_listed{false};
    IndexPrebuild::set_listing_hook([&](std::size_t count, bool all, const std::atomic<bool> &) {
        listed = count;
        all_listed = all_listed || all;
    });
    auto w = window_on(root);
    const QString keyword = QString::fromLatin1(kKeyword);
    double first_start = -1, last_start = -1, full = -1;
    int searches = 0;
    // start_search() clears the list first thing, before it stops the worker
    // it replaces: the search's start.
    QObject::connect(w->result_list->model(), &QAbstractItemModel::modelReset, [&] {
        if (w->search_box->text().isEmpty())
            return;
        ++searches;
        if (first_start < 0)
            first_start = now_ms();
        if (w->search_box->text() == keyword)
            last_start = now_ms();
    });
    // The bar goes full for the keyword's own search only after it started:
    // the search of the letters before may end while the keyword waits for
    // its pause.
    QEventLoop typed;
    QObject::connect(w->progress_bar, &QProgressBar::valueChanged, [&](int value) {
        if (w->progress_bar->maximum() == 1 && value == 1 && last_start >= 0 && full < 0) {
            full = now_ms();
            typed.quit();
        }
    });
    w->show();
    const double shown = now_ms();
    BuildWatch build;
    build.watch(*w);
    for (int i = 0; i < int(keyword.size()); ++i) {
        QTimer::singleShot(delay + i * interval,
                           [&w, keyword, i] { w->search_box->setText(keyword.left(i + 1)); });
    }
    QTimer::singleShot(120000, &typed, &QEventLoop::quit);
    typed.exec();
    if (full < 0)
        return 1;
    const double last = full - last_start;
    QStringList hits = list_hits(*w);
    bool equal = hits == walk_hits(root, keyword);
    // The keyword may hit nothing; two terms that do, from the same index.
    for (const QString &term : {u"zqxj"_s, u"budget"_s}) {
        w->search_box->setText(term);
        w->search_timer->stop();
        w->start_search();
        if (!wait_full(*w, term))
            return 1;
        const QStringList found = list_hits(*w);
        equal = equal && found == walk_hits(root, term);
        hits += found;
    }
    const bool built_before_search = build.released >= 0 && build.released < first_start;
    std::printf("%.3f %d %lld %d %.1f %d %zu %d\n", last, equal ? 1 : 0, static_cast<long long>(hits.size()),
                searches, build.released < 0 ? -1.0 : build.released - shown, built_before_search ? 1 : 0,
                listed.load(), all_listed ? 1 : 0);
    return 0;
}

int child_restart(const QString &root, int after)
{
    QTemporaryDir cwd;
    QDir::setCurrent(cwd.path());
    auto w = window_on(root);
    const QString keyword = QString::fromLatin1(kKeyword);
    w->show();
    wait_ms(after);
    const bool running = w->index_prebuild() != nullptr;
    w->search_box->setText(keyword);
    w->search_timer->stop();
    const double start = now_ms();
    w->start_search();
    const double restart = now_ms() - start;
    if (!wait_full(*w, keyword))
        return 1;
    const bool equal = list_hits(*w) == walk_hits(root, keyword);
    // The same call with nothing to stop: the search above and its watch
    // pass are long done.
    wait_ms(3000);
    const double again_start = now_ms();
    w->start_search();
    const double again = now_ms() - again_start;
    if (!wait_full(*w, keyword))
        return 1;
    std::printf("%.3f %.3f %d %d\n", restart, again, running ? 1 : 0, equal ? 1 : 0);
    return 0;
}

int child_build(const QString &root, bool measure)
{
    QTemporaryDir cwd;
    QDir::setCurrent(cwd.path());
    // When everything is listed, on the build's thread.
    std::atomic<double> listed{-1};
    IndexPrebuild::set_listing_hook([&](std::size_t, bool all_listed, const std::atomic<bool> &) {
        if (all_listed)
            listed = now_ms();
    });
    auto w = window_on(root);
    w->show();
    const double shown = now_ms();
    QEventLoop loop;
    double released = -1;
    QTimer poll; // the build starts once the window is painted
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (const IndexPrebuild *build = w->index_prebuild()) {
            poll.stop();
            QObject::connect(build, &QObject::destroyed, [&] {
                released = now_ms();
                loop.quit();
            });
        }
    });
    poll.start(1);
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    loop.exec();
    if (released < 0 || listed < 0)
        return 1;
    std::printf("%.3f %.3f", listed - shown, released - listed);
    if (measure) {
        // The index the build left in the window's store, and the kernel's
        // caches with it held.
        finder::IndexFigures f;
        const std::string path = root.toStdString();
        if (finder::IndexStore *store = w->index_store()) {
            if (finder::RootIndexPtr index = store->lend(path)) {
                f = finder::index_figures(*index);
                store->give_back(std::move(index));
            }
        }
        const bench::KernelCaches k = bench::kernel_caches_after_drop(path);
        for (const std::size_t v : {f.folders, f.watches, f.stamped, f.unwatched, f.checked_last, f.listed_last,
                                    f.bytes, f.watch_kernel_bytes})
            std::printf(" %zu", v);
        std::printf(" %d", k.measured ? 1 : 0);
        for (const std::uint64_t v : {k.inode_bytes, k.inodes, k.dentry_bytes, k.dentries, k.mark_bytes, k.marks,
                                      k.slab_bytes, k.reclaimable_bytes})
            std::printf(" %llu", static_cast<unsigned long long>(v));
    }
    std::printf("\n");
    return 0;
}

// What a measuring build child printed after its two times, back into figures.
void figures_from(const std::vector<double> &v, finder::IndexFigures &f, bench::KernelCaches &k)
{
    const auto z = [&](std::size_t i) { return static_cast<std::size_t>(v[i]); };
    f.folders = z(2);
    f.watches = z(3);
    f.stamped = z(4);
    f.unwatched = z(5);
    f.checked_last = z(6);
    f.listed_last = z(7);
    f.bytes = z(8);
    f.watch_kernel_bytes = z(9);
    k.measured = v[10] == 1;
    k.inode_bytes = z(11);
    k.inodes = z(12);
    k.dentry_bytes = z(13);
    k.dentries = z(14);
    k.mark_bytes = z(15);
    k.marks = z(16);
    k.slab_bytes = z(17);
    k.reclaimable_bytes = z(18);
}
constexpr std::size_t kMeasuredFigures = 19;

int child_shown(const QString &root)
{
    QTemporaryDir cwd;
    QDir::setCurrent(cwd.path());
    auto w = window_on(root);
    w->show();
    if (!QTest::qWaitForWindowExposed(w.get()))
        return 1;
    const double exposed = since_main().nsecsElapsed() / 1e6;
    // How late the event loop gets to a 10 ms timer while the index is built.
    double late = 0, last = now_ms();
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const double now = now_ms();
        late = std::max(late, now - last - 10);
        last = now;
    });
    tick.start(10);
    wait_ms(2000);
    // Built by now, or still building.
    const bool building = w->index_prebuild() || (w->index_store() && w->index_store()->bytes() > 0);
    std::printf("%.3f %.3f %d\n", exposed, late, building ? 1 : 0);
    return 0;
}

std::string quoted(const std::string &s)
{
    std::string out = "'";
    for (const char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// The last child's first line saying its root was walked without its index.
std::string &last_fallback()
{
    static std::string line;
    return line;
}

// One fresh program; its one line of figures, empty on failure.
std::vector<double> run_child(const char *self, const std::vector<std::string> &args)
{
    std::string command = quoted(self) + " --child";
    for (const auto &arg : args)
        command += ' ' + quoted(arg);
    // Its standard error is kept for the store's lines on a root walked
    // without its index.
    char errors[] = "/tmp/bench_prebuild-XXXXXX";
    const int errors_fd = ::mkstemp(errors);
    if (errors_fd < 0)
        return {};
    ::close(errors_fd);
    command += " 2>" + quoted(errors);
    std::FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {};
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    const int status = ::pclose(pipe);
    last_fallback().clear();
    if (std::FILE *err = std::fopen(errors, "r")) {
        char text[1024];
        while (last_fallback().empty() && std::fgets(text, sizeof text, err)) {
            if (std::strstr(text, "without its index"))
                last_fallback() = text;
        }
        std::fclose(err);
    }
    ::unlink(errors);
    if (!read || status != 0)
        return {};
    std::vector<double> figures;
    for (char *p = line, *end; *p && *p != '\n'; p = end) {
        const double v = std::strtod(p, &end);
        if (end == p)
            break;
        figures.push_back(v);
    }
    return figures;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string ms_text(double ms)
{
    char out[32];
    std::snprintf(out, sizeof out, "%.1f ms", ms);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    since_main().start();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc >= 4 && std::strcmp(argv[1], "--child") == 0) {
        int qt_argc = 1;
        QApplication app(qt_argc, argv);
        const std::string what = argv[2];
        const QString root = QString::fromLocal8Bit(argv[3]);
        if (what == "typing" && argc == 6)
            return child_typing(root, std::atoi(argv[4]), std::atoi(argv[5]));
        if (what == "restart" && argc == 5)
            return child_restart(root, std::atoi(argv[4]));
        if (what == "shown")
            return child_shown(root);
        if (what == "build")
            return child_build(root, argc == 5 && std::strcmp(argv[4], "measure") == 0);
        return 2;
    }

    // --keep-dentries: leave the kernel's name cache as it is (see below).
    // --watch-limit N: the run's inotify watch limit, its fresh programs'
    // too (see bench::set_run_watch_limit), set while this is the only thread.
    bool keep_dentries = false;
    std::size_t watch_limit = 0;
    const bool limit_ok = bench::take_watch_limit_option(argc, argv, watch_limit);
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--keep-dentries")
            keep_dentries = true;
        else
            args.push_back(argv[i]);
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
            std::printf("usage: %s [--root PATH] [--tree-size N] [--runs N] [--keep-dentries] [--watch-limit N]\n"
                        "  --watch-limit N: the run's inotify watch limit, at most the machine's: set in a user\n"
                        "  namespace of the run's own (as root without one: fs.inotify.max_user_watches lowered\n"
                        "  for the run and put back); without it the run measures the limit the machine has.\n"
                        "  Nothing is ever raised.\n",
                        argv[0]);
            return 0;
        }
    }
    bench::Options options;
    if (!limit_ok || !bench::parse_options(int(args.size()), args.data(), true, options)) {
        std::fprintf(stderr, "       [--keep-dentries] [--watch-limit N]\n");
        return 2;
    }
    if (!bench::set_run_watch_limit(watch_limit))
        return 1;
    const std::string root = bench::resolve_root(options);
    if (root.empty())
        return 1;
    std::printf("load average %s at the start; root %s, %d fresh programs per case\n",
                bench::load_average().c_str(), root.c_str(), options.runs);
    {
        // One index at a time, the window's, a watch per folder.
        bench::TreeMarker marker;
        const std::size_t folders = bench::read_tree_marker(root, marker)
                                        ? static_cast<std::size_t>(marker.folders) + 1
                                        : bench::walk_without_matching(root).folders;
        bench::report_watch_limits(folders, folders);
    }
    if (!keep_dentries) {
        const bool dropped = bench::drop_name_cache();
        std::printf("name cache %s\n",
                    dropped ? "emptied (drop_caches 2), then one warm-up walk" : "left as it is (not root)");
    }

    // The plain walk of the same term, warm cache, best of the runs.
    bench::walk_with_matching(root, kKeyword);
    double walk = 0;
    for (int i = 0; i < std::max(3, options.runs); ++i) {
        const double start = bench::now_seconds();
        bench::walk_with_matching(root, kKeyword);
        const double w = bench::now_seconds() - start;
        walk = walk == 0 ? w : std::min(walk, w);
    }
    std::printf("plain walk, \"%s\": %s\n\n", kKeyword, bench::seconds_text(walk).c_str());

    std::vector<double> listing, watching;
    for (int run = 0; run < options.runs; ++run) {
        const std::vector<double> f = run_child(argv[0], {"build", root});
        if (f.size() == 2) {
            listing.push_back(f[0]);
            watching.push_back(f[1]);
        }
    }
    std::printf("the build alone, median of %zu: the show to all listed %s (%s the walk), then the watch "
                "pass %s\n",
                listing.size(), ms_text(median(listing)).c_str(),
                bench::ratio_text(median(listing) / 1e3, walk).c_str(), ms_text(median(watching)).c_str());
    {
        // One more, untimed: what its index keeps, and what its watches hold
        // in the kernel (the caches emptied with the program holding it, then
        // again once it ended). A walk warms the name cache again after.
        const std::vector<double> f =
            run_child(argv[0], {"build", root, keep_dentries ? "keep" : "measure"});
        finder::IndexFigures figures;
        bench::KernelCaches with, without;
        if (f.size() == kMeasuredFigures) {
            figures_from(f, figures, with);
            if (!with.measured)
                with.why = ::geteuid() == 0 ? "not measured: drop_caches or /proc/slabinfo refused"
                                            : "not measured: emptying the kernel's caches needs root";
        } else {
            with.why = keep_dentries ? "not measured (--keep-dentries)" : "not measured: the program failed";
        }
        if (with.measured) {
            without = bench::kernel_caches_after_drop(root);
            with.inode_cache = without.inode_cache;
            bench::walk_with_matching(root, kKeyword);
        }
        std::printf("the build, once more, untimed: ");
        bench::print_index_and_watch_memory(figures, with, without, "once the program ended");
        std::printf("\n");
    }

    bool all_equal = true;
    struct Typing {
        int delay, interval;
        double target;
    };
    for (const Typing &t : {Typing{500, 250, 0.05}, Typing{500, 400, 0.05}, Typing{0, 400, 0.1}}) {
        std::printf("\"%s\" typed a letter every %d ms, the first %d ms after the show (target <= %.2fx):\n",
                    kKeyword, t.interval, t.delay, t.target);
        std::vector<double> lasts;
        for (int run = 0; run < options.runs; ++run) {
            const std::vector<double> f =
                run_child(argv[0], {"typing", root, std::to_string(t.delay), std::to_string(t.interval)});
            if (f.size() != 8) {
                std::printf("  run %d failed\n", run + 1);
                all_equal = false;
                continue;
            }
            lasts.push_back(f[0]);
            all_equal = all_equal && f[1] == 1;
            std::printf("  last search, start to finished %9s = %s; hits %s (%.0f); %.0f searches; "
                        "build released %.0f ms after the show, %s, %.0f folders listed%s\n",
                        ms_text(f[0]).c_str(), bench::ratio_text(f[0] / 1e3, walk).c_str(),
                        f[1] == 1 ? "= walk" : "DIFFER", f[2], f[3], f[4],
                        f[5] == 1 ? "built before the first search" : "stopped by a search", f[6],
                        f[7] == 1 ? " (all)" : "");
            if (!last_fallback().empty())
                std::printf("    %s", last_fallback().c_str());
        }
        std::printf("  median %s = %s\n\n", ms_text(median(lasts)).c_str(),
                    bench::ratio_text(median(lasts) / 1e3, walk).c_str());
    }

    std::printf(
        "restart: start_search() while the build runs, against the same call with nothing to stop:\n");
    for (const int after : {50, 250, 500, 800, 1200, 1600}) {
        for (int run = 0; run < options.runs; ++run) {
            const std::vector<double> f = run_child(argv[0], {"restart", root, std::to_string(after)});
            if (f.size() != 4) {
                std::printf("  %4d ms after the show: failed\n", after);
                all_equal = false;
                continue;
            }
            all_equal = all_equal && f[3] == 1;
            std::printf("  %4d ms after the show: %8s (build %s), nothing to stop %8s; hits %s\n", after,
                        ms_text(f[0]).c_str(), f[2] == 1 ? "running" : "ended  ", ms_text(f[1]).c_str(),
                        f[3] == 1 ? "= walk" : "DIFFER");
        }
    }

    // Start-up: the tree as the drive, its index built from the show, against
    // a drive that is not there, where nothing is built, as before.
    const std::string missing = root + ".no-such-drive";
    std::vector<double> with, without, late_with, late_without;
    for (int run = 0; run < std::max(15, options.runs); ++run) {
        const std::vector<double> a = run_child(argv[0], {"shown", root});
        const std::vector<double> b = run_child(argv[0], {"shown", missing});
        if (a.size() == 3 && b.size() == 3) {
            with.push_back(a[0]);
            late_with.push_back(a[1]);
            without.push_back(b[0]);
            late_without.push_back(b[1]);
        }
    }
    std::printf(
        "\nstart-up, main() to the window exposed, median of %zu fresh programs each, taking turns:\n",
        with.size());
    std::printf("  building the tree's index  %s; a drive with nothing to build %s; %.2fx\n",
                ms_text(median(with)).c_str(), ms_text(median(without)).c_str(),
                median(without) > 0 ? median(with) / median(without) : 0);
    std::printf("  a 10 ms timer's worst lateness in the 2 s after: median %s building, %s not\n",
                ms_text(median(late_with)).c_str(), ms_text(median(late_without)).c_str());

    std::printf("\nhits equal to the walk's in every case: %s\n", all_equal ? "yes" : "NO");
    std::printf("load average %s at the end\n", bench::load_average().c_str());
    return all_equal ? 0 : 1;
}
