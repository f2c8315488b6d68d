// How long a new search waits for the worker it replaces: a worker is started
// on the tree, stopped at a random moment of its walk, and waited for, many
// times over; the wait is what start_search() spends before the next walk.

#include "benchsupport.h"

#include "search/searchthread.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    bench::Options options;
    options.runs = 200;
    if (!bench::parse_options(argc, argv, true, options))
        return 2;
    const std::string root = bench::resolve_root(options);
    if (root.empty())
        return 1;
    std::printf("load average %s at the start\n", bench::load_average().c_str());

    // Stop points spread over the walk alone's length.
    const double walk = [&] {
        const double start = bench::now_seconds();
        bench::walk_with_matching(root, "/");
        return bench::now_seconds() - start;
    }();
    std::mt19937 random(20261216);
    std::uniform_real_distribution<double> moment(0.0, walk * 0.95);

    std::vector<double> waits;
    for (int run = 0; run < options.runs; ++run) {
        // The window's way: hits in batches, taken in at once.
        SearchThread worker(QStringLiteral("/"), QString::fromStdString(root));
        worker.deliver_in_batches(8192);
        QObject::connect(
            &worker, &SearchThread::hitsFound, &worker, [&worker] { worker.hits_delivered(); },
            Qt::DirectConnection);
        worker.start();
        QThread::usleep(static_cast<unsigned long>(moment(random) * 1e6));
        QElapsedTimer waited;
        waited.start();
        worker.stop();
        worker.wait();
        waits.push_back(waited.nsecsElapsed() / 1e6);
    }
    std::sort(waits.begin(), waits.end());
    const auto at = [&](double q) {
        return waits[std::min(waits.size() - 1, std::size_t(q * waits.size()))];
    };
    std::printf("walk alone %.3f s; %zu stops at random moments\n", walk, waits.size());
    std::printf("wait for the stopped worker: median %.2f ms, p99 %.2f ms, max %.2f ms\n", at(0.5), at(0.99),
                waits.back());
    std::printf("load average %s at the end\n", bench::load_average().c_str());
    return 0;
}
