#include "app/mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("localfinder")); // names the configuration folder
    MainWindow window;
    window.show();
    return app.exec();
}
