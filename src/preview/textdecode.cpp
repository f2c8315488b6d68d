#include "preview/textdecode.h"

#include "paths/utf8.h"

#include <QChar>

namespace finder {

namespace {

constexpr qsizetype kPlainWeight = 1;
constexpr qsizetype kOtherWeight = 8;
constexpr qsizetype kControlWeight = 4;
constexpr qsizetype kLineBreakWeight = 4;
constexpr qsizetype kScriptChangeWeight = 32;

} // namespace

QString decode_text(QByteArrayView bytes)
{
    return decode_utf8(bytes, InvalidUtf8::Drop, true);
}

qsizetype preview_text_length(QStringView text)
{
    qsizetype lines = 1;
    qsizetype weight = 0; // of the current line
    qsizetype total = 0;
    QChar::Script last_script = QChar::Script_Common;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size;) {
        char32_t c = text[i].unicode();
        qsizetype units = 1;
        if (QChar::isHighSurrogate(c) && i + 1 < size && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            units = 2;
        }
        if (c == u'\n') {
            // A line feed that ends the text starts no line of its own.
            if (i + 1 < size && (lines == kMaxPreviewLines || total + kLineBreakWeight > kMaxPreviewWeight))
                return i;
            ++lines;
            total += kLineBreakWeight;
            weight = 0;
            last_script = QChar::Script_Common;
            i += units;
            continue;
        }
        qsizetype cost = c < 0x300 ? kPlainWeight : kOtherWeight;
        // Control characters (a binary file, a file of zeros) each cost the
        // pane about as much as a few letters.
        if ((c < 0x20 && c != u'\t') || (c >= 0x7f && c < 0xa0))
            cost = kControlWeight;
        // Common and inherited characters (blanks, digits, punctuation,
        // marks) take the script of their neighbours; one that no script
        // claims sends the font fallback through every font, each time.
        const QChar::Script script = QChar::script(c);
        if (script == QChar::Script_Unknown) {
            cost += kScriptChangeWeight;
        } else if (script > QChar::Script_Common && script != last_script) {
            if (last_script != QChar::Script_Common)
                cost += kScriptChangeWeight;
            last_script = script;
        }
        if (weight + cost > kMaxPreviewLineWeight || total + cost > kMaxPreviewWeight)
            return i;
        weight += cost;
        total += cost;
        i += units;
    }
    return size;
}

} // namespace finder
