#include "paths/nativepath.h"

#include "paths/utf8.h"

#include <QFile>
#include <QFileInfo>

namespace finder {

std::optional<NativePath> native_path(const QString &path)
{
    // Windows takes names as UTF-16 text only: an escaped byte has no
    // spelling there that would not name another file.
    if (!is_reachable_path(path))
        return std::nullopt;
    return path.toStdWString();
}

bool open_regular_file(QFile &file, const QString &path)
{
    if (!is_reachable_path(path) || !QFileInfo(path).isFile())
        return false;
    file.setFileName(path);
    return file.open(QIODevice::ReadOnly);
}

std::optional<QUrl> local_file_url(const QString &path)
{
    if (!is_reachable_path(path))
        return std::nullopt;
    return QUrl::fromLocalFile(path);
}

} // namespace finder
