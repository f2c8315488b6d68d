#include "results/draggablelistwidget.h"

#include "paths/nativepath.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QPixmap>
#include <QUrl>

QDrag *DraggableListWidget::create_drag()
{
    QListWidgetItem *item = currentItem();
    if (!item)
        return nullptr;
    // The URL names the file by its exact name; no drag for a name that has
    // no such form here, since any other URL would name another file.
    const std::optional<QUrl> url = finder::local_file_url(item->data(Qt::UserRole).toString());
    if (!url)
        return nullptr;
    auto *mime = new QMimeData;
    mime->setUrls({*url});
    auto *drag = new QDrag(this);
    drag->setMimeData(mime);
    // grab() renders the viewport as it looks now into a pixmap of its size,
    // at the screen's pixel ratio so the picture stays sharp on dense screens.
    drag->setPixmap(viewport()->grab());
    return drag;
}

void DraggableListWidget::request_current_item_menu()
{
    QListWidgetItem *item = currentItem();
    if (!item)
        return;
    scrollToItem(item);
    emit customContextMenuRequested(visualItemRect(item).center());
}

bool DraggableListWidget::event(QEvent *event)
{
    // The Menu key reaches the list as a keyboard request at whatever point
    // the window system chose (the middle of the list when no hit is current),
    // and a menu there would act on a row nobody picked: from the keyboard it
    // is the current hit's menu or none. A mouse request comes through the
    // viewport, for the row under the pointer, and is left alone.
    if (event->type() == QEvent::ContextMenu && contextMenuPolicy() == Qt::CustomContextMenu &&
        static_cast<QContextMenuEvent *>(event)->reason() == QContextMenuEvent::Keyboard) {
        event->accept();
        request_current_item_menu();
        return true;
    }
    return QListWidget::event(event);
}

void DraggableListWidget::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        drag_start_position = event->position().toPoint();
    QListWidget::mousePressEvent(event);
}

void DraggableListWidget::mouseMoveEvent(QMouseEvent *event)
{
    // The list's own move handling (rubber-band selection, auto-scroll) is
    // replaced, not extended.
    if (!(event->buttons() & Qt::LeftButton) || !drag_start_position)
        return;
    if ((event->position().toPoint() - *drag_start_position).manhattanLength() <
        QApplication::startDragDistance())
        return;
    if (QDrag *drag = create_drag())
        drag->exec(Qt::CopyAction);
}
