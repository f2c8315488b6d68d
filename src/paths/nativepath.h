#pragma once

#include <QString>
#include <QUrl>

#include <optional>
#include <string>

class QFile;

// A reported path as the system knows its file. Every action on a hit goes
// through these, so it reaches the very file the walk listed: on POSIX the
// name is the bytes the walk read, escapes and all; on Windows it is UTF-16,
// and a path holding escaped bytes has no form there.
namespace finder {

#ifdef _WIN32
using NativePath = std::wstring;
#else
using NativePath = std::string;
#endif

// The path in the system's own form, or none when no form names exactly
// that file: any other spelling could reach a look-alike.
std::optional<NativePath> native_path(const QString &path);

// Opens the file at path for reading if it is a regular file, links
// followed. A FIFO, a device, a folder, a missing or unreadable file and a
// path without a native form are refused; nothing here waits for a FIFO's
// writer.
bool open_regular_file(QFile &file, const QString &path);

// The local-file URL of path, as a drop target reads it back to the same
// file; none when the path has no native form.
std::optional<QUrl> local_file_url(const QString &path);

} // namespace finder
