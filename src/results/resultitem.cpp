#include "results/resultitem.h"

#include "search/pathrules.h"

ResultItem::ResultItem(const QString &file_path) : QListWidgetItem(nullptr, UserType), path_(file_path)
{
}

QVariant ResultItem::data(int role) const
{
    switch (role) {
    case Qt::DisplayRole: return base_name(path_);
    case Qt::UserRole:
    case Qt::ToolTipRole: // two hits of the same name differ only in their path
        return path_;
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
