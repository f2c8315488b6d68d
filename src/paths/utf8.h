#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <optional>

namespace finder {

// What a UTF-8 decoder does with the invalid parts of its input: overlong
// forms, surrogates, values past U+10FFFF, cut-off sequences, stray
// continuation bytes.
enum class InvalidUtf8 {
    Drop,   // leave each maximal invalid subpart out
    Escape, // one lone surrogate U+DC80..U+DCFF per invalid byte
};

QString decode_utf8(QByteArrayView bytes, InvalidUtf8 invalid, bool newlines_to_lf = false);

// A file-system name as the walk reports it. On Linux a name is bytes; those
// that are not UTF-8 are escaped, so such a path is kept apart from any real
// file's, even one whose name holds U+FFFD.
inline QString decode_path(QByteArrayView bytes)
{
    return decode_utf8(bytes, InvalidUtf8::Escape);
}

// The bytes whose decode_path() is exactly path: UTF-8 with each escape
// turned back into the byte it stands for. None for a text no bytes decode
// to (a lone surrogate of another kind, escapes that spell UTF-8).
std::optional<QByteArray> encode_path(QStringView path);

// Whether Qt's file functions reach the file a reported path names: not when
// the path holds an escaped byte, which no QString-based call can pass on.
bool is_reachable_path(QStringView path);

} // namespace finder
