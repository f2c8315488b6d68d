// Mouse events go through the platform layer, as a user's would: a right press
// then makes the toolkit send the list a real context-menu request.
#define QTEST_QPA_MOUSE_HANDLING

#include "app/mainwindow.h"
#include "app/qttranslation.h"
#include "fakeopener.h"
#include "paths/utf8.h"
#include "results/draggablelistwidget.h"
#include "results/resultitem.h"
#include "search/driveroots.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDrag>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QToolTip>
#include <QTranslator>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// What the user does with one message box. Yes and No click those buttons; Escape and Enter go
// through the keyboard, so that a test can also check which button the box gives to each key.
enum class Answer { Yes, No, Escape, Enter };

// Menus and message boxes run their own event loops, so the user is played
// from a timer inside them: it notes what is shown and answers as scripted.
// Whatever has no scripted answer is dismissed with Escape, so an unexpected
// box fails the test's expectations instead of hanging it.
class StandIn : public QObject {
public:
    // What a message box showed, copied before it is answered: the box may be gone by the time the
    // test compares. The parent is kept as a bare pointer, and the tests compare it without
    // following it.
    struct Box {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton default_button;
        QWidget *parent;
        // Each button's text, by the standard button it is.
        QMap<QMessageBox::StandardButton, QString> button_texts;
    };
    struct Entry {
        QString name;
        QString text;
        // True when the action has neither icon nor shortcut, is no separator and opens no
        // submenu.
        bool plain;
    };
    struct Menu {
        QList<Entry> entries;
        QPoint position;
        QObject *parent;
        // Turns null when the menu is destroyed, so a test can check after the click that the menu
        // was not left behind. The bare parent pointer beside it gives no such sign.
        QPointer<QMenu> menu;
    };

    QList<Box> boxes;
    QList<Menu> menus;
    // Taken from the front, one per box, in the order the boxes open. A confirmed deletion shows
    // two boxes, the question and then the outcome, so such a test scripts two answers; once the
    // list is empty, Escape is pressed.
    QList<Answer> box_answers;
    // objectName of the entry to choose; an empty name presses Escape.
    QStringList menu_choices;
    // Runs while the menu is open, before it is answered.
    std::function<void()> while_menu_open;
    // Runs while a message box is open, before it is answered.
    std::function<void()> while_box_open;

    // The object needs no call from the test once it is built. The timer belongs to the test's own
    // thread, so whichever event loop is running there, also the nested one of a menu or box,
    // delivers its ticks.
    StandIn()
    {
        timer_.setInterval(10);
        connect(&timer_, &QTimer::timeout, this, &StandIn::look);
        timer_.start();
    }

private:
    // One tick: finds the open popup or else the active modal box, and plays its answer once.
    // Finding the same one again on a later tick means that the answer left it open, and it is
    // then closed by force so that the click that opened it can return. A popup is looked for
    // first, and with one open the tick ends there.
    void look()
    {
        if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
            if (menu == answered_menu_) {
                menu->close(); // the answer did not close it: do not hang
                return;
            }
            // Marked before the answer is played: a tick that comes while or after it runs must
            // know this menu as answered, and not take a second scripted choice for it.
            answered_menu_ = menu;
            answer(menu);
            return;
        }
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            if (box == answered_box_) {
                box->reject();
                return;
            }
            answered_box_ = box;
            answer(box);
        }
    }

    // Plays one menu in a fixed order: record it, let go of the mouse, run the test's hook, then
    // choose. The record comes first because the hook and the choice may change what the menu
    // stands for or destroy it.
    void answer(QMenu *menu)
    {
        Menu seen{{}, menu->pos(), menu->parent(), menu};
        for (QAction *action : menu->actions())
            seen.entries.append({action->objectName(), action->text(),
                                 action->icon().isNull() && action->shortcut().isEmpty() &&
                                     !action->isSeparator() && !action->menu()});
        menus.append(seen);
        // The menu opened on the right press; the user lets go of the button
        // where the menu appeared, which chooses nothing.
        for (Qt::MouseButton button : {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton}) {
            // right_click() is still inside its press while the menu's loop runs, so Qt counts the
            // right button as held. Released here, it cannot mix with the left click that makes
            // the choice.
            if (QGuiApplication::mouseButtons() & button)
                QTest::mouseRelease(menu, button, {}, QPoint(1, 1));
        }
        // Unlike while_box_open, this hook is not cleared and would run again for a second menu.
        if (while_menu_open)
            while_menu_open();
        const QString choice = menu_choices.isEmpty() ? QString() : menu_choices.takeFirst();
        // Looks among the menu's child objects, so an action is found only if the menu is its
        // ancestor. A name that matches nothing gives null and ends in Escape, as an empty name
        // does; the test then notices that the action had no effect.
        QAction *action = choice.isEmpty() ? nullptr : menu->findChild<QAction *>(choice);
        if (action)
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
        else
            QTest::keyClick(menu, Qt::Key_Escape);
    }

    // Plays one message box in the same order as for a menu: record, hook, answer. The Yes and No
    // answers need a box that has that button; for an outcome box with a lone Ok, the scripts use
    // Enter.
    void answer(QMessageBox *box)
    {
        QMap<QMessageBox::StandardButton, QString> button_texts;
        for (QAbstractButton *button : box->buttons())
            button_texts.insert(box->standardButton(button), button->text());
        boxes.append({box->windowTitle(), box->text(), box->icon(), box->standardButtons(),
                      box->standardButton(box->defaultButton()), box->parentWidget(), button_texts});
        // The hook is emptied before it is called, so it runs for the first box alone. In a
        // deletion that is the question; run again at the outcome box, it would disturb the path
        // after the deletion was already tried.
        if (while_box_open)
            std::exchange(while_box_open, nullptr)();
        const Answer reply = box_answers.isEmpty() ? Answer::Escape : box_answers.takeFirst();
        switch (reply) {
        case Answer::Yes: QTest::mouseClick(box->button(QMessageBox::Yes), Qt::LeftButton); break;
        case Answer::No: QTest::mouseClick(box->button(QMessageBox::No), Qt::LeftButton); break;
        case Answer::Escape: QTest::keyClick(box, Qt::Key_Escape); break;
        case Answer::Enter: QTest::keyClick(box, Qt::Key_Return); break;
        }
    }

    QTimer timer_;
    // These pointers clear themselves when the widget is destroyed. A bare pointer could equal the
    // address of a later menu or box, which would then be closed as if it had been answered
    // already.
    QPointer<QMenu> answered_menu_;
    QPointer<QMessageBox> answered_box_;
};

// Creates the file or replaces its content. False when it cannot be opened or when fewer bytes are
// taken than given; the folder must exist already.
bool write_file(const QString &path, const QByteArray &content = "content")
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// A file that cannot be opened reads as empty, just as an empty file does. Tests that check a file
// was spared therefore write some content first and compare with that.
QByteArray read_file(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The system's own text for an errno, in whatever language the run uses, so that expected messages
// need not spell it out.
QString system_message(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// Names that are not UTF-8, as archives unpacked from Chinese Windows, old
// CDs and FAT disks mounted with another code page bring them; each without
// its extension.
void add_raw_name_rows(const QByteArray &suffix = {})
{
    // The suffix goes into the row labels and leaves the names as they are. The test that calls
    // this must fetch a QByteArray called name and add an extension itself.
    QTest::addColumn<QByteArray>("name");
    QTest::newRow(("GBK" + suffix).constData()) << QByteArray("rawgbk_\xc4\xea\xb6\xc8");
    QTest::newRow(("lone continuation byte" + suffix).constData()) << QByteArray("raw_\x80");
    // An overlong slash: a careless decoder makes it a separator.
    QTest::newRow(("overlong form" + suffix).constData()) << QByteArray("raw_\xc0\xaf");
    QTest::newRow(("look-alike pair" + suffix).constData()) << QByteArray("rawpair_\xff");
}

// The name that the text Qt makes of a name would reach: each invalid part
// read as U+FFFD and written back as UTF-8. For rawpair_\xff that is
// rawpair_ and the UTF-8 of U+FFFD.
QByteArray look_alike(const QByteArray &name)
{
    // For raw_ and the byte 80 this gives raw_ and the bytes EF BF BD. The result differs from the
    // name it came from, so both files can lie side by side, and a test can see which of them was
    // touched.
    return QString::fromUtf8(name).toUtf8();
}

// Makes a file or folder by its bytes; skips the test where the file system
// takes only UTF-8 names.
#define MAKE_RAW(...)                                                                                        \
    do {                                                                                                     \
        const int made = make_raw(__VA_ARGS__);                                                              \
        if (made == EILSEQ)                                                                                  \
            QSKIP("this file system only takes names in UTF-8");                                             \
        QCOMPARE(made, 0);                                                                                   \
    } while (false)

#ifdef Q_OS_LINUX
// What unlink() reports for a folder: Linux answers EISDIR, while POSIX names EPERM, which the
// other systems are expected to give. The number appears in the failure box, so the expected text
// depends on it.
constexpr int kUnlinkFolderError = EISDIR;
#else
constexpr int kUnlinkFolderError = EPERM;
#endif

} // namespace

class ResultsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void hit_tells_its_folder_data();
    void hit_tells_its_folder();

    void double_click_opens_hit_data();
    void double_click_opens_hit();
    void opens_containing_folder_data();
    void opens_containing_folder();
    void warns_when_opener_cannot_start_data();
    void warns_when_opener_cannot_start();
    void opener_is_never_taken_from_the_working_folder_data();
    void opener_is_never_taken_from_the_working_folder();

    void menu_offers_three_plain_entries();
    void no_menu_without_hit_under_pointer_data();
    void no_menu_without_hit_under_pointer();

    void delete_asks_first_data();
    void delete_asks_first();
    void refused_removal_keeps_entry_data();
    void refused_removal_keeps_entry();
    void removes_link_not_target_data();
    void removes_link_not_target();

    void copy_puts_exact_path_on_clipboard_data();
    void copy_puts_exact_path_on_clipboard();

    void copy_after_list_cleared_uses_path_read_before();
    void delete_after_list_cleared_takes_no_entry();
    void delete_after_list_refilled_keeps_other_entries();
    void delete_acts_on_the_confirmed_path_only_data();
    void delete_acts_on_the_confirmed_path_only();

    void raw_name_opens_its_own_bytes_data();
    void raw_name_opens_its_own_bytes();
    void raw_name_opens_its_own_folder_data();
    void raw_name_opens_its_own_folder();
    void raw_name_deletes_that_file_only_data();
    void raw_name_deletes_that_file_only();
    void raw_name_drags_its_own_bytes_data();
    void raw_name_drags_its_own_bytes();
    void raw_name_found_previewed_and_opened();
    void boxes_buttons_read_in_chinese_data();
    void boxes_buttons_read_in_chinese();

    void drag_carries_one_url_and_picture();
    void move_starts_drag_data();
    void move_starts_drag();
    void drag_carries_current_item_data();
    void drag_carries_current_item();

private:
    void add_hits(const QStringList &paths);
    QPoint row_center(int row) const;
    void right_click(const QPoint &position);
    void choose_from_menu(int row, const QString &entry);
    QString opener_log() const { return opener_.log(); }
    // A file or folder made by its bytes, removed by them at cleanup: Qt
    // cannot name it, so the temporary folder could not remove it either.
    // Answers 0 or the errno of the failure.
    int make_raw(const QByteArray &path, const QByteArray &content, bool folder = false);
    // Joins in bytes, since a QString could not carry the relative part unchanged. Valid only
    // between init() and cleanup(), while the temporary folder exists.
    QByteArray raw_path(const QByteArray &relative) const
    {
        return QFile::encodeName(files_->path()) + '/' + relative;
    }
    // In order of creation, so a folder stands before what was made in it. cleanup() relies on
    // that order.
    QList<QByteArray> raw_made_;
    QString path_of(const QString &relative) const { return files_->filePath(relative); }

    // The application does not take over an installed translator, so it must live as long as the
    // tests use it.
    QTranslator qt_translator_;
    QTemporaryDir working_dir_; // the window's settings land here
    FakeOpener opener_;
    QTemporaryDir empty_dir_; // a PATH without any opener
    QString original_cwd_;
    // Made anew for each row, as are the window and the user below. cleanup() resets them in a
    // chosen order and does not leave it to the order of these members.
    std::unique_ptr<QTemporaryDir> files_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<StandIn> user_;
};

void ResultsTest::initTestCase()
{
    QVERIFY(working_dir_.isValid() && opener_.valid() && empty_dir_.isValid());
    // As the program starts: Qt's own texts in Chinese, which must leave the
    // window's own texts as they are.
    QVERIFY(finder::install_qt_translation(*qApp, qt_translator_));
    original_cwd_ = QDir::currentPath();
    // Moved away from the folder the tests were started in, so that relative files land in a
    // temporary one. cleanupTestCase() moves back before that folder is removed.
    QVERIFY(QDir::setCurrent(working_dir_.path()));
}

void ResultsTest::cleanupTestCase()
{
    // Ends the override that init() renewed for each row; the last folder it named has been
    // removed by now.
    finder::override_drive_roots(std::nullopt);
    QDir::setCurrent(original_cwd_);
}

// The order matters: the drive roots must be replaced before the window exists, since it reads
// them to build its index, and the opener's shared log is emptied so that a test sees its own
// starts alone. The user is made last, when the window is on screen.
void ResultsTest::init()
{
    files_ = std::make_unique<QTemporaryDir>();
    QVERIFY(files_->isValid());
    // The window builds its first root's index once shown: let that be
    // this test's own folder, not a whole drive.
    finder::override_drive_roots(QStringList{files_->path()});
    opener_.clear_log();
    window_ = std::make_unique<MainWindow>();
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    user_ = std::make_unique<StandIn>();
}

// Undoes init() from the outside in: first the user, whose timer could still act on the window,
// then the window, which works with the files, and the files last.
void ResultsTest::cleanup()
{
    user_.reset();
    window_.reset();
    // Innermost first: a folder made by its bytes holds what was made in it.
    for (auto it = raw_made_.crbegin(); it != raw_made_.crend(); ++it) {
        // Tries the path as a file, then as a folder. Both calls fail for what the test itself has
        // deleted, and that is ignored on purpose: the path is gone either way.
        if (::unlink(it->constData()) != 0)
            ::rmdir(it->constData());
    }
    raw_made_.clear();
    // Comes after the loop above, since this removal goes through Qt names and a leftover raw name
    // would keep the folder from being emptied.
    files_.reset();
    opener_.put_first_on_path();
}

// Uses the system calls directly so that no text conversion touches the path. What it creates is
// noted in raw_made_ at once; a file whose writing fails afterwards is still removed by cleanup().
int ResultsTest::make_raw(const QByteArray &path, const QByteArray &content, bool folder)
{
    if (folder) {
        if (::mkdir(path.constData(), 0755) != 0)
            return errno;
        raw_made_.append(path);
        return 0;
    }
    // O_EXCL refuses a name that is already there. If the file system took a raw name and its
    // look-alike for one and the same, the second call would fail with EEXIST and not overwrite
    // the first file unnoticed.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    raw_made_.append(path);
    const bool written = ::write(fd, content.constData(), size_t(content.size())) == content.size();
    // close() is called first, so the descriptor is freed even after a short write. A short write
    // need not set errno, hence the fixed EIO for both failures.
    return ::close(fd) == 0 && written ? 0 : EIO;
}

// Puts rows into the list directly, without a search. The paths need not exist, and many tests use
// made-up ones under /srv.
void ResultsTest::add_hits(const QStringList &paths)
{
    for (const QString &path : paths)
        window_->add_result(path);
}

// In viewport coordinates, which is where the mouse events are sent. The row must exist, as the
// item is used unchecked.
QPoint ResultsTest::row_center(int row) const
{
    return window_->result_list->visualItemRect(window_->result_list->item(row)).center();
}

// When a menu opens, its loop runs inside this click. By the time the call returns, the user has
// answered the menu and the boxes that followed, so the tests can compare right away.
void ResultsTest::right_click(const QPoint &position)
{
    QTest::mouseClick(window_->result_list->viewport(), Qt::RightButton, {}, position);
}

// The choice must be queued before the click, because the menu is answered within it. The count of
// menus runs over the whole test, so this works once per test. A failed comparison leaves this
// helper but not the test that called it.
void ResultsTest::choose_from_menu(int row, const QString &entry)
{
    user_->menu_choices.append(entry);
    right_click(row_center(row));
    QCOMPARE(user_->menus.size(), 1);
}

void ResultsTest::hit_tells_its_folder_data()
{
    QTest::addColumn<QStringList>("paths"); // relative ones lie in the test's folder
    QTest::newRow("one name in two folders") << QStringList{u"一/报告.txt"_s, u"二/报告.txt"_s};
    // Bytes that are not UTF-8, escaped as the walk escapes them: shown so.
    QTest::newRow("escaped bytes") << QStringList{u"/srv/caf\xDCE9/x\xDCFF.txt"_s};
    QTest::newRow("in the root") << QStringList{u"/notes.txt"_s};
}

// Two hits of one name look the same in the list: the tooltip and what a
// screen reader hears of the row tell the folder.
void ResultsTest::hit_tells_its_folder()
{
    QFETCH(QStringList, paths);
    // The rows hold relative paths because the temporary folder is not known when the table is
    // written; here they become full paths, while the absolute ones stay as they are.
    for (QString &path : paths) {
        if (QDir::isRelativePath(path))
            path = path_of(path);
    }
    add_hits(paths);
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(window_->result_list);
    QVERIFY(list);
    QCOMPARE(list->childCount(), paths.size());
    QWidget *viewport = window_->result_list->viewport();
    for (int row = 0; row < paths.size(); ++row) {
        QAccessibleInterface *hit = list->child(row);
        QVERIFY(hit);
        QCOMPARE(hit->role(), QAccessible::ListItem);
        // Both rows of the first case are named 报告.txt here, and the description checked next is
        // what sets them apart: one path leads through 一, the other through 二.
        QCOMPARE(hit->text(QAccessible::Name), ResultItem::base_name(paths[row]));
        QCOMPARE(hit->text(QAccessible::Description), paths[row]);

        // The tooltip the list shows over the row, asked for as the pointer rests there.
        const QPoint at = row_center(row);
        // Sent by hand in place of resting the pointer, so the test does not depend on the
        // toolkit's tooltip delay.
        QHelpEvent rest(QEvent::ToolTip, at, viewport->mapToGlobal(at));
        QApplication::sendEvent(viewport, &rest);
        QTRY_COMPARE(QToolTip::text(), paths[row]);
        QToolTip::hideText();
    }
}

void ResultsTest::double_click_opens_hit_data()
{
    QTest::addColumn<QString>("relative");
    QTest::newRow("blanks") << u"with blank/a b  c.txt"_s;
    QTest::newRow("shell characters") << u"it's $HOME & `x`.txt"_s;
    QTest::newRow("chinese") << u"报告/年度 总结.docx"_s;
}

void ResultsTest::double_click_opens_hit()
{
    QFETCH(QString, relative);
    const QString path = path_of(relative);
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QVERIFY(write_file(path));
    // The hit is the second row, so a window that opened the first row whatever was clicked would
    // fail.
    add_hits({path_of(u"other.txt"_s), path});

    QTest::mouseDClick(window_->result_list->viewport(), Qt::LeftButton, {}, row_center(1));

    // The log of exactly one start with one argument: the argument in brackets, then a line that
    // closes the start. A path split at its blanks, or a second start by the same double-click,
    // would give another text.
    QCOMPARE(opener_log(), u"[%1]\n--\n"_s.arg(path));
    QCOMPARE(user_->boxes.size(), 0);
}

// The folder must come out in its plain form: the root stays a single slash and does not become
// empty, and of /srv/sub//a.txt neither slash is left at the end.
void ResultsTest::opens_containing_folder_data()
{
    QTest::addColumn<QString>("hit");
    QTest::addColumn<QString>("folder");
    QTest::newRow("folder with blanks") << u"/srv/my files/a.txt"_s << u"/srv/my files"_s;
    QTest::newRow("hit in the root") << u"/notes.txt"_s << u"/"_s;
    QTest::newRow("doubled separator") << u"/srv/sub//a.txt"_s << u"/srv/sub"_s;
}

void ResultsTest::opens_containing_folder()
{
    QFETCH(QString, hit);
    QFETCH(QString, folder);
    add_hits({hit});

    choose_from_menu(0, u"open_folder_action"_s);

    QCOMPARE(opener_log(), u"[%1]\n--\n"_s.arg(folder));
    QCOMPARE(user_->boxes.size(), 0);
}

// The two ways of opening name different things in the warning: the double-click the whole path,
// the menu entry the folder alone.
void ResultsTest::warns_when_opener_cannot_start_data()
{
    QTest::addColumn<bool>("via_menu");
    QTest::addColumn<QString>("target");
    QTest::newRow("open the hit") << false << u"/srv/a b.txt"_s;
    QTest::newRow("open its folder") << true << u"/srv"_s;
}

void ResultsTest::warns_when_opener_cannot_start()
{
    QFETCH(bool, via_menu);
    QFETCH(QString, target);
    // With nothing but an empty folder to look in, the opener cannot be found and its start must
    // fail. cleanup() restores PATH.
    qputenv("PATH", QFile::encodeName(empty_dir_.path()));
    add_hits({u"/srv/a b.txt"_s});

    if (via_menu)
        choose_from_menu(0, u"open_folder_action"_s);
    else
        QTest::mouseDClick(window_->result_list->viewport(), Qt::LeftButton, {}, row_center(0));

    // No answer was scripted, so the warning was dismissed with Escape.
    QCOMPARE(user_->boxes.size(), 1);
    const StandIn::Box &box = user_->boxes.first();
    QCOMPARE(box.title, u"打开失败"_s);
    QCOMPARE(box.text, u"无法打开: %1"_s.arg(target));
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.parent, window_.get());
    QVERIFY(opener_log().isEmpty());
}

void ResultsTest::opener_is_never_taken_from_the_working_folder_data()
{
    // What stands for the working folder in PATH, before the real opener.
    QTest::addColumn<QByteArray>("entry");
    // An empty PATH entry traditionally means the current folder, so the value built from this row
    // begins with a bare colon.
    QTest::newRow("an empty entry") << QByteArray();
    QTest::newRow("a dot") << QByteArray(".");
    QTest::newRow("a relative folder") << QByteArray("bin/..");
}

void ResultsTest::opener_is_never_taken_from_the_working_folder()
{
    QFETCH(QByteArray, entry);
    QTemporaryDir planted;
    QVERIFY(planted.isValid());
    const QString marker = planted.filePath(u"ran"_s);
    // Needed by the row bin/.., which leads back to the working folder only if bin exists.
    QVERIFY(QDir(planted.path()).mkdir(u"bin"_s));
    QFile script(planted.filePath(u"xdg-open"_s));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(u"#!/bin/sh\ntouch '%1'\n"_s.arg(marker).toUtf8());
    script.close();
    // Without the execute bit a search of PATH would pass over the script, and the test would
    // succeed without proving anything.
    QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(planted.path()));
    // Made after the planted folder, so it runs before that folder is removed, also when a check
    // below ends the test early.
    const auto back = qScopeGuard([&] { QDir::setCurrent(before); });
    qputenv("PATH", entry + ':' + opener_.folder());
    add_hits({u"/srv/a b.txt"_s});

    QTest::mouseDClick(window_->result_list->viewport(), Qt::LeftButton, {}, row_center(0));

    QVERIFY(!QFile::exists(marker));
    QCOMPARE(opener_log(), u"[/srv/a b.txt]\n--\n"_s);
}

void ResultsTest::menu_offers_three_plain_entries()
{
    const QString path = path_of(u"a.txt"_s);
    QVERIFY(write_file(path));
    add_hits({path_of(u"zero.txt"_s), path});
    // Marks the preview, as the clipboard text below marks the clipboard: if either has changed at
    // the end, the dismissed menu did something.
    window_->text_preview->setPlainText(u"shown"_s);
    const QString clipboard_before = u"before"_s;
    QApplication::clipboard()->setText(clipboard_before);
    const QPoint position = row_center(1);

    right_click(position); // nothing scripted: Escape

    QCOMPARE(user_->menus.size(), 1);
    const StandIn::Menu &menu = user_->menus.first();
    QCOMPARE(menu.entries.size(), 3);
    const QStringList names{u"open_folder_action"_s, u"delete_file_action"_s, u"copy_file_action"_s};
    const QStringList texts{u"打开所在文件夹"_s, u"删除文件"_s, u"复制文件"_s};
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(menu.entries[i].name, names[i]);
        QCOMPARE(menu.entries[i].text, texts[i]);
        QVERIFY(menu.entries[i].plain);
    }
    QCOMPARE(menu.parent, nullptr);
    QCOMPARE(menu.position, window_->result_list->mapToGlobal(position));
    QVERIFY2(menu.menu.isNull(), "the menu outlives its request");

    // Dismissed: nothing happened.
    QCOMPARE(user_->boxes.size(), 0);
    QVERIFY(QFileInfo::exists(path));
    QCOMPARE(window_->result_list->count(), 2);
    QCOMPARE(QApplication::clipboard()->text(), clipboard_before);
    QVERIFY(opener_log().isEmpty());
    QCOMPARE(window_->text_preview->toPlainText(), u"shown"_s);
}

void ResultsTest::no_menu_without_hit_under_pointer_data()
{
    QTest::addColumn<int>("hits");
    QTest::newRow("empty list") << 0;
    QTest::newRow("below the last entry") << 2;
}

void ResultsTest::no_menu_without_hit_under_pointer()
{
    QFETCH(int, hits);
    for (int i = 0; i < hits; ++i)
        add_hits({path_of(u"hit%1.txt"_s.arg(i))});
    // For the empty list any point inside the viewport will do. With hits, the height is replaced
    // by one 20 pixels below the last row.
    QPoint below(20, 20);
    if (hits > 0)
        below.setY(window_->result_list->visualItemRect(window_->result_list->item(hits - 1)).bottom() + 20);
    // A point outside the viewport would never be a request on the blank part of the list, and the
    // test would check the wrong thing.
    QVERIFY(below.y() < window_->result_list->viewport()->height());
    QSignalSpy requests(window_->result_list, &QWidget::customContextMenuRequested);
    // If a menu did open, this choice would copy a path and show a box, so the failure would be
    // plain to see.
    user_->menu_choices.append(u"copy_file_action"_s);

    right_click(below);

    QCOMPARE(requests.size(), 1); // the request was made, and refused
    QCOMPARE(user_->menus.size(), 0);
    QCOMPARE(user_->boxes.size(), 0);
}

// Yes alone may delete. Enter and Escape stand for a hasty key press, which must leave the file in
// place.
void ResultsTest::delete_asks_first_data()
{
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<bool>("removed");
    QTest::newRow("yes") << Answer::Yes << true;
    QTest::newRow("no") << Answer::No << false;
    QTest::newRow("escape") << Answer::Escape << false;
    QTest::newRow("enter takes the default") << Answer::Enter << false;
}

void ResultsTest::delete_asks_first()
{
    QFETCH(Answer, answer);
    QFETCH(bool, removed);
    const QString path = path_of(u"旧 报告.txt"_s);
    QVERIFY(write_file(path));
    const QStringList others{path_of(u"first.txt"_s), path_of(u"last.txt"_s)};
    // The doomed hit lies between two others, so a removal of the wrong row, above or below, shows
    // in the comparison of the whole list.
    add_hits({others[0], path, others[1]});
    window_->text_preview->setPlainText(u"shown"_s);
    // The second answer closes the success box. When the first one declines, no such box appears
    // and the Enter is left unused.
    user_->box_answers = {answer, Answer::Enter};

    choose_from_menu(1, u"delete_file_action"_s);

    // Checked first, because first() must not be called on an empty list.
    QVERIFY(!user_->boxes.isEmpty());
    const StandIn::Box &question = user_->boxes.first();
    QCOMPARE(question.title, u"确认删除"_s);
    QCOMPARE(question.text, u"确定要删除文件 旧 报告.txt 吗？"_s);
    QCOMPARE(question.icon, QMessageBox::Question);
    QCOMPARE(question.buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(question.default_button, QMessageBox::No);
    QCOMPARE(question.parent, window_.get());

    QCOMPARE(QFileInfo::exists(path), !removed);
    // Collects the full paths kept in the items, in row order. The text shown in a row would not
    // tell two hits of one name apart.
    QStringList listed;
    for (int i = 0; i < window_->result_list->count(); ++i)
        listed.append(window_->result_list->item(i)->data(Qt::UserRole).toString());
    const QStringList all{others[0], path, others[1]};
    QCOMPARE(listed, removed ? others : all);
    QCOMPARE(window_->text_preview->toPlainText(), u"shown"_s);
    if (!removed) {
        QCOMPARE(user_->boxes.size(), 1);
        return;
    }
    QCOMPARE(user_->boxes.size(), 2);
    const StandIn::Box &done = user_->boxes[1];
    QCOMPARE(done.title, u"删除成功"_s);
    QCOMPARE(done.text, u"文件已成功删除。"_s);
    QCOMPARE(done.icon, QMessageBox::Information);
    QCOMPARE(done.parent, window_.get());
}

// Three ways for a confirmed deletion to fail, each with the errno the failure box must show. In
// all of them the entry stays in the list.
void ResultsTest::refused_removal_keeps_entry_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("error");
    QTest::newRow("a folder by now") << u"folder"_s << kUnlinkFolderError;
    QTest::newRow("already gone") << u"gone"_s << ENOENT;
    // A text that no name decodes to (a lone surrogate that is no escape):
    // every file its lossy forms name must stay.
    QTest::newRow("text no name gives back") << u"no name"_s << EILSEQ;
}

void ResultsTest::refused_removal_keeps_entry()
{
    QFETCH(QString, kind);
    QFETCH(int, error);
    QString path = path_of(u"hit.txt"_s);
    QString bystander;
    if (kind == u"folder"_s) {
        // Makes a folder where the hit says there is a file. The file inside it shows later that
        // nothing was removed recursively.
        QVERIFY(QDir().mkpath(path));
        QVERIFY(write_file(path + u"/inside.txt"_s));
        bystander = path + u"/inside.txt"_s;
    } else if (kind == u"no name"_s) {
        // A lone surrogate has no UTF-8 form. A lossy conversion would replace it with U+FFFD or
        // with a question mark, and files of both those names are made here to reveal such a
        // conversion by their loss.
        path = path_of(u"caf"_s + QChar(0xD800) + u".txt"_s);
        QVERIFY(write_file(path_of(u"caf\uFFFD.txt"_s)));
        QVERIFY(write_file(path_of(u"caf?.txt"_s)));
        bystander = path_of(u"caf\uFFFD.txt"_s);
    }
    add_hits({path});
    window_->text_preview->setPlainText(u"shown"_s);
    user_->box_answers = {Answer::Yes, Answer::Enter};

    choose_from_menu(0, u"delete_file_action"_s);

    QCOMPARE(user_->boxes.size(), 2);
    const StandIn::Box &failure = user_->boxes[1];
    QCOMPARE(failure.title, u"删除失败"_s);
    QVERIFY(failure.text.startsWith(u"无法删除文件: "_s));
    // For the missing file the text begins 无法删除文件: [错误 2], followed by the system's message and
    // the path. The last two values are filled in by one call, so a percent sign in the message is
    // not taken for a place to put the path.
    QCOMPARE(failure.text, u"无法删除文件: [错误 %1] %2: %3"_s.arg(error).arg(system_message(error), path));
    QCOMPARE(failure.icon, QMessageBox::Warning);
    QCOMPARE(failure.parent, window_.get());
    QCOMPARE(window_->result_list->count(), 1);
    QCOMPARE(window_->text_preview->toPlainText(), u"shown"_s);
    if (!bystander.isEmpty())
        QVERIFY(QFileInfo::exists(bystander));
    if (kind == u"no name"_s)
        QVERIFY(QFileInfo::exists(path_of(u"caf?.txt"_s)));
}

void ResultsTest::removes_link_not_target_data()
{
    QTest::addColumn<QString>("target");
    QTest::newRow("link to a file") << u"target.txt"_s;
    QTest::newRow("link to a folder") << u"target folder"_s;
    // Nothing is made under this name, so the link leads nowhere, and it must still be deletable.
    QTest::newRow("dangling link") << u"nowhere"_s;
}

void ResultsTest::removes_link_not_target()
{
    QFETCH(QString, target);
    const QString target_path = path_of(target);
    if (target == u"target.txt"_s)
        QVERIFY(write_file(target_path, "kept"));
    else if (target == u"target folder"_s)
        QVERIFY(QDir().mkpath(target_path + u"/inner"_s));
    const QString link = path_of(u"link.txt"_s);
    QVERIFY(QFile::link(target_path, link));
    add_hits({link});
    user_->box_answers = {Answer::Yes, Answer::Enter};

    choose_from_menu(0, u"delete_file_action"_s);

    QCOMPARE(user_->boxes.size(), 2);
    QCOMPARE(user_->boxes[1].title, u"删除成功"_s);
    // exists() follows a link and would say no for a dangling one that is still there. Asking for
    // the link itself closes that gap.
    QVERIFY(!QFileInfo(link).isSymLink());
    QVERIFY(!QFileInfo::exists(link));
    QCOMPARE(window_->result_list->count(), 0);
    if (target == u"target.txt"_s)
        QCOMPARE(read_file(target_path), QByteArray("kept"));
    else if (target == u"target folder"_s)
        QVERIFY(QFileInfo(target_path + u"/inner"_s).isDir());
}

// The text must arrive unchanged: no quoting, no turning of the backslash into a slash, and %1
// must not be taken for a placeholder.
void ResultsTest::copy_puts_exact_path_on_clipboard_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("blanks") << u"/srv/my files/a b.txt"_s;
    QTest::newRow("backslash in a name") << u"/srv/a\\b.txt"_s;
    QTest::newRow("placeholders and quotes") << u"/srv/100% \"%1\".txt"_s;
    QTest::newRow("chinese") << u"/srv/资料/报告.pdf"_s;
}

void ResultsTest::copy_puts_exact_path_on_clipboard()
{
    QFETCH(QString, path);
    add_hits({path});
    // A known text, so that a copy that did nothing cannot pass on what an earlier test left
    // behind.
    QApplication::clipboard()->setText(u"before"_s);

    choose_from_menu(0, u"copy_file_action"_s);

    QCOMPARE(QApplication::clipboard()->text(), path);
    // The path is copied as text alone. With a URL beside it, a file manager could paste the file
    // itself.
    QVERIFY(!QApplication::clipboard()->mimeData()->hasUrls());
    QCOMPARE(user_->boxes.size(), 1);
    const StandIn::Box &box = user_->boxes.first();
    QCOMPARE(box.title, u"复制成功"_s);
    QCOMPARE(box.text, u"文件路径已复制到剪贴板。"_s);
    QCOMPARE(box.icon, QMessageBox::Information);
    QCOMPARE(box.parent, window_.get());
}

// Clearing the list destroys the item that was clicked while its menu is still open. The right
// path on the clipboard shows that it was read from the item beforehand.
void ResultsTest::copy_after_list_cleared_uses_path_read_before()
{
    const QString path = path_of(u"kept.txt"_s);
    add_hits({path_of(u"zero.txt"_s), path});
    // As a search started by the debounce timer would.
    user_->while_menu_open = [this] { window_->result_list->clear(); };

    choose_from_menu(1, u"copy_file_action"_s);

    QCOMPARE(window_->result_list->count(), 0);
    QCOMPARE(QApplication::clipboard()->text(), path);
}

// The entry is gone before the question is even asked. The deletion must still name and remove the
// file it was asked for, without looking for a row to take out.
void ResultsTest::delete_after_list_cleared_takes_no_entry()
{
    const QString path = path_of(u"doomed.txt"_s);
    QVERIFY(write_file(path));
    add_hits({path});
    user_->while_menu_open = [this] { window_->result_list->clear(); };
    user_->box_answers = {Answer::Yes, Answer::Enter};

    choose_from_menu(0, u"delete_file_action"_s);

    QCOMPARE(user_->boxes.size(), 2);
    QCOMPARE(user_->boxes[0].text, u"确定要删除文件 doomed.txt 吗？"_s);
    QCOMPARE(user_->boxes[1].title, u"删除成功"_s);
    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(window_->result_list->count(), 0);
}

// With the list refilled under the menu, the old row number and the current item both point at
// other hits. Removing by either would take an entry whose file still exists, so both new entries
// must be there at the end.
void ResultsTest::delete_after_list_refilled_keeps_other_entries()
{
    const QString path = path_of(u"doomed.txt"_s);
    const QStringList others{path_of(u"other1.txt"_s), path_of(u"other2.txt"_s)};
    QVERIFY(write_file(path));
    add_hits({path});
    // A new search cleared the list and found other files; once the popup is
    // gone, focus makes one of them current.
    user_->while_menu_open = [&] {
        window_->result_list->clear();
        add_hits(others);
    };
    user_->box_answers = {Answer::Yes, Answer::Enter};

    choose_from_menu(0, u"delete_file_action"_s);

    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(window_->result_list->count(), 2);
    for (int row = 0; row < 2; ++row)
        QCOMPARE(window_->result_list->item(row)->data(Qt::UserRole).toString(), others[row]);
}

// The path is what was confirmed, not the file that lay there. A link put in its place is removed
// as a link and its target stays; a folder put there is refused.
void ResultsTest::delete_acts_on_the_confirmed_path_only_data()
{
    QTest::addColumn<QString>("replacement");
    QTest::addColumn<bool>("removed");
    QTest::newRow("a link to another file") << u"link"_s << true;
    QTest::newRow("a folder") << u"folder"_s << false;
}

void ResultsTest::delete_acts_on_the_confirmed_path_only()
{
    QFETCH(QString, replacement);
    QFETCH(bool, removed);
    const QString path = path_of(u"swapped.txt"_s);
    const QString target = path_of(u"precious.txt"_s);
    QVERIFY(write_file(path));
    QVERIFY(write_file(target, "keep me"));
    add_hits({path});
    // Between the question and the answer, something else takes the path.
    user_->while_box_open = [&] {
        // The old file goes first, since neither a link nor a folder can be made where a file
        // still lies. The results are not checked here; the comparisons at the end would show a
        // failure.
        QFile::remove(path);
        if (replacement == u"link"_s) {
            QFile::link(target, path);
        } else {
            QDir().mkdir(path);
            write_file(path + u"/inside.txt"_s);
        }
    };
    user_->box_answers = {Answer::Yes, Answer::Enter};

    choose_from_menu(0, u"delete_file_action"_s);

    QCOMPARE(read_file(target), QByteArray("keep me"));
    // Both questions are asked because exists() looks through a link at its target. True here
    // means that something still lies at the path.
    QCOMPARE(QFileInfo(path).exists() || QFileInfo(path).isSymLink(), !removed);
    if (!removed) {
        QVERIFY(QFileInfo::exists(path + u"/inside.txt"_s));
        // value() gives an empty box when no second one was shown, so the comparison fails
        // properly and nothing is read past the end of the list.
        QCOMPARE(user_->boxes.value(1).title, u"删除失败"_s);
    }
}

namespace {

// A shown list of hits, driven directly by mouse events in viewport coordinates.
struct DragFixture {
    DraggableListWidget list;

    explicit DragFixture(const QStringList &paths)
    {
        for (const QString &path : paths)
            list.addItem(new ResultItem(path));
        // High enough to leave blank space under three rows, where the tests press below the last
        // entry.
        list.resize(300, 400);
        list.show();
    }
    QPoint center(int row) const { return list.visualItemRect(list.item(row)).center(); }
    // Delivers one event straight to the viewport and returns when it has been handled. The button
    // is the one that caused the event, the buttons are those held afterwards. Setting both freely
    // allows states such as a left button held without a press in this list.
    void send(QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons buttons, QPoint at)
    {
        QMouseEvent event(type, at, list.viewport()->mapToGlobal(at), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(list.viewport(), &event);
    }
    // The drags run so far. On offscreen exec() returns at once and the drag is
    // deleted later, so it can still be looked at.
    QList<QDrag *> drags() const { return list.findChildren<QDrag *>(); }
    // Empty unless the drag carries exactly one URL, so a drag with none or several fails the
    // comparison with a path.
    QString dragged_path(QDrag *drag) const
    {
        const QList<QUrl> urls = drag->mimeData()->urls();
        return urls.size() == 1 ? urls.first().toLocalFile() : QString();
    }
};

// The middle path has blanks and Chinese characters in its folder and name, so the tests that drag
// it also check that these survive the way through a URL.
const QStringList kDragHits{u"/srv/zero.txt"_s, u"/srv/my files/一 二.txt"_s, u"/srv/two.txt"_s};

} // namespace

void ResultsTest::raw_name_opens_its_own_bytes_data()
{
    add_raw_name_rows();
}

// The opener gets the name's own bytes, never the look-alike beside it.
void ResultsTest::raw_name_opens_its_own_bytes()
{
    QFETCH(QByteArray, name);
    const QByteArray path = raw_path(name + ".txt");
    MAKE_RAW(path, "raw");
    MAKE_RAW(raw_path(look_alike(name) + ".txt"), "look-alike");
    add_hits({finder::decode_path(path)});

    QTest::mouseDClick(window_->result_list->viewport(), Qt::LeftButton, {}, row_center(0));

    // Compared as bytes: read as text, the raw name and its look-alike could come out the same.
    QCOMPARE(opener_.log_bytes(), "[" + path + "]\n--\n");
    QCOMPARE(user_->boxes.size(), 0);
}

void ResultsTest::raw_name_opens_its_own_folder_data()
{
    add_raw_name_rows();
}

// Here the folder's name is the invalid part and the file's name is plain, so the bytes must
// survive when the last part of the path is cut off.
void ResultsTest::raw_name_opens_its_own_folder()
{
    QFETCH(QByteArray, name);
    const QByteArray folder = raw_path(name);
    MAKE_RAW(folder, {}, true);
    // Must follow the folder, both to succeed and so that cleanup() removes this file before it
    // tries the folder.
    MAKE_RAW(folder + "/inner.txt", "inner");
    MAKE_RAW(raw_path(look_alike(name)), {}, true);
    add_hits({finder::decode_path(folder + "/inner.txt")});

    choose_from_menu(0, u"open_folder_action"_s);

    QCOMPARE(opener_.log_bytes(), "[" + folder + "]\n--\n");
    QCOMPARE(user_->boxes.size(), 0);
}

void ResultsTest::raw_name_deletes_that_file_only_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("hit_is_look_alike");
    const QList<std::pair<const char *, QByteArray>> names{
        {"GBK", "rawgbk_\xc4\xea\xb6\xc8"},
        {"lone continuation byte", "raw_\x80"},
        {"overlong form", "raw_\xc0\xaf"},
        {"look-alike pair", "rawpair_\xff"},
    };
    // Each name gives two rows, so either file of the pair is once the one to delete and once the
    // one to keep.
    for (const auto &[row, name] : names) {
        QTest::addRow("%s, the raw name", row) << name << false;
        QTest::addRow("%s, its look-alike", row) << name << true;
    }
}

// Of two names that Qt's text cannot tell apart, the one deleted is the one
// confirmed; the other stays with its content.
void ResultsTest::raw_name_deletes_that_file_only()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, hit_is_look_alike);
    const QByteArray raw = raw_path(name + ".txt");
    const QByteArray other = raw_path(look_alike(name) + ".txt");
    MAKE_RAW(raw, "raw");
    MAKE_RAW(other, "look-alike");
    const QByteArray doomed = hit_is_look_alike ? other : raw;
    const QByteArray kept = hit_is_look_alike ? raw : other;
    const QByteArray kept_content = hit_is_look_alike ? "raw" : "look-alike";
    const QString hit = finder::decode_path(doomed);
    add_hits({hit});
    user_->box_answers = {Answer::Yes, Answer::Enter};

    choose_from_menu(0, u"delete_file_action"_s);

    QCOMPARE(user_->boxes.size(), 2);
    QCOMPARE(user_->boxes[0].text, u"确定要删除文件 %1 吗？"_s.arg(ResultItem::base_name(hit)));
    QCOMPARE(user_->boxes[1].title, u"删除成功"_s);
    // The check uses system calls because Qt's file classes cannot name the raw file. lstat() must
    // fail, and with ENOENT: any other error would not mean that the file is gone.
    struct stat status {};
    QCOMPARE(::lstat(doomed.constData(), &status), -1);
    QCOMPARE(errno, ENOENT);
    const int fd = ::open(kept.constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    // Longer than either content, so the whole file is read at once and compared in full.
    char content[32] = {};
    const ssize_t got = ::read(fd, content, sizeof content);
    ::close(fd);
    QCOMPARE(QByteArray(content, int(got)), kept_content);
    QCOMPARE(window_->result_list->count(), 0);
}

void ResultsTest::raw_name_drags_its_own_bytes_data()
{
    add_raw_name_rows();
}

// What a drop target receives reads back, percent by percent, to the name's
// own bytes: QUrl keeps escapes that are not UTF-8 as they were written.
void ResultsTest::raw_name_drags_its_own_bytes()
{
    QFETCH(QByteArray, name);
    const QByteArray path = raw_path(name + ".txt");
    MAKE_RAW(path, "raw");
    MAKE_RAW(raw_path(look_alike(name) + ".txt"), "look-alike");
    DraggableListWidget list;
    list.addItem(new ResultItem(finder::decode_path(path)));
    list.setCurrentRow(0);

    // The drag is made but not run, so it belongs to the test. It is declared after the list and
    // is therefore deleted before it, which leaves the list nothing of it to delete.
    std::unique_ptr<QDrag> drag(list.create_drag());

    QVERIFY(drag);
    // The slashes stay as they are and the invalid bytes become percent escapes: raw_ with the
    // byte 80 and .txt turns into raw_%80.txt.
    const QByteArray encoded = "file://" + path.toPercentEncoding("/");
    QCOMPARE(drag->mimeData()->formats(), QStringList{u"text/uri-list"_s});
    QCOMPARE(drag->mimeData()->data(u"text/uri-list"_s), encoded + "\r\n");
    const QList<QUrl> urls = drag->mimeData()->urls();
    QCOMPARE(urls.size(), 1);
    QVERIFY(urls.first().isLocalFile());
    // Asks for the path still encoded, since decoding it to text would lose the invalid bytes.
    // What is left is plain ASCII, so the conversion to Latin-1 changes nothing before the
    // percents are undone.
    QCOMPARE(QByteArray::fromPercentEncoding(urls.first().path(QUrl::FullyEncoded).toLatin1()), path);
}

// Through the window as a user meets such a file: found by a search, its
// text previewed at a click, its own bytes opened at a double-click.
void ResultsTest::raw_name_found_previewed_and_opened()
{
    const QByteArray path = raw_path("rawgbk_\xc4\xea\xb6\xc8.txt");
    MAKE_RAW(path, "年度总结");
    MAKE_RAW(raw_path(look_alike("rawgbk_\xc4\xea\xb6\xc8") + ".txt"), "look-alike");
    {
        const QSignalBlocker quiet(window_->search_box); // no debounced second search
        window_->search_box->setText(u"rawgbk"_s);
    }
    window_->start_search();
    // The search runs on after the call returns. A bar at one of one marks its end; until then the
    // event loop is kept going.
    QTRY_VERIFY(window_->progress_bar->maximum() == 1 && window_->progress_bar->value() == 1);
    QCOMPARE(window_->result_list->count(), 2);
    int row = -1;
    for (int i = 0; i < 2; ++i) {
        // Picked by the stored path, as the test does not count on the order in which the search
        // finds the two files.
        if (window_->result_list->item(i)->data(Qt::UserRole).toString() == finder::decode_path(path))
            row = i;
    }
    QVERIFY(row >= 0);

    QTest::mouseClick(window_->result_list->viewport(), Qt::LeftButton, {}, row_center(row));
    QCOMPARE(window_->text_preview->toPlainText(), u"年度总结"_s);
    QTest::mouseDClick(window_->result_list->viewport(), Qt::LeftButton, {}, row_center(row));

    QCOMPARE(opener_.log_bytes(), "[" + path + "]\n--\n");
    QCOMPARE(user_->boxes.size(), 0);
}

void ResultsTest::boxes_buttons_read_in_chinese_data()
{
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("title"); // of the box after the question
    // A null title stands for no second box at all, which the test asks for with isNull().
    QTest::newRow("declined") << u"declined"_s << QString();
    QTest::newRow("deleted") << u"deleted"_s << u"删除成功"_s;
    QTest::newRow("refused") << u"refused"_s << u"删除失败"_s;
}

// Qt's own translation gives the boxes Chinese buttons, as the rest of the
// window reads.
void ResultsTest::boxes_buttons_read_in_chinese()
{
    QFETCH(QString, outcome);
    QFETCH(QString, title);
    const QString path = path_of(u"doomed.txt"_s);
    // In the refused case the file is never made, so the deletion fails on a missing path.
    if (outcome != u"refused"_s)
        QVERIFY(write_file(path));
    add_hits({path});
    user_->box_answers = {outcome == u"declined"_s ? Answer::No : Answer::Yes, Answer::Enter};

    choose_from_menu(0, u"delete_file_action"_s);

    QCOMPARE(user_->boxes.size(), title.isNull() ? 1 : 2);
    const StandIn::Box &question = user_->boxes[0];
    QCOMPARE(question.title, u"确认删除"_s);
    const QMap<QMessageBox::StandardButton, QString> yes_no{{QMessageBox::Yes, u"是(&Y)"_s},
                                                            {QMessageBox::No, u"否(&N)"_s}};
    QCOMPARE(question.button_texts, yes_no);
    if (title.isNull())
        return;
    QCOMPARE(user_->boxes[1].title, title);
    const QMap<QMessageBox::StandardButton, QString> ok{{QMessageBox::Ok, u"确定"_s}};
    QCOMPARE(user_->boxes[1].button_texts, ok);
}

void ResultsTest::drag_carries_one_url_and_picture()
{
    DragFixture fixture(kDragHits);
    // The picture is taken from the list as drawn, so the list must be on screen first.
    QVERIFY(QTest::qWaitForWindowExposed(&fixture.list));
    fixture.list.setCurrentRow(1);

    std::unique_ptr<QDrag> drag(fixture.list.create_drag());

    QVERIFY(drag);
    QCOMPARE(drag->source(), static_cast<QObject *>(&fixture.list));
    QCOMPARE(drag->mimeData()->formats(), QStringList{u"text/uri-list"_s});
    QCOMPARE(drag->mimeData()->urls(), QList<QUrl>{QUrl::fromLocalFile(kDragHits[1])});
    const QPixmap picture = drag->pixmap();
    // Compared in logical size. On a screen with a pixel ratio of 2, the picture itself has twice
    // as many pixels each way.
    QCOMPARE(picture.deviceIndependentSize().toSize(), fixture.list.viewport()->size());
    // The whole visible list as it looks: the highlighted row differs from the others.
    const QImage image = picture.toImage();
    const qreal ratio = picture.devicePixelRatio();
    // Reads a pixel near the right edge of a row, beyond the short texts, so that it shows the
    // row's background. The image counts device pixels, hence the factor: at a ratio of 2, the
    // logical point (290, 30) is read at (580, 60).
    const auto pixel_right_of = [&](int row) {
        const QRect rect = fixture.list.visualItemRect(fixture.list.item(row));
        return image.pixel(QPoint(rect.right() - 4, rect.center().y()) * ratio);
    };
    QVERIFY(pixel_right_of(1) != pixel_right_of(0));
    QCOMPARE(pixel_right_of(0), pixel_right_of(2));
}

void ResultsTest::move_starts_drag_data()
{
    QTest::addColumn<Qt::MouseButton>("press");
    QTest::addColumn<bool>("left_press_before");
    QTest::addColumn<Qt::MouseButtons>("held");
    QTest::addColumn<QPoint>("delta");
    QTest::addColumn<bool>("drag");
    const int d = QApplication::startDragDistance();
    // The rows below use one less than the distance and half of it. With a distance of 1, the
    // short move would be no move at all.
    QVERIFY(d >= 2);
    const Qt::MouseButtons left = Qt::LeftButton;
    QTest::newRow("exactly the distance") << Qt::LeftButton << false << left << QPoint(d, 0) << true;
    QTest::newRow("just short") << Qt::LeftButton << false << left << QPoint(d - 1, 0) << false;
    QTest::newRow("upwards") << Qt::LeftButton << false << left << QPoint(0, -d) << true;
    // The two directions are added, not measured as a straight line: d - 1 across and 1 down make
    // exactly d, though the straight distance is shorter.
    QTest::newRow("diagonal, summed") << Qt::LeftButton << false << left << QPoint(d - 1, 1) << true;
    // One short of the distance in sum, also for an odd one: a distance of 10 gives 5 and 4, one
    // of 11 gives 5 and 5.
    QTest::newRow("diagonal, short") << Qt::LeftButton << false << left << QPoint(d / 2, d - d / 2 - 1)
                                     << false;
    QTest::newRow("left with right") << Qt::LeftButton << false << (Qt::LeftButton | Qt::RightButton)
                                     << QPoint(d, 0) << true;
    // The left press before leaves a starting point behind. A move with another button held must
    // not start a drag from it, even at twice the distance.
    QTest::newRow("right only") << Qt::RightButton << true << Qt::MouseButtons(Qt::RightButton)
                                << QPoint(2 * d, 0) << false;
    QTest::newRow("middle only") << Qt::MiddleButton << true << Qt::MouseButtons(Qt::MiddleButton)
                                 << QPoint(2 * d, 0) << false;
    // The left button is reported as held, but the press this list saw was of the right one, so
    // there is no point to measure a drag from.
    QTest::newRow("left held, never pressed here")
        << Qt::RightButton << false << left << QPoint(2 * d, 0) << false;
}

void ResultsTest::move_starts_drag()
{
    QFETCH(Qt::MouseButton, press);
    QFETCH(bool, left_press_before);
    QFETCH(Qt::MouseButtons, held);
    QFETCH(QPoint, delta);
    QFETCH(bool, drag);
    DragFixture fixture(kDragHits);
    QVERIFY(QTest::qWaitForWindowExposed(&fixture.list));
    const QPoint start = fixture.center(1);
    if (left_press_before) {
        fixture.send(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, start);
        fixture.send(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, start);
    }
    fixture.send(QEvent::MouseButtonPress, press, press, start);
    // Whichever button is pressed, the row under it becomes current. So a row that expects no drag
    // cannot pass merely because there was nothing to drag.
    QCOMPARE(fixture.list.currentRow(), 1);

    fixture.send(QEvent::MouseMove, Qt::NoButton, held, start + delta);

    const QList<QDrag *> drags = fixture.drags();
    QCOMPARE(drags.size(), drag ? 1 : 0);
    if (drag)
        QCOMPARE(fixture.dragged_path(drags.first()), kDragHits[1]);
    // Deleted here and now, while the list that is their parent still exists, without waiting for
    // the deferred deletion.
    qDeleteAll(drags);
}

void ResultsTest::drag_carries_current_item_data()
{
    QTest::addColumn<int>("hits");
    QTest::addColumn<int>("current_before");
    QTest::addColumn<int>("pressed_row"); // -1: below the last entry
    QTest::addColumn<int>("current_after");
    QTest::addColumn<int>("dragged"); // -1: no drag
    // The numbers are, in order: the rows in the list, the row made current before the press, the
    // row pressed, the row made current after it, and the row the drag must carry. Apart from the
    // first, -1 means none.
    QTest::newRow("pressed entry") << 3 << -1 << 1 << -1 << 1;
    QTest::newRow("press below keeps the current one") << 3 << 2 << -1 << -1 << 2;
    // Pressed on row 0, then moved to row 2: the drag carries row 2, since the item is looked up
    // when the drag starts and not remembered from the press.
    QTest::newRow("current moved after the press") << 3 << -1 << 0 << 2 << 2;
    QTest::newRow("press below, nothing current") << 3 << -1 << -1 << -1 << -1;
    QTest::newRow("empty list") << 0 << -1 << -1 << -1 << -1;
}

void ResultsTest::drag_carries_current_item()
{
    QFETCH(int, hits);
    QFETCH(int, current_before);
    QFETCH(int, pressed_row);
    QFETCH(int, current_after);
    QFETCH(int, dragged);
    // With no hits this gives an empty list, and the blank viewport itself is pressed.
    DragFixture fixture(kDragHits.mid(0, hits));
    QVERIFY(QTest::qWaitForWindowExposed(&fixture.list));
    if (current_before >= 0)
        fixture.list.setCurrentRow(current_before);
    QPoint start(20, 20);
    if (pressed_row >= 0)
        start = fixture.center(pressed_row);
    else if (hits > 0)
        start.setY(fixture.list.visualItemRect(fixture.list.item(hits - 1)).bottom() + 20);
    fixture.send(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, start);
    if (current_after >= 0)
        fixture.list.setCurrentRow(current_after);

    // The shortest move that starts a drag, so a missing drag can only be due to a missing current
    // item.
    fixture.send(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton,
                 start + QPoint(QApplication::startDragDistance(), 0));

    const QList<QDrag *> drags = fixture.drags();
    QCOMPARE(drags.size(), dragged >= 0 ? 1 : 0);
    if (dragged >= 0)
        QCOMPARE(fixture.dragged_path(drags.first()), kDragHits[dragged]);
    qDeleteAll(drags);
}

// Supplies main() with the QApplication that widgets need and runs the slots above. As the class
// is declared in a source file, the moc output has to be included after it.
QTEST_MAIN(ResultsTest)
#include "results_test.moc"
