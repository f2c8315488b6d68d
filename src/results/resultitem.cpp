#include "results/resultitem.h"

#include "paths/pathrules.h"
#include "paths/utf8.h"

#include <optional>

namespace {

qsizetype name_start(QByteArrayView path)
{
    qsizetype cut = path.size();
    while (cut > 0 && !finder::is_separator(path[cut - 1]))
        --cut;
    return cut;
}

} // namespace

ResultItem::ResultItem(const QString &file_path) : ResultItem(stored_form(file_path))
{
}

ResultItem::ResultItem(QByteArray folder, QByteArray name)
    : ResultItem(Stored{kBytesType, std::move(folder), std::move(name)})
{
}

ResultItem::ResultItem(Stored stored)
    : QListWidgetItem(nullptr, stored.type), folder_(std::move(stored.folder)), name_(std::move(stored.name))
{
}

ResultItem::Stored ResultItem::stored_form(const QString &file_path)
{
    if (std::optional<QByteArray> bytes = finder::encode_path(file_path)) {
        const qsizetype cut = name_start(*bytes);
        return {kBytesType, bytes->left(cut), bytes->mid(cut)};
    }
    return {
        kUtf16Type, {}, QByteArray(reinterpret_cast<const char *>(file_path.utf16()), file_path.size() * 2)};
}

QString ResultItem::file_path() const
{
    if (type() == kUtf16Type)
        return QString(reinterpret_cast<const QChar *>(name_.constData()), name_.size() / 2);
    // The folder ends in a separator, which no UTF-8 sequence spans, so the
    // two parts decode apart.
    return finder::decode_path(folder_) + finder::decode_path(name_);
}

QVariant ResultItem::data(int role) const
{
    switch (role) {
    case Qt::DisplayRole: return type() == kUtf16Type ? base_name(file_path()) : finder::decode_path(name_);
    // Two hits of the same name differ only in their folder: the path, as its
    // tooltip and as what a screen reader says of it, tells them apart. Made
    // when asked, like the shown name, so a hit costs no more than its bytes.
    case Qt::UserRole:
    case Qt::ToolTipRole:
    case Qt::AccessibleDescriptionRole: return file_path();
    default: return QListWidgetItem::data(role);
    }
}

QString ResultItem::base_name(const QString &file_path)
{
    for (qsizetype i = file_path.size(); i > 0; --i) {
        const QChar c = file_path[i - 1];
        if (c.unicode() < 0x80 && finder::is_separator(static_cast<char>(c.unicode())))
            return file_path.mid(i);
    }
    return file_path;
}
