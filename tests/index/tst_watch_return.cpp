// Folders whose watch was given back for the budget, then watched again; and
// what the names the whole file system holds leave a root that lists as it
// watches.

#include "index/folderstamp.h"
#include "index/nameindex.h"
#include "index/rootindex.h"
#include "testlister.h"
#include "walk/walker.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

using namespace Qt::StringLiterals;

namespace {

// The file system's clock, where the folders named cannot be stamped (as an
// ext4 inode made before a conversion from ext3).
class PickyClock final : public finder::ChangeClock {
public:
    PickyClock(std::unique_ptr<finder::ChangeClock> inner, const std::set<std::string> *unstamped)
        : inner_(std::move(inner)), unstamped_(unstamped) {}
    std::int64_t now() override { return inner_->now(); }
    std::int64_t resolution() const override { return inner_->resolution(); }
    bool was_set() override { return inner_->was_set(); }
    std::optional<finder::FolderStamp> stamp(const std::string &path) override
    {
        if (unstamped_->count(path))
            return std::nullopt;
        return inner_->stamp(path);
    }
    std::optional<finder::FolderStamp> stamp_along(const finder::FolderPath &path, bool hold) override
    {
        if (unstamped_->count(std::string(path.path)))
            return std::nullopt;
        return inner_->stamp_along(path, hold);
    }
    void let_go() override { inner_->let_go(); }

private:
    std::unique_ptr<finder::ChangeClock> inner_;
    const std::set<std::string> *unstamped_;
};

void let_the_clock_pass()
{
    const std::unique_ptr<finder::ChangeClock> clock = finder::make_change_clock(QDir::tempPath().toStdString());
    const std::int64_t past = clock->now() + 2 * clock->resolution();
    while (clock->now() <= past)
        QTest::qSleep(1);
}

struct Searched {
    QStringList hits;
    bool completed = false;
    finder::IndexFigures after;
};

// One search as the worker runs it; share: the root's share of watches for
// it (0: as lent); between: run after the search, before its watch pass.
Searched search(finder::IndexStore &store, const std::string &root, const std::string &term, std::size_t share,
                const std::function<void()> &between = {})
{
    Searched out;
    finder::RootIndexPtr index = store.lend(root);
    if (!index)
        return out;
    if (share) {
        finder::RootIndex::Settings settings;
        settings.max_watches = share;
        settings.budget_bytes = std::size_t(1) << 30;
        index->set(settings);
    }
    TestLister lister(root);
    std::atomic<bool> stop{false};
    finder::WalkQuery query;
    query.term = term;
    finder::Walker walker(query, &finder::lower_utf8, lister);
    out.completed = finder::search_index(
        *index, walker, lister, stop,
        [&](std::string_view path) { out.hits.append(QString::fromStdString(std::string(path))); }, {});
    if (between)
        between();
    if (out.completed)
        finder::watch_listed_folders(*index, walker, lister, stop);
    out.after = finder::index_figures(*index);
    store.give_back(std::move(index));
    return out;
}

void make_file(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    QVERIFY(fd >= 0);
    ::close(fd);
}

// P/Q/C/match and P/Q/b below root.
void make_chain(const std::string &root)
{
    const std::string p = root + "/P", q = p + "/Q", c = q + "/C";
    QVERIFY(::mkdir(p.c_str(), 0700) == 0 && ::mkdir(q.c_str(), 0700) == 0 && ::mkdir(c.c_str(), 0700) == 0);
    make_file(c + "/match");
    make_file(q + "/b");
}

} // namespace

class WatchReturnTest : public QObject {
    Q_OBJECT

private slots:
    void a_folder_made_not_enterable_before_its_watch_came_back();
    void changes_before_the_system_confirms_a_watch_gone_data();
    void changes_before_the_system_confirms_a_watch_gone();
    void a_root_without_stamps_keeps_its_watches_data();
    void a_root_without_stamps_keeps_its_watches();
};

void WatchReturnTest::a_folder_made_not_enterable_before_its_watch_came_back()
{
    if (::geteuid() == 0)
        QSKIP("root enters every folder whatever its mode");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string root = dir.path().toStdString();
    if (!finder::stamps_folder_changes(root))
        QSKIP("the temporary folder's file system does not stamp folder changes finely");
    const std::string p = root + "/P", q = p + "/Q", c = q + "/C";
    make_chain(root);
    make_file(q + "/a");
    let_the_clock_pass();

    std::set<std::string> unstamped;
    finder::IndexLimits limits;
    limits.defer_watches = true;
    limits.make_clock = [&] {
        return std::unique_ptr<finder::ChangeClock>(new PickyClock(finder::make_change_clock(root), &unstamped));
    };
    finder::IndexStore store(limits);
    const auto walk = [&](const char *term) {
        finder::WalkQuery query;
        query.term = term;
        return walked_hits(root, query);
    };

    // Listed first, then each watched.
    Searched s = search(store, root, "match", 100);
    QVERIFY(s.completed);
    QCOMPARE(s.after.watches, std::size_t(4));
    // A name that arrives where one is kept: Q is listed again under its watch.
    QVERIFY(::rename((q + "/a").c_str(), (q + "/b").c_str()) == 0);
    s = search(store, root, "match", 100);
    QCOMPARE(s.hits, walk("match"));
    let_the_clock_pass();
    // Past the share: Q and P give their watches back (C, without a stamp, keeps its own).
    unstamped.insert(c);
    s = search(store, root, "match", 2);
    QCOMPARE(s.hits, walk("match"));
    s = search(store, root, "match", 2);
    QCOMPARE(s.hits, walk("match"));
    qInfo("shed: %zu watches, %zu stamped", s.after.watches, s.after.stamped);
    QCOMPARE(s.after.stamped, std::size_t(2));
    unstamped.clear();
    // Room again (another root's index went): the watch pass after this
    // search watches P and Q again, Q just made listable and not enterable.
    s = search(store, root, "match", 100, [&] { QVERIFY(::chmod(q.c_str(), 0600) == 0); });
    qInfo("rewatched: %zu watches, %zu stamped", s.after.watches, s.after.stamped);
    const QStringList expected = walk("match");
    s = search(store, root, "match", 100);
    ::chmod(q.c_str(), 0700);
    QCOMPARE(s.hits, expected);
}

void WatchReturnTest::changes_before_the_system_confirms_a_watch_gone_data()
{
    QTest::addColumn<QString>("change"); // run in the root once Q's watch was given back
    QTest::addColumn<bool>("between");   // right after the shedding search, before its watch pass
    const char *changes[] = {
        "touch P/Q/match2", "mkdir P/Q/Dmatch", "rm -r P/Q/C", "mv P/Q P/Qmatch", "mv P/Q/C P/Q/Cmatch",
        "mv P/Q Q2 && mkdir -p P/Q/C && touch P/Q/C/match3", "touch P/Q/a && mv P/Q/a P/Q/b",
        "mv P/Q/C P/Q/C2 && mkdir P/Q/C && touch P/Q/C/match4", "rm -r P && mkdir -p P/Q/C",
        "chmod 0600 P/Q", "chmod 0600 P", "chmod 0300 P/Q",
    };
    for (const char *change : changes) {
        QTest::newRow((std::string(change) + ", after").c_str()) << QString::fromUtf8(change) << false;
        QTest::newRow((std::string(change) + ", between").c_str()) << QString::fromUtf8(change) << true;
    }
}

void WatchReturnTest::changes_before_the_system_confirms_a_watch_gone()
{
    QFETCH(QString, change);
    QFETCH(bool, between);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string root = dir.path().toStdString();
    if (!finder::stamps_folder_changes(root))
        QSKIP("the temporary folder's file system does not stamp folder changes finely");
    const std::string p = root + "/P", q = p + "/Q", c = q + "/C";
    make_chain(root);
    for (int i = 0; i < 5; ++i)
        QVERIFY(::mkdir((root + "/z" + std::to_string(i)).c_str(), 0700) == 0);
    // As root, Q is also reached at M/Q2 (one folder at two paths).
    const bool bound = ::geteuid() == 0 && qEnvironmentVariableIsSet("FINDER_TEST_BIND");
    if (bound) {
        QVERIFY(::mkdir((root + "/M").c_str(), 0700) == 0 && ::mkdir((root + "/M/Q2").c_str(), 0700) == 0);
        QCOMPARE(QProcess::execute(u"mount"_s, {u"--bind"_s, QString::fromStdString(q),
                                                QString::fromStdString(root + "/M/Q2")}), 0);
    }
    let_the_clock_pass();
    finder::IndexLimits limits;
    limits.defer_watches = true;
    finder::IndexStore store(limits);
    const auto walk = [&] {
        finder::WalkQuery query;
        query.term = "match";
        return walked_hits(root, query);
    };
    const auto run = [&] {
        QProcess sh;
        sh.setWorkingDirectory(QString::fromStdString(root));
        sh.start(u"sh"_s, {u"-c"_s, change});
        QVERIFY(sh.waitForFinished());
    };
    Searched s = search(store, root, "match", 100);
    QVERIFY(s.completed);
    let_the_clock_pass();
    // Past the share: the folders listed last give their watches back.
    s = search(store, root, "match", 3, between ? std::function<void()>(run) : std::function<void()>());
    if (!between)
        run();
    for (int i = 0; i < 3; ++i) {
        const QStringList expected = walk();
        s = search(store, root, "match", i == 0 ? 3 : 100);
        QVERIFY(s.completed);
        QCOMPARE(s.hits, expected);
        if (i == 0)
            qInfo("after the shedding: %zu watches, %zu stamped, %zu checked", s.after.watches, s.after.stamped,
                  s.after.checked_last);
    }
    if (bound)
        QProcess::execute(u"umount"_s, {u"-l"_s, QString::fromStdString(root + "/M/Q2")});
    QProcess::execute(u"chmod"_s, {u"-R"_s, u"u+rwx"_s, QString::fromStdString(root)});
}

void WatchReturnTest::a_root_without_stamps_keeps_its_watches_data()
{
    QTest::addColumn<int>("budget_mib");
    QTest::addColumn<int>("folders");
    QTest::newRow("a small budget") << 8 << 200;
    QTest::newRow("the default budget") << 300 << 15000;
}

void WatchReturnTest::a_root_without_stamps_keeps_its_watches()
{
    QFETCH(int, budget_mib);
    QFETCH(int, folders);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string root = dir.path().toStdString();
    for (int d = 0; d < folders; ++d)
        QVERIFY(::mkdir((root + "/d" + std::to_string(d)).c_str(), 0700) == 0);
    finder::IndexLimits limits;
    limits.budget_bytes = std::size_t(budget_mib) << 20;
    limits.max_watches = 100000;
    limits.defer_watches = false; // no stamps: watched as listed, or listed at every search
    finder::IndexStore store(limits);
    Searched s;
    for (int i = 0; i < 3; ++i) {
        s = search(store, root, "zzz", 0);
        QVERIFY(s.completed);
        qInfo("search %d: listed %zu, %zu watches, %zu bytes", i + 1, s.after.listed_last, s.after.watches,
              s.after.bytes);
    }
    // The names are a small share of the budget: every folder can keep a watch.
    QVERIFY2(s.after.bytes + std::size_t(folders + 1) * 1400 < limits.budget_bytes, "the names fill the budget");
    QVERIFY2(s.after.listed_last <= 1,
             qPrintable(u"%1 of %2 folders listed at every search, %3 watches"_s.arg(s.after.listed_last)
                            .arg(folders).arg(s.after.watches)));
}

QTEST_GUILESS_MAIN(WatchReturnTest)
#include "tst_watch_return.moc"
