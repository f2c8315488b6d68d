/*
 * Builds the settings text piece by piece, so member order and spacing are fixed here; both
 * strings pass through one escaping routine that appends to the caller's buffer.
 */
#include "settings/settingsjson.h"

namespace finder {

void append_json_string(QByteArray &out, QStringView text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out.append('"');
    for (const QChar qc : text) {
        const char16_t c = qc.unicode();
        switch (c) {
        case u'"': out.append("\\\""); continue;
        case u'\\': out.append("\\\\"); continue;
        case u'\b': out.append("\\b"); continue;
        case u'\f': out.append("\\f"); continue;
        case u'\n': out.append("\\n"); continue;
        case u'\r': out.append("\\r"); continue;
        case u'\t': out.append("\\t"); continue;
        default: break;
        }
        if (c >= 0x20 && c < 0x7f) {
            out.append(static_cast<char>(c));
        } else {
            const char escaped[] = {
                '\\', 'u', kHex[(c >> 12) & 0xf], kHex[(c >> 8) & 0xf], kHex[(c >> 4) & 0xf], kHex[c & 0xf]};
            out.append(escaped, sizeof escaped);
        }
    }
    out.append('"');
}

QByteArray settings_json(const QString &disk, const QString &file_type, bool filter_system_files)
{
    QByteArray out;
    out.append("{\"disk\": ");
    append_json_string(out, disk);
    out.append(", \"file_type\": ");
    append_json_string(out, file_type);
    out.append(", \"filter_system_files\": ");
    out.append(filter_system_files ? "true" : "false");
    out.append('}');
    return out;
}

} // namespace finder
