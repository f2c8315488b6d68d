// The live name index: a repeat search answers from memory with exactly the
// hits, in exactly the order, of a walk of the tree as it is at that moment.

#include "app/mainwindow.h"
#include "index/changewatcher.h"
#include "index/folderstamp.h"
#include "index/nameindex.h"
#include "results/draggablelistwidget.h"
#include "search/filetypes.h"
#include "search/searchthread.h"
#include "testlister.h"
#include "treebuilder.h"
#include "walk/walker.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <ctime>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

using namespace Qt::StringLiterals;

namespace {

finder::WalkQuery query_for(const QString &term, bool filter = false,
                            std::optional<std::vector<std::string>> types = std::nullopt)
{
    finder::WalkQuery query;
    query.term = term.toLower().toStdString();
    query.file_extensions = std::move(types);
    if (filter) {
        std::vector<std::string> allowed;
        for (const QString &ext : SearchThread(u""_s, u""_s).allowed_extensions)
            allowed.push_back(ext.toStdString());
        query.allowed_extensions = allowed;
    }
    return query;
}

struct Outcome {
    QStringList hits;
    bool completed = false;
    std::size_t listed = 0;  // folders listed from disk
    std::size_t entries = 0; // files and folders the index holds
    std::size_t bytes = 0, live_bytes = 0;
    std::size_t unwatched = 0;   // listed and left to be watched, when the search ended
    std::size_t pass_listed = 0; // listed again once watched
    bool indexed = false;
};

// One search the way a worker runs it: the index lent, searched, given back.
// before_watch runs between the search's end and the watching of what it
// listed; during, just before the search's first listing from disk.
Outcome indexed_search(finder::IndexStore &store, const std::string &root, const finder::WalkQuery &query,
                       int stop_after_hits = 0, int stop_after_listings = 0, bool fail_when_stopped = false,
                       const std::function<void()> &before_watch = {},
                       const std::function<void()> &during = {})
{
    Outcome outcome;
    finder::RootIndexPtr index = store.lend(root);
    outcome.indexed = index != nullptr;
    if (!index)
        return outcome;
    TestLister lister(root);
    std::atomic<bool> stop{false};
    lister.stop = &stop;
    lister.stop_after = stop_after_listings;
    lister.fail_when_stopped = fail_when_stopped;
    lister.during = during;
    lister.during_after = 1;
    finder::Walker walker(query, &finder::lower_utf8, lister);
    outcome.completed = finder::search_index(
        *index, walker, lister, stop,
        [&](std::string_view path) {
            if (stop.load())
                QTest::qFail("a hit after the stop", __FILE__, __LINE__);
            outcome.hits.append(QString::fromStdString(std::string(path)));
            if (stop_after_hits > 0 && outcome.hits.size() == stop_after_hits)
                stop = true;
        },
        [] {});
    outcome.unwatched = finder::index_figures(*index).unwatched;
    // As the worker does once it has said it finished.
    if (outcome.completed) {
        if (before_watch)
            before_watch();
        finder::watch_listed_folders(*index, walker, lister, stop);
        outcome.pass_listed = finder::index_figures(*index).watch_pass_listed;
    }
    outcome.listed = finder::index_figures(*index).listed_last;
    outcome.entries = finder::index_figures(*index).entries;
    outcome.bytes = finder::index_figures(*index).bytes;
    outcome.live_bytes = finder::index_figures(*index).live_bytes;
    store.give_back(std::move(index));
    return outcome;
}

// Bind mounts a test made, taken away again however it ends.
class Mounts {
public:
    ~Mounts()
    {
        for (auto it = points_.rbegin(); it != points_.rend(); ++it)
            ::umount2(it->constData(), MNT_DETACH);
    }
    bool bind(const QString &from, const QString &onto)
    {
        const QByteArray point = onto.toLocal8Bit();
        if (::mount(from.toLocal8Bit().constData(), point.constData(), nullptr, MS_BIND, nullptr) != 0)
            return false;
        points_.append(point);
        return true;
    }
    bool tmpfs(const QString &onto)
    {
        const QByteArray point = onto.toLocal8Bit();
        if (::mount("finder-test", point.constData(), "tmpfs", 0, "size=1m") != 0)
            return false;
        points_.append(point);
        return true;
    }
    bool move(const QString &from, const QString &onto)
    {
        const QByteArray point = onto.toLocal8Bit();
        if (::mount(from.toLocal8Bit().constData(), point.constData(), nullptr, MS_MOVE, nullptr) != 0)
            return false;
        points_.removeOne(from.toLocal8Bit());
        points_.append(point);
        return true;
    }
    bool unmount(const QString &point)
    {
        const QByteArray bytes = point.toLocal8Bit();
        points_.removeOne(bytes);
        return ::umount2(bytes.constData(), 0) == 0;
    }

private:
    QList<QByteArray> points_;
};

// Two names swapped in one step, as `mv --exchange` does.
bool exchange(const QString &a, const QString &b)
{
    return ::renameat2(AT_FDCWD, a.toLocal8Bit().constData(), AT_FDCWD, b.toLocal8Bit().constData(),
                       RENAME_EXCHANGE) == 0;
}

// Runs the steps of a table row in turn, in root r: "$ command" changes the
// tree through the shell, "swap A B" exchanges two names, "bind A B",
// "tmpfs B", "move A B" (mount --move) and "unbind B" mount and unmount (the
// last mount at B), "entries N" checks what the index holds, and
// "term N" searches and expects N folders listed from disk ("term *": any
// number) besides c, which cannot be listed and is tried at every search.
// Every search must equal a fresh walk. "term * | command" runs the command
// between the search's end and its watch pass; "term stop N" is a search
// stopped at its Nth listing, as typing on stops one.
void run_steps(finder::IndexStore &store, const QString &r, const QStringList &steps,
               const QString &outside = {})
{
    const auto path = [&](const QString &relative) {
        return relative.startsWith(u"$OUT/"_s) ? outside + relative.mid(4) : r + u'/' + relative;
    };
    const std::string root = r.toStdString();
    Mounts mounts;
    Outcome last;
    for (const QString &step : steps) {
        const QStringList parts = step.split(u' ');
        if (step.startsWith(u"$ "_s)) {
            const QString command = u"cd '%1' && OUT='%2' && %3"_s.arg(r, outside, step.mid(2));
            QCOMPARE(std::system(command.toLocal8Bit().constData()), 0);
        } else if (parts[0] == u"swap"_s) {
            QVERIFY2(exchange(path(parts[1]), path(parts[2])), qPrintable(step));
        } else if (parts[0] == u"bind"_s) {
            if (!mounts.bind(r + u'/' + parts[1], r + u'/' + parts[2]))
                QSKIP("bind mounts need root");
        } else if (parts[0] == u"tmpfs"_s) {
            if (!mounts.tmpfs(r + u'/' + parts[1]))
                QSKIP("mounting needs root");
        } else if (parts[0] == u"move"_s) {
            QVERIFY2(mounts.move(r + u'/' + parts[1], r + u'/' + parts[2]), qPrintable(step));
        } else if (parts[0] == u"unbind"_s) {
            QVERIFY2(mounts.unmount(r + u'/' + parts[1]), qPrintable(step));
        } else if (parts[0] == u"entries"_s) {
            QCOMPARE(last.entries, std::size_t(parts[1].toUInt()));
        } else if (parts.size() == 3 && parts[1] == u"stop"_s) {
            QVERIFY2(!indexed_search(store, root, query_for(parts[0]), 0, parts[2].toInt(), true).completed,
                     qPrintable(step));
        } else {
            const finder::WalkQuery query = query_for(parts[0]);
            const qsizetype bar = step.indexOf(u" | "_s);
            const auto before_watch = [&] {
                const QString command = u"cd '%1' && OUT='%2' && %3"_s.arg(r, outside, step.mid(bar + 3));
                QCOMPARE(std::system(command.toLocal8Bit().constData()), 0);
            };
            last = bar < 0 ? indexed_search(store, root, query)
                           : indexed_search(store, root, query, 0, 0, false, before_watch);
            QVERIFY(last.completed);
            QVERIFY2(last.hits == walked_hits(root, query),
                     qPrintable(u"%1: %2"_s.arg(step, last.hits.join(u", "_s))));
            if (parts[1] != u"*"_s) {
                QVERIFY2(last.listed == parts[1].toUInt() + 1,
                         qPrintable(u"%1: %2 listed"_s.arg(step).arg(last.listed - 1)));
            }
        }
    }
}

// A case-blind file system names a removal as the caller spelled it, not as
// it stored the name.
class UpperCasingRemovals final : public finder::ChangeWatcher {
public:
    UpperCasingRemovals() : inner_(finder::make_change_watcher()) {}
    int watch(const std::string &path, bool root, bool &limit) override
    {
        return inner_->watch(path, root, limit);
    }
    void unwatch(int id) override { inner_->unwatch(id); }
    std::intptr_t handle() const override { return inner_->handle(); }
    void read(std::vector<finder::Change> &into) override
    {
        const std::size_t from = into.size();
        inner_->read(into);
        for (std::size_t i = from; i < into.size(); ++i) {
            if (into[i].what & (finder::kChangeDeleted | finder::kChangeMovedFrom))
                into[i].name = QString::fromStdString(into[i].name).toUpper().toStdString();
        }
    }

private:
    std::unique_ptr<finder::ChangeWatcher> inner_;
};

// The system's watches as another program leaves them: after the first few,
// every one refused for the limit, until given again.
class RefusingWatcher final : public finder::ChangeWatcher {
public:
    RefusingWatcher(int *left) : inner_(finder::make_change_watcher()), left_(left) {}
    int watch(const std::string &path, bool root, bool &limit) override
    {
        if (*left_ == 0) {
            limit = true;
            return -1;
        }
        --*left_;
        return inner_->watch(path, root, limit);
    }
    void unwatch(int id) override { inner_->unwatch(id); }
    std::intptr_t handle() const override { return inner_->handle(); }
    void read(std::vector<finder::Change> &into) override { inner_->read(into); }

private:
    std::unique_ptr<finder::ChangeWatcher> inner_;
    int *left_;
};

// The platform's clock, read ahead by an offset, that says it was set when told to.
class TestClock final : public finder::ChangeClock {
public:
    TestClock(const std::string &root, std::int64_t ahead, bool *set)
        : inner_(finder::make_change_clock(root)), ahead_(ahead), set_(set)
    {
    }
    std::int64_t now() override { return inner_->now() + ahead_; }
    std::int64_t resolution() const override { return inner_->resolution(); }
    bool was_set() override { return std::exchange(*set_, false) || inner_->was_set(); }
    std::optional<finder::FolderStamp> stamp(const std::string &path) override { return inner_->stamp(path); }
    std::optional<finder::FolderStamp> stamp_along(const finder::FolderPath &path, bool hold) override
    {
        return inner_->stamp_along(path, hold);
    }
    void let_go() override { inner_->let_go(); }

private:
    std::unique_ptr<finder::ChangeClock> inner_;
    std::int64_t ahead_;
    bool *set_;
};

// Waits for the clock folders are stamped by to tick past what was just
// made: a folder changed within a tick of its listing is listed again, as it
// must be, and a tree made a moment ago would be all of it.
void let_the_clock_pass_what_was_made()
{
    const std::unique_ptr<finder::ChangeClock> clock =
        finder::make_change_clock(QDir::tempPath().toStdString());
    if (!clock)
        return;
    const std::int64_t past = clock->now() + 2 * clock->resolution();
    while (clock->now() <= past)
        QTest::qSleep(1);
}

std::vector<finder::WalkQuery> queries()
{
    return {query_for(u""_s),
            query_for(u"match"_s),
            query_for(u"SUB"_s),
            query_for(u"/"_s),
            query_for(u"b/m"_s),
            query_for(u"match"_s, true),
            query_for(u"x"_s, false, std::vector<std::string>{".txt", ".md"})};
}

enum class Change {
    FileCreated,
    FileDeleted,
    RenamedIntoMatch,
    RenamedOutOfMatch,
    FolderRenamedToMatch,
    DeepFolderCreated,
    FolderRemoved,
    SubtreeMovedIn,
    SubtreeMovedOut,
    FileReplacedByFolder,
    FolderReplacedByFile,
    LinkToFolderAdded,
    LinkTargetRemoved,
    FolderMadeUnlistable,
    FolderMadeListableAgain,
    ManyFilesCreated,
    FolderMovedWithin,
};

void make_change(Change change, const QString &r, const QString &outside)
{
    const auto run = [](const QString &command) {
        QCOMPARE(std::system(command.toLocal8Bit().constData()), 0);
    };
    switch (change) {
    case Change::FileCreated: make_tree(r, {u"a/new-match.txt"_s}); break;
    case Change::FileDeleted: QVERIFY(QFile::remove(r + u"/a/match-one.txt"_s)); break;
    case Change::RenamedIntoMatch:
        QVERIFY(QFile::rename(r + u"/a/plain.txt"_s, r + u"/a/now-match.txt"_s));
        break;
    case Change::RenamedOutOfMatch:
        QVERIFY(QFile::rename(r + u"/a/match-one.txt"_s, r + u"/a/other.txt"_s));
        break;
    case Change::FolderRenamedToMatch: QVERIFY(QDir().rename(r + u"/b"_s, r + u"/b-match"_s)); break;
    case Change::DeepFolderCreated: make_tree(r, {u"a/n1/n2/n3/deep-match.txt"_s, u"a/n1/x.md"_s}); break;
    case Change::FolderRemoved: QVERIFY(QDir(r + u"/b"_s).removeRecursively()); break;
    case Change::SubtreeMovedIn:
        make_tree(outside, {u"moved/in/match.txt"_s, u"moved/x.txt"_s});
        run(u"mv '%1/moved' '%2/a/'"_s.arg(outside, r));
        break;
    case Change::SubtreeMovedOut: run(u"mv '%1/b/sub' '%2/'"_s.arg(r, outside)); break;
    case Change::FileReplacedByFolder:
        QVERIFY(QFile::remove(r + u"/a/plain.txt"_s));
        make_tree(r, {u"a/plain.txt/inside-match.txt"_s});
        break;
    case Change::FolderReplacedByFile:
        QVERIFY(QDir(r + u"/b/sub"_s).removeRecursively());
        make_tree(r, {u"b/sub"_s});
        break;
    case Change::LinkToFolderAdded:
        QCOMPARE(::symlink((r + u"/b"_s).toLocal8Bit().constData(),
                           (r + u"/a/link-match"_s).toLocal8Bit().constData()),
                 0);
        break;
    case Change::LinkTargetRemoved:
        // The target lies outside the root: no change inside it tells.
        QVERIFY(QDir(outside + u"/target"_s).removeRecursively());
        break;
    case Change::FolderMadeUnlistable:
        QVERIFY(QFile::setPermissions(r + u"/b"_s, QFile::WriteOwner | QFile::ExeOwner));
        break;
    case Change::FolderMadeListableAgain:
        QVERIFY(QFile::setPermissions(r + u"/c"_s, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        break;
    case Change::ManyFilesCreated: {
        QStringList many;
        for (int i = 0; i < 500; ++i)
            many.append(u"b/sub/bulk-%1%2.txt"_s.arg(i).arg(i % 7 == 0 ? u"match"_s : QString()));
        make_tree(r, many);
        break;
    }
    case Change::FolderMovedWithin: QVERIFY(QDir().rename(r + u"/b/sub"_s, r + u"/a/sub-moved"_s)); break;
    }
}

void make_start_tree(const QString &r, const QString &outside)
{
    make_tree(r, {u"top.txt"_s, u"match-top.md"_s, u"a/match-one.txt"_s, u"a/plain.txt"_s, u"a/x.txt"_s,
                  u"b/one.txt"_s, u"b/sub/two.txt"_s, u"b/sub/match.mp3"_s, u"b/sub/deeper/m.txt"_s,
                  u"c/hidden-match.txt"_s, u"empty/"_s, u"Upper/MATCH.TXT"_s});
    make_tree(outside, {u"target/inner.txt"_s});
    QCOMPARE(::symlink((outside + u"/target"_s).toLocal8Bit().constData(),
                       (r + u"/a/link-to-target-match"_s).toLocal8Bit().constData()),
             0);
    QVERIFY(QFile::setPermissions(r + u"/c"_s, QFile::WriteOwner | QFile::ExeOwner));
}

// The start tree in a temporary folder, with one outside it.
struct StartTree {
    StartTree()
    {
        QVERIFY(dir.isValid() && outside_dir.isValid());
        make_start_tree(r, outside);
    }
    // Every folder listable again, so the tree can be removed.
    ~StartTree() { (void)!std::system(("chmod -R u+rwx '" + r.toLocal8Bit() + "'").constData()); }
    QTemporaryDir dir, outside_dir;
    const QString r = dir.path(), outside = outside_dir.path();
    const std::string root = r.toStdString();
};

// Each of queries() over the index equals a walk of root.
void every_query_equals_a_walk(finder::IndexStore &store, const std::string &root)
{
    for (const finder::WalkQuery &query : queries()) {
        const Outcome repeat = indexed_search(store, root, query);
        QVERIFY(repeat.completed);
        QCOMPARE(repeat.hits, walked_hits(root, query));
    }
}

// The table tests' fixture: the start tree (plus extra), a first search
// that builds the index, then the steps as run_steps() reads them; every
// folder is made listable again at the end, so the tree can be removed.
void steps_on_start_tree(const QStringList &steps, finder::IndexLimits limits = {},
                         const QStringList &extra = {}, const QString &first_term = u"match"_s)
{
    QTemporaryDir dir, outside_dir;
    QVERIFY(dir.isValid() && outside_dir.isValid());
    const QString r = dir.path();
    make_start_tree(r, outside_dir.path());
    make_tree(r, extra);
    finder::IndexStore store(std::move(limits));
    QVERIFY(indexed_search(store, r.toStdString(), query_for(first_term)).completed);
    run_steps(store, r, steps, outside_dir.path());
    QCOMPARE(std::system(("chmod -R u+rwx '" + r.toLocal8Bit() + "'").constData()), 0);
}

} // namespace

Q_DECLARE_METATYPE(Change)

class IndexTest : public QObject {
    Q_OBJECT

private slots:
    void repeat_search_equals_a_walk_data();
    void repeat_search_equals_a_walk();
    void names_match_as_the_walk_lower_cases_them_data();
    void names_match_as_the_walk_lower_cases_them();
    void type_filters_from_memory_equal_a_walk();
    void links_past_the_path_limit_are_asked_of_their_folder_data();
    void links_past_the_path_limit_are_asked_of_their_folder();
    void what_appeared_is_listed_when_a_search_could_find_it_data();
    void what_appeared_is_listed_when_a_search_could_find_it();
    void what_cannot_be_placed_is_listed_again_data();
    void what_cannot_be_placed_is_listed_again();
    void removal_reported_in_another_spelling_is_listed_again();
    void attributes_list_only_what_they_change_data();
    void attributes_list_only_what_they_change();
    void access_and_identity_as_a_user_meets_them_data();
    void access_and_identity_as_a_user_meets_them();
    void folders_stamped_in_whole_seconds_are_listed_again();
    void folders_past_the_watches_are_proven_by_their_stamps_data();
    void folders_past_the_watches_are_proven_by_their_stamps();
    void watches_that_come_free_go_to_folders_kept_by_stamps();
    void compaction_keeps_the_index_near_its_live_size();
    void large_drop_does_not_flood_the_queue();
    void stop_while_listing_again_leaves_the_folder_as_it_was();
    void stopped_first_walk_goes_on_where_it_stopped();
    void after_a_stop_the_next_search_watches_as_it_lists_data();
    void after_a_stop_the_next_search_watches_as_it_lists();
    void stop_is_as_prompt_over_the_index();
    void change_between_listing_and_watch_data();
    void change_between_listing_and_watch();
    void changes_during_the_walk_are_in_the_next_search();
    void clock_set_while_folders_wait_lists_them_again();
    void clock_set_forward_a_little_keeps_the_stamps();
    void mounts_below_the_root_change_only_their_folders_data();
    void mounts_below_the_root_change_only_their_folders();
    void mount_that_comes_and_goes_while_folders_wait_lists_them_afresh();
    void mount_during_a_search_lists_afresh_what_it_listed_data();
    void mount_during_a_search_lists_afresh_what_it_listed();
    void fallbacks_walk_and_build_anew_data();
    void fallbacks_walk_and_build_anew();
    void limits_leave_the_root_to_the_walk_data();
    void limits_leave_the_root_to_the_walk();
    void real_mount_below_the_root_costs_its_folder();
    void real_mount_over_the_root_builds_anew();
    void window_answers_from_the_index();
    void worker_watches_after_finished_unheard();
    void window_gives_a_walks_hits_once_access_is_taken_data();
    void window_gives_a_walks_hits_once_access_is_taken();
};

void IndexTest::repeat_search_equals_a_walk_data()
{
    QTest::addColumn<Change>("change");
    QTest::newRow("file created") << Change::FileCreated;
    QTest::newRow("file deleted") << Change::FileDeleted;
    QTest::newRow("renamed into a match") << Change::RenamedIntoMatch;
    QTest::newRow("renamed out of a match") << Change::RenamedOutOfMatch;
    QTest::newRow("folder renamed so its files match") << Change::FolderRenamedToMatch;
    QTest::newRow("folder created with files deep inside") << Change::DeepFolderCreated;
    QTest::newRow("folder removed") << Change::FolderRemoved;
    QTest::newRow("subtree moved in") << Change::SubtreeMovedIn;
    QTest::newRow("subtree moved out") << Change::SubtreeMovedOut;
    QTest::newRow("file replaced by a folder") << Change::FileReplacedByFolder;
    QTest::newRow("folder replaced by a file") << Change::FolderReplacedByFile;
    QTest::newRow("link to a folder added") << Change::LinkToFolderAdded;
    QTest::newRow("link's target removed outside") << Change::LinkTargetRemoved;
    QTest::newRow("folder made unlistable") << Change::FolderMadeUnlistable;
    QTest::newRow("folder made listable again") << Change::FolderMadeListableAgain;
    QTest::newRow("hundreds of files at once") << Change::ManyFilesCreated;
    QTest::newRow("folder moved within the root") << Change::FolderMovedWithin;
}

void IndexTest::repeat_search_equals_a_walk()
{
    QFETCH(Change, change);
    QTemporaryDir dir, outside_dir;
    QVERIFY(dir.isValid() && outside_dir.isValid());
    const QString r = dir.path(), outside = outside_dir.path();
    make_start_tree(r, outside);
    const std::string root = r.toStdString();

    finder::IndexStore store;
    // The first search walks and builds the index; it must already equal a walk.
    const Outcome first = indexed_search(store, root, query_for(u"match"_s));
    QVERIFY(first.indexed);
    QVERIFY(first.completed);
    QCOMPARE(first.hits, walked_hits(root, query_for(u"match"_s)));
    const std::size_t all_folders = first.listed;

    const Outcome unchanged = indexed_search(store, root, query_for(u"match"_s));
    QCOMPARE(unchanged.hits, first.hits);
    QCOMPARE(unchanged.listed, std::size_t(1)); // only c, which cannot be listed, is tried again

    make_change(change, r, outside);
    const std::vector<finder::WalkQuery> repeats = queries();
    for (std::size_t i = 0; i < repeats.size(); ++i) {
        const Outcome repeat = indexed_search(store, root, repeats[i]);
        QVERIFY(repeat.completed);
        QCOMPARE(repeat.hits, walked_hits(root, repeats[i]));
        // Each change touches a folder or two: the first repeat lists those again, not the tree.
        if (i == 0)
            QVERIFY2(repeat.listed < all_folders, "the repeat should not walk everything again");
    }
    QFile::setPermissions(r + u"/b"_s, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile::setPermissions(r + u"/c"_s, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void IndexTest::names_match_as_the_walk_lower_cases_them_data()
{
    // Most names are kept as listed and compared with their ASCII letters
    // folded; those whose lower-case form is something else are kept in it.
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("terms");
    QTest::newRow("ASCII in either case")
        << QStringList{u"Report.TXT"_s, u"REPORT.txt"_s, u"DOCS/Inner.md"_s, u"docs2/x.Md"_s}
        << QStringList{u"report"_s, u"docs"_s, u"t"_s, u"docs/inner"_s, u".md"_s, u"rt.t"_s};
    QTest::newRow("Kelvin sign, lower-cased to ASCII")
        << QStringList{u"\u212Aelvin.txt"_s, u"a/\u212A/b.txt"_s, u"kelvin.txt"_s}
        << QStringList{u"k"_s, u"kelvin"_s, u"\u212A"_s, u"a/k"_s, u"k/b"_s};
    QTest::newRow("dotted capital I, lengthened")
        << QStringList{u"\u0130stanbul.txt"_s, u"\u0130/x.txt"_s}
        << QStringList{u"i"_s, u"i\u0307s"_s, u"stanbul"_s, u"\u0307"_s, u"\u0307/x"_s};
    QTest::newRow("German") << QStringList{u"\u00DCBERSICHT.docx"_s, u"\u00DCber/Stra\u00DFe.PDF"_s,
                                           u"\u00FCber/STRASSE.pdf"_s}
                            << QStringList{u"\u00FCber"_s, u"stra\u00DFe"_s, u"ss"_s, u"r/s"_s, u"\u00DC"_s};
    QTest::newRow("Greek sigma")
        << QStringList{u"\u039F\u0394\u039F\u03A3.txt"_s,
                       u"\u03A3\u039F\u03A6\u039F\u03A3/\u039B\u039F\u0393\u039F\u03A3.md"_s}
        << QStringList{u"\u03C2"_s, u"\u03C3"_s, u"\u03BF\u03C3"_s, u"\u03BB\u03BF\u03B3\u03BF"_s};
    QTest::newRow("Chinese, which case leaves alone")
        << QStringList{u"\u7B80\u53863.BMP"_s, u"\u62A5\u544A/\u8BF4\u660E\u4E66.PDF"_s}
        << QStringList{u"\u7B80\u5386"_s, u"bmp"_s, u"\u8BF4\u660E"_s, u"\u544A/\u8BF4"_s};
    QTest::newRow("folded and not, side by side")
        << QStringList{u"a.txt"_s,       u"\u00C41.txt"_s, u"b.TXT"_s,       u"\u00C42.txt"_s,
                       u"\u00D63.txt"_s, u"c.txt"_s,       u"\u00C4/d.txt"_s}
        << QStringList{u"txt"_s, u"\u00E4"_s, u"1"_s, u"\u00F63"_s, u"c"_s, u"\u00E4/d"_s};
    // A search looks up where each name begins among the places the term
    // was found in the whole store; these reach well past a 64-byte step.
    const QString lots = QString(150, u'x');
    QTest::newRow("names longer than a step, the term at their ends")
        << QStringList{u"a/"_s + lots + u"NEEDLE/inner.txt"_s, u"d/"_s + lots + u"Needle.txt"_s,
                       u"d/e/"_s + lots + u".md"_s}
        << QStringList{u"needle"_s, u"xneedle"_s, u"x.md"_s, u"inner"_s, u"needle.txt"_s, u"zzz"_s};
}

void IndexTest::names_match_as_the_walk_lower_cases_them()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, terms);
    QTemporaryDir dir;
    const QString r = dir.path();
    make_tree(r, files);
    const std::string root = r.toStdString();
    const auto every_term_equals_a_walk = [&](finder::IndexStore &store, const char *when) {
        for (const QString &term : terms) {
            // The type filter by kept number, and by name for a type that has none.
            for (const auto &query :
                 {query_for(term), query_for(term, false, std::vector<std::string>{".pdf", ".txt"}),
                  query_for(term, false, std::vector<std::string>{".pptx", ".md"})}) {
                const Outcome outcome = indexed_search(store, root, query);
                QVERIFY(outcome.completed);
                QVERIFY2(outcome.hits == walked_hits(root, query),
                         qPrintable(u"%1, term %2: %3"_s.arg(QString::fromUtf8(when), term,
                                                             outcome.hits.join(u", "_s))));
            }
        }
    };
    finder::IndexStore store;
    every_term_equals_a_walk(store, "built");
    every_term_equals_a_walk(store, "from memory");
    // Files struck from their folder, and one renamed into another form.
    QVERIFY(QFile::remove(r + u"/"_s + files.last()));
    QVERIFY(QFile::rename(r + u"/"_s + files.first(), r + u"/\u00C4"_s + files.first().section(u'/', -1)));
    every_term_equals_a_walk(store, "after changes");
}

void IndexTest::links_past_the_path_limit_are_asked_of_their_folder_data()
{
    QTest::addColumn<QByteArray>("target"); // "FOLDER", "FILE", or a path
    QTest::addColumn<int>("name_size");
    QTest::addColumn<bool>("hit");
    QTest::newRow("to a folder, its path past the limit") << QByteArray("FOLDER") << 160 << false;
    QTest::newRow("to a folder, its path within it") << QByteArray("FOLDER") << 20 << false;
    QTest::newRow("to a file, its path past the limit") << QByteArray("FILE") << 160 << true;
    QTest::newRow("dangling, its path past the limit") << QByteArray("missing/nothing") << 160 << true;
}

void IndexTest::links_past_the_path_limit_are_asked_of_their_folder()
{
    // The folder's own path stays within PATH_MAX, so it is listed; a link
    // in it with a long name has a path the system refuses whole.
    QFETCH(QByteArray, target);
    QFETCH(int, name_size);
    QFETCH(bool, hit);
    QTemporaryDir dir, outside;
    QVERIFY(dir.isValid() && outside.isValid());
    const QByteArray r = QFile::encodeName(dir.path());
    QByteArray deep = r;
    while (deep.size() + 251 < PATH_MAX - 100)
        deep += '/' + QByteArray(250, 'd');
    deep += '/' + QByteArray(int(PATH_MAX - 100 - deep.size()), 'e');
    QVERIFY(QDir().mkpath(QFile::decodeName(deep)));
    const int fd = ::open(deep.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    const QByteArray name = "lnkmatch" + QByteArray(name_size - 8, 'l');
    QVERIFY(deep.size() + 1 + name.size() >= PATH_MAX || name_size < 100);
    QByteArray to = target;
    if (target == "FOLDER") {
        to = QFile::encodeName(outside.path());
    } else if (target == "FILE") {
        to = QFile::encodeName(outside.path()) + "/file.txt";
        QFile file(QFile::decodeName(to));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // The temporary folder is removed by whole paths, which the link's is past.
    const auto cleanup = qScopeGuard([&] {
        ::unlinkat(fd, name.constData(), 0);
        ::close(fd);
    });
    QCOMPARE(::symlinkat(to.constData(), fd, name.constData()), 0);
    const int file = ::openat(fd, "filematch", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    QVERIFY(file >= 0);
    ::close(file);

    const std::string root = r.toStdString();
    const finder::WalkQuery query = query_for(u"match"_s);
    const QStringList walked = walked_hits(root, query);
    QCOMPARE(walked.size(), hit ? 2 : 1); // the file, and the link where it leads to no folder
    finder::IndexStore store;
    for (const char *when : {"first", "repeat"}) {
        const Outcome outcome = indexed_search(store, root, query);
        QVERIFY(outcome.completed && outcome.indexed);
        QVERIFY2(outcome.hits == walked,
                 qPrintable(u"%1: %2"_s.arg(QString::fromUtf8(when)).arg(outcome.hits.size())));
    }
}

void IndexTest::type_filters_from_memory_equal_a_walk()
{
    // The index numbers each extension a filter names and tests the number;
    // every group, with and without the system-file filter, must pick what a
    // walk picks, near misses and case included.
    QTemporaryDir dir;
    const QString r = dir.path();
    QStringList extensions = SearchThread(u""_s, u""_s).allowed_extensions;
    for (const QString &label : finder::file_type_labels())
        extensions += finder::extensions_of_label(label).value_or(QStringList{});
    QStringList files;
    for (const QString &ext : extensions)
        files << u"f"_s + ext << u"G"_s + ext.toUpper() << u"h"_s + ext + u"x"_s << u"i"_s + ext.chopped(1);
    files.removeDuplicates();
    files << u".pdf"_s << u"a.b.pdf"_s << u"noext"_s << u"x.exe"_s << u"y.dll"_s << u"z.PPTX"_s << u"w.Md"_s;
    make_tree(r, files);
    const std::string root = r.toStdString();
    finder::IndexStore store;
    QVERIFY(indexed_search(store, root, query_for(u"zzz"_s)).completed);
    for (const QString &label : finder::file_type_labels()) {
        std::optional<std::vector<std::string>> types;
        if (const auto extensions = finder::extensions_of_label(label)) {
            types.emplace();
            for (const QString &ext : *extensions)
                types->push_back(ext.toStdString());
        }
        for (const bool filter : {false, true}) {
            for (const QString &term : {u"."_s, u"f"_s}) {
                const finder::WalkQuery query = query_for(term, filter, types);
                const Outcome outcome = indexed_search(store, root, query);
                QVERIFY(outcome.completed);
                QCOMPARE(outcome.listed, std::size_t(0)); // answered from memory
                QVERIFY2(
                    outcome.hits == walked_hits(root, query),
                    qPrintable(label + (filter ? u", filtered: "_s : u": "_s) + outcome.hits.join(u", "_s)));
            }
        }
    }
}

void IndexTest::what_appeared_is_listed_when_a_search_could_find_it_data()
{
    // Steps in turn: "$ command" changes the tree (run in the root), "term N"
    // searches and expects N folders listed from disk. Every search must
    // equal a fresh walk.
    QTest::addColumn<QStringList>("steps");
    QTest::newRow("file appears") << QStringList{u"$ touch a/new-match.txt"_s, u"zzz 0"_s, u"new-match 1"_s,
                                                 u"zzz 0"_s};
    QTest::newRow("file renamed within its folder")
        << QStringList{u"$ mv a/plain.txt a/renamed.txt"_s, u"zzz 0"_s, u"plain 0"_s, u"renamed 1"_s};
    // A name that arrives where one of it is kept cannot be placed: listed again.
    QTest::newRow("file renamed over another")
        << QStringList{u"$ mv a/x.txt a/plain.txt"_s, u"zzz 1"_s, u"plain 0"_s, u"x 0"_s};
    QTest::newRow("file deleted") << QStringList{u"$ rm a/match-one.txt"_s, u"match 0"_s, u"one 0"_s};
    QTest::newRow("file appears and goes again")
        << QStringList{u"$ touch a/brief-match.txt && rm a/brief-match.txt"_s, u"match 0"_s};
    // What moved in may have moved in twice (see below), but with nothing
    // under its name any more it is gone all the same.
    QTest::newRow("file moves in and goes again") << QStringList{
        u"$ touch new.txt && mv new.txt a/moved-match.txt && rm a/moved-match.txt"_s, u"match 0"_s};
    QTest::newRow("folder appears with a file inside")
        << QStringList{u"$ mkdir b/fresh && touch b/fresh/inner.txt"_s, u"zzz 1"_s, u"inner 1"_s, u"zzz 0"_s};
    QTest::newRow("folder appears in a folder that appeared")
        << QStringList{u"$ mkdir b/n1"_s, u"zzz 1"_s,  u"$ mkdir -p b/n1/n2 && touch b/n1/n2/deep.txt"_s,
                       u"zzz 2"_s,        u"deep 1"_s, u"zzz 0"_s};
    QTest::newRow("folder that appeared goes again") << QStringList{
        u"$ mkdir b/gone && touch b/gone/f.txt"_s, u"zzz 1"_s, u"$ rm -r b/gone"_s, u"zzz 0"_s, u"gone 0"_s};
    QTest::newRow("folder that appeared is renamed") << QStringList{u"$ mkdir b/old && touch b/old/f.txt"_s,
                                                                    u"zzz 1"_s,
                                                                    u"$ mv b/old b/new-match"_s,
                                                                    u"zzz 1"_s,
                                                                    u"new-match 1"_s,
                                                                    u"old 0"_s};
    QTest::newRow("folder that appeared is made unlistable")
        << QStringList{u"$ mkdir b/shut && touch b/shut/match.txt"_s, u"zzz 1"_s, u"$ chmod 300 b/shut"_s,
                       u"match 1"_s, u"match 1"_s};
    QTest::newRow("more names than are noted")
        << QStringList{u"$ for i in $(seq 100); do touch b/bulk-$i.txt; done"_s, u"zzz 1"_s, u"bulk 0"_s};
}

void IndexTest::what_appeared_is_listed_when_a_search_could_find_it()
{
    QFETCH(QStringList, steps);
    steps_on_start_tree(steps);
}

void IndexTest::what_cannot_be_placed_is_listed_again_data()
{
    // Steps as run_steps() reads them, after a first search of the start tree.
    QTest::addColumn<QStringList>("steps");
    QTest::newRow("two files exchanged")
        << QStringList{u"swap a/match-one.txt a/plain.txt"_s, u"plain 1"_s, u"match 0"_s, u"one 0"_s};
    QTest::newRow("two folders exchanged")
        << QStringList{u"swap a b"_s, u"plain *"_s, u"match *"_s, u"deeper 0"_s, u"one 0"_s};
    QTest::newRow("a file and a folder exchanged")
        << QStringList{u"swap top.txt empty"_s, u"top *"_s, u"empty 0"_s, u"txt 0"_s};
    QTest::newRow("files exchanged across folders")
        << QStringList{u"swap a/x.txt b/sub/two.txt"_s, u"two *"_s, u"x 1"_s, u"txt 0"_s};
    // Moved in from where nothing is watched, then exchanged with what is
    // outside: "arrived, arrived, went", of which the system folds the first
    // two into one.
    QTest::newRow("arrived twice as one, then went")
        << QStringList{u"$ mkdir $OUT/e1 $OUT/e2 && touch $OUT/e2/two-inside.txt && mv $OUT/e1 a/n"_s,
                       u"swap $OUT/e2 a/n"_s, u"two *"_s, u"inside 0"_s};
    QTest::newRow("exchanged back") << QStringList{u"swap a b"_s, u"swap a b"_s, u"one *"_s, u"match 0"_s};
    QTest::newRow("name that differs only in case")
        << QStringList{u"$ touch a/MATCH-ONE.TXT"_s, u"zzz 1"_s, u"match-one 0"_s};
    QTest::newRow("struck file then listed again") << QStringList{
        u"$ rm a/x.txt"_s, u"x 0"_s, u"entries 17"_s, u"$ touch a/new.txt"_s, u"new 1"_s, u"entries 18"_s};
    // Mounts, where the test may make them. A bind mount of the root's own
    // file system is walked like any folder.
    QTest::newRow("bind mount replaced at the same point") << QStringList{
        u"bind b empty"_s, u"two *"_s, u"unbind empty"_s, u"bind a empty"_s, u"plain *"_s, u"two 0"_s};
    QTest::newRow("one folder at two paths") << QStringList{u"$ mkdir a/alias"_s,
                                                            u"bind b a/alias"_s,
                                                            u"two *"_s,
                                                            u"two 0"_s,
                                                            u"$ touch b/sub/two-new.txt"_s,
                                                            u"two 2"_s,
                                                            u"two 0"_s,
                                                            u"$ rm b/one.txt"_s,
                                                            u"one 0"_s,
                                                            u"$ mkdir b/fresh && touch b/fresh/two.md"_s,
                                                            u"two *"_s,
                                                            u"two 0"_s};
}

void IndexTest::what_cannot_be_placed_is_listed_again()
{
    QFETCH(QStringList, steps);
    steps_on_start_tree(steps);
}

void IndexTest::removal_reported_in_another_spelling_is_listed_again()
{
    finder::IndexLimits limits;
    limits.make_watcher = [] { return std::make_unique<UpperCasingRemovals>(); };
    steps_on_start_tree({u"$ rm a/Report.txt"_s, u"report 1"_s, u"report 0"_s, u"$ mv a/Sub a/Other"_s,
                         u"report *"_s, u"sub 0"_s, u"other 0"_s},
                        std::move(limits), {u"a/Report.txt"_s, u"a/Sub/Report.md"_s}, u"report"_s);
}

void IndexTest::attributes_list_only_what_they_change_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::newRow("folder touched") << QStringList{u"$ touch b"_s, u"zzz 0"_s, u"two 0"_s};
    QTest::newRow("root touched") << QStringList{u"$ touch ."_s, u"zzz 0"_s};
    QTest::newRow("mode changed, access kept")
        << QStringList{u"$ chmod 750 b && chmod 700 b/sub"_s, u"zzz 0"_s, u"two 0"_s};
    // Only what a change of access hides or reveals is listed again.
    QTest::newRow("folder made unlistable")
        << QStringList{u"$ chmod 300 b/sub"_s, u"two 1"_s, u"two 1"_s, u"one 1"_s};
    QTest::newRow("made listable again")
        << QStringList{u"$ chmod 300 b"_s, u"two 1"_s, u"$ chmod 700 b"_s, u"two 3"_s, u"two 0"_s};
}

void IndexTest::attributes_list_only_what_they_change()
{
    QFETCH(QStringList, steps);
    steps_on_start_tree(steps);
}

void IndexTest::access_and_identity_as_a_user_meets_them_data()
{
    // P/C holds the match; P's access is taken while P is already to be
    // listed again (a name replaced, a name of another case, an exchange, a
    // search stopped before it got there), so listing P again must not keep
    // C's listing: a walk can list P but no longer enter it.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<bool>("defer_watches");
    const QString taken = u"$ chmod 600 P"_s;
    QTest::newRow("access taken after a name was replaced")
        << QStringList{u"match *"_s, u"$ mv P/a.txt P/b.txt && chmod 600 P"_s, u"match *"_s, u"match *"_s}
        << false;
    QTest::newRow("access taken after a name of another case came")
        << QStringList{u"match *"_s, u"$ touch P/A.TXT && chmod 600 P"_s, u"match *"_s} << false;
    QTest::newRow("access taken after an exchange")
        << QStringList{u"match *"_s, u"swap P/a.txt P/b.txt"_s, taken, u"match *"_s} << false;
    QTest::newRow("access taken after a search stopped before it")
        << QStringList{u"$ touch P/A.TXT"_s, u"match stop 1"_s,  taken,
                       u"match *"_s,         u"$ chmod 700 P"_s, u"match *"_s}
        << false;
    QTest::newRow("access taken while listed again, watches after listing")
        << QStringList{u"$ touch P/A.TXT && chmod 600 P"_s, u"match *"_s, u"$ chmod 700 P"_s, u"match *"_s}
        << true;
    // Q's own watch is refused (no read bit) while Q/C is watched through
    // it; then C is replaced by another folder of its name. Listing Q again
    // must not keep C by name: its watch sits on the old folder, outside.
    QTest::newRow("a folder whose watch was refused keeps no replaced subfolder")
        << QStringList{u"$ mkdir -p Q/C && touch Q/C/x.txt"_s,
                       u"match * | chmod 300 Q"_s,
                       u"$ chmod 700 Q && mv Q/C $OUT/C-old && mkdir Q/C && touch Q/C/match-1.txt"_s,
                       u"match *"_s,
                       u"$ touch Q/C/match-2.txt && rm Q/C/match-1.txt"_s,
                       u"match *"_s}
        << true;
}

void IndexTest::access_and_identity_as_a_user_meets_them()
{
    QFETCH(QStringList, steps);
    QFETCH(bool, defer_watches);
    if (::geteuid() == 0)
        QSKIP("root enters and watches every folder whatever its mode; run as an ordinary user");
    finder::IndexLimits limits;
    limits.defer_watches = defer_watches;
    steps_on_start_tree(steps, limits, {u"P/a.txt"_s, u"P/b.txt"_s, u"P/C/match.txt"_s}, u"match"_s);
}

void IndexTest::folders_stamped_in_whole_seconds_are_listed_again()
{
    // An ext4 converted from ext3 keeps old inodes without the extra area
    // where a change time's nanoseconds and a birth time lie: "old" stands
    // for such a folder, its stamp cut to the second, "new" for one with
    // both. A change made between listing and watching shows in the new
    // folder's stamp; the old one's must not be trusted.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString r = dir.path();
    make_tree(r, {u"old/x.txt"_s, u"new/x.txt"_s, u"old/deeper/y.txt"_s});
    const std::string root = r.toStdString();
    let_the_clock_pass_what_was_made();

    class SmallInodes final : public finder::ChangeClock {
    public:
        explicit SmallInodes(const std::string &root) : inner_(finder::make_change_clock(root)) {}
        std::int64_t now() override { return inner_->now(); }
        std::int64_t resolution() const override { return inner_->resolution(); }
        bool was_set() override { return inner_->was_set(); }
        std::optional<finder::FolderStamp> stamp(const std::string &path) override
        {
            const std::optional<finder::FolderStamp> real = inner_->stamp(path);
            if (!real)
                return std::nullopt;
            const bool old = path.find("/old") != std::string::npos;
            const std::int64_t second = 1'000'000'000;
            return finder::trusted_stamp(
                {real->id, old ? real->changed / second * second : real->changed, !old, real->born}, true);
        }
        // Kept by their stamps, the folders of "old" are never proven.
        std::optional<finder::FolderStamp> stamp_along(const finder::FolderPath &path, bool hold) override
        {
            const std::optional<finder::FolderStamp> real = inner_->stamp_along(path, hold);
            if (!real || path.path.find("/old") != std::string_view::npos)
                return std::nullopt;
            return real;
        }
        void let_go() override { inner_->let_go(); }

    private:
        std::unique_ptr<finder::ChangeClock> inner_;
    };
    finder::IndexLimits limits;
    limits.defer_watches = true;
    limits.make_clock = [&] { return std::make_unique<SmallInodes>(root); };
    finder::IndexStore store(std::move(limits));

    const Outcome first = indexed_search(store, root, query_for(u"match"_s), 0, 0, false, [&] {
        make_tree(r, {u"old/match-old.txt"_s, u"new/match-new.txt"_s});
    });
    QVERIFY(first.completed);
    // old and old/deeper cannot be trusted; new is listed again for its change.
    QCOMPARE(first.pass_listed, std::size_t(3));
    every_query_equals_a_walk(store, root);
}

void IndexTest::folders_past_the_watches_are_proven_by_their_stamps_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<int>("share");   // watches the index may hold; 0: no share of its own
    QTest::addColumn<int>("granted"); // watches the system gives before refusing; -1: as many as asked
    // Without fine change times a folder past the watches is listed at every search.
    QTest::addColumn<bool>("stamps");
    const std::pair<const char *, Change> changes[] = {
        {"file created", Change::FileCreated},
        {"file deleted", Change::FileDeleted},
        {"renamed into a match", Change::RenamedIntoMatch},
        {"folder renamed so its files match", Change::FolderRenamedToMatch},
        {"folder created with files deep inside", Change::DeepFolderCreated},
        {"folder removed", Change::FolderRemoved},
        {"subtree moved in", Change::SubtreeMovedIn},
        {"subtree moved out", Change::SubtreeMovedOut},
        {"folder replaced by a file", Change::FolderReplacedByFile},
        {"folder made unlistable", Change::FolderMadeUnlistable},
        {"folder made listable again", Change::FolderMadeListableAgain},
        {"folder moved within the root", Change::FolderMovedWithin},
    };
    for (const auto &[name, change] : changes)
        QTest::addRow("%s, the root's watch alone", name) << change << 1 << -1 << true;
    QTest::addRow("file created, a share of three") << Change::FileCreated << 3 << -1 << true;
    QTest::addRow("folder removed, a share of three") << Change::FolderRemoved << 3 << -1 << true;
    QTest::addRow("file created, the system refusing") << Change::FileCreated << 0 << 2 << true;
    QTest::addRow("subtree moved out, the system refusing") << Change::SubtreeMovedOut << 0 << 1 << true;
    QTest::addRow("file created, without stamps") << Change::FileCreated << 1 << -1 << false;
    QTest::addRow("folder moved within, without stamps") << Change::FolderMovedWithin << 1 << -1 << false;
    QTest::addRow("file deleted, without stamps, the system refusing") << Change::FileDeleted << 0 << 1 << false;
}

void IndexTest::folders_past_the_watches_are_proven_by_their_stamps()
{
    QFETCH(Change, change);
    QFETCH(int, share);
    QFETCH(int, granted);
    QFETCH(bool, stamps);
    StartTree tree;
    if (stamps && !finder::stamps_folder_changes(tree.root))
        QSKIP("the temporary folder's file system does not stamp folder changes finely");
    // More folders than watches, below a folder made long before.
    make_tree(tree.r, {u"a/n/m/deep-match.txt"_s, u"b/sub/deeper/more/x.txt"_s});
    let_the_clock_pass_what_was_made();
    QStringList reports;
    int left = granted;
    finder::IndexLimits limits;
    limits.max_watches = std::size_t(share);
    limits.defer_watches = stamps;
    if (granted >= 0)
        limits.make_watcher = [&] { return std::make_unique<RefusingWatcher>(&left); };
    limits.report = [&](const std::string &, const std::string &why) { reports.append(QString::fromStdString(why)); };
    finder::IndexStore store(std::move(limits));

    const Outcome first = indexed_search(store, tree.root, query_for(u"match"_s));
    QVERIFY(first.completed);
    QCOMPARE(first.hits, walked_hits(tree.root, query_for(u"match"_s)));
    const auto figures = [&] {
        finder::RootIndexPtr index = store.lend(tree.root);
        const finder::IndexFigures got = index ? finder::index_figures(*index) : finder::IndexFigures{};
        store.give_back(std::move(index));
        return got;
    };
    const finder::IndexFigures built = figures();
    QVERIFY2(reports.isEmpty(), qPrintable(reports.join(u"; "_s)));
    QCOMPARE(built.watches, std::size_t(share > 0 ? share : granted)); // the root's first
    QCOMPARE(built.unwatched, std::size_t(0));
    // Every other folder but c, which cannot be listed, is kept by its
    // stamp; or, without stamps, none is.
    QCOMPARE(built.stamped, stamps ? built.folders - 1 - built.watches : 0);

    // Unchanged, every folder past the watches is proven, none listed but c,
    // which is tried again at each search; without stamps, each is listed.
    const Outcome unchanged = indexed_search(store, tree.root, query_for(u"match"_s));
    QCOMPARE(unchanged.hits, first.hits);
    QCOMPARE(unchanged.listed, stamps ? std::size_t(1) : built.folders - built.watches);
    QCOMPARE(figures().checked_last, built.stamped);

    make_change(change, tree.r, tree.outside);
    const std::vector<finder::WalkQuery> repeats = queries();
    for (std::size_t i = 0; i < repeats.size(); ++i) {
        const Outcome repeat = indexed_search(store, tree.root, repeats[i]);
        QVERIFY(repeat.indexed && repeat.completed);
        QCOMPARE(repeat.hits, walked_hits(tree.root, repeats[i]));
        if (i == 0)
            QVERIFY2(repeat.listed < built.folders, qPrintable(QString::number(repeat.listed)));
    }
    QVERIFY2(reports.isEmpty(), qPrintable(reports.join(u"; "_s)));
}

void IndexTest::watches_that_come_free_go_to_folders_kept_by_stamps()
{
    StartTree tree;
    if (!finder::stamps_folder_changes(tree.root))
        QSKIP("the temporary folder's file system does not stamp folder changes finely");
    let_the_clock_pass_what_was_made();
    int left = 1; // the root's, then another program holds the rest
    finder::IndexLimits limits;
    limits.make_watcher = [&] { return std::make_unique<RefusingWatcher>(&left); };
    QStringList reports;
    limits.report = [&](const std::string &, const std::string &why) { reports.append(QString::fromStdString(why)); };
    finder::IndexStore store(std::move(limits));
    const auto figures = [&] {
        finder::RootIndexPtr index = store.lend(tree.root);
        const finder::IndexFigures got = index ? finder::index_figures(*index) : finder::IndexFigures{};
        store.give_back(std::move(index));
        return got;
    };
    QVERIFY(indexed_search(store, tree.root, query_for(u"match"_s)).completed);
    const finder::IndexFigures stamped = figures();
    QCOMPARE(stamped.watches, std::size_t(1));
    QVERIFY(stamped.stamped > 4);

    // The other program lets its watches go; one folder changes meanwhile.
    left = 1000;
    make_change(Change::FileCreated, tree.r, tree.outside);
    const Outcome taken = indexed_search(store, tree.root, query_for(u"match"_s));
    QCOMPARE(taken.hits, walked_hits(tree.root, query_for(u"match"_s)));
    const finder::IndexFigures watched = figures();
    QCOMPARE(watched.stamped, std::size_t(0));
    QCOMPARE(watched.watches, stamped.watches + stamped.stamped);

    // From now on the watches tell: a change lists its folder, nothing is proven.
    let_the_clock_pass_what_was_made();
    make_change(Change::RenamedIntoMatch, tree.r, tree.outside);
    const Outcome after = indexed_search(store, tree.root, query_for(u"match"_s));
    QCOMPARE(after.hits, walked_hits(tree.root, query_for(u"match"_s)));
    QCOMPARE(figures().checked_last, std::size_t(0));
    QVERIFY2(reports.isEmpty(), qPrintable(reports.join(u"; "_s)));
}

void IndexTest::compaction_keeps_the_index_near_its_live_size()
{
    // Files come and go in one folder, and each search can find the new
    // ones, so that folder is listed again every time.
    QTemporaryDir dir;
    const QString r = dir.path();
    make_tree(r, many_files(4, 500));
    const std::string root = r.toStdString();
    finder::IndexLimits limits;
    limits.compact_from_bytes = 0;
    finder::IndexStore store(limits);
    const Outcome first = indexed_search(store, root, query_for(u"churn"_s));
    QVERIFY(first.completed);
    std::size_t most = 0;
    for (int round = 0; round < 30; ++round) {
        QStringList made;
        for (int i = 0; i < 300; ++i)
            made.append(u"d0/churn-%1-%2.txt"_s.arg(round).arg(i));
        make_tree(r, made);
        if (round > 0) {
            for (int i = 0; i < 300; ++i)
                QVERIFY(QFile::remove(r + u"/d0/churn-%1-%2.txt"_s.arg(round - 1).arg(i)));
        }
        const Outcome outcome = indexed_search(store, root, query_for(u"churn"_s));
        QVERIFY(outcome.completed);
        QCOMPARE(outcome.hits, walked_hits(root, query_for(u"churn"_s)));
        QVERIFY(outcome.listed >= 1);
        most = std::max(most, outcome.bytes);
        // What listing again leaves behind is at most half what is live, and
        // the arenas may hold up to twice what they use.
        QVERIFY2(outcome.bytes <= 3 * outcome.live_bytes + 4096,
                 qPrintable(
                     u"round %1: %2 held, %3 live"_s.arg(round).arg(outcome.bytes).arg(outcome.live_bytes)));
    }
    QVERIFY(most < 4 * first.bytes + 4096);
}

void IndexTest::large_drop_does_not_flood_the_queue()
{
    // More folders than the system queues notices for by default (16,384):
    // dropping them must not queue one each.
    QTemporaryDir dir, outside_dir;
    const QString r = dir.path();
    make_tree(r, {u"big/"_s, u"keep/match.txt"_s});
    for (int i = 0; i < 17000; ++i)
        QCOMPARE(::mkdir((r + u"/big/d%1"_s.arg(i)).toLocal8Bit().constData(), 0700), 0);
    make_tree(r, {u"big/d7/match-deep.txt"_s});
    const std::string root = r.toStdString();
    QStringList reports;
    finder::IndexLimits limits;
    limits.report = [&](const std::string &, const std::string &why) {
        reports.append(QString::fromStdString(why));
    };
    finder::IndexStore store(limits);
    QVERIFY(indexed_search(store, root, query_for(u"match"_s)).completed);

    QVERIFY(QDir().rename(r + u"/big"_s, outside_dir.path() + u"/big"_s));
    const Outcome after = indexed_search(store, root, query_for(u"match"_s));
    QVERIFY(after.completed);
    QCOMPARE(after.hits, walked_hits(root, query_for(u"match"_s)));
    QVERIFY2(reports.isEmpty(), qPrintable(reports.join(u"; "_s)));
    QVERIFY(after.listed <= 2);

    // Moved back, the same folders are met again: none is listed twice.
    QVERIFY(QDir().rename(outside_dir.path() + u"/big"_s, r + u"/big"_s));
    const Outcome back = indexed_search(store, root, query_for(u"match"_s));
    QCOMPARE(back.hits, walked_hits(root, query_for(u"match"_s)));
    QVERIFY2(reports.isEmpty(), qPrintable(reports.join(u"; "_s)));
    QCOMPARE(indexed_search(store, root, query_for(u"match"_s)).listed, std::size_t(0));
}

void IndexTest::stop_while_listing_again_leaves_the_folder_as_it_was()
{
    QTemporaryDir dir, outside_dir;
    const QString r = dir.path();
    make_start_tree(r, outside_dir.path());
    const std::string root = r.toStdString();
    finder::IndexStore store;
    QVERIFY(indexed_search(store, root, query_for(u"match"_s)).completed);

    // b is to be listed again; the stop lands in that very listing.
    make_tree(r, {u"b/one-more.txt"_s});
    const Outcome stopped = indexed_search(store, root, query_for(u"one"_s), 0, 1, true);
    QVERIFY(!stopped.completed);
    // What lies below b was kept: only b itself, and c, are listed next.
    const Outcome next = indexed_search(store, root, query_for(u"one"_s));
    QVERIFY(next.completed);
    QCOMPARE(next.hits, walked_hits(root, query_for(u"one"_s)));
    QCOMPARE(next.listed, std::size_t(2));
    QFile::setPermissions(r + u"/c"_s, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void IndexTest::stopped_first_walk_goes_on_where_it_stopped()
{
    QTemporaryDir dir;
    const QString r = dir.path();
    make_tree(r, many_files(30, 20));
    const std::string root = r.toStdString();
    finder::IndexStore store;

    // Stopped in the middle of the first walk: it keeps what it listed.
    const Outcome stopped = indexed_search(store, root, query_for(u"f1"_s), 0, 12);
    QVERIFY(!stopped.completed);

    // Changes in the part listed and in the part not reached.
    make_tree(r, {u"d0/f1-new.txt"_s, u"d29/f1-new.txt"_s, u"d15/extra/f1.txt"_s});
    QVERIFY(QFile::remove(r + u"/d1/f1.txt"_s));
    QVERIFY(QFile::remove(r + u"/d28/f10.txt"_s));

    const Outcome next = indexed_search(store, root, query_for(u"f1"_s));
    QVERIFY(next.completed);
    QCOMPARE(next.hits, walked_hits(root, query_for(u"f1"_s)));
    // It went on from where the first one stopped instead of starting over.
    QVERIFY(next.listed < 32u);
    const Outcome repeat = indexed_search(store, root, query_for(u"f1"_s));
    QCOMPARE(repeat.hits, next.hits);
    QCOMPARE(repeat.listed, std::size_t(0));
}

void IndexTest::after_a_stop_the_next_search_watches_as_it_lists_data()
{
    QTest::addColumn<bool>("build_ahead");
    // The user typing on: the next search is likely stopped too, and
    // watching later would cost more than watching now.
    QTest::newRow("a search stopped") << false;
    // The build at start stopped by the first search: that one lists at the
    // walk's speed and leaves the watching to after its end.
    QTest::newRow("the build at start stopped") << true;
}

void IndexTest::after_a_stop_the_next_search_watches_as_it_lists()
{
    QFETCH(bool, build_ahead);
    QTemporaryDir dir;
    const QString r = dir.path();
    make_tree(r, many_files(30, 5));
    const std::string root = r.toStdString();
    if (!finder::stamps_folder_changes(root))
        QSKIP("the temporary folder's file system does not stamp folder changes finely");
    finder::IndexStore store;
    {
        finder::RootIndexPtr index = store.lend(root);
        QVERIFY(index);
        if (build_ahead)
            finder::watch_as_it_lists(*index);
        TestLister lister(root);
        std::atomic<bool> stop{false};
        lister.stop = &stop;
        lister.stop_after = 6;
        finder::Walker walker(query_for(u"f1"_s), &finder::lower_utf8, lister);
        QVERIFY(!finder::search_index(*index, walker, lister, stop, [](std::string_view) {}, {}));
        store.give_back(std::move(index));
    }
    const Outcome next = indexed_search(store, root, query_for(u"f1"_s));
    QVERIFY(next.completed);
    QCOMPARE(next.hits, walked_hits(root, query_for(u"f1"_s)));
    QVERIFY(next.listed > 20);
    // What it listed waits for the watch pass, or was watched as it was listed.
    if (build_ahead)
        QCOMPARE(next.unwatched, next.listed);
    else
        QCOMPARE(next.unwatched, std::size_t(0));
}

void IndexTest::stop_is_as_prompt_over_the_index()
{
    QTemporaryDir dir;
    const QString r = dir.path();
    make_tree(r, many_files(10, 10));
    const std::string root = r.toStdString();
    finder::IndexStore store;
    QVERIFY(indexed_search(store, root, query_for(u"f"_s)).completed);

    // Over memory: no hit leaves after the stop (indexed_search fails on one).
    const Outcome over_memory = indexed_search(store, root, query_for(u"f"_s), 3);
    QVERIFY(!over_memory.completed);
    QCOMPARE(over_memory.hits.size(), 3);

    // While bringing the index up to date, in folders listed again and in
    // folders that appeared and are searched on their own: what was not
    // listed stays marked, so the next search is still exact.
    for (const QString &added : {u"d%1/f-new.txt"_s, u"d%1/sub-new/f-deep.txt"_s}) {
        for (int d = 0; d < 10; ++d)
            make_tree(r, {added.arg(d)});
        const Outcome updating = indexed_search(store, root, query_for(u"f"_s), 0, 3);
        QVERIFY(!updating.completed);
        QVERIFY(updating.listed <= 3u);
        const Outcome after = indexed_search(store, root, query_for(u"f"_s));
        QVERIFY(after.completed);
        QCOMPARE(after.hits, walked_hits(root, query_for(u"f"_s)));
    }
}

void IndexTest::change_between_listing_and_watch_data()
{
    // A change made in the shell after the first search listed the tree and
    // before it watched it, and how many folders watching finds changed.
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("listed_again");
    // Without root's rights a folder without its read bit cannot be watched:
    // it is looked at again at every search instead.
    QTest::addColumn<int>("listed_again_as_a_user");
    QTest::newRow("nothing") << u"true"_s << 0 << 0;
    QTest::newRow("a file's contents written") << u"echo more >> a/plain.txt"_s << 0 << 0;
    QTest::newRow("file created") << u"touch a/new-match.txt"_s << 1 << 1;
    QTest::newRow("file deleted") << u"rm a/match-one.txt"_s << 1 << 1;
    QTest::newRow("file renamed in") << u"touch $OUT/in-match.txt && mv $OUT/in-match.txt b/sub/"_s << 1 << 1;
    QTest::newRow("file renamed out") << u"mv b/sub/match.mp3 $OUT/"_s << 1 << 1;
    QTest::newRow("file renamed within") << u"mv a/plain.txt a/plain-match.txt"_s << 1 << 1;
    QTest::newRow("folder made unlistable") << u"chmod 300 b/sub"_s << 1 << 0;
    // b; its new sub is known by its file id to be another folder, and is
    // listed afresh by the next search.
    QTest::newRow("folder replaced by another of that name")
        << u"mv b/sub $OUT/old-sub && mkdir -p b/sub/deeper && touch b/sub/match-new.txt"_s << 1 << 1;
    QTest::newRow("folder made") << u"mkdir -p a/fresh/er && touch a/fresh/er/match.txt"_s << 1 << 1;
    // The root is watched before it is listed: its change comes as a notice.
    QTest::newRow("changes in three folders")
        << u"touch top-match.txt && rm a/x.txt && touch b/sub/deeper/match.txt"_s << 2 << 2;
}

void IndexTest::change_between_listing_and_watch()
{
    QFETCH(QString, change);
    QFETCH(int, listed_again);
    QFETCH(int, listed_again_as_a_user);
    const StartTree tree;
    const QString &r = tree.r, &outside = tree.outside;
    const std::string &root = tree.root;
    if (!finder::stamps_folder_changes(root))
        QSKIP("this file system does not stamp folder changes finely; folders are watched before listing");
    let_the_clock_pass_what_was_made();

    finder::IndexStore store;
    const Outcome first = indexed_search(store, root, query_for(u"match"_s), 0, 0, false, [&] {
        const QString command = u"cd '%1' && OUT='%2' && %3"_s.arg(r, outside, change);
        QCOMPARE(std::system(command.toLocal8Bit().constData()), 0);
    });
    QVERIFY(first.completed);
    QCOMPARE(first.unwatched, first.listed - 2); // all but the root and c, which cannot be listed
    QCOMPARE(first.pass_listed, std::size_t(::geteuid() == 0 ? listed_again : listed_again_as_a_user));

    every_query_equals_a_walk(store, root);
}

void IndexTest::changes_during_the_walk_are_in_the_next_search()
{
    // Listing order: the root, a, b, b/sub, b/sub/deeper, c, empty. Half way
    // through, each folder changes: those listed already and those not yet.
    const StartTree tree;
    const QString &r = tree.r;
    const std::string &root = tree.root;
    finder::IndexStore store;
    finder::RootIndexPtr index = store.lend(root);
    QVERIFY(index);
    TestLister lister(root);
    lister.during_after = 4;
    lister.during = [&] {
        make_tree(r, {u"match-root-new.txt"_s, u"a/match-a-new.txt"_s, u"b/sub/match-sub-new.txt"_s,
                      u"b/sub/deeper/match-deeper-new.txt"_s, u"empty/match-empty-new.txt"_s,
                      u"a/fresh/match-fresh.txt"_s});
        QVERIFY(QFile::remove(r + u"/b/one.txt"_s));
    };
    finder::Walker walker(query_for(u"match"_s), &finder::lower_utf8, lister);
    std::atomic<bool> stop{false};
    QVERIFY(finder::search_index(*index, walker, lister, stop, [](std::string_view) {}, {}));
    QVERIFY(finder::watch_listed_folders(*index, walker, lister, stop));
    store.give_back(std::move(index));

    every_query_equals_a_walk(store, root);
}

void IndexTest::clock_set_while_folders_wait_lists_them_again()
{
    // Listed while the clock read an hour ahead, then set back half way
    // through the watch pass, and a change made just then in the folder about
    // to be watched: it is stamped earlier than its listing and would pass
    // for older, but the setting counts every folder not yet checked as changed.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString r = dir.path();
    QStringList tree;
    for (int i = 0; i < 150; ++i)
        tree.append(u"d%1/x.txt"_s.arg(i));
    make_tree(r, tree);
    const std::string root = r.toStdString();
    bool set = false;
    std::function<void(const std::string &)> on_watch;
    finder::IndexLimits limits;
    limits.defer_watches = true;
    limits.make_clock = [&] { return std::make_unique<TestClock>(root, 3600LL * 1'000'000'000, &set); };
    limits.make_watcher = [&] { return std::make_unique<HookedWatcher>(&on_watch); };
    finder::IndexStore store(std::move(limits));

    int watches = 0;
    QString changed;
    const Outcome first = indexed_search(store, root, query_for(u"match"_s), 0, 0, false, [&] {
        on_watch = [&](const std::string &path) {
            if (++watches != 100)
                return;
            changed = QString::fromStdString(path) + u"/new-match.txt"_s;
            make_tree(r, {changed.mid(r.size() + 1)});
            set = true;
        };
    });
    on_watch = nullptr;
    QVERIFY(first.completed);
    QCOMPARE(first.unwatched, std::size_t(150));
    // The pass checks 64 folders at a time: from the batch of the 100th on,
    // every folder is listed again, and none before it.
    QCOMPARE(first.pass_listed, std::size_t(150 - 64));
    const Outcome repeat = indexed_search(store, root, query_for(u"match"_s));
    QCOMPARE(repeat.hits, walked_hits(root, query_for(u"match"_s)));
    QCOMPARE(repeat.hits, QStringList{changed});
}

void IndexTest::clock_set_forward_a_little_keeps_the_stamps()
{
#ifdef __linux__
    // A virtual machine steps its clock forward by a fraction of a
    // millisecond many times a second: that must not have every folder
    // listed again, while a setting back must still count.
    QTemporaryDir dir;
    if (!finder::stamps_folder_changes(dir.path().toStdString()))
        QSKIP("this file system's change times are not trusted here");
    const auto clock = finder::make_change_clock(dir.path().toStdString());
    const auto step = [](std::int64_t nanoseconds) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const std::int64_t to = std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec + nanoseconds;
        const timespec set{time_t(to / 1'000'000'000), long(to % 1'000'000'000)};
        return ::clock_settime(CLOCK_REALTIME, &set) == 0;
    };
    clock->was_set(); // whatever the system did before
    if (!step(2'000'000))
        QSKIP("setting the clock needs root");
    QVERIFY(!clock->was_set());
    QVERIFY(step(-2'000'000));
    QVERIFY(clock->was_set());
#else
    QSKIP("the clock is read this way on Linux only");
#endif
}

void IndexTest::mounts_below_the_root_change_only_their_folders_data()
{
    // A folder another file system is mounted on is not entered, as the walk
    // takes it; taken away, it is listed again, and with it its parent, which
    // places it. Nothing else is listed, and the index is never built anew.
    // ("term N": N folders listed from disk besides c.)
    QTest::addColumn<QStringList>("steps");
    QTest::newRow("tmpfs over a folder, then taken away")
        << QStringList{u"tmpfs b/sub"_s,  u"$ touch b/sub/two-on-tmpfs.txt"_s,
                       u"two 0"_s,        u"match 0"_s,
                       u"unbind b/sub"_s, u"two 3"_s,
                       u"two 0"_s,        u"match 0"_s};
    QTest::newRow("tmpfs over a folder of the root")
        << QStringList{u"tmpfs a"_s, u"match 0"_s, u"$ touch top-match.txt"_s, u"match 1"_s, u"unbind a"_s,
                       u"match 2"_s, u"match 0"_s};
    QTest::newRow("a mount stacked on another")
        << QStringList{u"tmpfs b/sub"_s, u"two 0"_s,        u"tmpfs b/sub"_s, u"two 0"_s, u"unbind b/sub"_s,
                       u"two 0"_s,       u"unbind b/sub"_s, u"two 3"_s,       u"two 0"_s};
    QTest::newRow("mounted anew between two searches")
        << QStringList{u"tmpfs b"_s, u"two 0"_s,    u"unbind b"_s, u"tmpfs b"_s,
                       u"two 0"_s,   u"unbind b"_s, u"two 4"_s,    u"two 0"_s};
    QTest::newRow("mounted and taken away between two searches")
        << QStringList{u"tmpfs b/sub"_s, u"unbind b/sub"_s, u"two 0"_s};
    QTest::newRow("mount inside a mount")
        << QStringList{u"tmpfs b"_s,        u"$ mkdir b/inner"_s, u"tmpfs b/inner"_s, u"two 0"_s,
                       u"unbind b/inner"_s, u"two 0"_s,           u"unbind b"_s,      u"two 4"_s};
    QTest::newRow("mount moved to another folder")
        << QStringList{u"tmpfs b/sub"_s, u"two 0"_s, u"move b/sub empty"_s, u"two 3"_s, u"unbind empty"_s,
                       u"two 2"_s,       u"two 0"_s};
    QTest::newRow("tmpfs over a folder changed meanwhile")
        << QStringList{u"tmpfs b/sub"_s,  u"$ touch b/one-match.txt && rm top.txt"_s, u"match 1"_s,
                       u"unbind b/sub"_s, u"$ touch b/sub/deeper/late-match.txt"_s,   u"match 3"_s,
                       u"match 0"_s};
    // The root's own file system at another path: the folder shows another
    // folder of it, with one watch for both paths.
    QTest::newRow("bind mount over a folder, then taken away")
        << QStringList{u"bind b/sub a"_s, u"two 3"_s,    u"two 0"_s, u"$ touch b/sub/two-both.txt"_s,
                       u"two 2"_s,        u"unbind a"_s, u"two 2"_s, u"two 0"_s};
    QTest::newRow("tmpfs over a bind mount")
        << QStringList{u"bind b/sub a"_s, u"two *"_s,    u"tmpfs a"_s, u"two 0"_s, u"unbind a"_s,
                       u"two 3"_s,        u"unbind a"_s, u"two 2"_s,   u"two 0"_s};
}

void IndexTest::mounts_below_the_root_change_only_their_folders()
{
    QFETCH(QStringList, steps);
    if (::geteuid() != 0)
        QSKIP("mounting needs root");
    QStringList reports;
    finder::IndexLimits limits;
    limits.report = [&](const std::string &, const std::string &why) {
        reports.append(QString::fromStdString(why));
    };
    steps_on_start_tree(steps, std::move(limits));
    QCOMPARE(reports, QStringList{});
}

void IndexTest::mount_that_comes_and_goes_while_folders_wait_lists_them_afresh()
{
    // Mounted over a folder before the pass watches it, gone again before
    // the next search reads the mount table: the folder was watched and
    // listed through the mount, and nothing in the table tells. What the
    // pass touched is listed afresh; the index is not built anew.
    if (::geteuid() != 0)
        QSKIP("bind mounts need root");
    const StartTree tree;
    const QString &r = tree.r;
    const std::string &root = tree.root;
    QStringList reports;
    finder::IndexLimits limits;
    limits.defer_watches = true;
    limits.report = [&](const std::string &, const std::string &why) {
        reports.append(QString::fromStdString(why));
    };
    finder::IndexStore store(std::move(limits));
    Mounts mounts;
    QVERIFY(indexed_search(store, root, query_for(u"match"_s), 0, 0, false, [&] {
                QVERIFY(mounts.bind(r + u"/b"_s, r + u"/a"_s));
            }).completed);
    QVERIFY(mounts.unmount(r + u"/a"_s));
    QVERIFY(QFile::remove(r + u"/a/match-one.txt"_s));

    every_query_equals_a_walk(store, root);
    QCOMPARE(reports, QStringList{});
}

void IndexTest::mount_during_a_search_lists_afresh_what_it_listed_data()
{
    QTest::addColumn<bool>("stays");
    QTest::newRow("mounted and taken away during it") << false;
    QTest::newRow("mounted during it, there after") << true;
}

void IndexTest::mount_during_a_search_lists_afresh_what_it_listed()
{
    // The search lists b/sub again for the file that appeared there, and a
    // tmpfs comes over it just before: what it lists is the tmpfs. Gone
    // before the next search, it leaves no trace in the mount table; still
    // there, the table tells. Either way the next search equals a walk, and
    // lists afresh no more than b/sub and c, which the search touched.
    QFETCH(bool, stays);
    if (::geteuid() != 0)
        QSKIP("mounting needs root");
    const StartTree tree;
    const QString &r = tree.r;
    const std::string &root = tree.root;
    QStringList reports;
    finder::IndexLimits limits;
    limits.defer_watches = false;
    limits.report = [&](const std::string &, const std::string &why) {
        reports.append(QString::fromStdString(why));
    };
    finder::IndexStore store(std::move(limits));
    QVERIFY(indexed_search(store, root, query_for(u"match"_s)).completed);
    make_tree(r, {u"b/sub/new-match.txt"_s});
    Mounts mounts;
    const Outcome during = indexed_search(store, root, query_for(u"match"_s), 0, 0, false, {},
                                          [&] { QVERIFY(mounts.tmpfs(r + u"/b/sub"_s)); });
    QVERIFY(during.completed);
    QCOMPARE(during.listed, std::size_t(2));
    if (!stays)
        QVERIFY(mounts.unmount(r + u"/b/sub"_s));

    const Outcome next = indexed_search(store, root, query_for(u"match"_s));
    QVERIFY(next.completed);
    QCOMPARE(next.hits, walked_hits(root, query_for(u"match"_s)));
    // b/sub and its folder deeper, and c; covered, nothing but c.
    QCOMPARE(next.listed, std::size_t(stays ? 1 : 3));
    if (stays) {
        QVERIFY(mounts.unmount(r + u"/b/sub"_s));
        const Outcome after = indexed_search(store, root, query_for(u"match"_s));
        QCOMPARE(after.hits, walked_hits(root, query_for(u"match"_s)));
        QCOMPARE(after.listed, std::size_t(4)); // b, b/sub, deeper and c
    }
    every_query_equals_a_walk(store, root);
    QCOMPARE(reports, QStringList{});
}

void IndexTest::fallbacks_walk_and_build_anew_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("reason");
    QTest::newRow("too many changes waiting") << u"overflow"_s << u"more changes than can wait"_s;
    QTest::newRow("mount at the root") << u"mount"_s << u"mounted or unmounted"_s;
    QTest::newRow("root replaced") << u"root"_s << u"the root itself went away"_s;
}

void IndexTest::fallbacks_walk_and_build_anew()
{
    QFETCH(QString, cause);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString r = dir.path() + u"/root"_s;
    make_tree(r, many_files(5, 5));
    const std::string root = r.toStdString();
    QStringList reports;
    finder::IndexLimits limits;
    limits.max_waiting_changes = 20;
    limits.report = [&](const std::string &, const std::string &why) {
        reports.append(QString::fromStdString(why));
    };
    finder::IndexStore store(limits);
    const Outcome first = indexed_search(store, root, query_for(u"f"_s));
    QVERIFY(first.completed);

    if (cause == u"overflow") {
        QStringList many;
        for (int i = 0; i < 40; ++i)
            many.append(u"d2/f-more-%1.txt"_s.arg(i));
        make_tree(r, many);
    } else if (cause == u"mount") {
        store.mounts_changed({finder::MountEntry{999999, 0, 0, "/", root}});
        make_tree(r, {u"d3/f-under-mount.txt"_s});
    } else {
        QVERIFY(QDir().rename(r, dir.path() + u"/old"_s));
        make_tree(r, {u"d0/f-new-root.txt"_s});
    }

    const Outcome after = indexed_search(store, root, query_for(u"f"_s));
    QVERIFY(after.indexed);
    QVERIFY(after.completed);
    QCOMPARE(after.hits, walked_hits(root, query_for(u"f"_s)));
    QCOMPARE(reports.size(), 1);
    QVERIFY2(reports.first().contains(reason), qPrintable(reports.first()));
    // Built anew: every folder was listed again.
    QCOMPARE(after.listed, std::size_t(QDir(r).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size() + 1));
    // And kept up to date again from there.
    QCOMPARE(indexed_search(store, root, query_for(u"f"_s)).listed, std::size_t(0));
}

void IndexTest::limits_leave_the_root_to_the_walk_data()
{
    QTest::addColumn<int>("max_watches");
    QTest::addColumn<int>("budget_bytes");
    QTest::addColumn<QString>("reason");
    // The budget runs out part way: the rest is walked in the same order.
    // Memory is held by the page, so the tree is large enough for a few.
    QTest::newRow("memory budget") << 0 << 16384 << u"memory"_s;
}

void IndexTest::limits_leave_the_root_to_the_walk()
{
    QFETCH(int, max_watches);
    QFETCH(int, budget_bytes);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString r = dir.path();
    make_tree(r, many_files(8, 300));
    make_tree(r, {u"d3/inner/f-deep.txt"_s, u"d5/a/b/f-deeper.txt"_s});
    const std::string root = r.toStdString();
    QStringList reports;
    finder::IndexLimits limits;
    limits.max_watches = std::size_t(max_watches);
    if (budget_bytes > 0)
        limits.budget_bytes = std::size_t(budget_bytes);
    limits.report = [&](const std::string &, const std::string &why) {
        reports.append(QString::fromStdString(why));
    };
    int resumed = 0;
    limits.resumed = [&](const std::string &) { ++resumed; };
    finder::IndexStore store(limits);

    const Outcome first = indexed_search(store, root, query_for(u"f"_s));
    QVERIFY(first.completed);
    QVERIFY(first.listed > 1); // the index had got under way
    QCOMPARE(first.hits, walked_hits(root, query_for(u"f"_s)));
    QCOMPARE(reports.size(), 1);
    QVERIFY2(reports.first().contains(reason), qPrintable(reports.first()));
    // The next search is walked, without a word more.
    QVERIFY(!store.lend(root));
    QCOMPARE(reports.size(), 1);

    // Once the cause is gone, a later search indexes the root again and says so.
    for (const QString &name : QDir(r).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (name != u"d0"_s)
            QVERIFY(QDir(r + u'/' + name).removeRecursively());
    }
    Outcome again;
    for (int search = 0; search < 8 && !again.indexed; ++search)
        again = indexed_search(store, root, query_for(u"f"_s));
    QVERIFY(again.indexed);
    QCOMPARE(again.hits, walked_hits(root, query_for(u"f"_s)));
    const Outcome kept = indexed_search(store, root, query_for(u"f"_s));
    QVERIFY(kept.indexed);
    QCOMPARE(kept.listed, std::size_t(0));
    QCOMPARE(reports.size(), 1);
    QCOMPARE(resumed, 1);
}

void IndexTest::window_answers_from_the_index()
{
    // The worker with an index: same hits as without, and the index comes back.
    QTemporaryDir dir;
    const QString r = dir.path();
    make_tree(r, {u"one/match.txt"_s, u"two/x-match.md"_s, u"two/no.txt"_s});
    finder::IndexStore store;
    for (int round = 0; round < 2; ++round) {
        SearchThread worker(u"MATCH"_s, r);
        worker.use_index(store.lend(r.toStdString()));
        QStringList hits;
        connect(&worker, &SearchThread::resultFound, this, [&](const QString &path) { hits.append(path); });
        QSignalSpy finished(&worker, &SearchThread::finished);
        worker.start();
        QVERIFY(finished.wait(20000));
        worker.wait();
        QCoreApplication::processEvents();
        QCOMPARE(hits, walked_hits(r.toStdString(), query_for(u"match"_s)));
        QCOMPARE(hits.size(), 2 + round);
        finder::RootIndexPtr back = worker.take_index();
        QVERIFY(back);
        // The second search lists only the folder that changed.
        QCOMPARE(finder::index_figures(*back).listed_last, round == 0 ? std::size_t(3) : std::size_t(1));
        store.give_back(std::move(back));
        if (round == 0)
            make_tree(r, {u"two/late-match.txt"_s});
    }
}

void IndexTest::window_gives_a_walks_hits_once_access_is_taken_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("a name replaced") << u"mv P/a.txt P/b.txt && chmod 600 P"_s;
    QTest::newRow("a name of another case") << u"touch P/A.TXT && chmod 600 P"_s;
}

void IndexTest::window_gives_a_walks_hits_once_access_is_taken()
{
    // The same as access_and_identity_as_a_user_meets_them's first rows, as
    // a user meets it: searches typed into the window, answered by its worker.
    QFETCH(QString, change);
    if (::geteuid() == 0)
        QSKIP("root enters every folder whatever its mode; run as an ordinary user");
    QTemporaryDir cwd, dir;
    QVERIFY(cwd.isValid() && dir.isValid());
    QVERIFY(QDir::setCurrent(cwd.path())); // the window writes its settings there
    const QString r = dir.path();
    make_tree(r, {u"P/a.txt"_s, u"P/b.txt"_s, u"P/C/match.txt"_s, u"top-match.txt"_s});
    const std::string root = r.toStdString();
    MainWindow w;
    w.filter_system_files_checkbox->setChecked(false);
    w.disk_selector->addItem(r);
    w.disk_selector->setCurrentText(r);
    QStringList shown;
    const auto search = [&] {
        w.search_box->setText(u"match"_s);
        w.search_timer->stop();
        w.start_search();
        QTRY_VERIFY_WITH_TIMEOUT(w.progress_bar->maximum() == 1 && w.progress_bar->value() == 1, 60000);
        shown.clear();
        for (int i = 0; i < w.result_list->count(); ++i)
            shown.append(w.result_list->item(i)->data(Qt::UserRole).toString());
    };
    const QStringList walked = walked_hits(root, query_for(u"match"_s));
    for (int round = 0; round < 2; ++round) {
        search();
        QCOMPARE(shown, walked);
    }
    QCOMPARE(std::system(u"cd '%1' && %2"_s.arg(r, change).toLocal8Bit().constData()), 0);
    search();
    const QStringList after = shown;
    QCOMPARE(std::system(u"chmod 700 '%1/P'"_s.arg(r).toLocal8Bit().constData()), 0);
    // P is listed but cannot be entered: C and its match are out of reach.
    QCOMPARE(after, QStringList{r + u"/top-match.txt"_s});
    search();
    QCOMPARE(shown, walked_hits(root, query_for(u"match"_s)));
}

void IndexTest::worker_watches_after_finished_unheard()
{
    // Past finished the worker watches what it listed: the window hears
    // nothing more, and a stop ends it with the index as true as before.
    QTemporaryDir dir;
    const QString r = dir.path();
    QStringList tree;
    for (int i = 0; i < 60; ++i)
        tree.append(u"f%1/g%2/file-%3.txt"_s.arg(i % 12).arg(i).arg(i % 3 == 0 ? u"match"_s : u"x"_s));
    make_tree(r, tree);
    const std::string root = r.toStdString();
    const QStringList walked = walked_hits(root, query_for(u"match"_s));
    finder::IndexStore store;
    for (const bool stop_at_once : {false, true}) {
        SearchThread worker(u"match"_s, r);
        worker.deliver_in_batches(8);
        worker.use_index(store.lend(root));
        QStringList hits;
        int hits_at_finished = -1;
        connect(&worker, &SearchThread::hitsFound, this, [&](const SearchThread::Hits &batch) {
            for (const SearchThread::Hit &hit : batch)
                hits.append(QString::fromUtf8(hit.folder + hit.name));
            worker.hits_delivered();
        });
        QSignalSpy finished(&worker, &SearchThread::finished);
        connect(&worker, &SearchThread::finished, this, [&] {
            hits_at_finished = int(hits.size());
            if (stop_at_once)
                worker.stop();
        });
        worker.start();
        QVERIFY(finished.wait(20000));
        QVERIFY(worker.wait(20000));
        QCoreApplication::processEvents();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(int(hits.size()), hits_at_finished);
        QCOMPARE(hits, walked);
        finder::RootIndexPtr back = worker.take_index();
        QVERIFY(back);
        if (!stop_at_once) {
            QCOMPARE(finder::index_figures(*back).unwatched, std::size_t(0));
            QCOMPARE(finder::index_figures(*back).watches, std::size_t(1 + 12 + 60));
        }
        store.give_back(std::move(back));
        make_tree(r, {u"f1/g1/late-match.txt"_s});
        const QStringList now = walked_hits(root, query_for(u"match"_s));
        QCOMPARE(indexed_search(store, root, query_for(u"match"_s)).hits, now);
        QVERIFY(QFile::remove(r + u"/f1/g1/late-match.txt"_s));
    }
}

void IndexTest::real_mount_below_the_root_costs_its_folder()
{
    // The system's own tmpfs over a folder holding a hit, then taken away,
    // with the mount table read as each search is handed its index.
    if (::geteuid() != 0)
        QSKIP("mounting needs root");
    QTemporaryDir dir;
    const QString r = dir.path();
    make_tree(r, {u"mnt/under.txt"_s, u"mnt/deep/er.txt"_s, u"top.txt"_s, u"other/o.txt"_s});
    const std::string root = r.toStdString();
    QStringList reports;
    finder::IndexLimits limits;
    limits.report = [&](const std::string &, const std::string &why) {
        reports.append(QString::fromStdString(why));
    };
    finder::IndexStore store(limits);
    QVERIFY(indexed_search(store, root, query_for(u"txt"_s)).completed);

    const QByteArray mount_point = (r + u"/mnt"_s).toLocal8Bit();
    if (std::system(("mount -t tmpfs finder-test '" + mount_point + "' 2>/dev/null").constData()) != 0)
        QSKIP("no tmpfs mount here");
    make_tree(r, {u"mnt/on-tmpfs.txt"_s});
    const Outcome mounted = indexed_search(store, root, query_for(u"txt"_s));
    const QStringList walked_mounted = walked_hits(root, query_for(u"txt"_s));
    const bool unmounted = std::system(("umount '" + mount_point + "'").constData()) == 0;
    QCOMPARE(mounted.hits, walked_mounted);
    QCOMPARE(mounted.listed, std::size_t(0));
    QVERIFY(unmounted);
    const Outcome after = indexed_search(store, root, query_for(u"txt"_s));
    QCOMPARE(after.hits, walked_hits(root, query_for(u"txt"_s)));
    QCOMPARE(after.listed, std::size_t(3)); // the root, which places it, mnt and deep
    QCOMPARE(indexed_search(store, root, query_for(u"txt"_s)).listed, std::size_t(0));
    QCOMPARE(reports, QStringList{});
}

void IndexTest::real_mount_over_the_root_builds_anew()
{
    // Mounted over the root itself, and taken away: what the root is
    // changed, each time, so the index is built anew.
    if (::geteuid() != 0)
        QSKIP("mounting needs root");
    QTemporaryDir dir;
    const QString r = dir.path() + u"/root"_s;
    make_tree(r, {u"under/match.txt"_s, u"match-top.txt"_s});
    const std::string root = r.toStdString();
    QStringList reports;
    finder::IndexLimits limits;
    limits.report = [&](const std::string &, const std::string &why) {
        reports.append(QString::fromStdString(why));
    };
    finder::IndexStore store(limits);
    QVERIFY(indexed_search(store, root, query_for(u"match"_s)).completed);
    Mounts mounts;
    if (!mounts.tmpfs(r))
        QSKIP("no tmpfs mount here");
    make_tree(r, {u"on-tmpfs-match.txt"_s});
    const Outcome mounted = indexed_search(store, root, query_for(u"match"_s));
    QCOMPARE(mounted.hits, walked_hits(root, query_for(u"match"_s)));
    QCOMPARE(reports.size(), 1);
    QVERIFY(mounts.unmount(r));
    const Outcome after = indexed_search(store, root, query_for(u"match"_s));
    QCOMPARE(after.hits, walked_hits(root, query_for(u"match"_s)));
    QCOMPARE(reports.size(), 2);
    QVERIFY2(reports.last().contains(u"mounted"_s), qPrintable(reports.last()));
}

QTEST_MAIN(IndexTest)
#include "tst_index.moc"
