#include "app/mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("localfinder")); // names the configuration folder
    // The installed desktop entry's name, FINDER_APP_ID from the build: a
    // Wayland compositor finds the window's name and icon through it.
    QGuiApplication::setDesktopFileName(QStringLiteral(FINDER_APP_ID));
    MainWindow window;
    window.show();
    return app.exec();
}
