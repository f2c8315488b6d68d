#pragma once

#include <QByteArray>
#include <QString>

namespace finder {

// A JSON string literal in pure ASCII: the standard short escapes, every other
// character outside the printable ASCII range as \u and four lower-case hex
// digits per UTF-16 code unit. The forward slash stays as it is.
void append_json_string(QByteArray &out, QStringView text);

// The settings file's exact one-line form, without a line end:
// {"disk": "C:/", "file_type": "...", "filter_system_files": true}
QByteArray settings_json(const QString &disk, const QString &file_type, bool filter_system_files);

} // namespace finder
