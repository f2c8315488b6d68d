// What the user can do with a hit: open it, open its folder, delete it, copy its path.

#include "app/mainwindow.h"

void MainWindow::open_file(QListWidgetItem *)
{
}

void MainWindow::show_context_menu(const QPoint &)
{
}

void MainWindow::open_containing_folder(const QString &)
{
}

void MainWindow::delete_file(const QString &)
{
}

void MainWindow::copy_file(const QString &)
{
}
