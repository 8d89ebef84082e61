// Smart punctuation, applied to text as it is escaped. Quotes are decided by
// their neighbours alone, so nothing carries over from one text to another.
#include "markdown/smart.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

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
    char32_t prev(std::size_t i) const {
        if (i == 0) return before;
        const auto c = static_cast<unsigned char>(s[i - 1]);
        return c < 0x80 ? c : decode_before(s, i);
    }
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
[[gnu::always_inline]] constexpr Quote quote_kind(char32_t prev, char32_t next) {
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

// How many em and en dashes a run of `n` dashes is written as.
struct Dashes {
    std::size_t em, en;
};
Dashes dashes(std::size_t n) {
    if (n % 3 == 0) return {n / 3, 0};
    if (n % 2 == 0) return {0, n / 2};
    if (n % 3 == 2) return {(n - 2) / 3, 1};
    return {(n - 4) / 3, 2};
}

// What a substitution writes, padded to eight bytes: each is written with
// one store of a fixed size.
struct Entity {
    std::array<char, 8> text;
    std::size_t size;
};
constexpr Entity entity(std::string_view text) {
    Entity e{{}, text.size()};
    for (std::size_t k = 0; k < text.size(); ++k) e.text[k] = text[k];
    return e;
}
constexpr Entity kAmp = entity("&amp;"), kLt = entity("&lt;"), kGt = entity("&gt;"),
                 kQuot = entity("&quot;"), kLdquo = entity("&ldquo;"), kRdquo = entity("&rdquo;"),
                 kLsquo = entity("&lsquo;"), kRsquo = entity("&rsquo;"),
                 kHellip = entity("&hellip;"), kCopy = entity("&copy;"), kReg = entity("&reg;"),
                 kTrade = entity("&trade;"), kNdash = entity("&ndash;"), kMdash = entity("&mdash;");

// A fraction's numbers are written between these.
constexpr std::string_view kSupOpen = "<sup>", kFrasl = "</sup>&frasl;<sub>", kSubClose = "</sub>";

[[gnu::always_inline]] inline char* put(char* w, const Entity& e) {
    std::memcpy(w, e.text.data(), 8);
    return w + e.size;
}
[[gnu::always_inline]] inline char* put(char* w, std::string_view t) {
    std::memcpy(w, t.data(), t.size());
    return w + t.size();
}

// Room past what a step writes that the step may store into: sixteen bytes
// for a short run of plain text and eight for an entity.
constexpr std::size_t kSlack = 24;

// Writes the `n` bytes at `from` to `w`: a short run, as most are between two
// substitutions, with one sixteen-byte copy when the text has sixteen bytes
// there.
[[gnu::always_inline]] inline char* put_plain(char* w, const char* from, std::size_t n,
                                              const char* text_end) {
    if (n <= 16 && text_end - from >= 16)
        std::memcpy(w, from, 16);
    else
        std::memcpy(w, from, n);
    return w + n;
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

// What decides a quote among its ASCII neighbours, kEdge being a blank, and
// what quote_kind makes of each two of them.
enum Neighbour : std::uint8_t { kAlnum, kBlank, kBracket, kPunct, kOther, kClasses };
constexpr std::array<std::uint8_t, 128> kNeighbours = [] {
    std::array<std::uint8_t, 128> t{};
    for (char32_t c = 0; c < 128; ++c)
        t[c] = is_alnum(c)                        ? kAlnum
               : c == kEdge || is_space(c)        ? kBlank
               : c == '(' || c == '[' || c == '{' ? kBracket
               : is_punct(c)                      ? kPunct
                                                  : kOther;
    return t;
}();
constexpr std::array<std::array<Quote, kClasses>, kClasses> kQuotes = [] {
    constexpr char32_t kOneOf[kClasses] = {'a', ' ', '(', '!', 1};
    std::array<std::array<Quote, kClasses>, kClasses> t{};
    for (int a = 0; a < kClasses; ++a)
        for (int b = 0; b < kClasses; ++b) t[a][b] = quote_kind(kOneOf[a], kOneOf[b]);
    return t;
}();

// Where writing a text has got to: `from` is the start of the text not yet
// written, `at` where to look for the next substitution, `w` where the
// output goes on. `need` is the room a step found missing, or 0.
struct Step {
    std::size_t at, from;
    char* w;
    std::size_t need;
};

// Room from `st.w` to `limit` for `bytes`; when there is none, `need` says
// how much.
[[gnu::always_inline]] inline bool room_for(Step& st, const char* limit, std::size_t bytes) {
    if (static_cast<std::size_t>(limit - st.w) >= bytes) return true;
    st.need = bytes;
    return false;
}
// Writes the text not yet written up to `st.at`.
[[gnu::always_inline]] inline void put_plain(Step& st, std::string_view s) {
    if (st.at != st.from) st.w = put_plain(st.w, s.data() + st.from, st.at - st.from, s.end());
}

// The substitution that may begin at `st.at` other than a quote or escape:
// a run of dashes, an ellipsis, (c) (r) (tm) or a fraction. Otherwise the
// byte stands for itself, with the rest of a run of parentheses or digits.
[[gnu::noinline]] void rare(const Cursor& c, const Options& o, Step& st,
                            const char* limit) noexcept {
    const std::string_view s = c.s;
    const char* const p = s.data();
    const std::size_t n = s.size();
    const std::size_t at = st.at;
    const Entity* with = nullptr;
    std::size_t len = 0;
    switch (p[at]) {
        case '-':
            if (o.smart_dashes && at + 1 < n && p[at + 1] == '-') {
                std::size_t j = at;
                while (j < n && p[j] == '-') ++j;
                const Dashes d = dashes(j - at);
                if (!room_for(st, limit, at - st.from + kMdash.size * (d.em + d.en) + kSlack))
                    return;
                put_plain(st, s);
                for (std::size_t k = 0; k < d.em; ++k) st.w = put(st.w, kMdash);
                for (std::size_t k = 0; k < d.en; ++k) st.w = put(st.w, kNdash);
                st.at = st.from = j;
                return;
            }
            break;
        case '.':
            if (!o.smart || at + 2 >= n) break;
            if (p[at + 1] == '.' && p[at + 2] == '.')
                with = &kHellip, len = 3;
            else if (s.substr(at, 5) == ". . .")
                with = &kHellip, len = 5;
            break;
        case '(':
            // Of a run of them, only the last may begin "(c)".
            if (std::size_t parens = count_run(s, at, '('); parens > 1) {
                st.at += parens - 1;
                return;
            }
            if (o.smart && at + 2 < n) {
                char a = lower(p[at + 1]);
                if (p[at + 2] == ')' && (a == 'c' || a == 'r'))
                    with = a == 'c' ? &kCopy : &kReg, len = 3;
                else if (at + 3 < n && a == 't' && lower(p[at + 2]) == 'm' && p[at + 3] == ')')
                    with = &kTrade, len = 4;
            }
            break;
        default:  // a digit from 1 to 9
            if (o.smart_fractions) {
                std::size_t slash = 0;
                if (std::size_t flen = match_fraction(c, at, &slash)) {
                    if (!room_for(st, limit,
                                  at - st.from + flen + kSupOpen.size() + kFrasl.size() - 1 +
                                      kSubClose.size() + kSlack))
                        return;
                    put_plain(st, s);
                    st.w = put(st.w, kSupOpen);
                    st.w = put(st.w, s.substr(at, slash - at));
                    st.w = put(st.w, kFrasl);
                    st.w = put(st.w, s.substr(slash + 1, at + flen - slash - 1));
                    st.w = put(st.w, kSubClose);
                    st.at = st.from = at + flen;
                    return;
                }
                // No fraction starts inside the rest of this number.
                while (st.at < n && is_digit(p[st.at])) ++st.at;
                return;
            }
            break;
    }
    if (with == nullptr) {
        ++st.at;
    } else if (room_for(st, limit, at - st.from + kSlack)) {
        put_plain(st, s);
        st.w = put(st.w, *with);
        st.at = st.from = at + len;
    }
}

// What each byte of kStarts may begin: an escape, a quote, or one of the
// rarer substitutions, which `rare` looks at.
enum Start : std::uint8_t { kNone, kEscape, kDouble, kSingle, kRare };
constexpr std::array<std::uint8_t, 256> make_start_kinds() {
    std::array<std::uint8_t, 256> t{};
    for (std::size_t b = 0; b < 256; ++b)
        if (kStarts[b]) t[b] = kRare;
    t['&'] = t['<'] = t['>'] = kEscape;
    t['"'] = kDouble;
    t['\''] = kSingle;
    return t;
}
constexpr std::array<std::uint8_t, 256> kStartKinds = make_start_kinds();
// Whether a dash, an ellipsis, a symbol or a fraction may begin at `at`, by
// the bytes after it: most of those bytes stand for themselves. A number is
// looked at whole.
[[gnu::always_inline]] inline bool may_begin(std::string_view s, std::size_t at) {
    if (at + 1 >= s.size()) return false;
    const char next = s[at + 1];
    switch (s[at]) {
        case '-':
            return next == '-';
        case '.':
            return at + 2 < s.size() && s[at + 2] == '.' && (next == '.' || next == ' ');
        case '(': {
            const char a = lower(next);
            return a == '(' || a == 'c' || a == 'r' || a == 't';
        }
        default:  // a digit from 1 to 9
            return is_digit(next) || next == '/';
    }
}

constexpr std::array<const Entity*, 256> make_escapes() {
    std::array<const Entity*, 256> t{};
    t['&'] = &kAmp;
    t['<'] = &kLt;
    t['>'] = &kGt;
    return t;
}
constexpr std::array<const Entity*, 256> kEscapes = make_escapes();
// A quote's text by its kind, double and single; a single straight quote
// stands for itself.
constexpr const Entity* kQuoteText[2][3] = {{&kLdquo, &kRdquo, &kQuot},
                                            {&kLsquo, &kRsquo, nullptr}};

// Writes `s` from `st` on into the room up to `limit`, until it ends or a
// step finds too little room. The loop's state is kept in locals, which the
// writes to the output cannot change, and stored back on the way out; all but
// quotes and escapes are left to `rare`, so that the loop keeps its state in
// registers.
[[gnu::noinline]] void write_text(std::string_view s, char32_t before, char32_t after,
                                  const Options& o, Step& st, const char* limit) noexcept {
    const Cursor c{s, before, after};
    const char* const p = s.data();
    const std::size_t n = s.size();
    const bool smart = o.smart;
    std::size_t at = st.at, from = st.from;
    char* w = st.w;
    while (true) {
        if (at < n && !kStarts[static_cast<unsigned char>(p[at])]) at = next_start(s, at + 1);
        if (at >= n) break;
        const auto b = static_cast<unsigned char>(p[at]);
        const Entity* with;
        switch (kStartKinds[b]) {
            case kEscape:
                with = kEscapes[b];
                break;
            case kDouble:
            case kSingle: {
                const bool single = b == '\'';
                if (!smart) {
                    with = kQuoteText[single][static_cast<int>(Quote::Straight)];
                    break;
                }
                const char32_t prev = at == 0 ? before : static_cast<unsigned char>(p[at - 1]);
                const char32_t next = at + 1 >= n ? after : static_cast<unsigned char>(p[at + 1]);
                Quote q = (prev | next) < 0x80 ? kQuotes[kNeighbours[prev]][kNeighbours[next]]
                                               : quote_kind(c.prev(at), c.at(at + 1));
                // A contraction's apostrophe closes, where a letter follows
                // that would have it open.
                if (single && q == Quote::Open && contraction_follows(c, at)) q = Quote::Close;
                with = kQuoteText[single][static_cast<int>(q)];
                break;
            }
            default:
                // Most of these stand for themselves, as the byte after them
                // shows.
                if (!may_begin(s, at)) {
                    ++at;
                    continue;
                }
                st.at = at, st.from = from, st.w = w;
                rare(c, o, st, limit);
                if (st.need != 0) return;
                at = st.at, from = st.from, w = st.w;
                continue;
        }
        if (with == nullptr) {
            ++at;
            continue;
        }
        if (static_cast<std::size_t>(limit - w) < at - from + kSlack) {
            st.need = at - from + kSlack;
            st.at = at, st.from = from, st.w = w;
            return;
        }
        if (at != from) w = put_plain(w, p + from, at - from, p + n);
        w = put(w, *with);
        at = from = at + 1;
    }
    st.at = at, st.from = from, st.w = w;
    // The rest of the text.
    if (room_for(st, limit, n - from + kSlack)) {
        put_plain(st, s);
        st.from = n;
    }
}

}  // namespace

void smart_text(std::string_view s, char32_t before, char32_t after, const Options& o,
                std::string& out) {
    // Runs of bytes no substitution starts at, and of those that turn out
    // to stand for themselves, are copied whole. The text is written straight
    // into room made in `out` beforehand; where a step finds too little, the
    // string grows and the text goes on from there. A text with nothing to
    // substitute, as many short ones are, is copied as it stands.
    const std::size_t first = next_start(s, 0);
    if (first == s.size()) {
        out.append(s);
        return;
    }
    Step st{first, 0, nullptr, 0};
    do {
        const std::size_t used = out.size();
        // As much room as there is, or, where that is too little, enough for
        // the rest to become quotes: the writer has made that much in most
        // cases, so that the string is seldom moved here.
        std::size_t room = out.capacity() - used;
        if (room < st.need || room < kSlack)
            room = std::max(st.need, kLdquo.size * (s.size() - st.from) + kSlack);
        st.need = 0;
        out.resize_and_overwrite(used + room, [&](char* data, std::size_t) {
            st.w = data + used;
            write_text(s, before, after, o, st, data + used + room);
            return static_cast<std::size_t>(st.w - data);
        });
    } while (st.need != 0);
}

}  // namespace markdown::detail
