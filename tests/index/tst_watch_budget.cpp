// Folders kept without a watch: what the budget and the share leave them,
// across searches and across roots, and what they hold open.

#include "index/folderstamp.h"
#include "index/nameindex.h"
#include "index/rootindex.h"
#include "testlister.h"
#include "walk/walker.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

using namespace Qt::StringLiterals;

namespace {

struct Searched {
    QStringList hits;
    bool completed = false;
    finder::IndexFigures after; // once the watch pass has run
};

// One search as the worker runs it: lent, searched, watched, given back.
// build_ahead: as the build at start does, watching as it lists.
Searched search(finder::IndexStore &store, const std::string &root, const std::string &term,
                bool build_ahead = false, int stop_after = 0)
{
    Searched out;
    finder::RootIndexPtr index = store.lend(root);
    if (!index)
        return out;
    if (build_ahead)
        finder::watch_as_it_lists(*index);
    TestLister lister(root);
    std::atomic<bool> stop{false};
    lister.stop = &stop;
    lister.stop_after = stop_after;
    lister.fail_when_stopped = true;
    finder::WalkQuery query;
    query.term = term;
    finder::Walker walker(query, &finder::lower_utf8, lister);
    out.completed = finder::search_index(
        *index, walker, lister, stop,
        [&](std::string_view path) { out.hits.append(QString::fromStdString(std::string(path))); }, {});
    if (out.completed)
        finder::watch_listed_folders(*index, walker, lister, stop);
    out.after = finder::index_figures(*index);
    store.give_back(std::move(index));
    return out;
}

// folders folders below root, each with files files of long names.
void make_wide_tree(const std::string &root, int folders, int files)
{
    const std::string filler(170, 'q');
    for (int d = 0; d < folders; ++d) {
        const std::string folder = root + "/d" + std::to_string(d);
        QVERIFY(::mkdir(folder.c_str(), 0700) == 0);
        for (int f = 0; f < files; ++f) {
            const std::string file = folder + "/f" + std::to_string(f) + filler;
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            QVERIFY(fd >= 0);
            ::close(fd);
        }
    }
}

void let_the_clock_pass();

// 4,000 folders of long names in dir, the clock past them, and limits of a
// budget of mib MiB that leaves their watches a share of its own.
finder::IndexLimits wide_tree_under_a_budget(const QTemporaryDir &dir, std::size_t mib)
{
    make_wide_tree(dir.path().toStdString(), 4000, 3); // fails the test where dir is not there
    let_the_clock_pass();
    finder::IndexLimits limits;
    limits.budget_bytes = mib << 20;
    limits.max_watches = 100000;
    return limits;
}

void let_the_clock_pass()
{
    const std::unique_ptr<finder::ChangeClock> clock = finder::make_change_clock(QDir::tempPath().toStdString());
    const std::int64_t past = clock->now() + 2 * clock->resolution();
    while (clock->now() <= past)
        QTest::qSleep(1);
}

int open_descriptors()
{
    int count = 0;
    DIR *dir = ::opendir("/proc/self/fd");
    while (dirent *entry = ::readdir(dir))
        count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count;
}

// The room the budget leaves the watches once the names are as they are.
std::size_t room_left(const finder::IndexFigures &figures, std::size_t budget)
{
    return figures.bytes < budget ? (budget - figures.bytes) / finder::kWatchKernelBytes : 0;
}

} // namespace

class WatchBudgetTest : public QObject {
    Q_OBJECT

private slots:
    void a_build_stopped_in_its_watch_pass_leaves_the_next_search_listing_first_data();
    void a_build_stopped_in_its_watch_pass_leaves_the_next_search_listing_first();
    void a_second_fit_to_the_budget_sheds_nothing_more();
    void watches_shed_once_past_the_budget_stay_shed_no_further_data();
    void watches_shed_once_past_the_budget_stay_shed_no_further();
    void second_root_keeps_the_first_within_the_budget();
    void watches_held_stay_within_the_budget();
    void checks_leave_no_descriptor_open();
};

void WatchBudgetTest::watches_shed_once_past_the_budget_stay_shed_no_further_data()
{
    QTest::addColumn<int>("files");       // in each of 4,000 folders
    QTest::addColumn<int>("budget_mib");
    QTest::addColumn<bool>("stopped_first"); // the first search stopped, as typing on stops it
    QTest::newRow("names at two thirds of the budget") << 3 << 4 << false;
    QTest::newRow("names at seven eighths of the budget") << 10 << 10 << false;
    QTest::newRow("names at two thirds, the first search stopped") << 3 << 4 << true;
}

void WatchBudgetTest::watches_shed_once_past_the_budget_stay_shed_no_further()
{
    QFETCH(int, files);
    QFETCH(int, budget_mib);
    QFETCH(bool, stopped_first);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string root = dir.path().toStdString();
    if (!finder::stamps_folder_changes(root))
        QSKIP("the temporary folder's file system does not stamp folder changes finely");
    make_wide_tree(root, 4000, files);
    let_the_clock_pass();
    finder::IndexLimits limits;
    limits.budget_bytes = std::size_t(budget_mib) << 20;
    limits.max_watches = 100000;
    QStringList fallbacks;
    limits.report = [&](const std::string &, const std::string &why) {
        fallbacks.append(QString::fromStdString(why));
    };
    finder::IndexStore store(limits);

    // The build at start watches as it lists, while the names are small; so
    // does the search after one stopped part way.
    if (stopped_first)
        QVERIFY(!search(store, root, "zzz", false, 200).completed);
    const Searched built = search(store, root, "zzz", !stopped_first);
    QVERIFY(built.completed);
    const std::size_t excess = built.after.watches - room_left(built.after, limits.budget_bytes);
    qInfo("built: %zu watches, %zu bytes, room %zu", built.after.watches, built.after.bytes,
          room_left(built.after, limits.budget_bytes));
    // Then nothing changes on disk: each folder that gave its watch up is
    // listed once, none more, and the index is kept.
    std::size_t listed = 0;
    finder::IndexFigures last;
    for (int i = 0; i < 8; ++i) {
        const Searched repeat = search(store, root, "zzz");
        QVERIFY2(repeat.completed && fallbacks.isEmpty(), qPrintable(fallbacks.join(u"; "_s)));
        listed += repeat.after.listed_last;
        last = repeat.after;
        qInfo("search %d: listed %zu, %zu watches, %zu stamped, room %zu", i + 2, repeat.after.listed_last,
              repeat.after.watches, repeat.after.stamped, room_left(repeat.after, limits.budget_bytes));
    }
    QVERIFY2(listed <= excess + 8,
             qPrintable(u"%1 listings for %2 watches over the budget"_s.arg(listed).arg(excess)));
    // And the watches the budget leaves room for are held.
    QVERIFY2(last.watches + 64 >= room_left(last, limits.budget_bytes),
             qPrintable(u"%1 watches held, room for %2"_s.arg(last.watches).arg(room_left(last, limits.budget_bytes))));
}

void WatchBudgetTest::second_root_keeps_the_first_within_the_budget()
{
    QTemporaryDir one, two;
    QVERIFY(one.isValid() && two.isValid());
    const std::string a = one.path().toStdString(), b = two.path().toStdString();
    if (!finder::stamps_folder_changes(a))
        QSKIP("the temporary folder's file system does not stamp folder changes finely");
    // Names small beside the budget: both roots' names fit many times over.
    make_wide_tree(a, 1500, 1);
    make_wide_tree(b, 1500, 1);
    let_the_clock_pass();
    finder::IndexLimits limits;
    limits.budget_bytes = 3u << 20;
    limits.max_watches = 100000;
    finder::IndexStore store(limits);

    QVERIFY(search(store, a, "zzz").completed);
    QVERIFY(search(store, a, "zzz").completed);
    const Searched first_b = search(store, b, "zzz");
    QVERIFY(first_b.completed);
    const Searched again_b = search(store, b, "zzz");
    QVERIFY(again_b.completed);
    qInfo("b: %zu bytes, %zu watches, %zu stamped; store holds %zu of %zu", again_b.after.bytes,
          again_b.after.watches, again_b.after.stamped, store.bytes(), limits.budget_bytes);
    // Back to the first root: its index is still there, nothing listed.
    const Searched back = search(store, a, "zzz");
    QVERIFY(back.completed);
    qInfo("a again: listed %zu, %zu watches", back.after.listed_last, back.after.watches);
    QVERIFY2(back.after.listed_last < 10,
             qPrintable(u"the first root was listed anew: %1 folders"_s.arg(back.after.listed_last)));
}

void WatchBudgetTest::watches_held_stay_within_the_budget()
{
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString();
    if (!finder::stamps_folder_changes(root))
        QSKIP("the temporary folder's file system does not stamp folder changes finely");
    finder::IndexLimits limits = wide_tree_under_a_budget(dir, 4);
    finder::IndexStore store(limits);
    // The build at start, then searches with nothing changed on disk: what
    // the index holds, its watches counted, stays within the budget.
    for (int i = 0; i < 4; ++i) {
        const Searched repeat = search(store, root, "zzz", i == 0);
        QVERIFY(repeat.completed);
        const std::size_t held = repeat.after.bytes + repeat.after.watch_kernel_bytes;
        qInfo("search %d: %zu bytes and %zu watches, %zu held of %zu", i + 1, repeat.after.bytes,
              repeat.after.watches, held, limits.budget_bytes);
        QVERIFY2(held <= limits.budget_bytes,
                 qPrintable(u"search %1: %2 bytes held with the watches, of %3"_s.arg(i + 1).arg(held).arg(
                     limits.budget_bytes)));
    }
}

void WatchBudgetTest::checks_leave_no_descriptor_open()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string root = dir.path().toStdString();
    if (!finder::stamps_folder_changes(root))
        QSKIP("the temporary folder's file system does not stamp folder changes finely");
    std::string deep = root;
    for (int i = 0; i < 100; ++i) {
        deep += "/l" + std::to_string(i);
        QVERIFY(::mkdir(deep.c_str(), 0700) == 0);
        QVERIFY(::mkdir((deep + "/side").c_str(), 0700) == 0);
        const int fd = ::open((deep + "/side/mark").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(fd >= 0);
        ::close(fd);
    }
    let_the_clock_pass();
    finder::IndexLimits limits;
    limits.max_watches = 1;
    finder::IndexStore store(limits);
    QVERIFY(search(store, root, "mark").completed);
    const int before = open_descriptors();
    for (int i = 0; i < 3; ++i) {
        const Searched repeat = search(store, root, "mark");
        QVERIFY(repeat.completed);
        QCOMPARE(repeat.hits.size(), 100);
        QVERIFY(repeat.after.checked_last >= 190);
    }
    QCOMPARE(open_descriptors(), before);
}

void WatchBudgetTest::a_second_fit_to_the_budget_sheds_nothing_more()
{
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString();
    if (!finder::stamps_folder_changes(root))
        QSKIP("the temporary folder's file system does not stamp folder changes finely");
    finder::IndexLimits limits = wide_tree_under_a_budget(dir, 6);
    QStringList reports;
    limits.report = [&](const std::string &, const std::string &why) { reports.append(QString::fromStdString(why)); };
    finder::IndexStore store(limits);
    // The watches take the room the names leave.
    const Searched built = search(store, root, "zzz");
    QVERIFY(built.completed);
    QVERIFY2(built.after.watches + 64 >= room_left(built.after, limits.budget_bytes) &&
                 built.after.watches > 100,
             qPrintable(u"%1 watches, room for %2"_s.arg(built.after.watches)
                            .arg(room_left(built.after, limits.budget_bytes))));

    // Then the names grow past what the watches left them: each folder gains
    // files a search finds, so each is listed again.
    for (int d = 0; d < 4000; d += 4) {
        for (int f = 0; f < 3; ++f) {
            const std::string file = root + "/d" + std::to_string(d) + "/zzz" + std::to_string(f) +
                                     std::string(8, 'n');
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            QVERIFY(fd >= 0);
            ::close(fd);
        }
    }
    let_the_clock_pass();
    const Searched grown = search(store, root, "zzz");
    QVERIFY2(grown.completed, qPrintable(reports.join(u"; "_s)));
    QCOMPARE(grown.hits.size(), 3000);
    // The watches given back go a thousand at a time, and each folder is
    // kept by its stamp once the system confirms its watch gone: nothing is
    // listed for it, nothing given up, and no more is given back than the
    // room asks.
    std::size_t listed = 0;
    Searched last;
    for (int i = 0; i < 8; ++i) {
        last = search(store, root, "zzz");
        QVERIFY2(last.completed, qPrintable(reports.join(u"; "_s)));
        QCOMPARE(last.hits.size(), 3000);
        listed += last.after.listed_last;
    }
    qInfo("built: %zu watches; grown: %zu; at the end %zu watches, %zu stamped, %zu bytes, room %zu", built.after.watches,
          grown.after.watches, last.after.watches, last.after.stamped, last.after.bytes,
          room_left(last.after, limits.budget_bytes));
    QVERIFY2(reports.isEmpty(), qPrintable(reports.join(u"; "_s)));
    QVERIFY2(listed < 8, qPrintable(u"%1 folders listed again for watches given back"_s.arg(listed)));
    QVERIFY(last.after.stamped > 0);
    QVERIFY(last.after.bytes + last.after.watch_kernel_bytes <= limits.budget_bytes);
    QVERIFY2(last.after.watches + 64 >= room_left(last.after, limits.budget_bytes),
             qPrintable(u"%1 watches left, room for %2"_s.arg(last.after.watches).arg(
                 room_left(last.after, limits.budget_bytes))));
}

void WatchBudgetTest::a_build_stopped_in_its_watch_pass_leaves_the_next_search_listing_first_data()
{
    QTest::addColumn<bool>("build");
    QTest::newRow("no build between") << false;
    QTest::newRow("a build stopped in its pass between") << true;
}

void WatchBudgetTest::a_build_stopped_in_its_watch_pass_leaves_the_next_search_listing_first()
{
    QFETCH(bool, build);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string root = dir.path().toStdString();
    if (!finder::stamps_folder_changes(root))
        QSKIP("the temporary folder's file system does not stamp folder changes finely");
    make_wide_tree(root, 50, 1);
    finder::IndexStore store;
    finder::WalkQuery query;
    query.term = "zzz";
    const auto run = [&](bool build_ahead, bool stopped, bool pass) {
        finder::RootIndexPtr index = store.lend(root);
        if (!index)
            return finder::IndexFigures{};
        if (build_ahead)
            finder::watch_as_it_lists(*index);
        TestLister lister(root);
        std::atomic<bool> stop{stopped};
        finder::Walker walker(query, &finder::lower_utf8, lister);
        const bool completed = finder::search_index(*index, walker, lister, stop, [](std::string_view) {}, {});
        if (completed && pass)
            finder::watch_listed_folders(*index, walker, lister, stop);
        const finder::IndexFigures figures = finder::index_figures(*index);
        store.give_back(std::move(index));
        return figures;
    };
    // A search lists and leaves its folders to be watched; its pass waits.
    QVERIFY(run(false, false, false).unwatched > 0);
    // The build at start, stopped (the user typed) before it got past that pass.
    if (build)
        run(true, true, false);
    // New folders: the next search lists them at the walk's speed, leaving
    // them to its watch pass.
    make_wide_tree(root + "/d0", 20, 1);
    const finder::IndexFigures next = run(false, false, false);
    QVERIFY2(next.unwatched >= 20,
             qPrintable(u"%1 folders left to watch: the search watched as it listed"_s.arg(next.unwatched)));
}

QTEST_GUILESS_MAIN(WatchBudgetTest)
#include "tst_watch_budget.moc"
