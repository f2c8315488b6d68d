#include "preview/textdecode.h"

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

} // namespace

QString decode_text(QByteArrayView bytes)
{
    const auto *in = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype size = bytes.size();

    // No sequence yields more UTF-16 units than it has bytes.
    QString text(size, Qt::Uninitialized);
    char16_t *out = reinterpret_cast<char16_t *>(text.data());
    char16_t *const begin = out;

    qsizetype i = 0;
    while (i < size) {
        const unsigned char b = in[i];
        if (b < 0x80) {
            if (b == '\r') {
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
            ++i;
            continue;
        }

        // Consume continuation bytes while they fit; on the first that does
        // not, what was consumed is the maximal invalid subpart and is dropped,
        // and the offending byte is looked at afresh.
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
        i = j;
        if (missing > 0)
            continue;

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

} // namespace finder
