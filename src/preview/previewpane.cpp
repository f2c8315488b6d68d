// The preview pane: pictures, plain text and documents of the clicked hit.

#include "app/mainwindow.h"

#include <QResizeEvent>

void MainWindow::preview_file(QListWidgetItem *)
{
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
}

bool MainWindow::is_image_file(const QString &) const
{
    return false;
}

void MainWindow::load_image_preview(const QString &)
{
}
