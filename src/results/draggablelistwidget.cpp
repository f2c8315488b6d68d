#include "results/draggablelistwidget.h"

#include "paths/utf8.h"

#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QPixmap>
#include <QUrl>

QDrag *DraggableListWidget::create_drag()
{
    QListWidgetItem *item = currentItem();
    // No drag for a name Qt cannot pass on: the URL would name another file.
    if (!item || !finder::is_reachable_path(item->data(Qt::UserRole).toString()))
        return nullptr;
    auto *mime = new QMimeData;
    mime->setUrls({QUrl::fromLocalFile(item->data(Qt::UserRole).toString())});
    auto *drag = new QDrag(this);
    drag->setMimeData(mime);
    // grab() renders the viewport as it looks now into a pixmap of its size,
    // at the screen's pixel ratio so the picture stays sharp on dense screens.
    drag->setPixmap(viewport()->grab());
    return drag;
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
