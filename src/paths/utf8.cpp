#include "paths/utf8.h"

namespace finder {

namespace {

struct LeadByte {
    int continuations; // -1: the byte cannot begin a sequence
    char32_t bits;
    // Range of the first continuation byte; it is what rules out overlong
    // forms, surrogates and values past U+10FFFF. Later ones are 80..BF.
    unsigned char first_low;
    unsigned char first_high;
};

LeadByte classify(unsigned char b)
{
    if (b >= 0xC2 && b <= 0xDF)
        return {1, char32_t(b & 0x1F), 0x80, 0xBF};
    if (b == 0xE0)
        return {2, char32_t(b & 0x0F), 0xA0, 0xBF};
    if (b == 0xED)
        return {2, char32_t(b & 0x0F), 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF)
        return {2, char32_t(b & 0x0F), 0x80, 0xBF};
    if (b == 0xF0)
        return {3, char32_t(b & 0x07), 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3)
        return {3, char32_t(b & 0x07), 0x80, 0xBF};
    if (b == 0xF4)
        return {3, char32_t(b & 0x07), 0x80, 0x8F};
    // Continuation bytes, C0/C1 (always overlong) and F5..FF.
    return {-1, 0, 0, 0};
}

constexpr char16_t kEscapeBase = 0xDC00;
constexpr char16_t kEscapeFirst = kEscapeBase + 0x80; // the escape of byte 0x80
constexpr char16_t kEscapeLast = kEscapeBase + 0xFF;

} // namespace

QString decode_utf8(QByteArrayView bytes, InvalidUtf8 invalid, bool newlines_to_lf)
{
    const auto *in = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype size = bytes.size();

    // No sequence yields more UTF-16 units than it has bytes.
    QString text(size, Qt::Uninitialized);
    char16_t *out = reinterpret_cast<char16_t *>(text.data());
    char16_t *const begin = out;

    const auto reject = [&](qsizetype from, qsizetype to) {
        if (invalid == InvalidUtf8::Escape) {
            for (qsizetype k = from; k < to; ++k)
                *out++ = char16_t(kEscapeBase + in[k]);
        }
    };

    qsizetype i = 0;
    while (i < size) {
        const unsigned char b = in[i];
        if (b < 0x80) {
            if (b == '\r' && newlines_to_lf) {
                *out++ = u'\n';
                if (i + 1 < size && in[i + 1] == '\n')
                    ++i;
            } else {
                *out++ = char16_t(b);
            }
            ++i;
            continue;
        }

        const LeadByte lead = classify(b);
        if (lead.continuations < 0) {
            reject(i, i + 1);
            ++i;
            continue;
        }

        // Consume continuation bytes while they fit; on the first that does
        // not, what was consumed is the maximal invalid subpart, and the
        // offending byte is looked at afresh.
        char32_t code = lead.bits;
        unsigned char low = lead.first_low;
        unsigned char high = lead.first_high;
        qsizetype j = i + 1;
        int missing = lead.continuations;
        while (missing > 0 && j < size && in[j] >= low && in[j] <= high) {
            code = (code << 6) | (in[j] & 0x3F);
            low = 0x80;
            high = 0xBF;
            ++j;
            --missing;
        }
        if (missing > 0) {
            reject(i, j);
            i = j;
            continue;
        }
        i = j;

        if (code > 0xFFFF) {
            code -= 0x10000;
            *out++ = char16_t(0xD800 + (code >> 10));
            *out++ = char16_t(0xDC00 + (code & 0x3FF));
        } else {
            *out++ = char16_t(code);
        }
    }

    text.truncate(out - begin);
    return text;
}

std::optional<QByteArray> encode_path(QStringView path)
{
    bool escaped = false;
    for (qsizetype i = 0; i < path.size(); ++i) {
        const char16_t c = path[i].unicode();
        if (!QChar::isSurrogate(c))
            continue;
        if (QChar::isHighSurrogate(c) && i + 1 < path.size() && QChar::isLowSurrogate(path[i + 1].unicode()))
            ++i;
        else if (c >= kEscapeFirst && c <= kEscapeLast)
            escaped = true;
        else
            return std::nullopt; // no bytes decode to a lone surrogate of this kind
    }
    if (!escaped)
        return path.toUtf8();

    QByteArray out;
    qsizetype run = 0; // start of the text since the last escape
    for (qsizetype i = 0; i < path.size(); ++i) {
        const char16_t c = path[i].unicode();
        if (c >= kEscapeFirst && c <= kEscapeLast) {
            out.append(path.sliced(run, i - run).toUtf8());
            out.append(static_cast<char>(c - kEscapeBase));
            run = i + 1;
        }
    }
    out.append(path.sliced(run).toUtf8());
    // Escaped bytes next to each other, or next to the bytes of a real
    // character, can spell UTF-8 that decodes to something else.
    if (decode_path(out) != path)
        return std::nullopt;
    return out;
}

bool is_reachable_path(QStringView path)
{
    // Decoded text holds surrogates only in pairs; a lone low surrogate is an
    // escaped byte.
    for (qsizetype i = 0; i < path.size(); ++i) {
        const char16_t c = path[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < path.size() &&
            QChar::isLowSurrogate(path[i + 1].unicode())) {
            ++i;
            continue;
        }
        if (QChar::isSurrogate(c))
            return false;
    }
    return true;
}

} // namespace finder
