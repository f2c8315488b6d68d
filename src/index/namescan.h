#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace finder {

// ASCII's own case folding, the only one a name kept in its listed spelling
// needs (see NameStore).
inline char fold_ascii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
inline bool is_ascii_text(std::string_view text)
{
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}
// Whether text, its ASCII letters folded, is lower.
inline bool equals_folded(std::string_view text, std::string_view lower)
{
    if (text.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (fold_ascii(text[i]) != lower[i])
            return false;
    }
    return true;
}
inline void append_folded(std::string_view text, std::string &out)
{
    for (const char c : text)
        out.push_back(fold_ascii(c));
}

// Finds a lower-cased term in texts whose ASCII letters may be in either case,
// as if each text were lower-cased first: the first and last bytes of the
// term are tested 32 or 16 places at a time, and only where both match is the
// rest compared. The term holds no upper-case ASCII letter, being lower-cased.
class FoldedFinder {
public:
    static constexpr std::size_t npos = std::string_view::npos;

    explicit FoldedFinder(std::string_view lower_term);
    std::size_t size() const { return term_.size(); }

    // Where the term first occurs at or after from; npos if nowhere.
    std::size_t find(std::string_view text, std::size_t from = 0) const;
    // The same, for a text followed by at least kSlack readable bytes, which
    // may hold anything: it then tests the last places of the text the way
    // it tests the others, which costs short texts much less.
    static constexpr std::size_t kSlack = 32;
    std::size_t find_padded(std::string_view text, std::size_t from = 0) const;
    // Whether the term lies in a text ended by a zero byte, followed by
    // kSlack readable bytes; the term must hold no zero byte.
    bool in_padded_text(const char *text) const;
    // Tests reach the narrower scans through this where a wider one runs;
    // it holds for finders made afterwards.
    enum class Width { Widest, Sixteen, OneByOne };
    static void use_width(Width width);

private:
    bool rest_matches(const char *at) const;
    std::size_t search(std::string_view text, std::size_t from, bool padded) const;
    std::size_t find_one_by_one(const char *data, std::size_t from, std::size_t end) const;
    std::size_t find_avx2(const char *data, std::size_t from, std::size_t end, bool padded) const;
    template <typename Vector>
    bool in_text_with(const Vector &vector, const char *text) const;
    bool in_text_avx2(const char *text) const;
    template <typename Vector>
    std::size_t find_with(const Vector &vector, const char *data, std::size_t from, std::size_t end,
                          bool padded) const;

    std::string term_;
    char first_ = 0, last_ = 0;
    // 0x20 where that byte is a letter: or-ing it in folds an upper-case one.
    unsigned char first_fold_ = 0, last_fold_ = 0;
    bool avx2_ = false; // the 32-place scan runs here
    bool sse2_ = false; // the 16-place one
};

// Where in a long text a term may begin, 64 bytes at a time, from one scan of
// the whole text: a search over many short texts laid out in it then passes
// over those in chunks that hold no match without a find of its own. One long
// scan costs far less than a find per text. Given up where the term is
// common, since most texts then need their own find anyway.
class MatchChunks {
public:
    // Scans text, which must be followed by FoldedFinder::kSlack readable
    // bytes, looking at the stop every step bytes; false if stopped. The
    // term must hold no zero byte. What lies past text, written since, may
    // hold a match.
    bool scan(const FoldedFinder &finder, std::string_view text, const std::atomic<bool> &stop,
              std::size_t step = 64 * 1024);
    // Whether a match may begin in [begin, end); false only where none does.
    bool may_hold(std::size_t begin, std::size_t end) const;
    // Whether a match may lie in the zero-ended text that begins at begin.
    bool may_hold_text(std::size_t begin) const { return may_hold(begin, begin + 1); }
    // Whether the text scanned held no match at all.
    bool none() const { return complete_ && found_ == 0; }

private:
    static constexpr unsigned kChunkShift = 6;
    void mark(std::size_t begin, std::size_t last);

    std::vector<std::uint64_t> words_; // a bit a chunk
    bool complete_ = false;            // false: no scan, stopped, or given up
    std::size_t covered_ = 0;          // the text scanned
    std::size_t found_ = 0;            // matches the scan found
};

} // namespace finder
