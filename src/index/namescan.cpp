#include "index/namescan.h"

#include <atomic>
#include <bit>
#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define FINDER_SCAN_SSE2 1
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define FINDER_SCAN_AVX2 1
#endif

namespace finder {
namespace {

unsigned char fold_bit(char c)
{
    return c >= 'a' && c <= 'z' ? 0x20 : 0;
}

// Where each of the places [at, at + width) may hold a match, one bit each,
// the first and last bytes tested: or-ing 0x20 into a byte folds an upper-case
// letter onto its lower case and nothing else onto a lower-case letter.
#ifdef FINDER_SCAN_SSE2
struct Sse2 {
    static constexpr std::size_t kWidth = 16;
    __m128i first, last, first_fold, last_fold;
    Sse2(char f, char l, unsigned char ff, unsigned char lf)
        : first(_mm_set1_epi8(f)), last(_mm_set1_epi8(l)), first_fold(_mm_set1_epi8(static_cast<char>(ff))),
          last_fold(_mm_set1_epi8(static_cast<char>(lf)))
    {
    }
    std::uint32_t candidates(const char *at, std::size_t m) const
    {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + m - 1));
        const __m128i hits = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, first_fold), first),
                                           _mm_cmpeq_epi8(_mm_or_si128(b, last_fold), last));
        return static_cast<std::uint32_t>(_mm_movemask_epi8(hits));
    }
    static std::uint32_t zeros(const char *at)
    {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
        return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, _mm_setzero_si128())));
    }
};
#endif

#ifdef FINDER_SCAN_AVX2
struct Avx2 {
    static constexpr std::size_t kWidth = 32;
    __m256i first, last, first_fold, last_fold;
    __attribute__((target("avx2"))) Avx2(char f, char l, unsigned char ff, unsigned char lf)
        : first(_mm256_set1_epi8(f)), last(_mm256_set1_epi8(l)),
          first_fold(_mm256_set1_epi8(static_cast<char>(ff))),
          last_fold(_mm256_set1_epi8(static_cast<char>(lf)))
    {
    }
    __attribute__((target("avx2"))) std::uint32_t candidates(const char *at, std::size_t m) const
    {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + m - 1));
        const __m256i hits = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, first_fold), first),
                                              _mm256_cmpeq_epi8(_mm256_or_si256(b, last_fold), last));
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(hits));
    }
    __attribute__((target("avx2"))) static std::uint32_t zeros(const char *at)
    {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, _mm256_setzero_si256())));
    }
};

bool has_avx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif
std::atomic<FoldedFinder::Width> width_in_use{FoldedFinder::Width::Widest};

} // namespace

FoldedFinder::FoldedFinder(std::string_view lower_term) : term_(lower_term)
{
    const Width width = width_in_use.load(std::memory_order_relaxed);
#ifdef FINDER_SCAN_AVX2
    avx2_ = has_avx2() && width == Width::Widest;
#endif
#ifdef FINDER_SCAN_SSE2
    sse2_ = width != Width::OneByOne;
#endif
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

template <typename Vector>
[[gnu::always_inline]] inline std::size_t FoldedFinder::find_with(const Vector &vector, const char *data,
                                                                  std::size_t from, std::size_t end,
                                                                  bool padded) const
{
    // Places a match may begin at: [from, end].
    const std::size_t m = term_.size();
    std::size_t at = from;
    for (; padded ? at <= end : at + Vector::kWidth <= end + 1; at += Vector::kWidth) {
        std::uint32_t bits = vector.candidates(data + at, m);
        if (end - at < Vector::kWidth - 1)
            bits &= (std::uint32_t(1) << (end - at + 1)) - 1; // places past the end
        while (bits != 0) {
            const std::size_t p = at + static_cast<std::size_t>(std::countr_zero(bits));
            if (rest_matches(data + p))
                return p;
            bits &= bits - 1;
        }
    }
    return padded ? npos : find_one_by_one(data, at, end);
}

template <typename Vector>
[[gnu::always_inline]] inline bool FoldedFinder::in_text_with(const Vector &vector, const char *text) const
{
    // A step loads the term's last bytes from at + m - 1 on, m - 1 bytes
    // past its own. While the text goes on past the step, that stays within
    // the slack for a term no longer than it; a longer one finds the zero
    // first and scans what lies before it.
    const std::size_t m = term_.size();
    if (m > kSlack)
        return find_padded(std::string_view(text)) != npos;
    for (const char *at = text;; at += Vector::kWidth) {
        const std::uint32_t zeros = Vector::zeros(at);
        if (zeros == 0) {
            for (std::uint32_t bits = vector.candidates(at, m); bits != 0; bits &= bits - 1) {
                if (rest_matches(at + std::countr_zero(bits)))
                    return true;
            }
            continue;
        }
        // The text ends in this step: only places whose match ends before
        // its zero, which keeps the last bytes' load within the slack too.
        const std::size_t left = static_cast<std::size_t>(std::countr_zero(zeros));
        if (left < m)
            return false;
        const std::size_t places = left - m + 1; // fewer than the width
        std::uint32_t bits = vector.candidates(at, m) & ((std::uint32_t(1) << places) - 1);
        for (; bits != 0; bits &= bits - 1) {
            if (rest_matches(at + std::countr_zero(bits)))
                return true;
        }
        return false;
    }
}

std::size_t FoldedFinder::find_one_by_one(const char *data, std::size_t from, std::size_t end) const
{
    const std::size_t m = term_.size();
    for (std::size_t at = from; at <= end; ++at) {
        if (static_cast<char>(data[at] | static_cast<char>(first_fold_)) == first_ &&
            static_cast<char>(data[at + m - 1] | static_cast<char>(last_fold_)) == last_ &&
            rest_matches(data + at))
            return at;
    }
    return npos;
}

#ifdef FINDER_SCAN_AVX2
__attribute__((target("avx2"))) bool FoldedFinder::in_text_avx2(const char *text) const
{
    return in_text_with(Avx2(first_, last_, first_fold_, last_fold_), text);
}

// The loop compiled for AVX2 as a whole, so its compares are inlined.
__attribute__((target("avx2"))) std::size_t FoldedFinder::find_avx2(const char *data, std::size_t from,
                                                                    std::size_t end, bool padded) const
{
    return find_with(Avx2(first_, last_, first_fold_, last_fold_), data, from, end, padded);
}
#endif

std::size_t FoldedFinder::search(std::string_view text, std::size_t from, bool padded) const
{
    const std::size_t m = term_.size();
    if (m == 0)
        return from <= text.size() ? from : npos;
    if (text.size() < m || from > text.size() - m)
        return npos;
    const std::size_t end = text.size() - m;
#ifdef FINDER_SCAN_AVX2
    if (avx2_)
        return find_avx2(text.data(), from, end, padded);
#endif
#ifdef FINDER_SCAN_SSE2
    if (sse2_)
        return find_with(Sse2(first_, last_, first_fold_, last_fold_), text.data(), from, end, padded);
#endif
    return find_one_by_one(text.data(), from, end);
}

bool FoldedFinder::in_padded_text(const char *text) const
{
    if (term_.empty())
        return true;
#ifdef FINDER_SCAN_AVX2
    if (avx2_)
        return in_text_avx2(text);
#endif
#ifdef FINDER_SCAN_SSE2
    if (sse2_)
        return in_text_with(Sse2(first_, last_, first_fold_, last_fold_), text);
#endif
    return find(std::string_view(text)) != npos;
}

bool MatchChunks::scan(const FoldedFinder &finder, std::string_view text, const std::atomic<bool> &stop,
                       std::size_t step)
{
    words_.clear();
    covered_ = found_ = 0;
    complete_ = false;
    if (finder.size() == 0)
        return true; // it matches everywhere
    complete_ = text.empty();
    if (complete_)
        return true;
    // A bit per chunk, and a word past the last chunk's for may_hold().
    words_.assign((text.size() >> kChunkShift) / 64 + 2, 0);
    const std::size_t most = text.size() / 2048 + 64;
    std::size_t marked_to = 0; // chunks up to it are marked where they need be
    for (std::size_t from = 0; from < text.size(); from += step) {
        if (stop.load(std::memory_order_relaxed)) {
            words_.clear();
            return false;
        }
        // Matches that begin in [from, from + step); they may run on past it.
        const std::string_view piece = text.substr(0, from + step + finder.size() - 1);
        for (std::size_t at = from;; ++at) {
            at = finder.find_padded(piece, at);
            if (at == FoldedFinder::npos)
                break;
            if (++found_ > most) {
                words_.clear();
                return true;
            }
            // Every chunk from the beginning of the text the match lies in
            // is marked, so a text is looked up by where it begins. Where
            // the last match lies in the same text, its own beginning is.
            const std::size_t zero = text.substr(marked_to, at - marked_to).rfind('\0');
            mark(zero == std::string_view::npos ? marked_to : marked_to + zero + 1, at);
            marked_to = at;
        }
    }
    covered_ = text.size();
    complete_ = true;
    return true;
}

bool MatchChunks::may_hold(std::size_t begin, std::size_t end) const
{
    if (end > covered_ || !complete_)
        return true;
    if (found_ == 0 || begin >= end)
        return false;
    const std::size_t first = begin >> kChunkShift, last = (end - 1) >> kChunkShift;
    if (last - first >= 64) {
        for (std::size_t chunk = first; chunk <= last; ++chunk) {
            if (words_[chunk / 64] >> (chunk % 64) & 1)
                return true;
        }
        return false;
    }
    // The chunks [first, last] lie in one word or two: no loop, for nearly
    // every text.
    const std::size_t word = first / 64;
    const unsigned shift = first % 64;
    const std::uint64_t high = shift == 0 ? 0 : words_[word + 1] << (64 - shift);
    const std::uint64_t from_first = words_[word] >> shift | high;
    const std::size_t count = last - first + 1;
    const std::uint64_t mask = count == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << count) - 1;
    return (from_first & mask) != 0;
}

void MatchChunks::mark(std::size_t begin, std::size_t last)
{
    for (std::size_t chunk = begin >> kChunkShift; chunk <= last >> kChunkShift; ++chunk)
        words_[chunk / 64] |= std::uint64_t(1) << (chunk % 64);
}

void FoldedFinder::use_width(Width width)
{
    width_in_use = width;
}

std::size_t FoldedFinder::find(std::string_view text, std::size_t from) const
{
    return search(text, from, false);
}

std::size_t FoldedFinder::find_padded(std::string_view text, std::size_t from) const
{
    return search(text, from, true);
}

} // namespace finder
