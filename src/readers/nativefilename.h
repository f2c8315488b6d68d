#pragma once

#include "paths/regularfile.h"
#include "paths/utf8.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <optional>

// libzip and MuPDF take a char path: UTF-8 on Windows (they widen it
// themselves); elsewhere the name's own bytes, which the reported path gives
// back exactly, a name that is not UTF-8 included. None where no name is
// exactly that file's: any other spelling could reach a look-alike.
inline std::optional<QByteArray> native_file_name(const QString &path)
{
#ifdef Q_OS_WIN
    if (!finder::is_reachable_path(path))
        return std::nullopt;
    return path.toUtf8();
#else
    return finder::encode_path(path);
#endif
}

// Opens the document for a look at its first bytes, only if it is a regular
// file: opening a FIFO or a device would block or never end.
inline bool open_regular_document(QFile &file, const QString &path)
{
#ifdef Q_OS_WIN
    if (!finder::is_reachable_path(path) || !QFileInfo(path).isFile())
        return false;
    file.setFileName(path);
    return file.open(QIODevice::ReadOnly);
#else
    const std::optional<QByteArray> name = native_file_name(path);
    return name && finder::open_regular_by_name(file, name->constData());
#endif
}
