#include "index/namescan.h"

#include <bit>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define FINDER_SCAN_SSE2 1
#endif

namespace finder {
namespace {

unsigned char fold_bit(char c)
{
    return c >= 'a' && c <= 'z' ? 0x20 : 0;
}

} // namespace

FoldedFinder::FoldedFinder(std::string_view lower_term) : term_(lower_term)
{
    if (term_.empty())
        return;
    first_ = term_.front();
    last_ = term_.back();
    first_fold_ = fold_bit(first_);
    last_fold_ = fold_bit(last_);
}

bool FoldedFinder::rest_matches(const char *at) const
{
    // The first and last bytes matched already.
    for (std::size_t i = 1; i + 1 < term_.size(); ++i) {
        if (fold_ascii(at[i]) != term_[i])
            return false;
    }
    return true;
}

std::size_t FoldedFinder::find(std::string_view text, std::size_t from) const
{
    const std::size_t m = term_.size();
    if (m == 0)
        return from <= text.size() ? from : npos;
    if (text.size() < m || from > text.size() - m)
        return npos;
    const char *data = text.data();
    // Positions a match may start at: [from, end].
    const std::size_t end = text.size() - m;
    std::size_t at = from;
#ifdef FINDER_SCAN_SSE2
    const __m128i first = _mm_set1_epi8(first_);
    const __m128i last = _mm_set1_epi8(last_);
    const __m128i first_fold = _mm_set1_epi8(static_cast<char>(first_fold_));
    const __m128i last_fold = _mm_set1_epi8(static_cast<char>(last_fold_));
    // Sixteen starts at a time, while the last byte of the sixteenth lies
    // inside the text.
    while (at + 16 <= end + 1) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + at + m - 1));
        const __m128i hits = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, first_fold), first),
                                           _mm_cmpeq_epi8(_mm_or_si128(b, last_fold), last));
        unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(hits));
        while (bits != 0) {
            const std::size_t p = at + static_cast<std::size_t>(std::countr_zero(bits));
            if (rest_matches(data + p))
                return p;
            bits &= bits - 1;
        }
        at += 16;
    }
#endif
    for (; at <= end; ++at) {
        const char a = data[at], b = data[at + m - 1];
        if (static_cast<char>(a | static_cast<char>(first_fold_)) == first_ &&
            static_cast<char>(b | static_cast<char>(last_fold_)) == last_ && rest_matches(data + at))
            return at;
    }
    return npos;
}

} // namespace finder
