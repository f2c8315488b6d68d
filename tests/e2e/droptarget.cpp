// A window that accepts file drops and prints every URL it receives on a line
// of its own on standard output, so a check driving a real drag can read what
// arrived. Usage: e2e_droptarget X Y WIDTH HEIGHT

#include <QApplication>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QUrl>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

class DropTarget : public QLabel {
public:
    DropTarget()
    {
        setAcceptDrops(true);
        setAlignment(Qt::AlignCenter);
        setText(u"drop here"_s);
        setWindowTitle(u"e2e drop target"_s);
    }

protected:
    void dragEnterEvent(QDragEnterEvent *event) override
    {
        if (event->mimeData()->hasUrls())
            event->acceptProposedAction();
    }

    void dragMoveEvent(QDragMoveEvent *event) override
    {
        if (event->mimeData()->hasUrls())
            event->acceptProposedAction();
    }

    void dropEvent(QDropEvent *event) override
    {
        // The formats go to standard error, so a failing check can show what
        // the drag carried besides the URLs.
        std::fprintf(stderr, "formats: %s\n", qPrintable(event->mimeData()->formats().join(u' ')));
        for (const QUrl &url : event->mimeData()->urls())
            std::printf("%s\n", url.toString(QUrl::FullyEncoded).toUtf8().constData());
        std::fflush(stdout);
        std::fflush(stderr);
        event->acceptProposedAction();
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        std::fprintf(stderr, "usage: e2e_droptarget X Y WIDTH HEIGHT\n");
        return 2;
    }
    DropTarget target;
    target.setGeometry(args[1].toInt(), args[2].toInt(), args[3].toInt(), args[4].toInt());
    target.show();
    return app.exec();
}
