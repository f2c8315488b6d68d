// The walk, the worker and the window's search control.

#include "app/mainwindow.h"
#include "paths/pathrules.h"
#include "paths/utf8.h"
#include "results/draggablelistwidget.h"
#include "search/driveroots.h"
#include "search/filetypes.h"
#include "search/searchthread.h"
#include "treebuilder.h"
#include "walk/walker.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSemaphore>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <tuple>

using namespace Qt::StringLiterals;

// Waits until the bar shows full: the current search has finished.
#define WAIT_UNTIL_FULL(w)                                                                                   \
    QTRY_VERIFY_WITH_TIMEOUT((w).progress_bar->maximum() == 1 && (w).progress_bar->value() == 1, 60000)
using finder::EntryKind;

namespace {

// A listing the test dictates, so order and failures are exact.
class FakeLister : public finder::DirLister {
public:
    // One scripted folder. The entries stay in a vector because tests compare the walk's order
    // with the order written here.
    struct Folder {
        std::vector<std::pair<std::string, EntryKind>> entries;
        // When set, list() still hands over the scripted entries and only then reports failure,
        // like a read that breaks off after some names.
        bool fails_part_way = false;
    };

    // Answers from the script instead of the disk. An unknown path fails with nothing added, while
    // a folder marked fails_part_way fails with its entries already in out, so a caller has to
    // judge by the return value and not by what out holds.
    bool list(const std::string &path, finder::DirListing &out) override
    {
        // Recorded before the lookup, so attempts on folders that cannot be listed show up in
        // listed too.
        listed.push_back(path);
        // Entries left in out from an earlier call would otherwise mix with this folder's.
        out.clear();
        const auto it = folders.find(path);
        if (it == folders.end())
            return false;
        for (const auto &[name, kind] : it->second.entries)
            out.add(name, kind);
        return !it->second.fails_part_way;
    }

    // Keyed by the full path the walker asks for, such as "/r/D1" with no separator at the end. A
    // folder missing here counts as one that cannot be listed.
    std::map<std::string, Folder> folders;
    // The paths asked for, in call order and with repeats kept, so a test can prove both the route
    // of the walk and that a folder was never touched.
    std::vector<std::string> listed;
};

// Runs one whole walk over the scripted folders and returns the hits in the order reported.
// Nothing sets stop here, so completed tells whether the walk itself counts its run as finished.
// Hits are read as UTF-8, which would turn bad bytes into U+FFFD, so names that are not UTF-8 are
// tested elsewhere.
QStringList walk(finder::DirLister &lister, const std::string &root, finder::WalkQuery query,
                 bool *completed = nullptr)
{
    QStringList hits;
    std::atomic<bool> stop{false};
    finder::Walker walker(std::move(query), &finder::lower_utf8, lister);
    const bool done = walker.run(root, stop, [&](std::string_view path) {
        hits.append(QString::fromUtf8(path.data(), qsizetype(path.size())));
    });
    if (completed)
        *completed = done;
    return hits;
}

// A default query has an empty term, no type list and no whitelist, so it lets through each entry
// the walk treats as a file.
finder::WalkQuery everything()
{
    return {};
}

// Reads the whitelist off a worker that is never started, so the filter rows test the same list
// the real search uses and need no second copy of it.
std::vector<std::string> whitelist()
{
    std::vector<std::string> out;
    // The loop binds to a data member of the temporary worker, which keeps that worker alive until
    // the loop ends. Going through a function that returns a reference into it would not.
    for (const QString &ext : SearchThread(u""_s, u""_s).allowed_extensions)
        out.push_back(ext.toStdString());
    return out;
}

// Collects a worker's hits until its own finished arrives.
QStringList run_worker(SearchThread &worker, bool *finished_once = nullptr)
{
    // The receiver belongs to the calling thread while the worker emits from its own, so each hit
    // arrives as a queued call. The list is therefore touched by one thread alone and needs no
    // lock.
    QStringList hits;
    QObject receiver;
    QObject::connect(&worker, &SearchThread::resultFound, &receiver,
                     [&](const QString &path) { hits.append(path); });
    // Set up before start(), since a walk over a missing root can finish before the next line
    // runs.
    QSignalSpy finished(&worker, &SearchThread::finished);
    worker.start();
    // Waiting on the spy runs this thread's event loop, and that is what lets the queued hits
    // land. A plain worker.wait() here would leave them in the queue.
    const bool arrived = finished.wait(60000);
    worker.wait();
    // Takes in calls still queued once the thread has ended, so a late hit or a second finished
    // signal is seen before the results are judged.
    QCoreApplication::processEvents();
    // False on a timeout and also when finished came twice. Callers read it after the helper
    // returns, because a check inside would not end their own test.
    if (finished_once)
        *finished_once = arrived && finished.count() == 1;
    return hits;
}

// Drops duplicates along with the order. Tests that must notice a path reported twice compare the
// list's size as well.
QSet<QString> as_set(const QStringList &list)
{
    return QSet<QString>(list.begin(), list.end());
}

// Removes a tree too deep for path-based removal, one descriptor at a time.
void remove_deep(int parent_fd, const char *name)
{
    // O_DIRECTORY and O_NOFOLLOW make the open fail on files and on links, so a link is unlinked
    // itself and its target is never entered.
    const int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        unlinkat(parent_fd, name, 0);
        return;
    }
    // These are the two names the deep tree is built from. Where a level lacks one, both the open
    // and the unlink fail, and the result is ignored.
    for (const char *child : {"d", "leaf.txt"})
        remove_deep(fd, child);
    close(fd);
    unlinkat(parent_fd, name, AT_REMOVEDIR);
}

// Removes what stands under name in the folder at parent_fd, by descriptors,
// so paths longer than the system opens are no obstacle.
void remove_at(int parent_fd, const char *name)
{
    // As in remove_deep, the flags send files and links to the plain unlink below. Here the
    // children's names are read from the folder, since the trees differ from level to level.
    const int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        unlinkat(parent_fd, name, 0);
        return;
    }
    // Names are gathered and the stream closed before going deeper. That keeps one descriptor per
    // level open instead of two, and nothing is deleted from a folder while it is being read.
    std::vector<std::string> names;
    // fdopendir takes over the descriptor it is given and closedir closes it. A duplicate goes in,
    // so fd stays valid for removing the children.
    if (DIR *dir = fdopendir(fcntl(fd, F_DUPFD_CLOEXEC, 0))) {
        while (const dirent *d = readdir(dir)) {
            // Following "." or ".." would send the recursion back into this folder or up into its
            // parent.
            if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
                names.emplace_back(d->d_name);
        }
        closedir(dir);
    }
    for (const std::string &child : names)
        remove_at(fd, child.c_str());
    close(fd);
    // AT_REMOVEDIR works on an empty folder only, so this has to come after the children are gone.
    unlinkat(parent_fd, name, AT_REMOVEDIR);
}

int open_descriptors()
{
    // Linux lists a process's descriptors here as links. QDir::System is needed because links to
    // pipes and sockets lead to no ordinary file and would be left out. Reading the folder takes a
    // descriptor of its own, which counts as well, so compare two results with each other and do
    // not rely on one alone.
    return int(
        QDir(u"/proc/self/fd"_s).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

// A listing's entries, in an order that does not depend on the listing's.
std::vector<std::tuple<std::string, EntryKind, bool>> entries_of(const finder::DirListing &listing)
{
    // Names are copied into strings so the result does not depend on the listing staying alive.
    // Sorting by name, then kind, then link flag makes two listings equal when they hold the same
    // entries, whatever order the system returned them in.
    std::vector<std::tuple<std::string, EntryKind, bool>> out;
    for (const auto &e : listing.entries())
        out.emplace_back(std::string(listing.name(e)), e.kind, e.link);
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

// Qt Test runs the private slots as tests, in the order declared. A slot ending in _data fills the
// table for the slot of the same name, which then runs once per row. A helper placed in that
// section would be run as a test, which is why window_on is declared outside it.
class SearchTest : public QObject {
    Q_OBJECT

private slots:
    void init();

    // The walk
    void walk_lists_files_before_subfolders_in_listing_order();
    void unlistable_folder_contributes_nothing();
    void stop_ends_the_walk_at_once();
    void matching_data();
    void matching();
    void real_tree_links_and_kinds();
    void unreadable_folder_is_skipped_silently_data();
    void unreadable_folder_is_skipped_silently();
    void very_deep_tree_ends_without_exhausting_the_stack();
    void deep_tree_is_walked_in_order_within_the_path_limit_data();
    void deep_tree_is_walked_in_order_within_the_path_limit();
    void folders_listed_in_any_order_list_as_by_their_paths_data();
    void folders_listed_in_any_order_list_as_by_their_paths();
    void folder_turned_into_a_link_after_its_parent_was_listed_is_not_followed();
    void hostile_names_and_links();
    void folder_deleted_while_walking_is_skipped();
    void folder_of_200000_files();
    void path_decoding_data();
    void path_decoding();

    // The worker
    void worker_lower_cases_the_term_and_carries_the_whitelist();
    void worker_on_missing_root_finishes_at_once_data();
    void worker_on_missing_root_finishes_at_once();
    void stopped_worker_emits_nothing_more();
    void flow_control_pauses_the_walk_until_hits_are_taken();

    // Labels and roots
    void parse_file_type_data();
    void parse_file_type();
    void letter_roots_keep_existing_drives_in_order();
    void mount_roots_list_real_file_systems();
    void parent_folder_data();
    void parent_folder();

    // The window's search control
    void search_fills_the_list_and_the_bar_goes_busy_then_full();
    void typing_starts_one_search_after_the_pause();
    void enter_searches_at_once_and_again_when_the_timer_fires();
    void emptied_box_clears_and_stops_a_running_search();
    void blank_term_is_searched();
    void selector_change_saves_and_searches_only_with_text();
    void filter_change_saves_and_always_restarts();
    void stale_deliveries_of_a_replaced_worker_are_dropped();
    void search_without_a_root_ends_at_once_with_a_full_bar();
    void closing_stops_a_running_search();
    void closing_within_the_typing_pause_starts_nothing();

private:
    // A window whose drive selector offers root, in a working directory of its own.
    std::unique_ptr<MainWindow> window_on(const QString &root);

    // Working directory of the current test, where the window's settings.json ends up. Replacing
    // it deletes the previous test's folder, so no saved settings carry over.
    std::unique_ptr<QTemporaryDir> cwd_;
};

// Qt Test calls this before each test and before each data row, and a failed check here skips that
// test. The old folder is deleted while the process still stands in it, which Linux allows, and
// setCurrent then moves to the new one.
void SearchTest::init()
{
    cwd_ = std::make_unique<QTemporaryDir>();
    QVERIFY(cwd_->isValid());
    QVERIFY(QDir::setCurrent(cwd_->path()));
}

void SearchTest::walk_lists_files_before_subfolders_in_listing_order()
{
    FakeLister lister;
    // D1 stands between two files, and below it E1 stands before g1. A walk that entered folders
    // as it met them would report g1 before f2 and h1 before g1, so the expected order cannot come
    // out by luck.
    lister.folders["/r"] = {{{"f1", EntryKind::File},
                             {"D1", EntryKind::Folder},
                             {"f2", EntryKind::File},
                             {"link", EntryKind::Skip},
                             {"D2", EntryKind::Folder}}};
    lister.folders["/r/D1"] = {{{"E1", EntryKind::Folder}, {"g1", EntryKind::File}}};
    lister.folders["/r/D1/E1"] = {{{"h1", EntryKind::File}}};
    lister.folders["/r/D2"] = {{{"k1", EntryKind::File}}};

    bool completed = false;
    const QStringList hits = walk(lister, "/r", everything(), &completed);
    // Reaching the end without a stop counts as completed.
    QVERIFY(completed);
    QCOMPARE(hits, (QStringList{u"/r/f1"_s, u"/r/f2"_s, u"/r/D1/g1"_s, u"/r/D1/E1/h1"_s, u"/r/D2/k1"_s}));
    // Depth first: D1 is finished, including E1, before D2 is listed. The entry of kind Skip is
    // neither asked for here nor reported above.
    QCOMPARE(lister.listed, (std::vector<std::string>{"/r", "/r/D1", "/r/D1/E1", "/r/D2"}));
}

void SearchTest::unlistable_folder_contributes_nothing()
{
    FakeLister lister;
    // "gone" has no script of its own, so listing it fails outright, while "bad" fails after
    // handing over its entries. "ok" comes last to show that the walk carries on past both.
    lister.folders["/r"] = {
        {{"bad", EntryKind::Folder}, {"gone", EntryKind::Folder}, {"ok", EntryKind::Folder}}};
    // A listing that breaks off after some entries drops the whole folder.
    lister.folders["/r/bad"] = {{{"seen.txt", EntryKind::File}, {"deeper", EntryKind::Folder}}, true};
    // Scripted so that entering it would succeed. If the walk used the broken listing of "bad",
    // inner.txt would appear among the hits and this path in listed.
    lister.folders["/r/bad/deeper"] = {{{"inner.txt", EntryKind::File}}};
    lister.folders["/r/ok"] = {{{"fine.txt", EntryKind::File}}};

    bool completed = false;
    QCOMPARE(walk(lister, "/r", everything(), &completed), QStringList{u"/r/ok/fine.txt"_s});
    // Folders that fail to list do not make the walk incomplete. Of the cases tested here, a stop
    // alone does that.
    QVERIFY(completed);
    QCOMPARE(lister.listed, (std::vector<std::string>{"/r", "/r/bad", "/r/gone", "/r/ok"}));
}

void SearchTest::stop_ends_the_walk_at_once()
{
    // Three files and a subfolder give the walk two ways to run on after a stop: to the next file
    // of the same folder, and down into "sub".
    FakeLister lister;
    lister.folders["/r"] = {
        {{"a", EntryKind::File}, {"b", EntryKind::File}, {"c", EntryKind::File}, {"sub", EntryKind::Folder}}};
    lister.folders["/r/sub"] = {{{"d", EntryKind::File}}};

    std::atomic<bool> stop{false};
    QStringList hits;
    finder::Walker walker(everything(), &finder::lower_utf8, lister);
    const bool completed = walker.run("/r", stop, [&](std::string_view path) {
        hits.append(QString::fromUtf8(path.data(), qsizetype(path.size())));
        // Set from inside the report of "b", so the walk has to look at the flag between two files
        // of one folder. A check made once per folder would let "c" through.
        if (hits.size() == 2)
            stop = true;
    });
    QVERIFY(!completed);
    QCOMPARE(hits, (QStringList{u"/r/a"_s, u"/r/b"_s}));
    // Only the root was listed, so "sub" was not even opened after the stop.
    QCOMPARE(lister.listed.size(), 1u);
}

void SearchTest::matching_data()
{
    // Each row is a single file in a single folder, and that folder is the root of the walk. The
    // term is sought in the lower-cased full path, root included, not just in the name.
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("term");      // already lower-cased, as the worker hands it over
    QTest::addColumn<QStringList>("types"); // "*" alone: no type filter
    QTest::addColumn<bool>("filter");
    QTest::addColumn<bool>("hit");

    const QStringList any{u"*"_s};
    QTest::newRow("name, any case") << u"/r"_s << u"XABCX.TXT"_s << u"abc"_s << any << false << true;
    QTest::newRow("no match") << u"/r"_s << u"x.bin"_s << u"zz"_s << any << false << false;
    // The name has no "d", so the hit has to come from the root's own part of the path.
    QTest::newRow("term in the root") << u"/data"_s << u"x.bin"_s << u"d"_s << any << false << true;
    QTest::newRow("separator matches all") << u"/r"_s << u"x"_s << u"/"_s << any << false << true;
    // With "/" as the root the path has to come out as "/x". The test builds its expected path the
    // same way, so a doubled separator fails here.
    QTest::newRow("root / itself") << u"/"_s << u"x"_s << u"/"_s << any << false << true;
    QTest::newRow("term in a folder name")
        << u"/r/Projects"_s << u"a.bin"_s << u"proj"_s << any << false << true;
    QTest::newRow("term across the separator")
        << u"/r/ab"_s << u"cd.bin"_s << u"b/cd"_s << any << false << true;
    QTest::newRow("separator then name") << u"/r"_s << u"xy"_s << u"r/x"_s << any << false << true;
    // The path is "/r/ab/cd". It contains "b/cd" but not "ax/cd", so finding "cd" in the name is
    // not enough.
    QTest::newRow("folder-qualified term, wrong folder")
        << u"/r/ab"_s << u"cd"_s << u"ax/cd"_s << any << false << false;
    // Blanks in the term count: "abc " is not in "/r/abc.txt", and a search that trimmed the term
    // would find it.
    QTest::newRow("trailing blank must stand there")
        << u"/r"_s << u"abc.txt"_s << u"abc "_s << any << false << false;
    QTest::newRow("trailing blank found") << u"/r"_s << u"abc .txt"_s << u"abc "_s << any << false << true;
    QTest::newRow("leading blank") << u"/r"_s << u"x abc.txt"_s << u" abc"_s << any << false << true;
    QTest::newRow("chinese") << u"/r"_s << u"年度报告.docx"_s << u"报告"_s << any << false << true;
    // Lower-casing has to cover more than ASCII, for names here and for folders two rows below.
    QTest::newRow("unicode lower-casing") << u"/r"_s << u"ÄRGER.txt"_s << u"ärger"_s << any << false << true;
    QTest::newRow("greek capitals") << u"/r"_s << u"ΣΟΦΙΑ.txt"_s << u"σοφια"_s << any << false << true;
    QTest::newRow("non-ascii folder") << u"/r/Ärger"_s << u"x.bin"_s << u"ärger/x"_s << any << false << true;
    QTest::newRow("empty term matches every candidate")
        << u"/r"_s << u"any"_s << u""_s << any << false << true;

    // From here the term is empty and matches everything, so the whitelist alone decides each row.
    QTest::newRow("filter: no extension") << u"/r"_s << u"README"_s << u""_s << any << true << false;
    QTest::newRow("filter: trailing dot") << u"/r"_s << u"name."_s << u""_s << any << true << false;
    // A dot at the front starts a hidden name, not an extension. ".txt" is refused although that
    // extension is on the whitelist.
    QTest::newRow("filter: only a leading dot") << u"/r"_s << u".txt"_s << u""_s << any << true << false;
    QTest::newRow("filter: only leading dots") << u"/r"_s << u"..txt"_s << u""_s << any << true << false;
    // .flac, .mkv and .wmv are on the whitelist but in none of the type labels, so these three
    // rows fail if the two lists are ever merged into one.
    QTest::newRow("filter: .FLAC") << u"/r"_s << u"x.FLAC"_s << u""_s << any << true << true;
    QTest::newRow("filter: .mkv") << u"/r"_s << u"x.mkv"_s << u""_s << any << true << true;
    QTest::newRow("filter: .wmv") << u"/r"_s << u"x.wmv"_s << u""_s << any << true << true;
    // U+212A lower-cases to a plain "k", so the extension becomes ".mkv". Lower-casing ASCII
    // letters alone would miss it.
    QTest::newRow("filter: kelvin sign lower-cases to k")
        << u"/r"_s << u"x.M\u212AV"_s << u""_s << any << true << true;
    QTest::newRow("filter: .exe") << u"/r"_s << u"setup.exe"_s << u""_s << any << true << false;
    // The last dot of the path belongs to the folder. The extension has to be taken from the name
    // "b", which has none.
    QTest::newRow("filter: dotted folder, plain name")
        << u"/r/a.txt"_s << u"b"_s << u""_s << any << true << false;
    QTest::newRow("no filter: no extension") << u"/r"_s << u"README"_s << u""_s << any << false << true;

    // The extension starts at the last dot, so this name counts as ".gz" and not as ".tar.gz".
    QTest::newRow("type: last extension only")
        << u"/r"_s << u"archive.tar.gz"_s << u""_s << QStringList{u".gz"_s} << false << true;
    QTest::newRow("type: capitals") << u"/r"_s << u"PHOTO.JPG"_s << u""_s << QStringList{u".jpg"_s} << false
                                    << true;
    QTest::newRow("type: other") << u"/r"_s << u"a.txt"_s << u""_s << QStringList{u".jpg"_s} << false
                                 << false;
    QTest::newRow("type and filter both pass")
        << u"/r"_s << u"a.mp3"_s << u""_s << QStringList{u".mp3"_s} << true << true;
    // Type list and whitelist are separate conditions and both must hold. ".xyz" is asked for by
    // type but is not on the whitelist.
    QTest::newRow("type passes, filter does not")
        << u"/r"_s << u"a.xyz"_s << u""_s << QStringList{u".xyz"_s} << true << false;
    // The other way round: ".flac" is on the whitelist, but the label at index 3 names .mp3, .wav
    // and .ogg only.
    QTest::newRow("filter passes, type does not")
        << u"/r"_s << u"a.flac"_s << u"a"_s
        << finder::extensions_of_label(finder::file_type_labels()[3]).value() << true << false;
}

void SearchTest::matching()
{
    QFETCH(QString, folder);
    QFETCH(QString, name);
    QFETCH(QString, term);
    QFETCH(QStringList, types);
    QFETCH(bool, filter);
    QFETCH(bool, hit);

    FakeLister lister;
    lister.folders[folder.toStdString()] = {{{name.toStdString(), EntryKind::File}}};
    finder::WalkQuery query;
    query.term = term.toStdString();
    // The marker "*" leaves file_extensions unset, which means no type filter at all. An empty
    // list would be something else: a filter that is present but names no type.
    if (types != QStringList{u"*"_s}) {
        query.file_extensions.emplace();
        for (const QString &t : types)
            query.file_extensions->push_back(t.toStdString());
    }
    if (filter)
        query.allowed_extensions = whitelist();

    const QStringList hits = walk(lister, folder.toStdString(), query);
    // The root "/" already ends in a separator, so the name follows it directly: "/x", not "//x".
    const QString path = folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
    // Comparing the whole list also catches a hit reported twice or under a differently spelt
    // path.
    QCOMPARE(hits, hit ? QStringList{path} : QStringList{});
}

void SearchTest::real_tree_links_and_kinds()
{
    QTemporaryDir dir;
    const QString r = dir.path();
    make_tree(r, {u"a.txt"_s, u"with blank.txt"_s, u"中文名.txt"_s, u"UPPER.TXT"_s, u"trailing."_s,
                  u"sub/b.txt"_s, u"sub/deeper/c.txt"_s, u"empty/"_s});
    // QFile::link takes the target first and the name of the link second. The three links cover a
    // folder, a file and a target that does not exist. The last two are expected as hits and the
    // first is not.
    QVERIFY(QFile::link(r + u"/sub"_s, r + u"/link_to_sub"_s));
    QVERIFY(QFile::link(r + u"/a.txt"_s, r + u"/link_to_file"_s));
    QVERIFY(QFile::link(r + u"/missing"_s, r + u"/dangling"_s));

    SearchThread worker(u""_s, r);
    bool finished_once = false;
    const QStringList hits = run_worker(worker, &finished_once);
    QVERIFY(finished_once);

    const QSet<QString> expected{
        r + u"/a.txt"_s,     r + u"/with blank.txt"_s, r + u"/中文名.txt"_s,       r + u"/UPPER.TXT"_s,
        r + u"/trailing."_s, r + u"/sub/b.txt"_s,      r + u"/sub/deeper/c.txt"_s, r + u"/link_to_file"_s,
        r + u"/dangling"_s};
    QCOMPARE(as_set(hits), expected);
    QCOMPARE(hits.size(), expected.size()); // nothing twice: the link to sub is not entered

    // Every file of a folder comes before anything below it.
    const qsizetype first_below =
        std::min(hits.indexOf(r + u"/sub/b.txt"_s), hits.indexOf(r + u"/sub/deeper/c.txt"_s));
    // A missing path would have index -1 and pass this check. The set comparison above has already
    // shown that each of these was found.
    for (const QString &top : {u"/a.txt"_s, u"/link_to_file"_s, u"/dangling"_s, u"/trailing."_s})
        QVERIFY2(hits.indexOf(r + top) < first_below, qPrintable(top));
    QVERIFY(hits.indexOf(r + u"/sub/b.txt"_s) < hits.indexOf(r + u"/sub/deeper/c.txt"_s));

    // Through the system-file filter only the whitelisted extensions remain.
    SearchThread filtered(u"T"_s, r, std::nullopt, true);
    // The capital "T" also checks that the worker lower-cases its term. "trailing." and
    // "link_to_file" contain a "t" as well, so it is the whitelist that removes them.
    QCOMPARE(as_set(run_worker(filtered)),
             (QSet<QString>{r + u"/a.txt"_s, r + u"/with blank.txt"_s, r + u"/中文名.txt"_s,
                            r + u"/UPPER.TXT"_s, r + u"/sub/b.txt"_s, r + u"/sub/deeper/c.txt"_s}));
}

void SearchTest::unreadable_folder_is_skipped_silently_data()
{
    // The mode of "closed", which holds y.txt and inner/z.txt: listing it
    // needs its read bit, entering what it holds its execute bit.
    QTest::addColumn<int>("mode");
    // Paths below the root that must be reported beside top.txt and open/x.txt, which are expected
    // in each row.
    QTest::addColumn<QStringList>("found");
    const QStringList nothing;
    const QStringList names{u"/closed/y.txt"_s};
    const QStringList all{u"/closed/y.txt"_s, u"/closed/inner/z.txt"_s};
    QTest::newRow("0000: skipped") << 0000 << nothing;
    QTest::newRow("0100: entered, not listed") << 0100 << nothing;
    QTest::newRow("0300: entered, not listed") << 0300 << nothing;
    // Read permission alone gives up the names and no more. y.txt is reported although nothing in
    // the folder can be opened, and inner cannot be entered, so z.txt stays unseen.
    QTest::newRow("0400: names listed, nothing entered") << 0400 << names;
    QTest::newRow("0600: names listed, nothing entered") << 0600 << names;
    // Reading and entering are enough. The write bit makes no difference to a walk, so 0500 and
    // 0700 give the same result.
    QTest::newRow("0500: walked") << 0500 << all;
    QTest::newRow("0700: walked") << 0700 << all;
}

void SearchTest::unreadable_folder_is_skipped_silently()
{
    QFETCH(int, mode);
    QFETCH(QStringList, found);
    QTemporaryDir dir;
    const QString r = dir.path();
    make_tree(r, {u"top.txt"_s, u"open/x.txt"_s, u"closed/y.txt"_s, u"closed/inner/z.txt"_s});
    // The child below gives up root's rights: what it walks must be open to others.
    QCOMPARE(::chmod(QFile::encodeName(r).constData(), 0755), 0);
    // This has to come before "closed" gets its final mode. Without execute permission there, an
    // ordinary user could no longer reach inner to change it.
    for (const QString &sub : {u"/open"_s, u"/closed/inner"_s})
        QCOMPARE(::chmod(QFile::encodeName(r + sub).constData(), 0755), 0);
    // The child will run as this user, so the owner bits in the row's mode are the ones that apply
    // to it.
    if (::geteuid() == 0)
        QCOMPARE(::chown(QFile::encodeName(r + u"/closed"_s).constData(), 65534, 65534), 0);
    QCOMPARE(::chmod(QFile::encodeName(r + u"/closed"_s).constData(), mode_t(mode)), 0);

    // Permissions do not bind root, so as root the walk runs in a child that
    // gave up its rights, as the owner of "closed".
    int pipe_fds[2];
    // The child has its own copy of memory after the fork, so its hits have to come back through a
    // pipe.
    QCOMPARE(pipe(pipe_fds), 0);
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        close(pipe_fds[0]);
        // The group goes first: once setuid has given up root, changing the group would be
        // refused. Exit status 2 keeps a failure here apart from a walk that did not complete.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        const std::string root = r.toStdString();
        auto lister = finder::make_platform_lister(root);
        std::atomic<bool> stop{false};
        finder::Walker walker({}, &finder::lower_utf8, *lister);
        const bool done = walker.run(root, stop, [&](std::string_view path) {
            std::string line(path);
            // Separates the hits for the split at the end. None of the names built above contains
            // a newline.
            line.push_back('\n');
            (void)!write(pipe_fds[1], line.data(), line.size());
        });
        // Unlike exit, _exit skips exit handlers and the flushing of buffers copied from the
        // parent, so the test program's own cleanup and output do not happen twice.
        _exit(done ? 0 : 1);
    }
    // The pipe reports its end only when no write end is open any more. With this copy left open
    // the read loop below would wait forever.
    close(pipe_fds[1]);
    QByteArray output;
    char buffer[4096];
    // Read to the end before waiting for the child. The other way round, a child blocked on a full
    // pipe and a parent waiting for its exit would hold each other up.
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, n);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Put back before the result is checked, because a failed check returns at once and the
    // temporary folder could then not be removed by an ordinary user.
    QCOMPARE(::chmod(QFile::encodeName(r + u"/closed"_s).constData(), 0700), 0);

    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    QSet<QString> expected{r + u"/top.txt"_s, r + u"/open/x.txt"_s};
    for (const QString &relative : found)
        expected.insert(r + relative);
    QCOMPARE(as_set(QString::fromUtf8(output).split(u'\n', Qt::SkipEmptyParts)), expected);
}

void SearchTest::very_deep_tree_ends_without_exhausting_the_stack()
{
    // In memory where possible: ten thousand folders cost a disk real time.
    QTemporaryDir dir(QFileInfo(u"/dev/shm"_s).isWritable() ? u"/dev/shm/deep-XXXXXX"_s : QString());
    // Kept open for the whole test, so the removal can start from this descriptor and needs no
    // path.
    const int top = open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(top >= 0);
    // Deeper than any path the system can open: descend by descriptors.
    constexpr int kDepth = 10000;
    // The loop closes fd at each step. Working on a duplicate leaves top open for the removal.
    int fd = dup(top);
    for (int depth = 1; depth <= kDepth; ++depth) {
        // The file is made before the next "d". At depth 3 two folders have been entered, so it
        // lies at /d/d/leaf.txt. At depth 10000 it lies below 9999 folders, about 20,000 bytes
        // down and far past PATH_MAX.
        if (depth == 3 || depth == kDepth)
            close(openat(fd, "leaf.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        QCOMPARE(mkdirat(fd, "d", 0755), 0);
        const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(next >= 0);
        // The parent is given up once its child is open, so building the tree holds the same few
        // descriptors at any depth.
        close(fd);
        fd = next;
    }
    close(fd);

    SearchThread worker(u"leaf"_s, dir.path());
    bool finished_once = false;
    const QStringList hits = run_worker(worker, &finished_once);
    remove_deep(top, "d");
    close(top);

    QVERIFY(finished_once);
    // Only the shallow leaf is demanded. Whether the one past the path limit is reported is left
    // open here; what matters is that the walk ends normally.
    QVERIFY(hits.contains(dir.path() + u"/d/d/leaf.txt"_s));
}

void SearchTest::deep_tree_is_walked_in_order_within_the_path_limit_data()
{
    // With one-letter names 300 levels add 600 bytes, so depth is tested apart from path length.
    // With names of 100 bytes 60 levels add 6060 bytes, which passes the 4096 of Linux after
    // roughly 40 levels.
    QTest::addColumn<int>("levels");
    QTest::addColumn<int>("name_size");
    // Deeper than the lister keeps parents open for: below that it goes on by paths.
    QTest::newRow("300 levels") << 300 << 1;
    // Past PATH_MAX within a few dozen levels, where each folder is opened
    // from its open parent by name: the limit of the path holds to the byte.
    QTest::newRow("long names past PATH_MAX") << 60 << 100;
}

void SearchTest::deep_tree_is_walked_in_order_within_the_path_limit()
{
    QFETCH(int, levels);
    QFETCH(int, name_size);
    QTemporaryDir dir(QFileInfo(u"/dev/shm"_s).isWritable() ? u"/dev/shm/deep-XXXXXX"_s : QString());
    const std::string root = QFile::encodeName(dir.path()).toStdString();
    const int top = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(top >= 0);

    // A chain of levels; each holds a file, the next level and side folders
    // with a file: one named after the level, and where a name can make
    // them so, one whose path is one byte short of PATH_MAX and one exactly
    // PATH_MAX long. Files and side folders are named apart from level to
    // level, so a folder opened in the wrong parent shows.
    const std::string name(std::size_t(name_size), 'd');
    std::vector<std::string> chain;                  // files the walk must report, level by level
    std::vector<std::pair<int, std::string>> beside; // the same in side folders, with their level
    std::string path = root;
    // A duplicate again, so that top outlives the descent and serves for the removal.
    int fd = dup(top);
    for (int level = 1; level <= levels; ++level) {
        QCOMPARE(mkdirat(fd, name.c_str(), 0755), 0);
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
        QVERIFY(fd >= 0);
        path += '/' + name;
        const std::string file = "f" + std::to_string(level) + ".txt";
        close(openat(fd, file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        // The limit applies to the folder's path, not the file's: a folder can be listed while its
        // path and the closing null fit in PATH_MAX. A file in it may have a longer path and is
        // still expected.
        if (path.size() < PATH_MAX)
            chain.push_back(path + '/' + file);
        std::vector<std::string> sides{"s" + std::to_string(level)};
        for (const std::size_t size : {std::size_t(PATH_MAX) - 1, std::size_t(PATH_MAX)}) {
            // The first test keeps the unsigned subtraction from wrapping and the name from being
            // empty; the second keeps it within what a single name may hold. With a path of 4060
            // bytes the names come out 34 and 35 bytes long, giving paths of 4095 and 4096.
            if (size > path.size() + 1 && size - path.size() - 1 <= NAME_MAX)
                sides.emplace_back(size - path.size() - 1, 'p');
        }
        for (const std::string &side : sides) {
            QCOMPARE(mkdirat(fd, side.c_str(), 0755), 0);
            const int side_fd = openat(fd, side.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            QVERIFY(side_fd >= 0);
            close(openat(side_fd, "x.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
            close(side_fd);
            // Of the two folders made to measure, the one at PATH_MAX - 1 must be walked and the
            // one at PATH_MAX must not, so its file is left out of the expected hits.
            if (path.size() + 1 + side.size() < PATH_MAX)
                beside.emplace_back(level, path + '/' + side + "/x.txt");
        }
    }
    close(fd);

    // Taken with top already open and before the lister exists, so the differences below are down
    // to the walk alone.
    const int descriptors_before = open_descriptors();
    int most_open = 0;
    std::vector<std::string> hits;
    bool completed = false;
    {
        // The inner scope destroys the walker and the lister before the descriptors are counted
        // again, so whatever they should release is released by then.
        auto lister = finder::make_platform_lister(root);
        std::atomic<bool> stop{false};
        finder::Walker walker({}, &finder::lower_utf8, *lister);
        completed = walker.run(root, stop, [&](std::string_view hit) {
            hits.emplace_back(hit);
            // Counted at each hit, in the middle of the walk, because a count taken afterwards
            // could not show how many folders were held open on the way down.
            most_open = std::max(most_open, open_descriptors());
        });
    }
    const int descriptors_after = open_descriptors();
    // Done before the checks, since a failed one returns at once and would leave behind a tree
    // whose paths are too long to remove by name.
    remove_at(top, name.c_str());
    close(top);

    QVERIFY(completed);
    std::vector<std::string> expected = chain;
    for (const auto &[level, file] : beside)
        expected.push_back(file);
    std::vector<std::string> sorted_hits = hits;
    std::sort(sorted_hits.begin(), sorted_hits.end());
    std::sort(expected.begin(), expected.end());
    // Sorted lists are compared, not sets, so a file reported twice fails as well.
    QVERIFY(sorted_hits == expected);
    // A folder's files come before anything below it.
    std::map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < hits.size(); ++i)
        position[hits[i]] = i;
    // Each chain entry is the file one level above the next, so this one pass proves the order all
    // the way down.
    for (std::size_t i = 1; i < chain.size(); ++i)
        QVERIFY(position[chain[i - 1]] < position[chain[i]]);
    // Levels count from 1 and chain from 0. The index is valid because a side folder is expected
    // only where its path is under PATH_MAX, and the shorter path of its level then put an entry
    // into chain too.
    for (const auto &[level, file] : beside)
        QVERIFY(position[chain[std::size_t(level) - 1]] < position[file]);
    // Open descriptors do not grow with the depth, and none stays open.
    QVERIFY2(most_open - descriptors_before < 150,
             qPrintable(QString::number(most_open - descriptors_before)));
    // Equal counts show that the lister closed what it opened. top is open at both points and
    // cancels out.
    QCOMPARE(descriptors_after, descriptors_before);
}

void SearchTest::folders_listed_in_any_order_list_as_by_their_paths_data()
{
    QTest::addColumn<bool>("trailing_separator");
    QTest::newRow("root as a folder's path") << false;
    QTest::newRow("root ending in a separator, as / does") << true;
}

void SearchTest::folders_listed_in_any_order_list_as_by_their_paths()
{
    QFETCH(bool, trailing_separator);
    QTemporaryDir dir;
    const QString r = dir.path();
    make_tree(r, {u"top.txt"_s, u"alpha/a.txt"_s, u"alpha/beta/b.txt"_s, u"alpha/beta/gamma/c.txt"_s,
                  u"alpha/beta/gamma/delta/d.txt"_s, u"alpha/beta2/b2.txt"_s, u"xray/x.txt"_s,
                  u"xray/yank/y.txt"_s});
    QVERIFY(QFile::link(r + u"/alpha"_s, r + u"/link"_s));
    // With the separator added, paths are formed as "root/" plus "alpha", as they are when the
    // root is "/". Without it the loop below puts the separator in between.
    const std::string root = QFile::encodeName(r).toStdString() + (trailing_separator ? "/" : "");

    // Depth first with gaps, as the index lists what changed; back into
    // folders already left; paths that are no plain child of the folder
    // before. Each must list as a lister that opens it by its path does.
    const std::vector<std::pair<std::string, bool>> order{{"", true},
                                                          {"alpha", true},
                                                          {"alpha/beta", true},
                                                          {"alpha/beta/.", true},
                                                          {"alpha/beta/gamma", true},
                                                          {"alpha/beta/gamma/..", true},
                                                          {"alpha/beta2", true},
                                                          {"xray/yank", true},
                                                          {"alpha/beta/gamma/delta", true},
                                                          {"alpha/beta", true},
                                                          {"alpha/beta/gamma", true},
                                                          {"alpha/beta/gamma", true},
                                                          {"alpha/beta/gamma/", true},
                                                          {"alpha/beta/gamma//delta", true},
                                                          {"/alpha/beta", true},
                                                          {"alpha//beta", true},
                                                          {"alpha/beta/../beta2", true},
                                                          {"link", false},
                                                          {"link/beta", true},
                                                          {"alpha/missing", false},
                                                          {"alpha/a.txt", false},
                                                          {"xray", true},
                                                          {"xray/yank", true},
                                                          {"", true}};
    // One lister serves the whole sequence, so whatever it keeps from one call can affect the
    // next. Beside it, a lister made for a single call gives the answer to compare with.
    auto lister = finder::make_platform_lister(root);
    for (const auto &[relative, listable] : order) {
        std::string path = root;
        // An empty entry means the root itself, spelt as given. An entry that starts with a
        // separator, like "/alpha/beta", leaves a doubled one in the path on purpose.
        if (!relative.empty() && !trailing_separator)
            path += '/';
        path += relative;
        finder::DirListing shared, fresh;
        const bool ok = lister->list(path, shared);
        // A link as the last part of the path is refused, yet "link/beta" lists, because a link
        // further up is followed. The path is passed as the message, since a bare failure would
        // not say which step of the sequence broke.
        QVERIFY2(ok == listable, path.c_str());
        QVERIFY2(finder::make_platform_lister(root)->list(path, fresh) == listable, path.c_str());
        if (ok)
            QVERIFY2(entries_of(shared) == entries_of(fresh), path.c_str());
    }
}

void SearchTest::folder_turned_into_a_link_after_its_parent_was_listed_is_not_followed()
{
    QTemporaryDir dir, outside;
    const QString r = dir.path();
    make_tree(r, {u"a/first.txt"_s, u"a/sub/inner.txt"_s, u"a/sub/deeper/x.txt"_s});
    // Reachable only through the link made during the walk. If either secret.txt shows up among
    // the hits, the link was followed.
    make_tree(outside.path(), {u"secret.txt"_s, u"more/secret.txt"_s});
    const std::string root = QFile::encodeName(r).toStdString();

    auto lister = finder::make_platform_lister(root);
    std::atomic<bool> stop{false};
    finder::Walker walker({}, &finder::lower_utf8, *lister);
    QStringList hits;
    bool replaced = false;
    // a's files are examined before its subfolders are listed.
    QVERIFY(walker.run(root, stop, [&](std::string_view path) {
        hits.append(QString::fromUtf8(path.data(), qsizetype(path.size())));
        // This runs inside the walk, after "a" has been listed with "sub" as a real folder and
        // before "sub" is opened. The folder has to be removed first, because a link cannot take a
        // name that is in use.
        if (hits.last() == r + u"/a/first.txt"_s)
            replaced =
                QDir(r + u"/a/sub"_s).removeRecursively() && QFile::link(outside.path(), r + u"/a/sub"_s);
    }));
    // Without this check a failed swap could go unnoticed, and the test would no longer be about a
    // link.
    QVERIFY(replaced);
    QCOMPARE(hits, QStringList{r + u"/a/first.txt"_s});

    // Listed on its own, by its path, it is refused as well.
    finder::DirListing listing;
    QVERIFY(!finder::make_platform_lister(root)->list(root + "/a/sub", listing));
    // The parent still lists, so the refusal above is due to the link and not to a wrong path or a
    // damaged tree.
    QVERIFY(finder::make_platform_lister(root)->list(root + "/a", listing));
}

void SearchTest::hostile_names_and_links()
{
    QTemporaryDir dir;
    const QString r = dir.path();
    const QByteArray root = QFile::encodeName(r);
    // The second name holds a real U+FFFD, the character a lossy decoder puts in place of bad
    // bytes. The two "real" files would then look the same.
    make_tree(r, {u"a\nb.txt"_s, u"real \uFFFD.txt"_s, u"sub/inner.txt"_s});
    // A name that is not UTF-8, beside one whose name is a lossy reading of it.
    const int fd = ::open(root + "/real \xe9.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // Without this name the comparison of the two files means nothing, so the test is skipped, not
    // failed, where the name is refused.
    if (fd < 0)
        QSKIP("this file system only takes UTF-8 names");
    ::close(fd);
    // "loop" and "up" lead back into the tree and would repeat without end if they were entered.
    // "ping" and "pong" point at each other and resolve to nothing, so they are expected as hits,
    // like a dangling link.
    QVERIFY(QFile::link(u"."_s, r + u"/loop"_s));
    QVERIFY(QFile::link(r + u"/ping"_s, r + u"/pong"_s));
    QVERIFY(QFile::link(r + u"/pong"_s, r + u"/ping"_s));
    QVERIFY(QFile::link(u".."_s, r + u"/sub/up"_s));

    SearchThread worker(u""_s, r);
    bool finished_once = false;
    const QStringList hits = run_worker(worker, &finished_once);
    QVERIFY(finished_once);

    // The byte E9 becomes U+DCE9, a lone low surrogate that valid UTF-8 never decodes to. It
    // therefore cannot be mistaken for a name that really contains that character.
    const QString escaped = r + u"/real \xDCE9.txt"_s;
    QCOMPARE(as_set(hits), (QSet<QString>{r + u"/a\nb.txt"_s, r + u"/real \uFFFD.txt"_s, escaped,
                                          r + u"/sub/inner.txt"_s, r + u"/ping"_s, r + u"/pong"_s}));
    QCOMPARE(hits.size(), 6);
    QVERIFY(QFileInfo::exists(r + u"/a\nb.txt"_s));
    QVERIFY(finder::is_reachable_path(r + u"/real \uFFFD.txt"_s));
    // The escaped path stands for a file that exists, but the text does not count as a path it can
    // be reached by. The neighbour with the real U+FFFD does.
    QVERIFY(!finder::is_reachable_path(escaped));
}

void SearchTest::folder_deleted_while_walking_is_skipped()
{
    QTemporaryDir dir;
    make_tree(dir.path(), {u"first.txt"_s, u"doomed/a.txt"_s, u"doomed/deeper/b.txt"_s, u"kept/c.txt"_s});
    SearchThread worker(u""_s, dir.path());
    // The root's files come before any folder is entered: the first hit is
    // first.txt, and both folders are still ahead.
    connect(
        &worker, &SearchThread::resultFound, &worker,
        [&](const QString &path) {
            // The direct connection runs this in the worker's thread during the emission, so the
            // walk waits until the folder is gone. "doomed" was already in the root's listing and
            // will still be tried.
            if (path.endsWith(u"/first.txt"_s))
                QDir(dir.path() + u"/doomed"_s).removeRecursively();
        },
        Qt::DirectConnection);
    bool finished_once = false;
    const QStringList hits = run_worker(worker, &finished_once);
    // A folder that vanishes counts as one that cannot be listed: it is passed over and the search
    // ends normally.
    QVERIFY(finished_once);
    QCOMPARE(as_set(hits), (QSet<QString>{dir.path() + u"/first.txt"_s, dir.path() + u"/kept/c.txt"_s}));
}

void SearchTest::folder_of_200000_files()
{
    QTemporaryDir dir(QFileInfo(u"/dev/shm"_s).isWritable() ? u"/dev/shm/wide-XXXXXX"_s : QString());
    const QByteArray folder = QFile::encodeName(dir.path());
    const int dirfd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(dirfd >= 0);
    constexpr int kFiles = 200000;
    for (int i = 0; i < kFiles; ++i) {
        char name[32];
        // The single .txt file sits deep inside the run of .dat files, so finding it shows that a
        // long listing is read on past its early part.
        std::snprintf(name, sizeof name, i == 123456 ? "needle-%d.txt" : "file-%d.dat", i);
        ::close(::openat(dirfd, name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    ::close(dirfd);

    const std::string root = folder.toStdString();
    auto lister = finder::make_platform_lister(root);
    std::atomic<bool> stop{false};
    int all = 0;
    finder::Walker everything_walker({}, &finder::lower_utf8, *lister);
    QVERIFY(everything_walker.run(root, stop, [&](std::string_view) { ++all; }));
    // The exact count shows that nothing is lost or doubled, however many reads the listing takes.
    QCOMPARE(all, kFiles);

    SearchThread worker(u"NEEDLE"_s, dir.path());
    QCOMPARE(run_worker(worker), QStringList{dir.path() + u"/needle-123456.txt"_s});
}

void SearchTest::path_decoding_data()
{
    // The bytes as the system stores them, the text they must decode to, and whether that text
    // counts as reachable.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("reachable");
    QTest::newRow("ascii") << QByteArray("/a/b.txt") << u"/a/b.txt"_s << true;
    QTest::newRow("chinese") << QByteArray("/\xe4\xb8\xad.txt") << u"/中.txt"_s << true;
    QTest::newRow("outside the BMP") << QByteArray("/\xf0\x9f\x98\x80") << u"/😀"_s << true;
    // Valid UTF-8 that happens to spell the replacement character. It has to stay reachable, so
    // reachability cannot be decided by looking for U+FFFD.
    QTest::newRow("a real U+FFFD") << QByteArray("/\xef\xbf\xbd") << u"/\uFFFD"_s << true;
    // A byte that fits no UTF-8 sequence becomes U+DC00 plus its value, here DC00 + E9 = DCE9.
    QTest::newRow("latin-1 byte") << QByteArray("/caf\xe9") << u"/caf\xDCE9"_s << false;
    // C0 AF is a forbidden long spelling of "/". It must not decode to a separator, which would
    // change the path's structure, so both bytes are escaped.
    QTest::newRow("overlong slash") << QByteArray("/\xc0\xaf") << u"/\xDCC0\xDCAF"_s << false;
    // UTF-8 may not encode surrogates. The three bytes are escaped one by one instead of giving
    // U+D800.
    QTest::newRow("encoded surrogate") << QByteArray("/\xed\xa0\x80") << u"/\xDCED\xDCA0\xDC80"_s << false;
    // The first two bytes of a three-byte character. With the third missing, both are escaped.
    QTest::newRow("cut short") << QByteArray("/\xe4\xb8") << u"/\xDCE4\xDCB8"_s << false;
    QTest::newRow("carriage return kept") << QByteArray("/a\rb") << u"/a\rb"_s << true;
}

void SearchTest::path_decoding()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, path);
    QFETCH(bool, reachable);
    QCOMPARE(finder::decode_path(bytes), path);
    QCOMPARE(finder::is_reachable_path(path), reachable);
}

void SearchTest::worker_lower_cases_the_term_and_carries_the_whitelist()
{
    // The worker is never started, so the drive path is just text here and need not exist.
    const SearchThread worker(u"ÄbC Σ"_s, u"C:/"_s, QStringList{u".txt"_s}, true);
    QCOMPARE(worker.search_term, u"äbc σ"_s);
    QCOMPARE(worker.search_path, u"C:/"_s);
    QCOMPARE(worker.file_extensions, std::optional<QStringList>(QStringList{u".txt"_s}));
    QVERIFY(worker.filter_system_files);
    // Compares the order as well as the contents, so an extension added to the whitelist has to be
    // added here in the same place.
    QCOMPARE(worker.allowed_extensions,
             (QStringList{u".txt"_s, u".doc"_s, u".docx"_s, u".pdf"_s, u".md"_s, u".jpg"_s, u".jpeg"_s,
                          u".png"_s, u".gif"_s, u".bmp"_s, u".mp3"_s, u".wav"_s, u".ogg"_s, u".flac"_s,
                          u".mp4"_s, u".avi"_s, u".mov"_s, u".mkv"_s, u".wmv"_s}));
    const SearchThread defaults(u"x"_s, u"/"_s);
    // Leaving out both arguments means no type filter and no whitelist, which many tests here rely
    // on when they expect every file.
    QVERIFY(!defaults.file_extensions);
    QVERIFY(!defaults.filter_system_files);
}

void SearchTest::worker_on_missing_root_finishes_at_once_data()
{
    QTest::addColumn<QString>("root");
    QTest::newRow("empty") << QString();
    QTest::newRow("missing") << u"/no/such/folder/here"_s;
    // The test program itself: a path that exists but is not a folder.
    QTest::newRow("a file") << QCoreApplication::applicationFilePath();
}

void SearchTest::worker_on_missing_root_finishes_at_once()
{
    QFETCH(QString, root);
    SearchThread worker(u""_s, root);
    bool finished_once = false;
    QCOMPARE(run_worker(worker, &finished_once), QStringList{});
    // An unusable root still ends with a finished signal, so whoever waits for the end of a search
    // is not left waiting.
    QVERIFY(finished_once);
}

void SearchTest::stopped_worker_emits_nothing_more()
{
    QTemporaryDir dir;
    make_tree(dir.path(), many_files(40, 100));

    SearchThread worker(u""_s, dir.path());
    std::atomic<int> emitted{0};
    QSemaphore first_hit;
    // The first hit holds the walk until the stop is under way, so the stop
    // lands in the middle of the walk, whatever the machine's load.
    connect(
        &worker, &SearchThread::resultFound, &worker,
        [&] {
            // fetch_add returns the count before adding, so the first hit alone enters the wait
            // below. Any further one would just be counted and show up in the checks.
            if (emitted.fetch_add(1) == 0) {
                first_hit.release();
                while (!worker.stop_requested())
                    QThread::yieldCurrentThread();
            }
        },
        Qt::DirectConnection);
    // Counts the worker's own finished signal, which is not sent after a stop even though the
    // thread does end.
    std::atomic<int> finished{0};
    connect(
        &worker, &SearchThread::finished, &worker, [&] { ++finished; }, Qt::DirectConnection);

    worker.start();
    QVERIFY(first_hit.tryAcquire(1, 30000));
    worker.stop();
    // The first hit returns as soon as the stop is visible, so a walk that did not check again
    // before its next hit would already be counting up here.
    QCOMPARE(emitted.load(), 1);
    QVERIFY(worker.wait(30000));
    // Read once more after the thread has ended, when no further hit can come.
    QCOMPARE(emitted.load(), 1);
    QCOMPARE(finished.load(), 0);

    // A worker stopped before it starts walks nothing at all.
    SearchThread early(u""_s, dir.path());
    QSignalSpy hits(&early, &SearchThread::resultFound);
    QSignalSpy done(&early, &SearchThread::finished);
    // start() must not clear a stop requested earlier, or this worker would walk the whole tree.
    early.stop();
    early.start();
    QVERIFY(early.wait(30000));
    QCoreApplication::processEvents();
    QCOMPARE(hits.count(), 0);
    QCOMPARE(done.count(), 0);
}

void SearchTest::flow_control_pauses_the_walk_until_hits_are_taken()
{
    QTemporaryDir dir;
    make_tree(dir.path(), many_files(4, 25));
    SearchThread worker(u""_s, dir.path());
    // Undelivered hits are those emitted and not yet reported back through hit_delivered(). The
    // limit is set before start() so it holds from the first hit.
    worker.limit_undelivered_hits(8);
    std::atomic<int> emitted{0};
    // Counted directly in the worker's thread, so the number shows what was emitted, whatever this
    // thread has taken in.
    connect(
        &worker, &SearchThread::resultFound, &worker, [&] { ++emitted; }, Qt::DirectConnection);
    QSignalSpy finished(&worker, &SearchThread::finished);

    worker.start();
    QTRY_COMPARE(emitted.load(), 8); // then the walk waits for room
    QVERIFY(!worker.isFinished());
    // 8 - 3 = 5 hits are still out. The walk resumes at half the limit, which is 4, and not as
    // soon as one place is free.
    for (int i = 0; i < 3; ++i)
        worker.hit_delivered();
    QVERIFY(!worker.isFinished()); // 5 still waiting: more than half
    worker.hit_delivered();
    QTRY_COMPARE(emitted.load(), 12); // half taken in: room for 4 more
    QVERIFY(!worker.isFinished());

    worker.stop(); // wakes the paused walk, which ends at once
    QVERIFY(worker.wait(30000));
    // The limit left no room for more, and the stop wakes the walk without letting it use any.
    QCOMPARE(emitted.load(), 12);
    QCOMPARE(finished.count(), 0);
}

void SearchTest::parse_file_type_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("absent");
    QTest::addColumn<QStringList>("extensions");

    const QStringList labels = finder::file_type_labels();
    // The order matters as much as the text: other tests here pick labels by index, such as 2 for
    // pictures and 3 for audio.
    QCOMPARE(labels, (QStringList{u"所有文件 (*.*)"_s, u"文档 (*.doc *.docx *.pdf *.txt *.md)"_s,
                                  u"图片 (*.jpg *.jpeg *.png *.gif *.bmp)"_s, u"音频 (*.mp3 *.wav *.ogg)"_s,
                                  u"视频 (*.mp4 *.avi *.mov)"_s}));
    // This label gives no value at all, meaning no type filter. An empty list would be a filter
    // that names nothing.
    QTest::newRow("all files") << labels[0] << true << QStringList{};
    QTest::newRow("documents") << labels[1] << false
                               << QStringList{u".doc"_s, u".docx"_s, u".pdf"_s, u".txt"_s, u".md"_s};
    QTest::newRow("pictures") << labels[2] << false
                              << QStringList{u".jpg"_s, u".jpeg"_s, u".png"_s, u".gif"_s, u".bmp"_s};
    QTest::newRow("audio") << labels[3] << false << QStringList{u".mp3"_s, u".wav"_s, u".ogg"_s};
    QTest::newRow("video") << labels[4] << false << QStringList{u".mp4"_s, u".avi"_s, u".mov"_s};

    // Only the exact "(*.*)" stands for all files. With a blank inside, the text is parsed like
    // any other and yields the extension ".*".
    QTest::newRow("all files, other spacing") << u"所有文件 (*.* )"_s << false << QStringList{u".*"_s};
    QTest::newRow("capitals lower-cased") << u"X (*.TXT *.Md)"_s << false << QStringList{u".txt"_s, u".md"_s};
    QTest::newRow("duplicates kept") << u"X (*.a *.a)"_s << false << QStringList{u".a"_s, u".a"_s};
    // The blank before the next "(" keeps the ")" from being stripped.
    QTest::newRow("only the first parenthesis") << u"X (*.a) (*.b)"_s << false << QStringList{u".a)"_s};
    // The text taken runs from the first "(" to the next one: "*.a)". Here the ")" is at its very
    // end and is stripped, unlike in the row above.
    QTest::newRow("closing parenthesis stripped") << u"X (*.a)(*.b)"_s << false << QStringList{u".a"_s};
    QTest::newRow("runs of white space")
        << u"X ( *.a \t\n *.b ))"_s << false << QStringList{u".a"_s, u".b"_s};
    // A word must begin with "*.", and its star is then dropped. "a.txt", "**.c" and "*" do not
    // begin that way, which leaves ".b".
    QTest::newRow("words without *. dropped") << u"X (a.txt *.b **.c *)"_s << false << QStringList{u".b"_s};
    // Nothing stands between the first "(" and the second, so there are no words to read.
    QTest::newRow("next parenthesis right away") << u"X ((*.a)"_s << false << QStringList{};
    QTest::newRow("no parenthesis") << u"plain"_s << false << QStringList{};
    QTest::newRow("empty") << QString() << false << QStringList{};
}

void SearchTest::parse_file_type()
{
    QFETCH(QString, label);
    QFETCH(bool, absent);
    QFETCH(QStringList, extensions);

    MainWindow window;
    const std::optional<QStringList> parsed = window.parse_file_type(label);
    // Checked apart from the contents, so a missing value and an empty list cannot pass for each
    // other.
    QCOMPARE(!parsed.has_value(), absent);
    if (parsed)
        QCOMPARE(*parsed, extensions);
}

void SearchTest::letter_roots_keep_existing_drives_in_order()
{
    std::vector<std::string> asked;
    // The caller supplies the test for whether a drive exists, so drive letters can be tried on a
    // system that has none.
    const auto roots = finder::letter_drive_roots([&](const std::string &root) {
        asked.push_back(root);
        return root == "Z:/" || root == "C:/" || root == "D:/";
    });
    QCOMPARE(roots, (std::vector<std::string>{"C:/", "D:/", "Z:/"}));
    // Every letter is asked about, beginning with A, and a missing drive does not end the search:
    // Z is still found.
    QCOMPARE(asked.size(), 26u);
    QCOMPARE(asked.front(), "A:/");
    QVERIFY(finder::letter_drive_roots([](const std::string &) { return false; }).empty());
}

void SearchTest::mount_roots_list_real_file_systems()
{
    // Deliberately unsorted, with /home twice. Three tmpfs entries differ in their mount point
    // alone.
    const QList<finder::MountedVolume> volumes{{u"/home"_s, "ext4"},
                                               {u"/"_s, "ext4"},
                                               {u"/proc"_s, "proc"},
                                               {u"/boot/efi"_s, "vfat"},
                                               {u"/home"_s, "ext4"},
                                               {u"/media/cd"_s, "iso9660", false},
                                               {u"/run/user/0"_s, "tmpfs"},
                                               {u"/tmp"_s, "tmpfs"},
                                               {u"/sys/fs/cgroup"_s, "cgroup2"},
                                               {u"/dev/shm"_s, "tmpfs"},
                                               {u"/snap/core"_s, "squashfs"}};
    // The result is sorted and free of duplicates. /tmp stays while the tmpfs at /dev/shm and
    // /run/user/0 go, so the file system type alone does not decide; the mount point counts too.
    QCOMPARE(finder::mount_roots(volumes), (QStringList{u"/"_s, u"/boot/efi"_s, u"/home"_s, u"/tmp"_s}));
    // With nothing mounted, the root is still offered, so the selector has something to search.
    QCOMPARE(finder::mount_roots({}), QStringList{u"/"_s});
    QCOMPARE(finder::platform_drive_roots().value(0), u"/"_s);
}

void SearchTest::parent_folder_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("folder");
    QTest::newRow("nested") << u"/home/u/notes.txt"_s << u"/home/u"_s;
    // The separator is kept here, since dropping it would leave an empty path instead of the root.
    QTest::newRow("in the root") << u"/notes.txt"_s << u"/"_s;
    // Both separators are dropped, not just the last, which would have left "/a/".
    QTest::newRow("doubled separator") << u"/a//b.txt"_s << u"/a"_s;
    QTest::newRow("blanks") << u"/a b/c d.txt"_s << u"/a b"_s;
    QTest::newRow("no folder") << u"notes.txt"_s << QString();
}

void SearchTest::parent_folder()
{
    QFETCH(QString, path);
    QFETCH(QString, folder);
    QCOMPARE(QString::fromStdString(finder::parent_folder(path.toStdString())), folder);
}

std::unique_ptr<MainWindow> SearchTest::window_on(const QString &root)
{
    auto w = std::make_unique<MainWindow>();
    // Switched off so that the hits depend on term and type alone; test files such as REPORT.bin
    // are not on the whitelist.
    w->filter_system_files_checkbox->setChecked(false);
    // The entry has to exist first: in a combo box that cannot be edited, setCurrentText selects
    // among existing entries and ignores other text.
    w->disk_selector->addItem(root);
    w->disk_selector->setCurrentText(root);
    return w;
}

void SearchTest::search_fills_the_list_and_the_bar_goes_busy_then_full()
{
    QTemporaryDir dir;
    make_tree(dir.path(), {u"Report 2024.txt"_s, u"other.txt"_s, u"a/report.md"_s, u"b/REPORT.bin"_s,
                           u"reports/inside.jpg"_s});
    auto w = window_on(dir.path());
    QCOMPARE(w->progress_bar->minimum(), 0);
    QCOMPARE(w->progress_bar->maximum(), 100);
    // -1 lies below the minimum, which QProgressBar shows as empty. It marks a window that has not
    // searched yet.
    QCOMPARE(w->progress_bar->value(), -1);

    w->search_box->setText(u"REPORT"_s);
    // setText has started the typing pause. Left running, it would set off a second search while
    // the first is being checked.
    w->search_timer->stop();
    w->start_search();
    // A range from 0 to 0 makes QProgressBar show a busy indicator. The switch happens inside
    // start_search, so a wait for a full bar cannot be satisfied by the search before.
    QCOMPARE(w->progress_bar->maximum(), 0); // busy
    WAIT_UNTIL_FULL(*w);

    QStringList paths, names;
    for (int i = 0; i < w->result_list->count(); ++i) {
        paths.append(w->result_list->item(i)->data(Qt::UserRole).toString());
        names.append(w->result_list->item(i)->text());
    }
    const QString r = dir.path();
    // inside.jpg is found through its folder "reports", since the term is matched against the
    // path. other.txt has no match anywhere in it.
    QCOMPARE(as_set(paths), (QSet<QString>{r + u"/Report 2024.txt"_s, r + u"/a/report.md"_s,
                                           r + u"/b/REPORT.bin"_s, r + u"/reports/inside.jpg"_s}));
    QCOMPARE(as_set(names),
             (QSet<QString>{u"Report 2024.txt"_s, u"report.md"_s, u"REPORT.bin"_s, u"inside.jpg"_s}));

    // The type filter: pictures only.
    w->file_type_selector->setCurrentIndex(2);
    WAIT_UNTIL_FULL(*w);
    QCOMPARE(w->result_list->count(), 1);
    QCOMPARE(w->result_list->item(0)->data(Qt::UserRole).toString(), r + u"/reports/inside.jpg"_s);
}

void SearchTest::typing_starts_one_search_after_the_pause()
{
    QTemporaryDir dir;
    make_tree(dir.path(), {u"abc.txt"_s});
    auto w = window_on(dir.path());
    // Clearing the list resets its model, and a search clears the list when it starts, so the
    // number of resets tells how many searches began.
    QSignalSpy cleared(w->result_list->model(), &QAbstractItemModel::modelReset);
    QSignalSpy fired(w->search_timer, &QTimer::timeout);

    // Three key presses, each of which begins the pause anew. One timeout and one search must come
    // of them.
    QTest::keyClicks(w->search_box, u"abc"_s);
    QVERIFY(w->search_timer->isActive());
    QCOMPARE(w->search_timer->interval(), 300);
    // No worker exists and nothing is cleared during the pause, so the old results stay visible
    // while the user types.
    QVERIFY(!w->search_thread);
    QCOMPARE(cleared.count(), 0);

    QVERIFY(fired.wait(5000));
    WAIT_UNTIL_FULL(*w);
    QCOMPARE(fired.count(), 1);
    QCOMPARE(cleared.count(), 1);
    QVERIFY(!w->search_timer->isActive()); // nothing left that could search again
    QCOMPARE(w->result_list->count(), 1);
}

void SearchTest::enter_searches_at_once_and_again_when_the_timer_fires()
{
    QTemporaryDir dir;
    make_tree(dir.path(), {u"abc.txt"_s, u"x/abc.md"_s});
    auto w = window_on(dir.path());
    QSignalSpy cleared(w->result_list->model(), &QAbstractItemModel::modelReset);
    QSignalSpy fired(w->search_timer, &QTimer::timeout);

    w->search_box->setText(u"abc"_s);
    // The search starts inside the key event, so the worker and the cleared list can be checked
    // right after it.
    QTest::keyClick(w->search_box, Qt::Key_Return);
    QVERIFY(w->search_thread);
    QCOMPARE(cleared.count(), 1);
    QVERIFY(w->search_timer->isActive()); // Enter leaves the pending pause alone

    QVERIFY(fired.wait(5000));
    // The pending pause starts a second search for the same term, replacing the first. The two
    // files must still appear once each in the list.
    QCOMPARE(cleared.count(), 2);
    WAIT_UNTIL_FULL(*w);
    QCOMPARE(w->result_list->count(), 2);

    // The button searches at once as well.
    QTest::mouseClick(w->search_button, Qt::LeftButton);
    QCOMPARE(cleared.count(), 3);
    WAIT_UNTIL_FULL(*w);
    QCOMPARE(w->result_list->count(), 2);
}

void SearchTest::emptied_box_clears_and_stops_a_running_search()
{
    QTemporaryDir dir;
    // 10,000 files, to keep the first search busy while the box is emptied.
    make_tree(dir.path(), many_files(50, 200));
    auto w = window_on(dir.path());

    w->search_box->setText(u"f"_s);
    w->start_search();
    w->search_box->setText(QString());
    // Emptying the box has started the pause again. It is stopped so that the direct call below is
    // the one being tested.
    w->search_timer->stop();
    w->start_search();
    QCOMPARE(w->result_list->count(), 0);
    QVERIFY(!w->search_thread); // stopped and released
    // Back to the state of a fresh window, because the search was cut off. A completed search
    // leaves the bar full instead, as the end of this test checks.
    QCOMPARE(w->progress_bar->maximum(), 100);
    QCOMPARE(w->progress_bar->value(), -1);
    // Hits the first worker sent before it was stopped may still be queued for this thread.
    // Running the events now shows whether they are dropped.
    QCoreApplication::processEvents();
    QCOMPARE(w->result_list->count(), 0); // nothing queued lands in the emptied list

    // After a completed search an empty box only clears the list.
    make_tree(dir.path(), {u"only.txt"_s});
    w->search_box->setText(u"only"_s);
    w->start_search();
    WAIT_UNTIL_FULL(*w);
    QCOMPARE(w->result_list->count(), 1);
    w->search_box->setText(QString());
    // No events run between setText and this line, so the timeout cannot be missed although the
    // timer is already counting.
    QSignalSpy fired(w->search_timer, &QTimer::timeout);
    QVERIFY(fired.wait(5000));
    QCOMPARE(w->result_list->count(), 0);
    QCOMPARE(w->progress_bar->value(), 1);
}

void SearchTest::blank_term_is_searched()
{
    QTemporaryDir dir;
    make_tree(dir.path(), {u"two  blanks.txt"_s, u"one blank.txt"_s, u"none.txt"_s});
    auto w = window_on(dir.path());
    // Two blanks. The file with a single blank must not match, so the term is neither trimmed nor
    // treated as empty.
    w->search_box->setText(u"  "_s);
    w->start_search();
    WAIT_UNTIL_FULL(*w);
    QCOMPARE(w->result_list->count(), 1);
    QCOMPARE(w->result_list->item(0)->text(), u"two  blanks.txt"_s);
}

void SearchTest::selector_change_saves_and_searches_only_with_text()
{
    QTemporaryDir dir;
    make_tree(dir.path(), {u"a.txt"_s});
    auto w = window_on(dir.path());
    const QString settings = cwd_->filePath(u"settings.json"_s);
    QSignalSpy cleared(w->result_list->model(), &QAbstractItemModel::modelReset);

    // A marker that any started search would clear away.
    w->result_list->addItem(u"kept"_s);
    // The file is deleted first, so finding it again proves a new save and not one made while the
    // window was set up.
    QFile::remove(settings);
    w->file_type_selector->setCurrentIndex(1);
    QVERIFY(QFile::exists(settings));
    QCOMPARE(w->result_list->count(), 1);
    QCOMPARE(cleared.count(), 0);

    // Choosing the entry that is already current changes nothing.
    QFile::remove(settings);
    // A combo box signals a change only when the index differs, so there is neither a save nor a
    // search.
    w->file_type_selector->setCurrentIndex(1);
    QVERIFY(!QFile::exists(settings));

    w->search_box->setText(u"a"_s);
    w->search_timer->stop();
    w->file_type_selector->setCurrentIndex(0);
    QVERIFY(QFile::exists(settings));
    // With text in the box the same change starts a search at once, without the typing pause.
    QCOMPARE(cleared.count(), 1);
    WAIT_UNTIL_FULL(*w);
    QCOMPARE(w->result_list->count(), 1);
}

void SearchTest::filter_change_saves_and_always_restarts()
{
    QTemporaryDir dir;
    make_tree(dir.path(), {u"a.txt"_s, u"a.exe"_s});
    auto w = window_on(dir.path());
    const QString settings = cwd_->filePath(u"settings.json"_s);

    // A marker again, but here it has to vanish: unlike the selectors, the checkbox restarts the
    // search even with an empty box.
    w->result_list->addItem(u"dropped"_s);
    QFile::remove(settings);
    w->filter_system_files_checkbox->setChecked(true);
    QVERIFY(QFile::exists(settings));
    QCOMPARE(w->result_list->count(), 0); // an empty box still clears the list
    QVERIFY(!w->search_thread);

    // The term matches both files, so the drop from two results to one comes from the whitelist,
    // which has no .exe.
    w->search_box->setText(u"a."_s);
    w->search_timer->stop();
    w->filter_system_files_checkbox->setChecked(false);
    WAIT_UNTIL_FULL(*w);
    QCOMPARE(w->result_list->count(), 2);
    w->filter_system_files_checkbox->setChecked(true);
    WAIT_UNTIL_FULL(*w);
    QCOMPARE(w->result_list->count(), 1);
}

void SearchTest::stale_deliveries_of_a_replaced_worker_are_dropped()
{
    QTemporaryDir big, small;
    // 2000 files against two, so the first search is still under way when the second replaces it.
    make_tree(big.path(), many_files(20, 100));
    make_tree(small.path(), {u"f1.txt"_s, u"sub/f2.txt"_s});
    auto w = window_on(big.path());
    w->disk_selector->addItem(small.path());

    w->search_box->setText(u"f"_s);
    w->search_timer->stop();
    w->start_search();
    // Hold the interface thread until the first worker has queued many hits.
    QSemaphore queued;
    connect(
        w->search_thread.get(), &SearchThread::resultFound, w->search_thread.get(), [&] { queued.release(); },
        Qt::DirectConnection);
    // Blocking here keeps the event loop from running, so the first worker's deliveries pile up
    // instead of landing in the list. The worker must be able to send 100 hits meanwhile; a flow
    // limit below that would make this time out.
    QVERIFY(queued.tryAcquire(100, 30000));

    w->disk_selector->setCurrentText(small.path()); // saves and starts the second search
    WAIT_UNTIL_FULL(*w);
    QStringList paths;
    for (int i = 0; i < w->result_list->count(); ++i)
        paths.append(w->result_list->item(i)->data(Qt::UserRole).toString());
    // Both trees hold a file named f1.txt, so whole paths are compared: by name alone a stale hit
    // could pass for a real one.
    QCOMPARE(as_set(paths), (QSet<QString>{small.path() + u"/f1.txt"_s, small.path() + u"/sub/f2.txt"_s}));
    QCOMPARE(paths.size(), 2);
}

void SearchTest::search_without_a_root_ends_at_once_with_a_full_bar()
{
    auto w = std::make_unique<MainWindow>();
    // With no entries the current text is empty. The worker then gets an empty root, which
    // finishes at once without hits.
    w->disk_selector->clear();
    QCOMPARE(w->disk_selector->currentText(), QString());
    w->search_box->setText(u"x"_s);
    w->search_timer->stop();
    w->start_search();
    WAIT_UNTIL_FULL(*w);
    QCOMPARE(w->result_list->count(), 0);
}

void SearchTest::closing_stops_a_running_search()
{
    QTemporaryDir dir;
    make_tree(dir.path(), many_files(50, 200));
    auto w = window_on(dir.path());
    w->show();
    w->search_box->setText(u"f"_s);
    w->search_timer->stop();
    w->start_search();
    // No event loop runs between the start and the close, so closing itself has to stop the worker
    // and release it before it returns.
    QVERIFY(w->close());
    QVERIFY(!w->search_thread);
    QVERIFY(QFile::exists(cwd_->filePath(u"settings.json"_s)));
}

void SearchTest::closing_within_the_typing_pause_starts_nothing()
{
    QTemporaryDir dir;
    make_tree(dir.path(), many_files(20, 50));
    auto w = window_on(dir.path());
    w->show();
    w->search_box->setText(u"f1"_s);
    w->search_timer->stop();
    w->start_search();
    WAIT_UNTIL_FULL(*w);
    // "f1" matches f1 and f10 to f19, eleven files in each of 20 folders and so at least 220 hits.
    // "f10" matches one per folder, so a search started after closing would change the count.
    const int shown = w->result_list->count();
    QVERIFY(shown > 0);

    QTest::keyClicks(w->search_box, u"0"_s); // the pause begins
    QVERIFY(w->search_timer->isActive());
    QSignalSpy fired(w->search_timer, &QTimer::timeout);
    QVERIFY(w->close());
    // Closing has to stop the timer as well as a running worker, because a timeout that came later
    // would start a new search for a closed window.
    QVERIFY(!w->search_timer->isActive());
    // Longer than the pause: had it run on, it would have searched by now.
    QTest::qWait(w->search_timer->interval() + 200);
    QCOMPARE(fired.count(), 0);
    QVERIFY(!w->search_thread);
    // The list still shows the hits for "f1": it was neither cleared nor refilled.
    QCOMPARE(w->result_list->count(), shown);
}

// Supplies main(), which creates the application object the windows need and runs the slots of
// SearchTest. The moc output is included below because the Q_OBJECT class is defined in this
// source file and not in a header.
QTEST_MAIN(SearchTest)
#include "tst_search.moc"
