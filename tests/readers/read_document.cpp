// Loads one reader plugin from a path of its own and prints what it reads from
// one document, as JSON on standard output: {"status": <n>, "texts": [...]}.
// For checks that build a plugin outside this build tree (check_mupdf_package.py).
//
// Usage: read_document PLUGIN DOCUMENT

#include "preview/documentreader.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPluginLoader>

#include <cstdio>

using namespace Qt::StringLiterals;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: read_document PLUGIN DOCUMENT\n");
        return 2;
    }
    QPluginLoader loader(args[1]);
    const auto *reader = qobject_cast<DocumentReader *>(loader.instance());
    if (!reader) {
        std::fprintf(stderr, "%s is no document reader: %s\n", qPrintable(args[1]),
                     qPrintable(loader.errorString()));
        return 1;
    }
    const DocumentText text = reader->read(args[2], TextBound());
    const QJsonObject result{{u"status"_s, int(text.status)},
                             {u"texts"_s, QJsonArray::fromStringList(text.texts)}};
    const QByteArray json = QJsonDocument(result).toJson(QJsonDocument::Compact);
    std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
    std::fputc('\n', stdout);
    return 0;
}
