#include "app/mainwindow.h"
#include "app/qttranslation.h"

#include <QApplication>
#include <QTranslator>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("localfinder")); // names the configuration folder
    // The installed desktop entry's name, FINDER_APP_ID from the build: a
    // Wayland compositor finds the window's name and icon through it.
    QGuiApplication::setDesktopFileName(QStringLiteral(FINDER_APP_ID));
    // Qt's own buttons and texts in Chinese, like the window's; without the
    // translations they stay English and the program runs on.
    QTranslator qt_translator;
    finder::install_qt_translation(app, qt_translator);
    MainWindow window;
    window.show();
    return app.exec();
}
