// Character classes the inline parser and smart punctuation decide by:
// UTF-8 decoding around a position and the Unicode classes CommonMark uses.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace markdown::detail {

// A table of bytes, for loops that skip over every byte not in it.
using ByteSet = std::array<bool, 256>;
constexpr ByteSet byte_set(std::string_view bytes) {
    ByteSet set{};
    for (char c : bytes) set[static_cast<unsigned char>(c)] = true;
    return set;
}

// The first position from `i` on whose byte is in `set`, or `end`. Four
// bytes are looked at a step, as most text has nothing to stop at.
inline std::size_t find_byte(std::string_view s, std::size_t i, std::size_t end,
                             const ByteSet& set) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    while (i + 4 <= end && !(set[p[i]] | set[p[i + 1]] | set[p[i + 2]] | set[p[i + 3]])) i += 4;
    while (i < end && !set[p[i]]) ++i;
    return i;
}

// How many of `c` stand one after another at `i`, read eight at a time: a
// deeply indented line, a long thematic break, a run of brackets.
inline std::size_t count_run(std::string_view s, std::size_t i, char c) {
    const std::size_t start = i;
    const std::uint64_t eight = 0x0101010101010101 * static_cast<unsigned char>(c);
    for (std::uint64_t word; i + 8 <= s.size(); i += 8) {
        std::memcpy(&word, s.data() + i, 8);
        if (word != eight) break;
    }
    while (i < s.size() && s[i] == c) ++i;
    return i - start;
}

#if defined(__SSE2__)
// Sixteen bytes at once: a bit for each that is one of `Bytes`.
template <char... Bytes>
struct AnyOf {
    int operator()(__m128i v) const {
        __m128i hit = _mm_setzero_si128();
        ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(Bytes)))), ...);
        return _mm_movemask_epi8(hit);
    }
};

// The bytes of `v` from `lo` to `hi`.
inline __m128i in_range(__m128i v, char lo, char hi) {
    const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8(lo));
    return _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(static_cast<char>(hi - lo))), d);
}
#endif

// find_byte, sixteen bytes at a time with SSE2 past the first `kNear`: a byte
// found there is one `hits` marks, which marks every member of `set` and
// perhaps a few more. The last bytes are looked at in the sixteen that end
// with them; only in a text shorter than sixteen bytes are they looked up in
// `set`.
template <typename Hits, std::size_t kNear = 4>
inline std::size_t find_in(std::string_view s, std::size_t i, std::size_t end, const ByteSet& set,
                           [[maybe_unused]] Hits hits) {
#if defined(__SSE2__)
    auto load = [&](std::size_t at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
    };
    auto first = [&](unsigned mask) {
        return mask != 0 ? i + static_cast<std::size_t>(__builtin_ctz(mask)) : end;
    };
    // A stop close by, as in text dense with markup, is found sooner in the
    // table.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (const std::size_t near = std::min(end, i + kNear); i < near; ++i)
        if (set[p[i]]) return i;
    if (end < i + 16) {
        // Fewer than sixteen: sixteen of the text that hold them, when it
        // has that many.
        if (i >= end) return i;
        const std::size_t n = end - i;
        if (i + 16 <= s.size())
            return first(static_cast<unsigned>(hits(load(i))) & ((1u << n) - 1));
        if (end >= 16) return first(static_cast<unsigned>(hits(load(end - 16))) >> (16 - n));
        return find_byte(s, i, end, set);
    }
    for (; i + 16 <= end; i += 16)
        if (const int mask = hits(load(i)); mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    if (i == end) return end;
    return first(static_cast<unsigned>(hits(load(end - 16))) >> (i - (end - 16)));
#else
    return find_byte(s, i, end, set);
#endif
}

// find_in for the bytes `Bytes`, which hold every member of `set`.
template <char... Bytes>
inline std::size_t find_any(std::string_view s, std::size_t i, std::size_t end,
                            const ByteSet& set) {
#if defined(__SSE2__)
    return find_in(s, i, end, set, AnyOf<Bytes...>{});
#else
    return find_byte(s, i, end, set);
#endif
}

// Stands for "nothing there": the edge of the text.
inline constexpr char32_t kEdge = 0;

// decode_at past its ASCII fast path.
char32_t decode_multibyte(std::string_view s, std::size_t pos, std::size_t* len);

// The code point starting at `pos` (kEdge at the end); invalid bytes decode as
// U+FFFD one byte at a time. `len` receives the number of bytes used.
inline char32_t decode_at(std::string_view s, std::size_t pos, std::size_t* len = nullptr) {
    if (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x80) {
        if (len) *len = 1;
        return static_cast<unsigned char>(s[pos]);
    }
    return decode_multibyte(s, pos, len);
}
// The code point ending just before `pos` (kEdge at the start).
char32_t decode_before(std::string_view s, std::size_t pos);
void append_utf8(char32_t c, std::string& out);

constexpr bool is_ascii_punct(unsigned char c) {
    return (c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
           (c >= 0x7b && c <= 0x7e);
}
// The classes below past their ASCII fast paths.
bool is_space_multibyte(char32_t c);
bool is_punct_multibyte(char32_t c);
bool is_alnum_multibyte(char32_t c);

// Unicode white space in CommonMark's sense (Zs, tab, line feed, form feed,
// carriage return). kEdge is not white space.
constexpr bool is_space(char32_t c) {
    if (c < 0x80) return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    return is_space_multibyte(c);
}
// Unicode punctuation in CommonMark's sense: the P and S categories.
constexpr bool is_punct(char32_t c) {
    if (c < 0x80) return is_ascii_punct(static_cast<unsigned char>(c));
    return is_punct_multibyte(c);
}
// Letters and digits (L and N categories).
constexpr bool is_alnum(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    return is_alnum_multibyte(c);
}

}  // namespace markdown::detail
