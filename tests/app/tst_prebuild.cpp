// The chosen root's index built from the moment the window shows: unseen by
// the window, stopped by the first search, which goes on from what it listed
// and answers as a walk does, built again for another drive, stopped by
// closing.

#include "../search/treebuilder.h"
#include "app/mainwindow.h"
#include "index/nameindex.h"
#include "results/draggablelistwidget.h"
#include "search/driveroots.h"
#include "search/indexprebuild.h"
#include "search/searchthread.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDirIterator>
#include <QEventLoop>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <sys/stat.h>

#include <atomic>
#include <memory>

using namespace Qt::StringLiterals;

#define WAIT_UNTIL_FULL(w)                                                                                   \
    QTRY_VERIFY_WITH_TIMEOUT((w).progress_bar->maximum() == 1 && (w).progress_bar->value() == 1, 60000)

namespace {

// Folders at three depths, each with files of kinds the system-file filter
// keeps and drops, in both cases and in Chinese.
QStringList tree_paths()
{
    QStringList paths;
    for (int t = 0; t < 12; ++t) {
        for (int s = 0; s < 5; ++s) {
            const QString folder = u"top%1/sub%2/"_s.arg(t).arg(s);
            for (int f = 0; f < 3; ++f) {
                paths.append(folder + u"report%1.txt"_s.arg(f));
                paths.append(folder + u"Notes%1.md"_s.arg(f));
                paths.append(folder + u"picture%1.JPG"_s.arg(f));
                paths.append(folder + u"tool%1.exe"_s.arg(f));
            }
            paths.append(folder + u"报告.txt"_s);
        }
        paths.append(u"top%1/sub0/deep/REPORT-deep.txt"_s.arg(t));
        paths.append(u"top%1/empty/"_s.arg(t));
    }
    paths.append(u"report at the root.txt"_s);
    return paths;
}

int folders_in_tree()
{
    QSet<QString> folders;
    for (const QString &path : tree_paths()) {
        QString folder = path.endsWith(u'/') ? path.chopped(1) : path.section(u'/', 0, -2);
        while (!folder.isEmpty()) {
            folders.insert(folder);
            folder = folder.section(u'/', 0, -2);
        }
    }
    return int(folders.size()) + 1; // and the root
}

// Files and folders below root, as the index counts what it keeps.
std::size_t entries_below(const QString &root)
{
    std::size_t entries = 0;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++entries;
    }
    return entries;
}

// The hits of a walk without an index, as the worker reports them.
QStringList walk_hits(const QString &root, const QString &term, bool filter)
{
    SearchThread walk(term, root, std::nullopt, filter);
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

// Until the window is exposed and the pass of the event loop after that has
// run, where its build starts.
bool settle(MainWindow &w)
{
    if (!QTest::qWaitForWindowExposed(&w))
        return false;
    QEventLoop loop;
    QTimer::singleShot(0, &loop, &QEventLoop::quit);
    loop.exec();
    return true;
}

// Waits for the window's build to end by itself and be released; false when
// none runs or it did not end.
bool wait_until_built(MainWindow &w)
{
    const IndexPrebuild *build = w.index_prebuild();
    if (!build)
        return false;
    QEventLoop loop;
    bool ended = false;
    QObject::connect(build, &QObject::destroyed, &loop, [&] {
        ended = true;
        loop.quit();
    });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    return ended && !w.index_prebuild();
}

// What the window's store holds of root, lent and handed back at once.
std::optional<finder::IndexFigures> figures_of(MainWindow &w, const QString &root)
{
    if (!w.index_store())
        return std::nullopt;
    finder::RootIndexPtr index = w.index_store()->lend(root.toStdString());
    if (!index)
        return std::nullopt;
    const finder::IndexFigures figures = finder::index_figures(*index);
    w.index_store()->give_back(std::move(index));
    return figures;
}

// Holds the first build that gets to a chosen moment until it is released or stopped.
class Hold {
public:
    // After its listed-th folder; 0: once everything is listed, before the watches.
    void arm(std::size_t listed)
    {
        IndexPrebuild::set_listing_hook(
            [this, listed](std::size_t count, bool all_listed, const std::atomic<bool> &stop) {
                const bool here = listed == 0 ? all_listed : (!all_listed && count == listed);
                if (!here || held_.exchange(true))
                    return;
                reached_.release();
                while (!stop.load() && !go_.tryAcquire(1, 10)) {
                }
            });
    }
    bool reached() { return reached_.tryAcquire(1, 60000); }
    void release() { go_.release(); }

private:
    QSemaphore reached_, go_;
    std::atomic<bool> held_{false};
};

struct FileState {
    ino_t inode = 0;
    timespec changed{};
    QByteArray bytes;
    bool operator==(const FileState &o) const
    {
        return inode == o.inode && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec && bytes == o.bytes;
    }
};

// The settings file is written aside and renamed over the old one, so each
// write gives it a new inode.
FileState state_of(const QString &path)
{
    FileState state;
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) == 0) {
        state.inode = st.st_ino;
        state.changed = st.st_ctim;
    }
    QFile file(path);
    if (file.open(QIODevice::ReadOnly))
        state.bytes = file.readAll();
    return state;
}

} // namespace

class PrebuildTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void start_up_shows_nothing_and_builds_the_root();
    void search_at_any_moment_of_the_build_data();
    void search_at_any_moment_of_the_build();
    void another_drive_is_built_and_a_file_type_builds_nothing();
    void closing_during_the_build_stops_it();
    void empty_box_starts_no_search();
    void root_without_an_index_is_not_built();

private:
    std::unique_ptr<MainWindow> shown_window();

    std::unique_ptr<QTemporaryDir> cwd_, a_, b_;
    std::unique_ptr<Hold> hold_;
};

void PrebuildTest::init()
{
    cwd_ = std::make_unique<QTemporaryDir>();
    a_ = std::make_unique<QTemporaryDir>();
    b_ = std::make_unique<QTemporaryDir>();
    QVERIFY(cwd_->isValid() && a_->isValid() && b_->isValid());
    QVERIFY(QDir::setCurrent(cwd_->path()));
    make_tree(a_->path(), tree_paths());
    make_tree(b_->path(), many_files(30, 20));
    finder::override_drive_roots(QStringList{a_->path(), b_->path()});
    hold_ = std::make_unique<Hold>();
}

void PrebuildTest::cleanup()
{
    IndexPrebuild::set_listing_hook({});
    finder::override_drive_roots(std::nullopt);
    hold_.reset();
}

std::unique_ptr<MainWindow> PrebuildTest::shown_window()
{
    auto w = std::make_unique<MainWindow>();
    w->show();
    if (!settle(*w))
        return nullptr;
    return w;
}

void PrebuildTest::start_up_shows_nothing_and_builds_the_root()
{
    auto w = std::make_unique<MainWindow>();
    // No settings file: the defaults are applied, and written, before the show.
    const QString settings = cwd_->filePath(u"settings.json"_s);
    const FileState written = state_of(settings);
    QVERIFY(!written.bytes.isEmpty());
    QSignalSpy inserted(w->result_list->model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy cleared(w->result_list->model(), &QAbstractItemModel::modelReset);
    QSignalSpy bar_moved(w->progress_bar, &QProgressBar::valueChanged);
    QVERIFY(!w->index_prebuild());

    w->show();
    QVERIFY(!w->index_prebuild()); // not before the window is painted
    QVERIFY(settle(*w));
    QVERIFY(w->index_prebuild());
    QCOMPARE(w->index_prebuild()->root, a_->path());
    QVERIFY(!w->search_thread);
    QVERIFY(wait_until_built(*w));

    QVERIFY(!w->search_thread);
    QCOMPARE(w->result_list->count(), 0);
    QCOMPARE(inserted.count(), 0);
    QCOMPARE(cleared.count(), 0);
    QCOMPARE(bar_moved.count(), 0);
    QCOMPARE(w->progress_bar->minimum(), 0);
    QCOMPARE(w->progress_bar->maximum(), 100);
    QCOMPARE(w->progress_bar->value(), -1);
    QVERIFY(state_of(settings) == written);

    // All of it listed and watched, handed back to the store.
    const auto figures = figures_of(*w, a_->path());
    QVERIFY(figures);
    QCOMPARE(figures->entries, entries_below(a_->path()));
    QCOMPARE(figures->folders, std::size_t(folders_in_tree()));
    QCOMPARE(figures->unwatched, std::size_t(0));

    // Idle, nothing starts again.
    QCoreApplication::processEvents();
    QVERIFY(!w->index_prebuild());
    QVERIFY(!w->search_thread);

    // Closing writes the settings, as it always does.
    QVERIFY(w->close());
    QVERIFY(!(state_of(settings) == written));
}

namespace {
enum Moment { BeforeItStarts, TypedBeforeItStarts, AtFolder, AllListed, AfterItsEnd };
}

void PrebuildTest::search_at_any_moment_of_the_build_data()
{
    QTest::addColumn<int>("moment");
    QTest::addColumn<int>("folder"); // the folder listed when the search starts, for AtFolder

    QTest::newRow("before it starts") << int(BeforeItStarts) << 0;
    QTest::newRow("typed before it starts, after the pause") << int(TypedBeforeItStarts) << 0;
    QTest::newRow("right away, at the root") << int(AtFolder) << 1;
    // A few moments part way, the same in every run.
    QRandomGenerator random(20261217);
    for (int i = 0; i < 4; ++i) {
        const int folder = random.bounded(2, folders_in_tree());
        QTest::addRow("part way, after folder %d", folder) << int(AtFolder) << folder;
    }
    QTest::newRow("all listed, watches not yet set") << int(AllListed) << 0;
    QTest::newRow("after its end") << int(AfterItsEnd) << 0;
}

void PrebuildTest::search_at_any_moment_of_the_build()
{
    QFETCH(int, moment);
    QFETCH(int, folder);
    const QString root = a_->path();
    if (moment == AtFolder)
        hold_->arm(std::size_t(folder));
    else if (moment == TypedBeforeItStarts)
        hold_->arm(2); // until the search stops it
    else if (moment == AllListed)
        hold_->arm(0);

    auto w = std::make_unique<MainWindow>();
    w->show();
    const bool filter = w->filter_system_files_checkbox->isChecked();
    if (moment == BeforeItStarts) {
        w->search_box->setText(u"report"_s);
        w->search_timer->stop();
        w->start_search();
        QVERIFY(settle(*w));
        QVERIFY(!w->index_prebuild()); // a search runs: nothing to build beside it
    } else if (moment == TypedBeforeItStarts) {
        // The pause is the build's until the search it ends begins.
        QSignalSpy fired(w->search_timer, &QTimer::timeout);
        w->search_box->setText(u"report"_s);
        QVERIFY(settle(*w));
        QVERIFY(w->index_prebuild());
        QVERIFY(!w->search_thread);
        QVERIFY(fired.wait(5000));
        QVERIFY(!w->index_prebuild());
        QVERIFY(w->search_thread);
    } else {
        QVERIFY(settle(*w));
        QVERIFY(w->index_prebuild());
        if (moment == AfterItsEnd) {
            QVERIFY(wait_until_built(*w));
            QCOMPARE(figures_of(*w, root)->unwatched, std::size_t(0));
        } else {
            QVERIFY(hold_->reached());
            hold_->release();
        }
        w->search_box->setText(u"report"_s);
        w->search_timer->stop();
        w->start_search();
        // Stopped and waited for before the search's worker was made.
        QVERIFY(!w->index_prebuild());
        QVERIFY(w->search_thread);
    }
    WAIT_UNTIL_FULL(*w);
    QCOMPARE(list_hits(*w), walk_hits(root, u"report"_s, filter));
    QVERIFY(list_hits(*w).size() > 100);

    // And a search over what the two of them built, by path.
    w->search_box->setText(u"SUB3"_s);
    w->search_timer->stop();
    w->start_search();
    WAIT_UNTIL_FULL(*w);
    QCOMPARE(list_hits(*w), walk_hits(root, u"sub3"_s, filter));
    QVERIFY(!w->index_prebuild());
}

void PrebuildTest::another_drive_is_built_and_a_file_type_builds_nothing()
{
    const QString a = a_->path(), b = b_->path();
    hold_->arm(3); // the first drive's build is held part way
    auto w = shown_window();
    QVERIFY(w);
    QVERIFY(w->index_prebuild());
    QCOMPARE(w->index_prebuild()->root, a);
    QVERIFY(hold_->reached());

    w->disk_selector->setCurrentIndex(1);
    QVERIFY(w->index_prebuild());
    QCOMPARE(w->index_prebuild()->root, b);
    QVERIFY(wait_until_built(*w));
    const auto built_b = figures_of(*w, b);
    QVERIFY(built_b);
    QCOMPARE(built_b->entries, entries_below(b));
    QCOMPARE(built_b->unwatched, std::size_t(0));
    // The first drive kept what it had listed when it was stopped.
    const auto part_a = figures_of(*w, a);
    QVERIFY(part_a);
    QVERIFY(part_a->entries > 0);
    QVERIFY(part_a->entries < entries_below(a));

    // Back to the first drive: its build goes on from there to the end.
    w->disk_selector->setCurrentIndex(0);
    QVERIFY(w->index_prebuild());
    QCOMPARE(w->index_prebuild()->root, a);
    QVERIFY(wait_until_built(*w));
    const auto built_a = figures_of(*w, a);
    QVERIFY(built_a);
    QCOMPARE(built_a->entries, entries_below(a));
    QCOMPARE(built_a->unwatched, std::size_t(0));
    QVERIFY(figures_of(*w, b)); // both within the budget

    // Another file type is the same root: nothing is built again.
    w->file_type_selector->setCurrentIndex(1);
    QVERIFY(!w->index_prebuild());
    QVERIFY(!w->search_thread);
    QCOMPARE(w->result_list->count(), 0);

    w->search_box->setText(u"report"_s);
    w->search_timer->stop();
    w->start_search();
    WAIT_UNTIL_FULL(*w);
    QCOMPARE(list_hits(*w), walk_hits(a, u"report"_s, w->filter_system_files_checkbox->isChecked()));
    QVERIFY(!list_hits(*w).isEmpty());
    QVERIFY(!w->index_prebuild());
}

void PrebuildTest::closing_during_the_build_stops_it()
{
    // Held until it is stopped: a close that waited for its end would never return.
    hold_->arm(5);
    auto w = shown_window();
    QVERIFY(w);
    QVERIFY(w->index_prebuild());
    QVERIFY(hold_->reached());
    QVERIFY(w->close());
    QVERIFY(!w->index_prebuild());
    QVERIFY(!w->search_thread);
    const auto figures = figures_of(*w, a_->path());
    QVERIFY(figures);
    QVERIFY(figures->entries > 0);
    QVERIFY(figures->entries < entries_below(a_->path()));
    QVERIFY(QFile::exists(cwd_->filePath(u"settings.json"_s)));

    // A window closed before it was painted builds nothing either.
    auto closed = std::make_unique<MainWindow>();
    closed->show();
    QVERIFY(closed->close());
    QCoreApplication::processEvents();
    QVERIFY(!closed->index_prebuild());
}

void PrebuildTest::empty_box_starts_no_search()
{
    auto w = shown_window();
    QVERIFY(w);
    QVERIFY(wait_until_built(*w));
    QSignalSpy fired(w->search_timer, &QTimer::timeout);
    w->search_box->setText(u"r"_s);
    w->search_box->setText(QString());
    QVERIFY(fired.wait(5000));
    QVERIFY(!w->search_thread);
    QVERIFY(!w->index_prebuild());
    QCOMPARE(w->result_list->count(), 0);
    QCOMPARE(w->progress_bar->value(), -1);

    // Nor does a drive picked with the box empty: only the build.
    w->disk_selector->setCurrentIndex(1);
    QVERIFY(!w->search_thread);
    QVERIFY(w->index_prebuild());
    QVERIFY(wait_until_built(*w));
    QVERIFY(!w->search_thread);
    QCOMPARE(w->progress_bar->value(), -1);
}

void PrebuildTest::root_without_an_index_is_not_built()
{
    // Nothing there: the store lends no index, and a search walks.
    const QString missing = cwd_->filePath(u"no such drive"_s);
    finder::override_drive_roots(QStringList{missing});
    auto w = shown_window();
    QVERIFY(w);
    QCOMPARE(w->disk_selector->currentText(), missing);
    QVERIFY(!w->index_prebuild());
    w->search_box->setText(u"x"_s);
    w->search_timer->stop();
    w->start_search();
    WAIT_UNTIL_FULL(*w);
    QCOMPARE(w->result_list->count(), 0);
}

QTEST_MAIN(PrebuildTest)
#include "tst_prebuild.moc"
