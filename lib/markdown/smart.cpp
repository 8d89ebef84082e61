// Smart punctuation, applied to text as it is escaped. Quotes are decided by
// their neighbours alone, so nothing carries over from one text to another.
#include "markdown/smart.h"

#include "markdown/chars.h"

namespace markdown::detail {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

struct Cursor {
    std::string_view s;
    char32_t before;
    char32_t after;
    char32_t at(std::size_t i) const { return i >= s.size() ? after : decode_at(s, i); }
    char32_t prev(std::size_t i) const { return i == 0 ? before : decode_before(s, i); }
};

// A fraction stands as a word of its own: next to it only white space,
// punctuation other than a slash, or the edge.
bool fraction_edge(char32_t c) {
    return c == kEdge || is_space(c) || (is_punct(c) && c != '/');
}

// "1/2" at `i`: returns the length matched and the two numbers' ends.
std::size_t match_fraction(const Cursor& c, std::size_t i, std::size_t* slash) {
    const auto s = c.s;
    if (s[i] < '1' || s[i] > '9' || !fraction_edge(c.prev(i))) return 0;
    std::size_t j = i;
    while (j < s.size() && is_digit(s[j])) ++j;
    if (j >= s.size() || s[j] != '/') return 0;
    *slash = j;
    std::size_t k = j + 1;
    while (k < s.size() && is_digit(s[k])) ++k;
    if (k == j + 1 || !fraction_edge(c.at(k))) return 0;
    return k - i;
}

// After the apostrophe at `i`: d, m, s, t, re, ll or ve ending a word.
bool contraction_follows(const Cursor& c, std::size_t i) {
    const auto s = c.s;
    auto ends_word = [&](std::size_t k) { return !is_alnum(c.at(k)); };
    if (i + 1 >= s.size()) return false;
    char a = lower(s[i + 1]);
    if ((a == 'd' || a == 'm' || a == 's' || a == 't') && ends_word(i + 2)) return true;
    if (i + 2 >= s.size()) return false;
    char b = lower(s[i + 2]);
    return ((a == 'r' && b == 'e') || (a == 'l' && b == 'l') || (a == 'v' && b == 'e')) &&
           ends_word(i + 3);
}

enum class Quote { Open, Close, Straight };

// Opening or closing, by the characters on either side.
Quote quote_kind(char32_t prev, char32_t next) {
    if (is_alnum(prev)) return Quote::Close;
    bool prev_blank = prev == kEdge || is_space(prev);
    bool next_blank = next == kEdge || is_space(next);
    if (is_alnum(next)) return Quote::Open;
    // Neither rule decides (a quote before punctuation or a blank): between
    // blanks it stays straight, after a blank it opens, after punctuation it
    // closes unless that was an opening bracket and more punctuation follows.
    if (prev_blank) return next_blank ? Quote::Straight : Quote::Open;
    bool after_bracket = prev == '(' || prev == '[' || prev == '{';
    return after_bracket && !next_blank && is_punct(next) ? Quote::Open : Quote::Close;
}

void dashes(std::size_t n, std::string& out) {
    std::size_t em = 0, en = 0;
    if (n % 3 == 0) {
        em = n / 3;
    } else if (n % 2 == 0) {
        en = n / 2;
    } else if (n % 3 == 2) {
        en = 1;
        em = (n - 2) / 3;
    } else {
        en = 2;
        em = (n - 4) / 3;
    }
    for (std::size_t k = 0; k < em; ++k) out += "&mdash;";
    for (std::size_t k = 0; k < en; ++k) out += "&ndash;";
}

// The bytes any substitution starts at.
constexpr ByteSet kStarts = byte_set("&<>\"'-.(123456789");

// The first of kStarts from `i` on, or the end.
std::size_t next_start(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
    return find_in(s, i, s.size(), kStarts, [](__m128i v) {
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                                _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))));
        hit = _mm_or_si128(hit, in_range(v, '&', '('));  // & ' (
        hit = _mm_or_si128(hit, in_range(v, '-', '.'));
        hit = _mm_or_si128(hit, in_range(v, '1', '9'));
        return _mm_movemask_epi8(hit);
    });
#else
    return find_byte(s, i, s.size(), kStarts);
#endif
}

}  // namespace

void smart_text(std::string_view s, char32_t before, char32_t after, const Options& o,
                std::string& out) {
    // Runs of bytes no substitution starts at, and of those that turn out
    // to stand for themselves, are copied whole.
    const Cursor c{s, before, after};
    std::size_t run = 0;  // the start of the text not yet written
    std::size_t i = 0;
    while ((i = next_start(s, i)) < s.size()) {
        // What the `n` bytes at `i` are written as; nothing when they stand
        // for themselves.
        std::string_view with;
        std::size_t n = 1;
        switch (s[i]) {
            case '&':
                with = "&amp;";
                break;
            case '<':
                with = "&lt;";
                break;
            case '>':
                with = "&gt;";
                break;
            case '"':
                switch (o.smart ? quote_kind(c.prev(i), c.at(i + 1)) : Quote::Straight) {
                    case Quote::Open:
                        with = "&ldquo;";
                        break;
                    case Quote::Close:
                        with = "&rdquo;";
                        break;
                    case Quote::Straight:
                        with = "&quot;";
                        break;
                }
                break;
            case '\'':
                if (!o.smart) break;
                if (contraction_follows(c, i)) {
                    with = "&rsquo;";
                    break;
                }
                switch (quote_kind(c.prev(i), c.at(i + 1))) {
                    case Quote::Open:
                        with = "&lsquo;";
                        break;
                    case Quote::Close:
                        with = "&rsquo;";
                        break;
                    case Quote::Straight:
                        break;
                }
                break;
            case '-':
                if (o.smart_dashes && i + 1 < s.size() && s[i + 1] == '-') {
                    std::size_t j = i;
                    while (j < s.size() && s[j] == '-') ++j;
                    out.append(s.data() + run, i - run);
                    dashes(j - i, out);
                    i = run = j;
                    continue;
                }
                break;
            case '.':
                if (!o.smart || i + 2 >= s.size()) break;
                if (s[i + 1] == '.' && s[i + 2] == '.')
                    with = "&hellip;", n = 3;
                else if (s.substr(i, 5) == ". . .")
                    with = "&hellip;", n = 5;
                break;
            case '(':
                if (o.smart && i + 2 < s.size()) {
                    char a = lower(s[i + 1]);
                    if (s[i + 2] == ')' && (a == 'c' || a == 'r'))
                        with = a == 'c' ? "&copy;" : "&reg;", n = 3;
                    else if (i + 3 < s.size() && a == 't' && lower(s[i + 2]) == 'm' &&
                             s[i + 3] == ')')
                        with = "&trade;", n = 4;
                }
                break;
            default:  // a digit from 1 to 9
                if (o.smart_fractions) {
                    std::size_t slash = 0;
                    if (std::size_t len = match_fraction(c, i, &slash)) {
                        out.append(s.data() + run, i - run);
                        out += "<sup>";
                        out.append(s.substr(i, slash - i));
                        out += "</sup>&frasl;<sub>";
                        out.append(s.substr(slash + 1, i + len - slash - 1));
                        out += "</sub>";
                        i = run = i + len;
                        continue;
                    }
                    // No fraction starts inside the rest of this number.
                    while (i < s.size() && is_digit(s[i])) ++i;
                    continue;
                }
                break;
        }
        if (with.empty()) {
            ++i;
            continue;
        }
        if (i > run) out.append(s.data() + run, i - run);
        out.append(with);
        i = run = i + n;
    }
    out.append(s.data() + run, s.size() - run);
}

}  // namespace markdown::detail
