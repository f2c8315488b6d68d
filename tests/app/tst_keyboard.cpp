// The keyboard's ways through the real window: from the search box to the hits
// and back, the current hit's actions, the tab order, and the two things kept
// for the mouse (arrow keys preview nothing, Enter opens nothing).

#include "app/mainwindow.h"
#include "fakeopener.h"
#include "results/draggablelistwidget.h"
#include "search/driveroots.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QSignalBlocker>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

// Menus and message boxes run their own event loops, so the user is played
// from a timer inside them, as in tests/results: it notes what is shown,
// answers the boxes as scripted and dismisses everything else with Escape.
class StandIn : public QObject {
public:
    struct Menu {
        QStringList entries;
        QPoint position;
    };

    QStringList boxes; // "title|text" of each message box, in order
    QList<QWidget *> box_parents;
    QList<Menu> menus;
    // In turn: "yes" or "no" for a box, an entry's objectName for a menu;
    // none left, or none of that kind next: Escape.
    QStringList answers;

    StandIn()
    {
        timer_.setInterval(10);
        connect(&timer_, &QTimer::timeout, this, &StandIn::look);
        timer_.start();
    }

private:
    void look()
    {
        if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
            if (menu == answered_menu_) {
                menu->close(); // Escape did not close it: do not hang
                return;
            }
            answered_menu_ = menu;
            Menu seen{{}, menu->pos()};
            QAction *chosen = nullptr;
            for (QAction *action : menu->actions()) {
                seen.entries.append(action->objectName() + u'|' + action->text());
                if (!answers.isEmpty() && action->objectName() == answers.first())
                    chosen = action;
            }
            menus.append(seen);
            if (chosen) {
                answers.removeFirst();
                menu->setActiveAction(chosen);
                QTest::keyClick(menu, Qt::Key_Return);
            } else {
                QTest::keyClick(menu, Qt::Key_Escape);
            }
            return;
        }
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            if (box == answered_box_)
                return box->reject();
            answered_box_ = box;
            boxes.append(box->windowTitle() + u'|' + box->text());
            box_parents.append(box->parentWidget());
            const QString answer =
                answers.isEmpty() || answers.first().endsWith(u"_action"_s) ? QString() : answers.takeFirst();
            if (answer == u"yes"_s)
                QTest::mouseClick(box->button(QMessageBox::Yes), Qt::LeftButton);
            else if (answer == u"no"_s)
                QTest::mouseClick(box->button(QMessageBox::No), Qt::LeftButton);
            else
                QTest::keyClick(box, Qt::Key_Escape);
        }
    }

    QTimer timer_;
    QPointer<QMenu> answered_menu_;
    QPointer<QMessageBox> answered_box_;
};

bool write_file(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

const QStringList kHitNames{u"a 甲.txt"_s, u"b 乙.txt"_s, u"c 丙.txt"_s};

// Past the three named ones, enough to fill the list beyond its middle.
QString hit_name(int row)
{
    return row < kHitNames.size() ? kHitNames[row] : u"more %1 丁.txt"_s.arg(row);
}
const QString kTerm = u"term"_s;

const QString kAsked = u"确认删除|确定要删除文件 %1 吗？"_s;
const QString kDeleted = u"删除成功|文件已成功删除。"_s;
const QString kCopied = u"复制成功|文件路径已复制到剪贴板。"_s;
const QStringList kMenuEntries{u"open_folder_action|打开所在文件夹"_s, u"delete_file_action|删除文件"_s,
                               u"copy_file_action|复制文件"_s};

} // namespace

class KeyboardTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void keys_data();
    void keys();

private:
    void press(const QKeySequence &keys);

    QTemporaryDir working_dir_; // the window's settings land here
    FakeOpener opener_;
    QString original_cwd_;
    std::unique_ptr<QTemporaryDir> files_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<StandIn> user_;
};

void KeyboardTest::initTestCase()
{
    QVERIFY(working_dir_.isValid() && opener_.valid());
    original_cwd_ = QDir::currentPath();
    QVERIFY(QDir::setCurrent(working_dir_.path()));
}

void KeyboardTest::cleanupTestCase()
{
    finder::override_drive_roots(std::nullopt);
    QDir::setCurrent(original_cwd_);
}

void KeyboardTest::init()
{
    files_ = std::make_unique<QTemporaryDir>();
    QVERIFY(files_->isValid());
    // The window builds its first root's index once shown: let that be
    // this test's own folder, not a whole drive.
    finder::override_drive_roots(QStringList{files_->path()});
    opener_.clear_log();
    window_ = std::make_unique<MainWindow>();
    window_->show();
    // Focus follows only in the active window, offscreen as well.
    window_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
    user_ = std::make_unique<StandIn>();
}

void KeyboardTest::cleanup()
{
    user_.reset();
    window_.reset();
    files_.reset();
}

// Each key goes to the window, as the window system hands it over, so the
// toolkit's shortcut handling and focus routing decide where it lands.
void KeyboardTest::press(const QKeySequence &keys)
{
    QWindow *window = window_->windowHandle();
    for (int i = 0; i < keys.count(); ++i) {
        const QKeyCombination key = keys[i];
        // On X11 the Menu key comes as a keyboard context-menu request first,
        // then as the key itself.
        if (key.key() == Qt::Key_Menu) {
            QContextMenuEvent request(QContextMenuEvent::Keyboard, QPoint(), QPoint(),
                                      key.keyboardModifiers());
            QCoreApplication::sendEvent(window, &request);
        }
        QTest::keyClick(window, key.key(), key.keyboardModifiers());
    }
}

void KeyboardTest::keys_data()
{
    QTest::addColumn<QString>("focus");       // objectName of the widget focused first
    QTest::addColumn<int>("hits");            // listed hits, real files
    QTest::addColumn<int>("current");         // the current row once focused; -1: none
    QTest::addColumn<QKeySequence>("keys");   // pressed in turn
    QTest::addColumn<QStringList>("answers"); // to the menus and message boxes, in turn
    QTest::addColumn<QString>("focus_after");
    QTest::addColumn<int>("current_after");
    QTest::addColumn<bool>("term_selected"); // the box's whole text selected after
    QTest::addColumn<QStringList>("boxes");  // "title|text" of the boxes shown
    QTest::addColumn<int>("menus");          // menus shown, each at the current row
    QTest::addColumn<int>("copied_row");     // whose path is on the clipboard; -1: unchanged
    QTest::addColumn<int>("removed_row");    // whose file and entry are gone; -1: none

    const QString box = u"search_box"_s;
    const QString list = u"result_list"_s;
    const QString text = u"text_preview"_s;
    const QStringList none;
    using K = QKeySequence;

    // From the box to the list and back.
    QTest::newRow("Down in the box, no current hit: the first becomes current")
        << box << 3 << -1 << K(Qt::Key_Down) << none << list << 0 << false << none << 0 << -1 << -1;
    QTest::newRow("Down in the box keeps the current hit")
        << box << 3 << 2 << K(Qt::Key_Down) << none << list << 2 << false << none << 0 << -1 << -1;
    QTest::newRow("Down in the box, empty list")
        << box << 0 << -1 << K(Qt::Key_Down) << none << list << -1 << false << none << 0 << -1 << -1;
    QTest::newRow("Escape in the list")
        << list << 3 << 1 << K(Qt::Key_Escape) << none << box << 1 << true << none << 0 << -1 << -1;
    for (const QString &from : {list, text, box, u"disk_selector"_s, u"file_type_selector"_s,
                                u"search_button"_s, u"filter_system_files_checkbox"_s}) {
        for (const QKeyCombination key : {Qt::CTRL | Qt::Key_F, Qt::CTRL | Qt::Key_L}) {
            QTest::addRow("%s from %s", qPrintable(K(key).toString()), qPrintable(from))
                << from << 3 << 1 << K(key) << none << box << 1 << true << none << 0 << -1 << -1;
        }
    }

    // The current hit's actions, through the menu's own methods.
    QTest::newRow("Delete, answered yes")
        << list << 3 << 1 << K(Qt::Key_Delete) << QStringList{u"yes"_s} << list << 1 << false
        << QStringList{kAsked.arg(kHitNames[1]), kDeleted} << 0 << -1 << 1;
    QTest::newRow("Delete, answered no")
        << list << 3 << 2 << K(Qt::Key_Delete) << QStringList{u"no"_s} << list << 2 << false
        << QStringList{kAsked.arg(kHitNames[2])} << 0 << -1 << -1;
    QTest::newRow("Delete, Escape in the question")
        << list << 3 << 0 << K(Qt::Key_Delete) << none << list << 0 << false
        << QStringList{kAsked.arg(kHitNames[0])} << 0 << -1 << -1;
    QTest::newRow("Delete in an empty list")
        << list << 0 << -1 << K(Qt::Key_Delete) << none << list << -1 << false << none << 0 << -1 << -1;
    QTest::newRow("Delete in the box deletes no hit")
        << box << 3 << 1 << K(Qt::Key_Delete) << none << box << 1 << false << none << 0 << -1 << -1;
    QTest::newRow("Ctrl+C copies the path, not the name")
        << list << 3 << 2 << K(Qt::CTRL | Qt::Key_C) << none << list << 2 << false << QStringList{kCopied}
        << 0 << 2 << -1;
    QTest::newRow("Ctrl+C in an empty list")
        << list << 0 << -1 << K(Qt::CTRL | Qt::Key_C) << none << list << -1 << false << none << 0 << -1 << -1;
    QTest::newRow("Ctrl+C in the box copies no hit")
        << box << 3 << 1 << K(Qt::CTRL | Qt::Key_C) << none << box << 1 << false << none << 0 << -1 << -1;
    QTest::newRow("Shift+F10 opens the menu at the current row")
        << list << 3 << 2 << K(Qt::SHIFT | Qt::Key_F10) << none << list << 2 << false << none << 1 << -1
        << -1;
    QTest::newRow("the Menu key opens it once")
        << list << 3 << 1 << K(Qt::Key_Menu) << none << list << 1 << false << none << 1 << -1 << -1;
    // Hits that came in while the list had the focus: none is current, and
    // the Menu key, which points at the middle of the list, must not fall on
    // the row that lies there.
    QTest::newRow("the Menu key without a current hit opens no menu")
        << list << 40 << -1 << K(Qt::Key_Menu) << QStringList{u"delete_file_action"_s, u"yes"_s} << list << -1
        << false << none << 0 << -1 << -1;
    QTest::newRow("the Menu key, then delete: the current hit's file and entry go")
        << list << 40 << 2 << K(Qt::Key_Menu) << QStringList{u"delete_file_action"_s, u"yes"_s} << list << 2
        << false << QStringList{kAsked.arg(kHitNames[2]), kDeleted} << 1 << -1 << 2;
    QTest::newRow("the Menu key, then copy: the current hit's path")
        << list << 3 << 0 << K(Qt::Key_Menu) << QStringList{u"copy_file_action"_s} << list << 0 << false
        << QStringList{kCopied} << 1 << 0 << -1;
    QTest::newRow("Shift+F10 without a current hit") << list << 0 << -1 << K(Qt::SHIFT | Qt::Key_F10) << none
                                                     << list << -1 << false << none << 0 << -1 << -1;

    // Tab order: the search row left to right, the list, the text pane.
    const QStringList chain{u"disk_selector"_s,
                            u"file_type_selector"_s,
                            box,
                            u"search_button"_s,
                            u"filter_system_files_checkbox"_s,
                            list,
                            text};
    for (qsizetype i = 0; i + 1 < chain.size(); ++i) {
        // Tab into the box selects its text, as a line edit does.
        QTest::addRow("Tab from %s", qPrintable(chain[i]))
            << chain[i] << 3 << 1 << K(Qt::Key_Tab) << none << chain[i + 1] << 1 << (chain[i + 1] == box)
            << none << 0 << -1 << -1;
        QTest::addRow("Shift+Tab from %s", qPrintable(chain[i + 1]))
            << chain[i + 1] << 3 << 1 << K(Qt::SHIFT | Qt::Key_Tab) << none << chain[i] << 1
            << (chain[i] == box) << none << 0 << -1 << -1;
    }

    // Kept for the mouse: moving previews nothing, Enter opens nothing.
    QTest::newRow("arrow keys over several hits preview nothing")
        << list << 3 << 0 << K(Qt::Key_Down, Qt::Key_Down, Qt::Key_Up, Qt::Key_End) << none << list << 2
        << false << none << 0 << -1 << -1;
    QTest::newRow("Enter on a hit opens nothing")
        << list << 3 << 1 << K(Qt::Key_Return) << none << list << 1 << false << none << 0 << -1 << -1;
    QTest::newRow("keypad Enter on a hit opens nothing")
        << list << 3 << 1 << K(Qt::Key_Enter) << none << list << 1 << false << none << 0 << -1 << -1;
    QTest::newRow("from the box down the hits and Enter")
        << box << 3 << -1 << K(Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Return) << none << list << 2
        << false << none << 0 << -1 << -1;
}

void KeyboardTest::keys()
{
    QFETCH(QString, focus);
    QFETCH(int, hits);
    QFETCH(int, current);
    QFETCH(QKeySequence, keys);
    QFETCH(QStringList, answers);
    QFETCH(QString, focus_after);
    QFETCH(int, current_after);
    QFETCH(bool, term_selected);
    QFETCH(QStringList, boxes);
    QFETCH(int, menus);
    QFETCH(int, copied_row);
    QFETCH(int, removed_row);

    QStringList paths;
    for (int i = 0; i < hits; ++i) {
        paths.append(files_->filePath(hit_name(i)));
        QVERIFY(write_file(paths.last(), "the content of " + hit_name(i).toUtf8()));
        window_->add_result(paths.last());
    }
    {
        // A term in the box, not selected; no search starts from it.
        const QSignalBlocker quiet(window_->search_box);
        window_->search_box->setText(kTerm);
    }
    window_->search_box->deselect();
    // Both panes show something no hit holds, so any preview would show.
    window_->text_preview->setPlainText(u"shown before"_s);
    window_->image_preview->setPixmap(QPixmap(4, 4));
    const qint64 picture_before = window_->image_preview->pixmap().cacheKey();
    QApplication::clipboard()->setText(u"clipboard before"_s);

    auto *start = window_->findChild<QWidget *>(focus);
    QVERIFY(start);
    start->setFocus(Qt::OtherFocusReason);
    QTRY_COMPARE(QApplication::focusWidget(), start);
    // Set once focused: the list makes its first hit current when it gains
    // the focus without one, as a user tabbing in would see.
    window_->result_list->setCurrentRow(current);
    QCOMPARE(window_->result_list->currentRow(), current);
    // Where a menu of the current hit belongs, taken before a deletion moves the rows.
    const QRect current_rect =
        current >= 0 ? window_->result_list->visualItemRect(window_->result_list->item(current)) : QRect();
    window_->search_box->deselect();
    user_->answers = answers;

    press(keys);
    // A closed box hands the activation back to the window; offscreen there
    // is no window manager to do so.
    if (!user_->boxes.isEmpty()) {
        window_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window_.get()));
    }

    QCOMPARE(QApplication::focusWidget(), window_->findChild<QWidget *>(focus_after));
    QCOMPARE(window_->result_list->currentRow(), current_after);
    QCOMPARE(window_->search_box->text(), kTerm);
    QCOMPARE(window_->search_box->selectedText(), term_selected ? kTerm : QString());
    QCOMPARE(user_->boxes, boxes);
    for (QWidget *parent : std::as_const(user_->box_parents))
        QCOMPARE(parent, window_.get());

    QCOMPARE(user_->menus.size(), menus);
    for (const StandIn::Menu &menu : std::as_const(user_->menus)) {
        QCOMPARE(menu.entries, kMenuEntries);
        QVERIFY(current_rect.isValid());
        QCOMPARE(menu.position, window_->result_list->mapToGlobal(current_rect.center()));
    }

    QCOMPARE(QApplication::clipboard()->text(), copied_row >= 0 ? paths[copied_row] : u"clipboard before"_s);

    QStringList listed;
    for (int i = 0; i < window_->result_list->count(); ++i)
        listed.append(window_->result_list->item(i)->data(Qt::UserRole).toString());
    QStringList expected = paths;
    if (removed_row >= 0)
        expected.removeAt(removed_row);
    QCOMPARE(listed, expected);
    for (int i = 0; i < hits; ++i)
        QCOMPARE(QFileInfo::exists(paths[i]), i != removed_row);

    // Nothing previewed, nothing opened.
    QCOMPARE(window_->text_preview->toPlainText(), u"shown before"_s);
    QCOMPARE(window_->image_preview->pixmap().cacheKey(), picture_before);
    QCOMPARE(opener_.log(), QString());
}

QTEST_MAIN(KeyboardTest)
#include "tst_keyboard.moc"
