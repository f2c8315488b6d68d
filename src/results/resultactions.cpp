// What the user can do with a hit: open it, open its folder, delete it, copy its path.

#include "app/mainwindow.h"

#include "paths/nativepath.h"
#include "paths/pathrules.h"
#include "results/desktopopener.h"
#include "results/draggablelistwidget.h"
#include "results/removefile.h"
#include "results/resultitem.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QListWidgetItem>
#include <QMenu>
#include <QMessageBox>
#include <QShortcut>

#include <optional>
#include <string>

using namespace Qt::StringLiterals;

namespace {

[[maybe_unused]] QString from_native(const std::string &text)
{
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

[[maybe_unused]] QString from_native(const std::wstring &text)
{
    return QString::fromStdWString(text);
}

// The desktop may lack its opener (no xdg-open on PATH) or refuse the target,
// and a name with no exact form cannot be handed on at all; the user hears of
// it instead of waiting for a window that never comes.
void hand_to_desktop(QWidget *window, const QString &target)
{
    const std::optional<finder::NativePath> native = finder::native_path(target);
    if (!native || !finder::open_with_desktop(*native))
        QMessageBox::warning(window, MainWindow::tr("打开失败"), MainWindow::tr("无法打开: %1").arg(target));
}

// The folder holding a hit: the path up to where the rule for bytes cuts it.
// The rule looks only at separators and the drive's colon, all ASCII, so it
// is run on the path's shape, and every other character, an escape included,
// stays exactly as the hit has it.
QString folder_of(const QString &file_path)
{
    std::string shape(static_cast<std::size_t>(file_path.size()), '\x80');
    for (qsizetype i = 0; i < file_path.size(); ++i) {
        if (const char16_t c = file_path[i].unicode(); c < 0x80)
            shape[static_cast<std::size_t>(i)] = static_cast<char>(c);
    }
    return file_path.left(static_cast<qsizetype>(finder::parent_folder(shape).size()));
}

} // namespace

void MainWindow::open_file(QListWidgetItem *item)
{
    if (!item)
        return;
    const QString file_path = item->data(Qt::UserRole).toString();
    if (file_path.isEmpty())
        return;
    hand_to_desktop(this, file_path);
}

void MainWindow::show_context_menu(const QPoint &position)
{
    QListWidgetItem *item = result_list->itemAt(position);
    if (!item)
        return;
    // Read now: while the menu is open a search may clear the list and destroy the item.
    const QString file_path = item->data(Qt::UserRole).toString();

    QMenu menu;
    QAction *open_folder_action = menu.addAction(tr("打开所在文件夹"));
    open_folder_action->setObjectName(u"open_folder_action"_s);
    QAction *delete_file_action = menu.addAction(tr("删除文件"));
    delete_file_action->setObjectName(u"delete_file_action"_s);
    QAction *copy_file_action = menu.addAction(tr("复制文件"));
    copy_file_action->setObjectName(u"copy_file_action"_s);

    QAction *chosen = menu.exec(result_list->mapToGlobal(position));
    if (!chosen)
        return;
    if (chosen == open_folder_action)
        open_containing_folder(file_path);
    else if (chosen == delete_file_action)
        delete_file(file_path);
    else if (chosen == copy_file_action)
        copy_file(file_path);
}

void MainWindow::open_containing_folder(const QString &file_path)
{
    const QString folder_path = folder_of(file_path);
    if (folder_path.isEmpty())
        return;
    hand_to_desktop(this, folder_path);
}

void MainWindow::delete_file(const QString &file_path)
{
    // The name as the hit shows it, escapes included.
    const QString name = ResultItem::base_name(file_path);
    const QMessageBox::StandardButton reply =
        QMessageBox::question(this, tr("确认删除"), tr("确定要删除文件 %1 吗？").arg(name),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (reply != QMessageBox::Yes)
        return;

    // Removed by its exact name; one that has none here would reach another
    // file, and is refused.
    const std::optional<finder::NativePath> native = finder::native_path(file_path);
    const finder::RemoveOutcome outcome =
        native ? finder::remove_file(*native) : finder::refuse_unrepresentable_name();
    if (!outcome.removed) {
        // One multi-argument arg(), so a '%' in the message or the path is not
        // taken for a placeholder.
        const QString reason =
            tr("[错误 %1] %2: %3")
                .arg(QString::number(outcome.error_code), from_native(outcome.message), file_path);
        QMessageBox::warning(this, tr("删除失败"), tr("无法删除文件: %1").arg(reason));
        return;
    }

    // The entry at the current row, which for a menu opened with the mouse is
    // the deleted file's. If a search refilled the list while the question was
    // open, the current row holds another file: that entry stays.
    const int row = result_list->currentRow();
    if (row >= 0 && result_list->item(row)->data(Qt::UserRole).toString() == file_path)
        delete result_list->takeItem(row);
    QMessageBox::information(this, tr("删除成功"), tr("文件已成功删除。"));
}

void MainWindow::copy_file(const QString &file_path)
{
    QApplication::clipboard()->setText(file_path);
    QMessageBox::information(this, tr("复制成功"), tr("文件路径已复制到剪贴板。"));
}

void MainWindow::connect_result_keys()
{
    // The menu's actions on the current hit, from the keyboard. Each calls the
    // method the menu calls, so the question, the messages and the removal
    // from the list are the menu's own. The Menu key needs nothing here: the
    // window system sends it as a keyboard context-menu request, which the
    // list turns into a request at the current hit; taking the key as well
    // would open the menu twice.
    const auto current_path = [this] {
        const QListWidgetItem *item = result_list->currentItem();
        return item ? item->data(Qt::UserRole).toString() : QString();
    };
    new QShortcut(
        QKeySequence::Delete, result_list,
        [this, current_path] {
            if (const QString file_path = current_path(); !file_path.isEmpty())
                delete_file(file_path);
        },
        Qt::WidgetShortcut);
    // Takes the key from the list's own copy, which copies the shown name.
    new QShortcut(
        QKeySequence::Copy, result_list,
        [this, current_path] {
            if (const QString file_path = current_path(); !file_path.isEmpty())
                copy_file(file_path);
        },
        Qt::WidgetShortcut);
    // The menu where the Menu key puts it: at the middle of the current row.
    new QShortcut(
        QKeySequence(Qt::SHIFT | Qt::Key_F10), result_list,
        [this] { result_list->request_current_item_menu(); }, Qt::WidgetShortcut);
}
