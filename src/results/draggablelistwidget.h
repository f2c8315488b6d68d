#pragma once

#include <QListWidget>
#include <QPoint>

#include <optional>

class QDrag;

// The result list. Dragging its current hit out drops the file on another
// application; everything else is the plain list's behaviour.
class DraggableListWidget : public QListWidget {
    Q_OBJECT

public:
    using QListWidget::QListWidget;

    // The drag of the current hit, ready to run: one local-file URL, a picture
    // of the visible list, copying only. Null when there is no current hit.
    QDrag *create_drag();

    // Where the left button last went down, in viewport coordinates; none
    // before the first left press.
    std::optional<QPoint> drag_start_position;

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
};
