#pragma once

#include <QByteArray>
#include <QListWidgetItem>
#include <QString>

// One hit in the result list. A list can hold a million of them, so an item
// keeps only its path, as bytes: the folder's bytes, shared with the other
// hits of that folder, and the name's. The path and the shown base name are
// made from them when asked; the path is also the hit's tooltip and its
// accessible description.
class ResultItem : public QListWidgetItem {
public:
    explicit ResultItem(const QString &file_path);
    // A hit as the walk found it: folder up to and including its last
    // separator, then the name; bytes that are not UTF-8 stay escaped as the
    // walk's paths escape them.
    ResultItem(QByteArray folder, QByteArray name);

    QVariant data(int role) const override;

    // The full path, exactly as the hit was reported.
    QString file_path() const;

    static QString base_name(const QString &file_path);

private:
    // Items made from a text that no bytes give back exactly (a lone
    // surrogate of another kind, escapes that spell UTF-8) keep it as UTF-16
    // in name_; the item's type tells which form it holds.
    static constexpr int kBytesType = UserType;
    static constexpr int kUtf16Type = UserType + 1;

    struct Stored {
        int type;
        QByteArray folder;
        QByteArray name;
    };
    static Stored stored_form(const QString &file_path);
    explicit ResultItem(Stored stored);

    QByteArray folder_;
    QByteArray name_;
};
