#pragma once

#include <QByteArrayView>
#include <QString>

// Qt's own UTF-8 decoder as the reference for ours, with one difference taken
// out: Qt drops a byte order mark at the start, while for us it is text like
// any other (U+FEFF), as a file read as UTF-8 gives it.
inline QString qt_utf8(QByteArrayView bytes)
{
    static constexpr QByteArrayView bom("\xEF\xBB\xBF");
    QString text;
    while (bytes.startsWith(bom)) {
        text += QChar(0xFEFF);
        bytes = bytes.sliced(bom.size());
    }
    return text + QString::fromUtf8(bytes);
}

// Whether the bytes are valid UTF-8 throughout: Qt's decoder gives them back
// unchanged.
inline bool is_valid_utf8(QByteArrayView bytes)
{
    return qt_utf8(bytes).toUtf8() == bytes;
}
