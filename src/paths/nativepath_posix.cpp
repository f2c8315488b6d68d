#include "paths/nativepath.h"

#include "paths/regularfile.h"
#include "paths/utf8.h"

#include <QByteArray>
#include <QFile>

namespace finder {

std::optional<NativePath> native_path(const QString &path)
{
    // A name is bytes here; the walk's text gives them back exactly.
    const std::optional<QByteArray> bytes = encode_path(path);
    if (!bytes)
        return std::nullopt;
    return bytes->toStdString();
}

bool open_regular_file(QFile &file, const QString &path)
{
    const std::optional<NativePath> native = native_path(path);
    return native && open_regular_by_name(file, native->c_str());
}

std::optional<QUrl> local_file_url(const QString &path)
{
    if (is_reachable_path(path))
        return QUrl::fromLocalFile(path);
    // Bytes that are not UTF-8 travel percent-encoded as they are, which QUrl
    // keeps as written; its text form would re-encode them as UTF-8 and name
    // another file.
    const std::optional<QByteArray> bytes = encode_path(path);
    if (!bytes)
        return std::nullopt;
    return QUrl::fromEncoded("file://" + bytes->toPercentEncoding("/"), QUrl::StrictMode);
}

} // namespace finder
