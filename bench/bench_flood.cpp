// A search through the real window, offscreen: how long until the bar shows
// full, how late the event loop runs meanwhile, and what each hit costs in
// memory, next to the walk alone on the same tree.

#include "benchsupport.h"

#include "app/mainwindow.h"
#include "results/draggablelistwidget.h"
#include "search/searchthread.h"

#include <QAbstractItemModel>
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
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kTickMs = 10;
// Below this many hits a per-hit figure is mostly noise.
constexpr int kFewHits = 1000;

struct Flood {
    std::string label;
    double start_call = 0; // start_search() itself, on the interface thread
    double first_hit = -1;
    double worker_ended = -1;
    double bar_full = -1;
    double settle = 0; // what the loop still had to do once the bar showed full
    double late_max = 0, late_p99 = 0;
    std::size_t ticks = 0;
    std::uint64_t rss_before = 0, rss_after = 0, rss_peak = 0;
    int hits = 0;
    double path_chars = 0; // average
    std::uint64_t walk_hits = 0;
    double walk_seconds = 0;
    double walk_cpu = 0;
    double ui_cpu = 0;      // the interface thread, from start_search() to the bar full
    double worker_cpu = -1; // the worker's thread, its whole walk
};

double ms(double seconds)
{
    return seconds * 1e3;
}

Flood flood(MainWindow &window, const std::string &term, const std::string &label)
{
    Flood result;
    result.label = label;
    window.search_box->setText(QString::fromStdString(term));
    // Typing armed the debounce timer; this search starts by hand instead.
    window.search_timer->stop();
    QCoreApplication::processEvents();

    bench::reset_peak_resident();
    result.rss_before = bench::resident_bytes();

    QElapsedTimer clock;
    const auto seconds = [&clock] { return static_cast<double>(clock.nsecsElapsed()) * 1e-9; };
    std::vector<double> intervals;
    intervals.reserve(1 << 16);
    double last_tick = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(kTickMs);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const double now = seconds();
        intervals.push_back(now - last_tick);
        last_tick = now;
    });

    QEventLoop loop;
    QObject::connect(window.progress_bar, &QProgressBar::valueChanged, &loop, [&](int value) {
        if (window.progress_bar->maximum() == 1 && value == 1 && result.bar_full < 0) {
            result.bar_full = seconds();
            loop.quit();
        }
    });
    QObject::connect(window.result_list->model(), &QAbstractItemModel::rowsInserted, &loop, [&] {
        if (result.first_hit < 0)
            result.first_hit = seconds();
    });

    const double ui_cpu_start = bench::thread_cpu_seconds();
    clock.start();
    tick.start();
    window.start_search();
    result.start_call = seconds();
    // Heard on the worker's thread as it emits finished: when the walk was done,
    // however far behind the interface thread still was, and the thread's CPU
    // time, which unlike wall time does not depend on the neighbours' load.
    std::atomic<qint64> ended{-1};
    std::atomic<double> worker_cpu{-1};
    SearchThread *worker = window.search_thread.get();
    QObject::connect(
        worker, &SearchThread::finished, worker,
        [&] {
            ended = clock.nsecsElapsed();
            worker_cpu = bench::thread_cpu_seconds();
        },
        Qt::DirectConnection);
    if (worker->isFinished() && ended < 0)
        ended = clock.nsecsElapsed(); // it ended before we listened: an upper bound
    if (result.bar_full < 0)
        loop.exec();
    worker->wait();
    result.ui_cpu = bench::thread_cpu_seconds() - ui_cpu_start;
    result.worker_cpu = worker_cpu;
    const double settle_start = seconds();
    QCoreApplication::processEvents();
    result.settle = seconds() - settle_start;
    tick.stop();
    result.worker_ended = static_cast<double>(ended.load()) * 1e-9;

    result.rss_after = bench::resident_bytes();
    result.rss_peak = bench::peak_resident_bytes();
    result.hits = window.result_list->count();
    double chars = 0;
    for (int i = 0; i < result.hits; ++i)
        chars += static_cast<double>(window.result_list->item(i)->data(Qt::UserRole).toString().size());
    result.path_chars = result.hits > 0 ? chars / result.hits : 0;

    for (double &i : intervals)
        i -= kTickMs * 1e-3;
    result.ticks = intervals.size();
    if (!intervals.empty()) {
        std::sort(intervals.begin(), intervals.end());
        result.late_max = intervals.back();
        const auto at = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(intervals.size()))) - 1;
        result.late_p99 = intervals[std::min(at, intervals.size() - 1)];
    }
    return result;
}

void print_row(const char *what, const std::vector<Flood> &floods,
               const std::function<std::string(const Flood &)> &cell)
{
    std::printf("%-34s", what);
    for (const auto &f : floods)
        std::printf(" %16s", cell(f).c_str());
    std::printf("\n");
}

std::string fixed(double v, const char *unit, int decimals = 1)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.*f%s", decimals, v, unit);
    return text;
}

std::string mib(std::uint64_t bytes)
{
    return fixed(static_cast<double>(bytes) / (1024.0 * 1024.0), " MiB");
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // A what-if for the speed work: the list told that all its rows are alike,
    // so it asks one row for its size instead of laying out every text.
    bool uniform_item_sizes = false;
    // Another: the list lays out at most this many rows per pass of the event
    // loop, instead of all of them after every pass that added rows.
    int batched_layout = 0;
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--uniform-item-sizes") == 0)
            uniform_item_sizes = true;
        else if (std::strcmp(argv[i], "--batched-layout") == 0 && i + 1 < argc)
            batched_layout = std::atoi(argv[++i]);
        else
            args.push_back(argv[i]);
    }
    bench::Options options;
    if (!bench::parse_options(static_cast<int>(args.size()), args.data(), false, options)) {
        std::fprintf(stderr, "       [--uniform-item-sizes] [--batched-layout ROWS]\n");
        return 2;
    }
    const std::string root = bench::resolve_root(options);
    if (root.empty())
        return 1;

    int qt_argc = 1; // our options are not the toolkit's
    QApplication app(qt_argc, argv);
    // The window reads and writes settings.json in the working folder.
    QTemporaryDir workdir;
    if (!workdir.isValid() || !QDir::setCurrent(workdir.path())) {
        std::fprintf(stderr, "cannot make a working folder\n");
        return 1;
    }

    // The walk alone, warm cache, as the worker runs it but counting hits.
    const bench::ListingCount size = bench::walk_without_matching(root);
    std::printf("load average %s at the start\n", bench::load_average().c_str());
    std::printf("root %s: %llu entries in %llu folders, platform %s\n", root.c_str(),
                static_cast<unsigned long long>(size.entries), static_cast<unsigned long long>(size.folders),
                qPrintable(QApplication::platformName()));
    std::vector<std::string> terms{options.term};
    if (options.term != "/")
        terms.push_back("/");
    std::vector<std::uint64_t> walk_hits;
    std::vector<double> walk_seconds, walk_cpu;
    for (const auto &term : terms) {
        const double start = bench::now_seconds();
        const double cpu = bench::thread_cpu_seconds();
        walk_hits.push_back(bench::walk_with_matching(root, term));
        walk_cpu.push_back(bench::thread_cpu_seconds() - cpu);
        walk_seconds.push_back(bench::now_seconds() - start);
    }

    MainWindow window;
    window.show();
    QCoreApplication::processEvents();
    window.disk_selector->addItem(QString::fromStdString(root));
    window.disk_selector->setCurrentIndex(window.disk_selector->count() - 1);
    window.file_type_selector->setCurrentIndex(0);
    window.filter_system_files_checkbox->setChecked(false);
    if (uniform_item_sizes) {
        window.result_list->setUniformItemSizes(true);
        std::printf("what-if: result_list->setUniformItemSizes(true)\n");
    }
    if (batched_layout > 0) {
        window.result_list->setLayoutMode(QListView::Batched);
        window.result_list->setBatchSize(batched_layout);
        std::printf("what-if: result_list->setLayoutMode(Batched), setBatchSize(%d)\n", batched_layout);
    }
    QCoreApplication::processEvents();

    std::vector<Flood> floods;
    for (std::size_t t = 0; t < terms.size(); ++t) {
        floods.push_back(flood(window, terms[t], "\"" + terms[t] + "\""));
        floods.back().walk_hits = walk_hits[t];
        floods.back().walk_seconds = walk_seconds[t];
        floods.back().walk_cpu = walk_cpu[t];
    }
    // A new search after the flood: start_search() first clears the full list.
    if (terms.size() > 1) {
        floods.push_back(flood(window, terms[0], "\"" + terms[0] + "\" after"));
        floods.back().walk_hits = walk_hits[0];
        floods.back().walk_seconds = walk_seconds[0];
        floods.back().walk_cpu = walk_cpu[0];
    }

    std::printf("\n");
    print_row("term", floods, [](const Flood &f) { return f.label; });
    print_row("hits in result_list", floods, [](const Flood &f) { return std::to_string(f.hits); });
    print_row("hits of the walk alone", floods, [](const Flood &f) { return std::to_string(f.walk_hits); });
    print_row("walk alone", floods, [](const Flood &f) { return bench::seconds_text(f.walk_seconds); });
    print_row("walk alone, cpu", floods, [](const Flood &f) { return bench::seconds_text(f.walk_cpu); });
    print_row("start_search() call", floods, [](const Flood &f) { return fixed(ms(f.start_call), " ms"); });
    print_row("first hit in the list", floods, [](const Flood &f) {
        return f.first_hit < 0 ? std::string("-") : fixed(ms(f.first_hit), " ms");
    });
    print_row("walk done in the worker", floods,
              [](const Flood &f) { return bench::seconds_text(f.worker_ended); });
    print_row("bar full", floods, [](const Flood &f) { return bench::seconds_text(f.bar_full); });
    print_row("events left after bar full", floods,
              [](const Flood &f) { return fixed(ms(f.settle), " ms"); });
    print_row("bar full / walk alone", floods,
              [](const Flood &f) { return bench::ratio_text(f.bar_full, f.walk_seconds); });
    print_row("worker cpu", floods, [](const Flood &f) { return bench::seconds_text(f.worker_cpu); });
    print_row("worker cpu / walk alone cpu", floods,
              [](const Flood &f) { return bench::ratio_text(f.worker_cpu, f.walk_cpu); });
    print_row("interface thread cpu", floods, [](const Flood &f) { return bench::seconds_text(f.ui_cpu); });
    print_row("interface cpu per hit", floods, [](const Flood &f) {
        return f.hits >= kFewHits ? fixed(f.ui_cpu * 1e6 / f.hits, " us") : std::string("-");
    });
    print_row("10 ms tick: ticks seen", floods, [](const Flood &f) { return std::to_string(f.ticks); });
    print_row("10 ms tick: lateness max", floods,
              [](const Flood &f) { return fixed(ms(f.late_max), " ms"); });
    print_row("10 ms tick: lateness p99", floods,
              [](const Flood &f) { return fixed(ms(f.late_p99), " ms"); });
    print_row("RSS before", floods, [](const Flood &f) { return mib(f.rss_before); });
    print_row("RSS after", floods, [](const Flood &f) { return mib(f.rss_after); });
    print_row("RSS peak during", floods, [](const Flood &f) { return mib(f.rss_peak); });
    print_row("growth per hit", floods, [](const Flood &f) {
        if (f.hits < kFewHits)
            return std::string("-");
        const double growth = static_cast<double>(f.rss_after) - static_cast<double>(f.rss_before);
        return fixed(growth / f.hits, " B", 0);
    });
    print_row("average path length", floods, [](const Flood &f) { return fixed(f.path_chars, " chars"); });
    std::printf("\nload average %s at the end\n", bench::load_average().c_str());
    return 0;
}
