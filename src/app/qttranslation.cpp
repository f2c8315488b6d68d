#include "app/qttranslation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QString>
#include <QStringList>
#include <QTranslator>

using namespace Qt::StringLiterals;

namespace finder {

bool install_qt_translation(QCoreApplication &app, QTranslator &translator)
{
    // Where Qt was installed (Debian's qt6-translations-l10n), then beside
    // the program, where a Windows deployment puts them.
    const QStringList folders{QLibraryInfo::path(QLibraryInfo::TranslationsPath),
                              QCoreApplication::applicationDirPath() + u"/translations"_s};
    // qtbase holds the texts of every module the program uses; a deployment
    // may carry them merged into the one qt catalog instead.
    for (const QString &folder : folders) {
        for (const QString &name : {u"qtbase_zh_CN"_s, u"qt_zh_CN"_s}) {
            if (translator.load(name, folder))
                return app.installTranslator(&translator);
        }
    }
    return false;
}

} // namespace finder
