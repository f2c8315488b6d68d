#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// libzip and MuPDF take a char path: UTF-8 on Windows (they widen it themselves),
// the file system's own encoding elsewhere.
inline QByteArray native_file_name(const QString &path)
{
#ifdef Q_OS_WIN
    return path.toUtf8();
#else
    return QFile::encodeName(path);
#endif
}
