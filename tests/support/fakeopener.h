#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

// A fake desktop opener, first on PATH while it lives, so a test sees exactly
// what the opener was handed: each argument as a line "[argument]", then "--",
// the arguments' bytes as they came, whether they are UTF-8 or not.
// It writes its log last, after a pause, so a log read right after the call
// shows the opener was waited for; its failing exit status must be ignored.
class FakeOpener {
public:
    FakeOpener() : original_path_(qgetenv("PATH"))
    {
        if (!folder_.isValid())
            return;
        const QString script = QStringLiteral(R"(#!/bin/sh
sleep 0.2
for argument in "$@"; do
    printf '[%s]\n' "$argument" >> '%1'
done
printf -- '--\n' >> '%1'
exit 3
)")
                                   .arg(log_path());
#ifdef Q_OS_MACOS
        const QString opener = folder_.filePath(QStringLiteral("open"));
#else
        const QString opener = folder_.filePath(QStringLiteral("xdg-open"));
#endif
        QFile file(opener);
        const QByteArray bytes = script.toUtf8();
        valid_ = file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
        file.close();
        valid_ =
            valid_ && QFile::setPermissions(opener, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        put_first_on_path();
    }
    ~FakeOpener()
    {
        qputenv("PATH", original_path_);
    }
    FakeOpener(const FakeOpener &) = delete;
    FakeOpener &operator=(const FakeOpener &) = delete;

    bool valid() const
    {
        return valid_;
    }
    // Puts the opener first on PATH again, after a test that changed PATH.
    void put_first_on_path() const
    {
        qputenv("PATH", folder() + ':' + original_path_);
    }
    // The folder that holds it, as a PATH entry.
    QByteArray folder() const
    {
        return QFile::encodeName(folder_.path());
    }
    QString log() const
    {
        return QString::fromUtf8(log_bytes());
    }
    QByteArray log_bytes() const
    {
        QFile file(log_path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void clear_log() const
    {
        QFile::remove(log_path());
    }

private:
    QString log_path() const
    {
        return folder_.filePath(QStringLiteral("log"));
    }

    QTemporaryDir folder_;
    QByteArray original_path_;
    bool valid_ = false;
};
