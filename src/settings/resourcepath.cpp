#include "settings/resourcepath.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

using namespace Qt::StringLiterals;

namespace finder {

QString shipped_settings_file(const QString &executable_folder)
{
    // Both conditions, so that neither a build tree's own bin/ folder nor a
    // copied share/ folder alone makes a build count as installed.
    const QDir bin(executable_folder);
    if (bin.dirName() != u"bin"_s)
        return {};
    const QString shipped = QDir::cleanPath(bin.filePath(u"../share/localfinder/settings.json"_s));
    return QFileInfo(shipped).isFile() ? shipped : QString();
}

QString resource_folder(const QString &executable_folder)
{
    const QString shipped = shipped_settings_file(executable_folder);
    if (shipped.isEmpty())
        return QDir::currentPath();

    // The installed tree belongs to the system and is usually read-only; each
    // user's choices live in their own configuration folder.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    QDir().mkpath(folder);
    const QString settings = QDir(folder).filePath(u"settings.json"_s);
    if (!QFileInfo::exists(settings) && QFile::copy(shipped, settings)) {
        // The copy keeps the installed file's modes, which may forbid writing.
        QFile::setPermissions(settings, QFile::permissions(settings) | QFileDevice::WriteOwner |
                                            QFileDevice::ReadOwner);
    }
    return folder;
}

} // namespace finder

QString resource_path(const QString &relative_path)
{
    // Without an application object there is no executable folder to ask.
    const QString folder = QCoreApplication::instance()
                               ? finder::resource_folder(QCoreApplication::applicationDirPath())
                               : QDir::currentPath();
    return QDir::toNativeSeparators(QDir(folder).filePath(relative_path));
}
