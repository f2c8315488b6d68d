#include "app/mainwindow.h"

#include "index/nameindex.h"
#include "results/draggablelistwidget.h"
#include "search/indexprebuild.h"
#include "search/searchthread.h"

#include <QAccessibleWidget>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QShowEvent>
#include <QSplitter>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <functional>

using namespace Qt::StringLiterals;

namespace {

// Widgets carry their field's name, so tests and accessibility tools find them.
template <typename Widget>
Widget *named(Widget *object, const QString &name)
{
    object->setObjectName(name);
    return object;
}

// On Linux Qt gives a combo box its current item as its name and leaves what
// the box is for to a label beside it; the selectors have no label, so a
// screen reader would hear "/" and nothing of the drive. This one answers
// with the box's accessible name when it has one, and otherwise does what
// Qt's own does: the current item is the value, the popup list the child.
class SelectorAccessible : public QAccessibleWidget {
public:
    explicit SelectorAccessible(QComboBox *box) : QAccessibleWidget(box, QAccessible::ComboBox) {}

    int childCount() const override { return 1; }
    QAccessibleInterface *child(int index) const override
    {
        return index == 0 ? QAccessible::queryAccessibleInterface(box()->view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        return child && child->object() == box()->view() ? 0 : -1;
    }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value || (t == QAccessible::Name && box()->accessibleName().isEmpty()))
            return box()->currentText();
        return QAccessibleWidget::text(t);
    }

    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    void doAction(const QString &action) override
    {
        if (action != showMenuAction() && action != pressAction())
            return;
        if (box()->view()->isVisible())
            box()->hidePopup();
        else
            box()->showPopup();
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    QComboBox *box() const { return static_cast<QComboBox *>(widget()); }
};

// Factories installed later are asked first, so this one comes before Qt's.
QAccessibleInterface *selector_accessible(const QString &class_name, QObject *object)
{
    auto *box = qobject_cast<QComboBox *>(object);
    if (class_name == u"QComboBox"_s && box && !box->isEditable())
        return new SelectorAccessible(box);
    return nullptr;
}

// Calls back once, on the pass of the event loop after the window's first
// exposure, whose handling paints the window.
class AfterFirstExposure : public QObject {
public:
    AfterFirstExposure(QWindow *window, QObject *owner, std::function<void()> then)
        : QObject(owner), then_(std::move(then))
    {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Expose && static_cast<QWindow *>(watched)->isExposed()) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, parent(), then_);
            deleteLater();
        }
        return false;
    }

private:
    std::function<void()> then_;
};

} // namespace

MainWindow::MainWindow() : QMainWindow(nullptr)
{
    setWindowTitle(tr("本地硬盘资料快速搜索工具"));
    setGeometry(100, 100, 1000, 600);

    central_widget = named(new QWidget(this), u"central_widget"_s);
    setCentralWidget(central_widget);
    main_layout = named(new QVBoxLayout(central_widget), u"main_layout"_s);

    search_layout = named(new QHBoxLayout, u"search_layout"_s);
    main_layout->addLayout(search_layout);

    // The selectors are filled before their signals are connected, so filling
    // them neither saves nor searches. Each control also tells a screen reader
    // what it is for where its visible text does not.
    QAccessible::installFactory(selector_accessible);
    disk_selector = named(new QComboBox, u"disk_selector"_s);
    disk_selector->setAccessibleName(tr("驱动器"));
    disk_selector->setAccessibleDescription(tr("在此驱动器上搜索"));
    populate_disk_selector();
    search_layout->addWidget(disk_selector);

    file_type_selector = named(new QComboBox, u"file_type_selector"_s);
    file_type_selector->setAccessibleName(tr("文件类型"));
    file_type_selector->setAccessibleDescription(tr("只找这一类文件"));
    populate_file_type_selector();
    search_layout->addWidget(file_type_selector);

    search_box = named(new QLineEdit, u"search_box"_s);
    search_box->setPlaceholderText(tr("输入搜索关键词"));
    search_box->setAccessibleName(tr("搜索关键词"));
    search_box->setAccessibleDescription(search_box->placeholderText());
    search_layout->addWidget(search_box);

    // The button and the check box are named by their own texts.
    search_button = named(new QPushButton(tr("搜索")), u"search_button"_s);
    search_button->setAccessibleDescription(tr("立即开始搜索"));
    search_layout->addWidget(search_button);

    filter_system_files_checkbox =
        named(new QCheckBox(tr("过滤系统文件和临时文件")), u"filter_system_files_checkbox"_s);
    filter_system_files_checkbox->setAccessibleDescription(tr("只列出文档、图片、音频和视频"));
    connect(filter_system_files_checkbox, &QCheckBox::stateChanged, this, &MainWindow::on_filter_changed);
    search_layout->addWidget(filter_system_files_checkbox);

    h_splitter = named(new QSplitter(Qt::Horizontal), u"h_splitter"_s);
    main_layout->addWidget(h_splitter);

    result_list = named(new DraggableListWidget, u"result_list"_s);
    result_list->setAccessibleName(tr("搜索结果"));
    result_list->setAccessibleDescription(tr("单击预览，双击打开，菜单键打开操作菜单"));
    // Every hit is one line of text in the same font: with uniform sizes the
    // list lays out a flood of hits without measuring each one.
    result_list->setUniformItemSizes(true);
    // And it lays out a long list in slices between other events, so a list
    // growing by the thousand never holds up input or painting.
    result_list->setLayoutMode(QListView::Batched);
    result_list->setBatchSize(50000);
    h_splitter->addWidget(result_list);

    preview_widget = named(new QWidget, u"preview_widget"_s);
    preview_layout = named(new QVBoxLayout(preview_widget), u"preview_layout"_s);
    h_splitter->addWidget(preview_widget);

    image_preview = named(new QLabel, u"image_preview"_s);
    image_preview->setAlignment(Qt::AlignCenter);
    image_preview->setAccessibleName(tr("图片预览"));
    image_preview->setAccessibleDescription(tr("单击的图片显示在这里"));
    // A shown picture must not stop the window from shrinking: the label would
    // otherwise claim the picture's size as its minimum.
    image_preview->setMinimumSize(1, 1);
    preview_layout->addWidget(image_preview);

    text_preview = named(new QTextEdit, u"text_preview"_s);
    text_preview->setReadOnly(true);
    text_preview->setAccessibleName(tr("文本预览"));
    text_preview->setAccessibleDescription(tr("单击的文件的文本显示在这里"));
    text_preview->setFont(QFont(u"Arial"_s, 12));
    preview_layout->addWidget(text_preview);

    h_splitter->setSizes({300, 700});
    h_splitter->setCollapsible(0, false);
    h_splitter->setCollapsible(1, false);
    result_list->setMinimumWidth(200);
    preview_widget->setMinimumWidth(300);
    h_splitter->setStretchFactor(0, 1);
    h_splitter->setStretchFactor(1, 2);

    progress_bar = named(new QProgressBar, u"progress_bar"_s);
    // Its description tells the search's state (search/searchcontrol.cpp).
    progress_bar->setAccessibleName(tr("搜索进度"));
    main_layout->addWidget(progress_bar);

    connect(search_button, &QPushButton::clicked, this, &MainWindow::start_search);
    connect(search_box, &QLineEdit::returnPressed, this, &MainWindow::start_search);
    connect(search_box, &QLineEdit::textChanged, this, &MainWindow::on_search_text_changed);
    connect(result_list, &QListWidget::itemClicked, this, &MainWindow::preview_file);
    connect(result_list, &QListWidget::itemDoubleClicked, this, &MainWindow::open_file);
    connect(disk_selector, &QComboBox::currentIndexChanged, this, &MainWindow::on_selector_changed);
    connect(file_type_selector, &QComboBox::currentIndexChanged, this, &MainWindow::on_selector_changed);
    result_list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(result_list, &QWidget::customContextMenuRequested, this, &MainWindow::show_context_menu);

    search_timer = named(new QTimer(this), u"search_timer"_s);
    search_timer->setSingleShot(true);
    connect(search_timer, &QTimer::timeout, this, &MainWindow::start_search);

    connect_keys();

    // Last, with every connection standing: a restored choice that differs from
    // the initial state fires its handler just as a user's change would.
    settings = load_settings();
    apply_settings();
}

MainWindow::~MainWindow()
{
    stop_search();
}

void MainWindow::connect_keys()
{
    // Tab runs along the search row, left to right, then to the hits, then to
    // the text pane.
    setTabOrder(disk_selector, file_type_selector);
    setTabOrder(file_type_selector, search_box);
    setTabOrder(search_box, search_button);
    setTabOrder(search_button, filter_system_files_checkbox);
    setTabOrder(filter_system_files_checkbox, result_list);
    setTabOrder(result_list, text_preview);

    // Shortcuts of our own, so no widget signal of the wiring table gains a
    // second handler. The box's text is selected, so typing replaces the term.
    const auto focus_search_box = [this] {
        search_box->setFocus(Qt::ShortcutFocusReason);
        search_box->selectAll();
    };
    auto *find = new QShortcut(this);
    find->setKeys({QKeySequence(Qt::CTRL | Qt::Key_F), QKeySequence(Qt::CTRL | Qt::Key_L)});
    connect(find, &QShortcut::activated, this, focus_search_box);
    new QShortcut(QKeySequence(Qt::Key_Escape), result_list, focus_search_box, Qt::WidgetShortcut);

    // Down leaves the box for the hits, onto the first one when none is
    // current. Only the current hit moves: a preview stays the click's alone.
    new QShortcut(
        QKeySequence(Qt::Key_Down), search_box,
        [this] {
            if (!result_list->currentItem() && result_list->count() > 0)
                result_list->setCurrentRow(0);
            result_list->setFocus(Qt::ShortcutFocusReason);
        },
        Qt::WidgetShortcut);

    connect_result_keys();
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Building the chosen root's index starts once the window is up and
    // painted, so the first paint never shares the process with it.
    if (!shown_) {
        shown_ = true;
        QWindow *window = windowHandle();
        if (window && !window->isExposed())
            new AfterFirstExposure(window, this, [this] { prebuild_chosen_root(); });
        else
            QTimer::singleShot(0, this, &MainWindow::prebuild_chosen_root);
    }
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    save_settings();
    // A walk of a whole drive, or the index's build, must not keep the
    // process alive after the window; nor may a pause in typing that ends
    // after it start one.
    search_timer->stop();
    stop_search();
    QMainWindow::closeEvent(event);
}
