#include "settings/resourcepath.h"

#include <QDir>

QString resource_path(const QString &relative_path)
{
    return QDir::toNativeSeparators(QDir(QDir::currentPath()).filePath(relative_path));
}
