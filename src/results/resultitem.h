#pragma once

#include <QListWidgetItem>
#include <QString>

// One hit in the result list. It holds only the path; the text it shows (the
// base name) is derived when asked, which halves the memory of a large list.
class ResultItem : public QListWidgetItem {
public:
    explicit ResultItem(const QString &file_path);

    QVariant data(int role) const override;

    static QString base_name(const QString &file_path);

private:
    QString path_;
};
