// The window as it comes up: its widgets, their layout and their wiring.

#include "app/mainwindow.h"
#include "results/draggablelistwidget.h"
#include "search/driveroots.h"
#include "search/filetypes.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

using namespace Qt::StringLiterals;

// Checks the main window from outside, through its public members, Qt's object tree and its
// accessibility interfaces. QtTest calls init() and cleanup() around each test function and each
// data row, so every check starts from a freshly built window and may change it freely. The drive
// roots are a process-wide override that init() sets and cleanup() takes back.
class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void title_geometry_and_texts();
    void every_named_widget_is_findable();
    void layout_order();
    void splitter_sizes_and_limits();
    void panes_start_visible_and_empty();
    void selectors_are_filled();
    void controls_tell_what_they_are_data();
    void controls_tell_what_they_are();
    void selectors_read_their_choice_as_value();
    void progress_bar_tells_the_search_state();

private:
    // Declared before the window, so that it is destroyed after it if both are still held when the
    // test object goes.
    std::unique_ptr<QTemporaryDir> cwd_;
    std::unique_ptr<MainWindow> w_;
};

void MainWindowTest::init()
{
    cwd_ = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir::setCurrent(cwd_->path()));
    // Must come before the window is built, because the drive selector is filled from these roots.
    // Two fixed entries make its count, texts and first choice the same on every machine.
    finder::override_drive_roots(QStringList{u"C:/"_s, u"D:/"_s});
    w_ = std::make_unique<MainWindow>();
    w_->show();
    // The size, position and visibility checks need a window that has really been laid out and
    // shown.
    QVERIFY(QTest::qWaitForWindowExposed(w_.get()));
}

void MainWindowTest::cleanup()
{
    // The window goes first, while the overridden roots are still in force, so it never sees the
    // machine's real drives.
    w_.reset();
    finder::override_drive_roots(std::nullopt);
}

void MainWindowTest::title_geometry_and_texts()
{
    QCOMPARE(w_->windowTitle(), u"本地硬盘资料快速搜索工具"_s);
    // geometry() leaves out the window frame, so the result does not depend on the title bar's
    // size.
    QCOMPARE(w_->geometry(), QRect(100, 100, 1000, 600));
    QCOMPARE(w_->search_box->placeholderText(), u"输入搜索关键词"_s);
    QCOMPARE(w_->search_button->text(), u"搜索"_s);
    QCOMPARE(w_->filter_system_files_checkbox->text(), u"过滤系统文件和临时文件"_s);
    QVERIFY(w_->text_preview->isReadOnly());
    QCOMPARE(w_->text_preview->font().family(), u"Arial"_s);
    QCOMPARE(w_->text_preview->font().pointSize(), 12);
    QCOMPARE(w_->image_preview->alignment(), Qt::AlignCenter);
    QCOMPARE(w_->result_list->contextMenuPolicy(), Qt::CustomContextMenu);
    QVERIFY(w_->search_timer->isSingleShot());
    QVERIFY(!w_->disk_selector->isEditable());
    QVERIFY(!w_->file_type_selector->isEditable());
    // Asked through menuWidget() and findChild() because menuBar() and statusBar() create the
    // missing bar when called, which would change the very thing tested.
    QVERIFY(!w_->menuWidget());
    QVERIFY(!w_->findChild<QStatusBar *>());
    // These are the item view's own drag and drop switches; both stay off even though the list is
    // a DraggableListWidget.
    QVERIFY(!w_->result_list->dragEnabled());
    QVERIFY(!w_->result_list->acceptDrops());
}

void MainWindowTest::every_named_widget_is_findable()
{
    // Pairs each objectName with the member that must carry it. Other tests find widgets by these
    // names, so a renamed object breaks them as well.
    const QList<QPair<QString, QObject *>> named{
        {u"central_widget"_s, w_->central_widget},
        {u"main_layout"_s, w_->main_layout},
        {u"search_layout"_s, w_->search_layout},
        {u"disk_selector"_s, w_->disk_selector},
        {u"file_type_selector"_s, w_->file_type_selector},
        {u"search_box"_s, w_->search_box},
        {u"search_button"_s, w_->search_button},
        {u"filter_system_files_checkbox"_s, w_->filter_system_files_checkbox},
        {u"h_splitter"_s, w_->h_splitter},
        {u"result_list"_s, w_->result_list},
        {u"preview_widget"_s, w_->preview_widget},
        {u"preview_layout"_s, w_->preview_layout},
        {u"image_preview"_s, w_->image_preview},
        {u"text_preview"_s, w_->text_preview},
        {u"progress_bar"_s, w_->progress_bar},
        {u"search_timer"_s, w_->search_timer},
    };
    for (const auto &[name, object] : named) {
        // The null check has to come first: a null member and a failed lookup would compare equal
        // below. The message names the entry, since all of them fail at the same line.
        QVERIFY2(object, qPrintable(name));
        QCOMPARE(w_->findChild<QObject *>(name), object);
    }
    // The lookup asks for a plain QListWidget, and the cast then proves the object's real class;
    // it also fails when nothing was found.
    QVERIFY(qobject_cast<DraggableListWidget *>(w_->findChild<QListWidget *>(u"result_list"_s)));
}

void MainWindowTest::layout_order()
{
    QCOMPARE(w_->centralWidget(), w_->central_widget);
    QCOMPARE(w_->central_widget->layout(), w_->main_layout);
    QCOMPARE(w_->main_layout->count(), 3);
    // A nested layout answers through layout() and a widget through widget(); the other accessor
    // gives null, so each line also fixes the kind of item.
    QCOMPARE(w_->main_layout->itemAt(0)->layout(), w_->search_layout);
    QCOMPARE(w_->main_layout->itemAt(1)->widget(), w_->h_splitter);
    QCOMPARE(w_->main_layout->itemAt(2)->widget(), w_->progress_bar);

    const QList<QWidget *> row{w_->disk_selector, w_->file_type_selector, w_->search_box, w_->search_button,
                               w_->filter_system_files_checkbox};
    // Equal counts rule out an extra spacer or widget, and keep itemAt() below within range.
    QCOMPARE(w_->search_layout->count(), row.size());
    for (int i = 0; i < row.size(); ++i) {
        QCOMPARE(w_->search_layout->itemAt(i)->widget(), row[i]);
        // With no stretch factors, the widgets share the row's width by their own size policies
        // and hints.
        QCOMPARE(w_->search_layout->stretch(i), 0);
    }

    QCOMPARE(w_->h_splitter->orientation(), Qt::Horizontal);
    QCOMPARE(w_->h_splitter->widget(0), w_->result_list);
    QCOMPARE(w_->h_splitter->widget(1), w_->preview_widget);
    QCOMPARE(w_->preview_widget->layout(), w_->preview_layout);
    QCOMPARE(w_->preview_layout->itemAt(0)->widget(), w_->image_preview);
    QCOMPARE(w_->preview_layout->itemAt(1)->widget(), w_->text_preview);
}

void MainWindowTest::splitter_sizes_and_limits()
{
    const QList<int> sizes = w_->h_splitter->sizes();
    QCOMPARE(sizes.size(), 2);
    // Also rejects a splitter not yet laid out: sizes of 0 and 0 would pass the ratio check below.
    QVERIFY(sizes[0] < sizes[1]);
    // 300 * 7 - 700 * 3 is 0, and each pixel moved from one pane to the other changes the
    // difference by 10. A limit of 30 thus allows the split to be off by less than three pixels,
    // which covers rounding.
    QVERIFY(qAbs(sizes[0] * 7 - sizes[1] * 3) < 30); // the 300 : 700 split
    QVERIFY(!w_->h_splitter->isCollapsible(0));
    QVERIFY(!w_->h_splitter->isCollapsible(1));
    QCOMPARE(w_->result_list->minimumWidth(), 200);
    QCOMPARE(w_->preview_widget->minimumWidth(), 300);
    // Stretch factors are separate from the starting sizes: the panes start at 3 : 7, while these
    // 1 : 2 factors guide how later changes of width are shared.
    QCOMPARE(w_->result_list->sizePolicy().horizontalStretch(), 1);
    QCOMPARE(w_->preview_widget->sizePolicy().horizontalStretch(), 2);

    // Dragging the handle to either end stops at the minimum widths.
    w_->h_splitter->setSizes({0, 10000});
    // A collapsible pane would accept the 0 and vanish; this one is held at its minimum. The
    // oversized 10000 is no trouble, as the splitter fits the sizes to its own width.
    QCOMPARE(w_->h_splitter->sizes()[0], 200);
    w_->h_splitter->setSizes({10000, 0});
    QCOMPARE(w_->h_splitter->sizes()[1], 300);
}

void MainWindowTest::panes_start_visible_and_empty()
{
    QVERIFY(w_->image_preview->isVisible());
    QVERIFY(w_->text_preview->isVisible());
    QVERIFY(w_->image_preview->pixmap().isNull());
    QVERIFY(w_->text_preview->toPlainText().isEmpty());
    // The picture pane lies wholly above the text pane, without overlap.
    QVERIFY(w_->image_preview->geometry().bottom() < w_->text_preview->geometry().top());
    // One below the minimum of 0 is how QProgressBar says that no progress has been set; a value
    // of 0 would mean started.
    QCOMPARE(w_->progress_bar->value(), -1);
    QCOMPARE(w_->result_list->count(), 0);
}

void MainWindowTest::selectors_are_filled()
{
    // The two roots given in init(), in that order.
    QCOMPARE(w_->disk_selector->count(), 2);
    QCOMPARE(w_->disk_selector->itemText(0), u"C:/"_s);
    QCOMPARE(w_->disk_selector->currentIndex(), 0);
    QStringList labels;
    for (int i = 0; i < w_->file_type_selector->count(); ++i)
        labels.append(w_->file_type_selector->itemText(i));
    // Compares the whole list, so a missing, extra or reordered label fails.
    QCOMPARE(labels, finder::file_type_labels());
    QCOMPARE(w_->file_type_selector->currentIndex(), 0);
}

// What a screen reader hears of each control: asked through Qt's accessibility
// interfaces, which the desktop's bus serves as they answer.
void MainWindowTest::controls_tell_what_they_are_data()
{
    QTest::addColumn<QString>("widget"); // objectName
    // Kept as int, which a test column can hold without registering the enum as a metatype; the
    // test casts it back.
    QTest::addColumn<int>("role");       // QAccessible::Role
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("value"); // the selectors' choice; null: Qt's own, not asked

    // The expected value is the first root set in init(), which is selected when the window opens.
    QTest::newRow("drive selector") << u"disk_selector"_s << int(QAccessible::ComboBox) << u"驱动器"_s
                                    << u"在此驱动器上搜索"_s << u"C:/"_s;
    QTest::newRow("file-type selector") << u"file_type_selector"_s << int(QAccessible::ComboBox)
                                        << u"文件类型"_s << u"只找这一类文件"_s << u"所有文件 (*.*)"_s;
    // A null QString in the last column skips the value check. An empty literal would not do,
    // because it is not null and would be compared.
    QTest::newRow("search box") << u"search_box"_s << int(QAccessible::EditableText) << u"搜索关键词"_s
                                << u"输入搜索关键词"_s << QString();
    QTest::newRow("search button") << u"search_button"_s << int(QAccessible::Button) << u"搜索"_s
                                   << u"立即开始搜索"_s << QString();
    QTest::newRow("filter box") << u"filter_system_files_checkbox"_s << int(QAccessible::CheckBox)
                                << u"过滤系统文件和临时文件"_s << u"只列出文档、图片、音频和视频"_s
                                << QString();
    QTest::newRow("result list") << u"result_list"_s << int(QAccessible::List) << u"搜索结果"_s
                                 << u"单击预览，双击打开，菜单键打开操作菜单"_s << QString();
    QTest::newRow("picture pane") << u"image_preview"_s << int(QAccessible::StaticText) << u"图片预览"_s
                                  << u"单击的图片显示在这里"_s << QString();
    QTest::newRow("text pane") << u"text_preview"_s << int(QAccessible::EditableText) << u"文本预览"_s
                               << u"单击的文件的文本显示在这里"_s << QString();
    // Before the first search the bar has no state to tell.
    QTest::newRow("progress bar") << u"progress_bar"_s << int(QAccessible::ProgressBar) << u"搜索进度"_s
                                  << QString() << QString();
}

void MainWindowTest::controls_tell_what_they_are()
{
    QFETCH(QString, widget);
    QFETCH(int, role);
    QFETCH(QString, name);
    QFETCH(QString, description);
    QFETCH(QString, value);

    auto *object = w_->findChild<QWidget *>(widget);
    QVERIFY(object);
    // Qt's accessibility cache owns the interface, so the test must not delete it.
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(object);
    QVERIFY(face && face->isValid());
    QCOMPARE(face->role(), QAccessible::Role(role));
    QCOMPARE(face->text(QAccessible::Name), name);
    QCOMPARE(face->text(QAccessible::Description), description);
    if (!value.isNull())
        QCOMPARE(face->text(QAccessible::Value), value);
}

void MainWindowTest::selectors_read_their_choice_as_value()
{
    for (QComboBox *selector : {w_->disk_selector, w_->file_type_selector}) {
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(selector);
        QVERIFY(face);
        // Read before the choice changes, to be compared with the name afterwards.
        const QString name = face->text(QAccessible::Name);
        // Index 1 exists in both selectors; for the drives it is the second root from init(),
        // "D:/".
        selector->setCurrentIndex(1);
        // The name stays what the box is for; the value follows the choice.
        QCOMPARE(face->text(QAccessible::Name), name);
        QCOMPARE(face->text(QAccessible::Value), selector->itemText(1));
        // Its choices are its one child, opened by its action.
        QCOMPARE(face->childCount(), 1);
        QCOMPARE(face->child(0)->object(), selector->view());
        // Looks the child up in both directions, as a screen reader does when it moves between
        // parent and child.
        QCOMPARE(face->indexOfChild(face->child(0)), 0);
        QAccessibleActionInterface *actions = face->actionInterface();
        QVERIFY(actions);
        QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::showMenuAction()));
        // The same action toggles the list: the first call opens it, the second closes it. Both
        // are waited for, since the popup may change only after events are handled, and it must be
        // closed before the next selector's turn.
        actions->doAction(QAccessibleActionInterface::showMenuAction());
        QTRY_VERIFY(selector->view()->isVisible());
        actions->doAction(QAccessibleActionInterface::showMenuAction());
        QTRY_VERIFY(!selector->view()->isVisible());
    }
}

void MainWindowTest::progress_bar_tells_the_search_state()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // The temporary QFile closes at the end of the statement and leaves an empty file. Its name
    // alone holds the term, so the search has something to find.
    QVERIFY(QFile(root.filePath(u"term.txt"_s)).open(QIODevice::WriteOnly));
    w_->disk_selector->addItem(root.path());
    // The selector is not editable, so setCurrentText() only picks an existing entry; the folder
    // has to be added first.
    w_->disk_selector->setCurrentText(root.path());
    QAccessibleInterface *bar = QAccessible::queryAccessibleInterface(w_->progress_bar);
    QVERIFY(bar);

    w_->search_box->setText(u"term"_s);
    // Stops any delayed search that the new text may have scheduled, so the direct call below is
    // the only one that starts.
    w_->search_timer->stop();
    w_->start_search();
    // Busy: a moving bar with no figure, so the words must say it.
    QCOMPARE(w_->progress_bar->maximum(), 0);
    // Can be read at once because no event has been handled since start_search(), so the search's
    // end cannot have been shown yet.
    QCOMPARE(bar->text(QAccessible::Description), u"正在搜索"_s);
    // Handles events while it waits, which lets the running search deliver its end; value 1 marks
    // the finished state.
    QTRY_COMPARE(w_->progress_bar->value(), 1);
    QCOMPARE(bar->text(QAccessible::Description), u"搜索完成"_s);
    // Only the description follows the state; the name stays the one the data table expects.
    QCOMPARE(bar->text(QAccessible::Name), u"搜索进度"_s);

    // Emptying the box while a search runs ends it and leaves the bar as it
    // started. No event is handled between the two calls, so the first
    // search is still running when the second one stops it.
    w_->start_search();
    QCOMPARE(bar->text(QAccessible::Description), u"正在搜索"_s);
    w_->search_box->setText(QString());
    w_->search_timer->stop();
    w_->start_search();
    // The same value as in a new window, so a stopped search cannot be mistaken for a finished
    // one, which shows 1.
    QCOMPARE(w_->progress_bar->value(), -1);
    QCOMPARE(bar->text(QAccessible::Description), QString());
}

// Supplies main() with the QApplication that widgets need; the moc include after it brings in the
// code for the class declared in this source.
QTEST_MAIN(MainWindowTest)
#include "tst_mainwindow.moc"
