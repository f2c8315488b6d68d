// Plain-text bytes through decode_text. The result is well-formed UTF-16 with
// LF line ends only; it holds a U+FFFD exactly where the file holds one; and it
// keeps every valid sequence, which Qt's own decoder serves to check: Qt puts a
// U+FFFD where we drop bytes, so the two agree once those are taken out.

#include "preview/textdecode.h"
#include "utf8oracle.h"

#include <QByteArray>
#include <QString>

using namespace Qt::StringLiterals;

namespace {

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

bool is_well_formed(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate()) {
            if (i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate())
                return false;
            ++i;
        } else if (c.isLowSurrogate()) {
            return false;
        }
    }
    return true;
}

// What the preview should show for bytes that hold no U+FFFD of their own.
QString expected_without_replacement(QByteArrayView bytes)
{
    QString text = qt_utf8(bytes);
    text.replace(u"\r\n"_s, u"\n"_s);
    text.replace(u'\r', u'\n');
    text.remove(QChar::ReplacementCharacter);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString text = finder::decode_text(bytes);

    require(text.size() <= bytes.size());
    require(is_well_formed(text));
    require(!text.contains(u'\r'));

    // The file's own U+FFFD are the only ones, and each of them stays; they
    // also split the bytes into pieces that decode on their own.
    static constexpr QByteArrayView replacement("\xEF\xBF\xBD");
    QString expected;
    qsizetype from = 0;
    while (true) {
        const qsizetype at = bytes.indexOf(replacement, from);
        expected += expected_without_replacement(bytes.sliced(from, (at < 0 ? bytes.size() : at) - from));
        if (at < 0)
            break;
        expected += QChar::ReplacementCharacter;
        from = at + replacement.size();
    }
    require(text == expected);

    // Valid UTF-8 comes through whole, bar its line ends; and what we show
    // decodes to itself.
    const QByteArray utf8 = text.toUtf8();
    require(finder::decode_text(utf8) == text);
    if (is_valid_utf8(bytes)) {
        QByteArray lf(bytes.data(), bytes.size());
        lf.replace("\r\n", "\n");
        lf.replace('\r', '\n');
        require(utf8 == lf);
    }
    return 0;
}
