#pragma once

#include <QListWidget>
#include <QPoint>

#include <optional>

class QDrag;

// The result list. Dragging its current hit out drops the file on another
// application, and a menu asked for from the keyboard is the current hit's;
// everything else is the plain list's behaviour.
class DraggableListWidget : public QListWidget {
    Q_OBJECT

public:
    using QListWidget::QListWidget;

    // The drag of the current hit, ready to run: one local-file URL, a picture
    // of the visible list, copying only. Null when there is no current hit.
    QDrag *create_drag();

    // Asks for the current hit's menu as the keyboard does: the hit is
    // scrolled into view and customContextMenuRequested comes at the middle
    // of its row, in viewport coordinates. Nothing without a current hit.
    void request_current_item_menu();

    // Where the left button last went down, in viewport coordinates; none
    // before the first left press.
    std::optional<QPoint> drag_start_position;

protected:
    bool event(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
};
