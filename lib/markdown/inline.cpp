// The inline phase in two passes over one block's text. The parse walks it
// once, left to right, and records marks on source ranges: code spans, raw
// HTML, autolinks, math, and the tags of emphasis, links and images, the
// latter matched with a delimiter list and a bracket stack as CommonMark's
// reference algorithm does. The writer then walks text and marks in order,
// resolving escapes, references, line breaks, smart punctuation and bare
// addresses in the text as it writes it. No node is made per construct and
// no text is copied on the way to the output, so memory stays a small
// multiple of the input; every loop runs over explicit state, so deep nesting
// never grows the call stack, and every scan that could repeat is cached or
// bounded so time stays linear.
#include "markdown/inline.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include <utf8proc.h>

#include "markdown/chars.h"
#include "markdown/entities.h"
#include "markdown/smart.h"

namespace markdown::detail {
namespace {

constexpr std::size_t kMaxLabel = 999;
constexpr int kMaxDestParens = 32;

bool is_line_space(char c) {
    return c == ' ' || c == '\t';
}
bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_alnum_ascii(char c) {
    return is_alpha(c) || is_digit(c);
}
bool is_hex(char c) {
    return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
// strchr would also find the terminating NUL.
bool in_set(char c, const char* set) {
    return c != '\0' && std::strchr(set, c) != nullptr;
}

bool starts_with_nocase(std::string_view s, std::size_t pos, std::string_view word) {
    if (s.size() - pos < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
        if (lower(s[pos + k]) != word[k]) return false;
    return true;
}

// An entity or numeric character reference at `pos` (s[pos] == '&'):
// appends its text and returns the length matched, or 0.
std::size_t match_entity(std::string_view s, std::size_t pos, std::string& out) {
    std::size_t i = pos + 1;
    if (i < s.size() && s[i] == '#') {
        ++i;
        bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
        if (hex) ++i;
        std::size_t start = i;
        std::uint32_t value = 0;
        const std::size_t max_digits = hex ? 6 : 7;
        while (i < s.size() && i - start < max_digits && (hex ? is_hex(s[i]) : is_digit(s[i]))) {
            char d = s[i];
            value = value * (hex ? 16 : 10) +
                    static_cast<std::uint32_t>(is_digit(d) ? d - '0' : (d | 0x20) - 'a' + 10);
            ++i;
        }
        if (i == start || i >= s.size() || s[i] != ';') return 0;
        if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = 0xFFFD;
        append_utf8(static_cast<char32_t>(value), out);
        return i + 1 - pos;
    }
    std::size_t start = i;
    while (i < s.size() && i - start <= kMaxEntityName && is_alnum_ascii(s[i])) ++i;
    if (i == start || i >= s.size() || s[i] != ';') return 0;
    auto text = lookup_entity(s.substr(start, i - start));
    if (!text) return 0;
    out.append(*text);
    return i + 1 - pos;
}

// A growable array of plain values on malloc and realloc: where the C
// library maps a large block on its own (glibc does), it grows by remapping
// its pages rather than by copying into a second block, so growing does not
// hold the array twice.
template <typename T>
class PodVector {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    PodVector() = default;
    PodVector(const PodVector&) = delete;
    PodVector& operator=(const PodVector&) = delete;
    ~PodVector() { std::free(data_); }

    void push_back(const T& v) {
        if (size_ == capacity_) grow();
        data_[size_++] = v;
    }
    // A new value at the end, for the caller to fill in field by field: a
    // value made whole elsewhere and copied in is read back from memory in
    // wider pieces than it was written in, which stalls.
    T& push() {
        if (size_ == capacity_) grow();
        return data_[size_++];
    }
    void pop_back() { --size_; }
    // `n` values, those past the old size left as they are.
    void resize(std::size_t n) {
        while (capacity_ < n) grow();
        size_ = n;
    }
    void clear() { size_ = 0; }
    // Empties the array and frees its room.
    void release() {
        std::free(data_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }
    void swap(PodVector& other) {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }
    // Empties the array and takes over the room of `other`, which is left
    // empty: memory already written to costs no page faults again.
    template <typename U>
    void take_room(PodVector<U>& other) {
        std::free(data_);
        data_ = reinterpret_cast<T*>(other.data_);
        size_ = 0;
        capacity_ = other.capacity_ * sizeof(U) / sizeof(T);
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }
    T& back() { return data_[size_ - 1]; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }

  private:
    template <typename U>
    friend class PodVector;
    void grow() {
        std::size_t capacity = capacity_ ? capacity_ * 2 : 16;
        void* p = std::realloc(data_, capacity * sizeof(T));
        if (!p) throw std::bad_alloc();
        data_ = static_cast<T*>(p);
        capacity_ = capacity;
    }
    T* data_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
};

// What the parse found, as marks on ranges of the source; everything outside
// a mark is text. Marks never overlap, and once sorted by position they are
// the output in order: a leaf is written whole, a tag is the start or end of
// emphasis, a link or an image around what lies between.
enum class Tag : std::uint8_t {
    Code,           // a code span, its backtick runs included
    Html,           // raw HTML
    Math,           // $...$
    UriAutolink,    // <scheme:...>
    EmailAutolink,  // <user@host>
    Literal,        // a backtick run that opens no code span
    EmOpen,
    EmClose,
    StrongOpen,
    StrongClose,
    DelOpen,
    DelClose,
    LinkOpen,  // "[": the link's target is links_[link()]
    LinkClose,
    ImageOpen,  // "![": likewise
    ImageClose,
};

bool is_tag(Tag t) {
    return t >= Tag::EmOpen;
}

struct Mark {
    std::uint32_t beg, end;
    std::uint32_t info;  // the tag in the low four bits, a link index above
    Tag tag() const { return static_cast<Tag>(info & 15); }
    std::uint32_t link() const { return info >> 4; }
};

Mark make_mark(Tag tag, std::size_t beg, std::size_t end, std::size_t link = 0) {
    return Mark{static_cast<std::uint32_t>(beg), static_cast<std::uint32_t>(end),
                static_cast<std::uint32_t>(link << 4) | static_cast<std::uint32_t>(tag)};
}

// A link's target: a reference's, or an inline link's destination and title
// as written in the source (unescaped only when written out).
struct LinkTarget {
    const LinkRef* ref;
    std::uint32_t dest_beg, dest_end, title_beg, title_end;
};

// A delimiter run that may open or close emphasis. `pos` and `count` are the
// characters still unused: an opener gives up its last ones, a closer its
// first ones. `kind` tells the character, whether the run can open and
// close, and its whole length modulo 3, in a word that is made and read
// whole (bit fields would be put together in memory and read back at once).
struct Delim {
    std::uint32_t pos, count;
    std::uint32_t kind;
    static constexpr std::uint32_t kOpen = 4, kClose = 8;
    unsigned ch() const { return kind & 3; }  // 0 '*', 1 '_', 2 '~'
    bool can_open() const { return kind & kOpen; }
    bool can_close() const { return kind & kClose; }
    unsigned orig_mod3() const { return kind >> 4; }
};

// For each kind of closer (its character, whether it can also open, its
// length modulo 3), the position below which no opener for it is left.
using Floors = std::array<std::uint32_t, 3 * 2 * 3>;

// An open "[" or "![" (which one the source tells).
struct Bracket {
    std::uint32_t pos;
    std::uint32_t bottom;  // how many delimiters there were when it was pushed
};

// The next maximal run of `c` at or after `from`: where it starts and ends.
std::optional<std::pair<std::size_t, std::size_t>> run_of(std::string_view s, char c,
                                                          std::size_t from) {
    const void* p = from < s.size() ? std::memchr(s.data() + from, c, s.size() - from) : nullptr;
    if (!p) return std::nullopt;
    std::size_t start = static_cast<std::size_t>(static_cast<const char*>(p) - s.data());
    std::size_t end = start;
    while (end < s.size() && s[end] == c) ++end;
    return std::pair(start, end);
}

// The next maximal run of exactly `n` backticks at or after a position.
// Queries come in increasing position. A search that fails has read to the
// end and noted where the last run of every length stands, so any later
// search for a length with no run ahead fails at once; a search that
// succeeds reads only up to the closer, which the code span then consumes.
// Either way each part of the text is read about once.
class BacktickRuns {
  public:
    explicit BacktickRuns(std::string_view s) : s_(s) {}

    std::optional<std::size_t> next_run(std::size_t after, std::size_t n) {
        // Most blocks have no code span: the table is cleared at the first.
        if (!started_) {
            short_.fill(0);
            started_ = true;
        }
        if (scanned_all_) {
            auto last = last_seen(n);
            if (!last || *last < after) return std::nullopt;
        }
        for (auto run = run_of(s_, '`', after); run; run = run_of(s_, '`', run->second)) {
            auto [i, j] = *run;
            note(j - i, i);
            if (j - i == n) return i;
        }
        scanned_all_ = true;
        return std::nullopt;
    }

  private:
    static constexpr std::size_t kShort = 64;
    std::optional<std::size_t> last_seen(std::size_t n) const {
        if (n < kShort) return short_[n] ? std::optional<std::size_t>(short_[n] - 1) : std::nullopt;
        auto it = long_.find(n);
        return it == long_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
    }
    void note(std::size_t n, std::size_t at) {
        if (n < kShort)
            short_[n] = std::max(short_[n], at + 1);
        else
            long_[n] = std::max(long_[n], at);
    }
    std::string_view s_;
    bool started_ = false, scanned_all_ = false;
    std::array<std::size_t, kShort> short_;  // last position + 1, 0 for none
    std::unordered_map<std::size_t, std::size_t> long_;
};

// Raw HTML scanners; each returns the end of the construct at `pos` (s[pos] == '<').
std::size_t skip_ws(std::string_view s, std::size_t i) {
    while (i < s.size() && is_ws(s[i])) ++i;
    return i;
}

std::optional<std::size_t> scan_open_tag(std::string_view s, std::size_t pos) {
    std::size_t i = pos + 1;
    if (i >= s.size() || !is_alpha(s[i])) return std::nullopt;
    while (i < s.size() && (is_alnum_ascii(s[i]) || s[i] == '-')) ++i;
    for (;;) {
        std::size_t j = skip_ws(s, i);
        if (j >= s.size()) return std::nullopt;
        if (s[j] == '>') return j + 1;
        if (s[j] == '/')
            return (j + 1 < s.size() && s[j + 1] == '>') ? std::optional(j + 2) : std::nullopt;
        if (j == i) return std::nullopt;  // attributes need white space before them
        char c = s[j];
        if (!(is_alpha(c) || c == '_' || c == ':')) return std::nullopt;
        while (j < s.size() &&
               (is_alnum_ascii(s[j]) || s[j] == '_' || s[j] == '.' || s[j] == ':' || s[j] == '-'))
            ++j;
        i = j;
        std::size_t k = skip_ws(s, j);
        if (k < s.size() && s[k] == '=') {
            k = skip_ws(s, k + 1);
            if (k >= s.size()) return std::nullopt;
            if (s[k] == '"' || s[k] == '\'') {
                std::size_t close = s.find(s[k], k + 1);
                if (close == std::string_view::npos) return std::nullopt;
                i = close + 1;
            } else {
                std::size_t m = k;
                while (m < s.size() && !is_ws(s[m]) && !in_set(s[m], "\"'=<>`")) ++m;
                if (m == k) return std::nullopt;
                i = m;
            }
        }
    }
}

std::optional<std::size_t> scan_close_tag(std::string_view s, std::size_t pos) {
    std::size_t i = pos + 2;
    if (i >= s.size() || !is_alpha(s[i])) return std::nullopt;
    while (i < s.size() && (is_alnum_ascii(s[i]) || s[i] == '-')) ++i;
    i = skip_ws(s, i);
    if (i < s.size() && s[i] == '>') return i + 1;
    return std::nullopt;
}

constexpr std::string_view kSchemes[] = {"http://", "https://", "ftp://", "file://", "mailto:"};

std::size_t scheme_at(std::string_view s, std::size_t i) {
    for (auto scheme : kSchemes)
        if (starts_with_nocase(s, i, scheme)) return scheme.size();
    return 0;
}

// The length in bytes of the closing quote mark (’, ”, › or ») that ends
// just before `end`, or 0.
std::size_t closing_quote_before(std::string_view s, std::size_t end) {
    if (end < 2 || static_cast<unsigned char>(s[end - 1]) < 0x80) return 0;
    const char last = s[end - 1];
    if (s[end - 2] == '\xc2') return last == '\xbb' ? 2 : 0;
    if (end < 3 || s[end - 3] != '\xe2' || s[end - 2] != '\x80') return 0;
    return last == '\x99' || last == '\x9d' || last == '\xba' ? 3 : 0;
}

// The end of a bare address starting at `i` with a scheme of length `scheme`,
// with trailing punctuation, closing quotes and unbalanced closing brackets
// left outside. White space ends it, Unicode's (a no-break space, say) as
// well as ASCII's.
// How many times `c` stands in `s`, eight bytes at a time: a byte of the
// word that equals `c` is a zero of word ^ c's, the only bytes whose high bit
// the sum below leaves clear.
std::ptrdiff_t count_byte(std::string_view s, char c) {
    constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7f;
    const std::uint64_t eight = 0x0101010101010101 * static_cast<unsigned char>(c);
    std::ptrdiff_t n = 0;
    std::size_t i = 0;
    for (std::uint64_t word; i + 8 <= s.size(); i += 8) {
        std::memcpy(&word, s.data() + i, 8);
        const std::uint64_t x = word ^ eight;
        // One in the low bit of each such byte, summed into the top byte.
        n += static_cast<std::ptrdiff_t>(
            ((~(((x & kLow7) + kLow7) | x | kLow7) >> 7) * 0x0101010101010101) >> 56);
    }
    for (; i < s.size(); ++i) n += s[i] == c;
    return n;
}

std::size_t address_end(std::string_view s, std::size_t i, std::size_t scheme) {
    static constexpr ByteSet kStops = [] {
        ByteSet set = byte_set(" \t\n\r\f\v<");
        for (std::size_t c = 0x80; c < set.size(); ++c) set[c] = true;
        return set;
    }();
    const std::size_t body = i + scheme;
    std::size_t end = body;
    while ((end = find_byte(s, end, s.size(), kStops)) < s.size()) {
        if (static_cast<unsigned char>(s[end]) < 0x80) break;
        std::size_t length = 1;
        if (is_space(decode_multibyte(s, end, &length))) break;
        end += length;
    }
    // How many more of a closing bracket than opening ones the address has,
    // counted when one ends it.
    const std::string_view address = s.substr(body, end - body);
    int unbalanced[3] = {-1, -1, -1};  // ")", "]", "}"; -1 until counted
    constexpr char kOpen[] = "([{";
    static constexpr ByteSet kTrailing = byte_set("?!.,:*_~'\"");
    while (end > body) {
        char c = s[end - 1];
        const std::size_t b = c == ')' ? 0 : c == ']' ? 1 : c == '}' ? 2 : 3;
        if (b < 3) {
            if (unbalanced[b] < 0)
                unbalanced[b] =
                    static_cast<int>(count_byte(address, c) - count_byte(address, kOpen[b]));
            // A run of them at once: as many as are unbalanced.
            const std::size_t most =
                std::min(end - body, static_cast<std::size_t>(std::max(unbalanced[b], 0)));
            std::size_t run = 0;
            constexpr std::uint64_t kEight = 0x0101010101010101;
            for (std::uint64_t word; run + 8 <= most; run += 8) {
                std::memcpy(&word, s.data() + end - run - 8, 8);
                if (word != kEight * static_cast<unsigned char>(c)) break;
            }
            while (run < most && s[end - 1 - run] == c) ++run;
            if (run == 0) break;
            end -= run;
            unbalanced[b] -= static_cast<int>(run);
        } else if (kTrailing[static_cast<unsigned char>(c)]) {
            --end;
        } else if (std::size_t quote = closing_quote_before(s, end); quote != 0) {
            end -= quote;
        } else if (c == ';') {
            // "&amp;" style endings are taken for entities, not part of the address.
            std::size_t k = end - 1;
            while (k > body && is_alnum_ascii(s[k - 1])) --k;
            if (k > body && s[k - 1] == '&' && k < end - 1) {
                end = k - 1;
            } else {
                break;
            }
        } else {
            break;
        }
    }
    return end;
}

// A letter or digit before a scheme makes it part of a longer word
// ("xhttp://"); after anything else an address may begin.
bool address_may_start_after(char c) {
    return !is_alnum_ascii(c);
}

// The next lone "$" at or after a position that no backslash escapes: where
// a math span closes. Queries come in increasing position and each answer
// is kept until a query passes it, so the text is read once.
class DollarRuns {
  public:
    explicit DollarRuns(std::string_view s) : s_(s) {}

    std::optional<std::size_t> next_lone(std::size_t after) {
        if (found_ != kNone && found_ >= after) return found_;
        if (none_) return std::nullopt;
        for (auto run = run_of(s_, '$', after); run; run = run_of(s_, '$', run->second)) {
            auto [i, j] = *run;
            std::size_t k = i;
            while (k > 0 && s_[k - 1] == '\\') --k;
            if (j - i == 1 && (i - k) % 2 == 0) return found_ = i;
        }
        none_ = true;
        return std::nullopt;
    }

  private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::string_view s_;
    std::size_t found_ = kNone;
    bool none_ = false;
};

// The scratch of the inline phase, kept from one block to the next so that
// a document allocates it once.
struct Scratch {
    PodVector<Mark> marks;
    PodVector<Mark> opens;  // emphasis openers while the parse runs
    PodVector<Mark> spare;  // room to sort many marks in
    PodVector<LinkTarget> links;
    PodVector<Delim> delims;
    PodVector<Bracket> brackets;
    std::string entity;
    std::string unescaped;

    void clear() {
        marks.clear();
        opens.clear();
        links.clear();
        delims.clear();
        brackets.clear();
    }
};

// Which bytes the parse stops at; everything else is plain text to it.
ByteSet parse_stops(const Options& o) {
    ByteSet set = byte_set("\\`<*_[]!");
    set[static_cast<unsigned char>('~')] = o.strikethrough;
    set[static_cast<unsigned char>('$')] = o.math;
    return set;
}

// The parse: one left-to-right pass over the text that records marks, with
// a delimiter list for emphasis and a bracket stack for links and images,
// matched as CommonMark's reference algorithm does.
class Parser {
  public:
    Parser(std::string_view s, const RefMap& refs, const Options& o, const ByteSet& stops,
           std::size_t& budget, Scratch& scratch)
        : s_(s),
          refs_(refs),
          o_(o),
          stops_(stops),
          budget_(budget),
          marks_(scratch.marks),
          opens_(scratch.opens),
          spare_(scratch.spare),
          links_(scratch.links),
          delims_(scratch.delims),
          brackets_(scratch.brackets),
          backticks_(s),
          dollars_(s) {}

    // Fewer marks than this are sorted by comparison.
    static constexpr std::size_t kRadixFrom = 4096;

    void run() {
        const std::size_t n = s_.size();
        while (pos_ < n) {
            // Every byte that may stop the parse, then only those that do:
            // without strikethrough and math, no "~" or "$" is looked at.
            pos_ = o_.strikethrough || o_.math
                       ? find_any<'\\', '`', '<', '*', '_', '[', ']', '!', '~', '$'>(s_, pos_, n,
                                                                                     stops_)
                       : find_any<'\\', '`', '<', '*', '_', '[', ']', '!'>(s_, pos_, n, stops_);
            if (pos_ >= n) break;
            if (!stops_[static_cast<unsigned char>(s_[pos_])]) {
                ++pos_;
                continue;
            }
            switch (s_[pos_]) {
                case '\\':
                    // An escaped character is text, whatever it is.
                    pos_ += pos_ + 1 < n && is_ascii_punct(static_cast<unsigned char>(s_[pos_ + 1]))
                                ? 2
                                : 1;
                    break;
                case '`':
                    code_span();
                    break;
                case '<':
                    angle();
                    break;
                case '*':
                case '_':
                case '~':
                    delimiter_run(s_[pos_]);
                    break;
                case '$':
                    math();
                    break;
                case '[':
                    open_bracket(false);
                    break;
                case '!':
                    if (pos_ + 1 < n && s_[pos_ + 1] == '[')
                        open_bracket(true);
                    else
                        ++pos_;
                    break;
                case ']':
                    close_bracket();
                    break;
                default:
                    ++pos_;
                    break;
            }
        }
        settle(0, settled_, floors_);
        delims_.clear();
        // Most marks are made in order; emphasis is matched when its closer
        // is read, or its link closed, its openers kept apart.
        auto by_position = [](const Mark& a, const Mark& b) { return a.beg < b.beg; };
        if (marks_.size() + opens_.size() >= kRadixFrom && merge_opens(by_position)) return;
        for (const Mark& m : opens_) marks_.push_back(m);
        opens_.clear();
        if (std::is_sorted(marks_.begin(), marks_.end(), by_position)) return;
        if (marks_.size() < kRadixFrom) {
            std::sort(marks_.begin(), marks_.end(), by_position);
            return;
        }
        make_spare();
        // Many marks are sorted in linear time: a radix sort on their 32-bit
        // starts, sixteen bits a pass, through the spare array and back.
        std::vector<std::uint32_t> count(std::size_t{1} << 16);
        for (const int shift : {0, 16}) {
            PodVector<Mark>& from = shift == 0 ? marks_ : spare_;
            PodVector<Mark>& to = shift == 0 ? spare_ : marks_;
            std::fill(count.begin(), count.end(), 0);
            for (const Mark& m : from) ++count[(m.beg >> shift) & 0xffff];
            std::uint32_t sum = 0;
            for (std::uint32_t& c : count) {
                const std::uint32_t here = c;
                c = sum;
                sum += here;
            }
            for (const Mark& m : from) to[count[(m.beg >> shift) & 0xffff]++] = m;
        }
    }

  private:
    // The delimiters are spent once emphasis is matched: a block with many
    // sorts in their room (with `keep_room`) or gives it back.
    void spend_delims(bool keep_room) {
        if (delims_.capacity() < kRadixFrom) return;
        if (keep_room && delims_.capacity() * sizeof(Delim) >= marks_.size() * sizeof(Mark))
            spare_.take_room(delims_);
        else
            delims_.release();
    }

    // The spare array, as long as the marks.
    void make_spare() {
        spend_delims(true);
        spare_.resize(marks_.size());
    }

    // The openers' marks come in order where emphasis follows emphasis, in
    // reverse order where it nests. With the other marks in order, or in two
    // runs in order, all are merged in linear time without a sort; false
    // where they are not in such order.
    template <typename Less>
    bool merge_opens(Less less) {
        auto after = [&](const Mark& a, const Mark& b) { return less(b, a); };
        const bool nested = std::is_sorted(opens_.begin(), opens_.end(), after);
        if (!nested && !std::is_sorted(opens_.begin(), opens_.end(), less)) return false;
        Mark* const split =
            bracketed_ ? std::is_sorted_until(marks_.begin(), marks_.end(), less) : marks_.end();
        if (!std::is_sorted(split, marks_.end(), less)) return false;
        const std::size_t n = marks_.size();
        if (split != marks_.end()) {
            make_spare();
            std::merge(marks_.begin(), split, split, marks_.end(), spare_.begin(), less);
            marks_.swap(spare_);
        } else {
            spend_delims(false);
        }
        // From the back, into the room after the marks, the last opener
        // first: the openers are read as they lie, forwards where they nest.
        marks_.resize(n + opens_.size());
        auto fill = [&](auto b, auto end) {
            Mark* a = marks_.begin() + n;
            Mark* to = marks_.end();
            for (; b != end; ++b) {
                while (a != marks_.begin() && less(*b, a[-1])) *--to = *--a;
                *--to = *b;
            }
        };
        if (nested)
            fill(opens_.begin(), opens_.end());
        else
            fill(std::make_reverse_iterator(opens_.end()),
                 std::make_reverse_iterator(opens_.begin()));
        opens_.clear();
        return true;
    }

    void code_span() {
        std::size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] == '`') ++pos_;
        std::size_t n = pos_ - start;
        auto close = backticks_.next_run(pos_, n);
        if (!close) {
            marks_.push_back(make_mark(Tag::Literal, start, pos_));
            return;
        }
        pos_ = *close + n;
        marks_.push_back(make_mark(Tag::Code, start, pos_));
    }

    void math() {
        std::size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] == '$') ++pos_;
        if (pos_ - start != 1) return;
        if (auto close = dollars_.next_lone(pos_)) {
            pos_ = *close + 1;
            marks_.push_back(make_mark(Tag::Math, start, pos_));
        }
    }

    void angle() {
        std::size_t start = pos_;
        if (std::size_t end = scan_uri_autolink()) {
            marks_.push_back(make_mark(Tag::UriAutolink, start, end));
            pos_ = end;
        } else if (std::size_t end2 = scan_email_autolink()) {
            marks_.push_back(make_mark(Tag::EmailAutolink, start, end2));
            pos_ = end2;
        } else if (auto end3 = scan_html()) {
            marks_.push_back(make_mark(Tag::Html, start, *end3));
            pos_ = *end3;
        } else {
            ++pos_;
        }
    }

    // "<scheme:...>": the position after '>', or 0.
    std::size_t scan_uri_autolink() const {
        std::size_t i = pos_ + 1, j = i;
        if (j >= s_.size() || !is_alpha(s_[j])) return 0;
        ++j;
        while (j < s_.size() && j - i < 32 &&
               (is_alnum_ascii(s_[j]) || s_[j] == '+' || s_[j] == '.' || s_[j] == '-'))
            ++j;
        if (j - i < 2 || j >= s_.size() || s_[j] != ':') return 0;
        std::size_t k = j + 1;
        while (k < s_.size() && s_[k] != '>' && s_[k] != '<' &&
               static_cast<unsigned char>(s_[k]) > 0x20)
            ++k;
        return k < s_.size() && s_[k] == '>' ? k + 1 : 0;
    }

    // "<user@host>": the position after '>', or 0.
    std::size_t scan_email_autolink() const {
        std::size_t i = pos_ + 1, j = i;
        while (j < s_.size() && (is_alnum_ascii(s_[j]) || in_set(s_[j], ".!#$%&'*+/=?^_`{|}~-")))
            ++j;
        if (j == i || j >= s_.size() || s_[j] != '@') return 0;
        std::size_t k = j + 1;
        for (;;) {
            std::size_t label = k;
            while (k < s_.size() && k - label < 63 && (is_alnum_ascii(s_[k]) || s_[k] == '-')) ++k;
            if (k == label || !is_alnum_ascii(s_[label]) || !is_alnum_ascii(s_[k - 1])) return 0;
            if (k < s_.size() && s_[k] == '.') {
                ++k;
                continue;
            }
            break;
        }
        return k < s_.size() && s_[k] == '>' ? k + 1 : 0;
    }

    std::optional<std::size_t> scan_html() {
        std::size_t i = pos_ + 1;
        if (i >= s_.size()) return std::nullopt;
        char c = s_[i];
        if (is_alpha(c)) return scan_open_tag(s_, pos_);
        if (c == '/') return scan_close_tag(s_, pos_);
        if (c == '?') return find_after("?>", i + 1, no_pi_);
        if (c != '!') return std::nullopt;
        if (s_.substr(i + 1, 2) == "--") {
            std::size_t k = i + 3;
            if (k < s_.size() && s_[k] == '>') return k + 1;  // <!-->
            if (s_.substr(k, 2) == "->") return k + 2;        // <!--->
            return find_after("-->", k, no_comment_);
        }
        if (s_.substr(i + 1, 7) == "[CDATA[") return find_after("]]>", i + 8, no_cdata_);
        if (i + 1 < s_.size() && is_alpha(s_[i + 1])) return find_after(">", i + 2, no_decl_);
        return std::nullopt;
    }

    // Once a closer is missing from some point on, it is missing from every
    // later point too, so each kind is searched for in vain at most once.
    std::optional<std::size_t> find_after(std::string_view closer, std::size_t from, bool& none) {
        if (none) return std::nullopt;
        std::size_t at = s_.find(closer, from);
        if (at == std::string_view::npos) {
            none = true;
            return std::nullopt;
        }
        return at + closer.size();
    }

    void delimiter_run(char c) {
        std::size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] == c) ++pos_;
        std::size_t n = pos_ - start;
        if (c == '~' && n != 2) return;
        // Mostly an ASCII byte, which needs no call to decode.
        const auto last = static_cast<unsigned char>(start > 0 ? s_[start - 1] : 0);
        char32_t before = last < 0x80 ? last : decode_before(s_, start);
        char32_t after = decode_at(s_, pos_);
        bool before_space = before == kEdge || is_space(before);
        bool after_space = after == kEdge || is_space(after);
        bool left = !after_space && (!is_punct(after) || before_space || is_punct(before));
        bool right = !before_space && (!is_punct(before) || after_space || is_punct(after));
        bool can_open = left, can_close = right;
        if (c == '_') {
            can_open = left && (!right || is_punct(before));
            can_close = right && (!left || is_punct(after));
        }
        if (o_.no_intra_emphasis && c != '~') {
            can_open = can_open && (before_space || is_punct(before));
            can_close = can_close && (after_space || is_punct(after));
        }
        if (!can_open && !can_close) return;  // plain text after all
        Delim& d = delims_.push();
        d.pos = static_cast<std::uint32_t>(start);
        d.count = static_cast<std::uint32_t>(n);
        d.kind = (c == '*'   ? 0u
                  : c == '_' ? 1u
                             : 2u) |
                 (can_open ? Delim::kOpen : 0u) | (can_close ? Delim::kClose : 0u) |
                 static_cast<std::uint32_t>(n % 3) << 4;
        // Outside brackets nothing can cut the list any more: a closer is
        // matched as soon as it is read.
        if (brackets_.empty()) settle_all();
    }

    void open_bracket(bool image) {
        last_open_ = pos_;
        bracketed_ = true;
        brackets_.push_back(
            Bracket{static_cast<std::uint32_t>(pos_), static_cast<std::uint32_t>(delims_.size())});
        pos_ += image ? 2 : 1;
    }

    bool is_image(const Bracket& b) const { return s_[b.pos] == '!'; }

    bool bracket_active(std::size_t idx) const {
        return is_image(brackets_[idx]) || idx >= link_floor_;
    }

    void pop_bracket() {
        brackets_.pop_back();
        if (link_floor_ > brackets_.size()) link_floor_ = brackets_.size();
    }

    void close_bracket() {
        std::size_t close = pos_;
        ++pos_;
        if (brackets_.empty()) return;
        std::size_t top = brackets_.size() - 1;
        if (!bracket_active(top)) {
            pop_bracket();
            return;
        }
        const Bracket b = brackets_[top];
        const bool image = is_image(b);
        const std::size_t text_start = b.pos + (image ? 2 : 1);
        // Brackets opened after this one have all been closed by now; if
        // there were any, the link text holds a bracket and is no label.
        const bool bracket_after = last_open_ != b.pos;
        LinkTarget target{nullptr, 0, 0, 0, 0};
        bool matched = false;
        std::size_t after = pos_;
        if (auto end = inline_link(pos_, target)) {
            matched = true;
            after = *end;
        } else {
            std::string_view label;
            std::size_t label_end = pos_;
            bool full = false;
            if (auto e = parse_link_label(s_, pos_, &label)) {
                label_end = *e;
                full = true;
            } else if (s_.substr(pos_, 2) == "[]") {
                label_end = pos_ + 2;  // collapsed: the link text is the label
            }
            bool have_label = full;
            if (!full && !bracket_after && close - text_start <= kMaxLabel) {
                label = s_.substr(text_start, close - text_start);
                have_label = true;
            }
            if (have_label && !refs_.empty()) {
                const LinkRef* ref = refs_.find(normalize_label(label));
                std::size_t cost = ref ? ref->destination.size() + ref->title.size() : 0;
                if (ref && cost <= budget_) {
                    budget_ -= cost;
                    matched = true;
                    target.ref = ref;
                    after = label_end;
                }
            }
        }
        if (!matched) {
            pop_bracket();
            return;
        }
        pos_ = after;
        std::size_t link = links_.size();
        links_.push_back(target);
        marks_.push_back(
            make_mark(image ? Tag::ImageOpen : Tag::LinkOpen, b.pos, text_start, link));
        marks_.push_back(make_mark(image ? Tag::ImageClose : Tag::LinkClose, close, after, link));
        // Emphasis inside the link is matched there and then, and what is
        // left of it can match nothing outside.
        Floors floors{};
        settle(b.bottom, b.bottom, floors);
        delims_.resize(b.bottom);
        pop_bracket();
        if (!image) link_floor_ = brackets_.size();
    }

    // "(destination "title")" after the closing bracket.
    std::optional<std::size_t> inline_link(std::size_t i, LinkTarget& target) {
        if (i >= s_.size() || s_[i] != '(') return std::nullopt;
        i = skip_ws(s_, i + 1);
        std::string_view dest, title;
        if (i < s_.size() && s_[i] != ')') {
            auto e = parse_link_destination(s_, i, &dest);
            if (!e) return std::nullopt;
            std::size_t j = skip_ws(s_, *e);
            if (j > *e && j < s_.size() && (s_[j] == '"' || s_[j] == '\'' || s_[j] == '(')) {
                auto t = parse_link_title(s_, j, &title);
                if (!t) return std::nullopt;
                j = skip_ws(s_, *t);
            }
            i = j;
        }
        if (i >= s_.size() || s_[i] != ')') return std::nullopt;
        auto offset = [&](std::string_view part) {
            return static_cast<std::uint32_t>(part.data() ? part.data() - s_.data() : 0);
        };
        target.dest_beg = offset(dest);
        target.dest_end = target.dest_beg + static_cast<std::uint32_t>(dest.size());
        target.title_beg = offset(title);
        target.title_end = target.title_beg + static_cast<std::uint32_t>(title.size());
        return i + 1;
    }

    // Matches emphasis as CommonMark's reference algorithm does, over the
    // delimiters from `from` on, in order, against the openers from `bottom`
    // on. The list stays a stack: a closer only ever looks at the openers
    // before it, and what it passes over on its way to an opener can match
    // nothing any more, so each run is kept only while it may still open.
    // The floors keep each search from going over ground already searched in
    // vain, which keeps the whole pass linear.
    void settle(std::size_t bottom, std::size_t from, Floors& floors) {
        std::size_t top = from;  // the live delimiters are those below it
        const std::size_t n = delims_.size();
        for (std::size_t k = from; k < n; ++k) {
            Delim& d = delims_[k];
            if (d.can_close()) close(d, bottom, top, floors);
            if (d.count == 0 || !d.can_open()) continue;
            if (top != k) {
                Delim& to = delims_[top];
                to.pos = d.pos;
                to.count = d.count;
                to.kind = d.kind;
            }
            ++top;
        }
        delims_.resize(top);
    }

    // Matches the delimiters outside brackets not yet matched. Those in a
    // bracket that turned out no link wait for the next one outside, so the
    // closers are still matched in the order they come.
    void settle_all() {
        settle(0, settled_, floors_);
        settled_ = delims_.size();
    }

    // Uses up what it can of the closer `c` against the openers in
    // [bottom, top), those it passes over dropped.
    void close(Delim& c, std::size_t bottom, std::size_t& top, Floors& floors) {
        std::uint32_t& floor = floors[c.ch() * 6u + (c.can_open() ? 3u : 0u) + c.orig_mod3()];
        while (c.count != 0) {
            std::size_t o = top;
            for (;;) {
                if (o == bottom || delims_[o - 1].pos < floor) {
                    floor = c.pos;
                    return;
                }
                const Delim& op = delims_[--o];
                if (op.can_open() && op.ch() == c.ch()) {
                    bool odd = c.ch() != 2 && (c.can_open() || op.can_close()) &&
                               c.orig_mod3() != 0 && (op.orig_mod3() + c.orig_mod3()) % 3 == 0;
                    if (!odd) break;
                }
            }
            match(delims_[o], c);
            top = delims_[o].count != 0 ? o + 1 : o;
        }
    }

    // Marks the characters the opener and the closer give up.
    void match(Delim& op, Delim& cl) {
        const unsigned ch = cl.ch();
        std::uint32_t use = ch == 2 ? 2 : (cl.count >= 2 && op.count >= 2) ? 2 : 1;
        op.count -= use;
        Tag open = ch == 2 ? Tag::DelOpen : use == 2 ? Tag::StrongOpen : Tag::EmOpen;
        Tag close = ch == 2 ? Tag::DelClose : use == 2 ? Tag::StrongClose : Tag::EmClose;
        // An opener after every mark so far keeps the marks in order.
        const std::uint32_t beg = op.pos + op.count;
        add_mark(marks_.empty() || marks_.back().beg < beg ? marks_ : opens_, open, beg, beg + use);
        add_mark(marks_, close, cl.pos, cl.pos + use);
        cl.pos += use;
        cl.count -= use;
    }

    static void add_mark(PodVector<Mark>& to, Tag tag, std::uint32_t beg, std::uint32_t end) {
        Mark& m = to.push();
        m.beg = beg;
        m.end = end;
        m.info = static_cast<std::uint32_t>(tag);
    }

    std::string_view s_;
    const RefMap& refs_;
    const Options& o_;
    const ByteSet& stops_;
    std::size_t& budget_;  // what reference links may still copy
    PodVector<Mark>& marks_;
    PodVector<Mark>& opens_;  // emphasis openers, merged into marks_ at the end
    PodVector<Mark>& spare_;
    PodVector<LinkTarget>& links_;
    PodVector<Delim>& delims_;  // a stack: the live delimiters in order
    PodVector<Bracket>& brackets_;
    std::size_t link_floor_ = 0;  // links below this bracket depth are disabled
    std::size_t last_open_ = 0;   // where the last bracket was opened
    // Whether a bracket was opened. Until then every mark but an opener's is
    // made after all before it, and emphasis is matched as it comes, so the
    // marks are in order.
    bool bracketed_ = false;
    std::size_t settled_ = 0;  // delimiters below this are openers already matched against
    Floors floors_{};          // for the delimiters outside brackets
    std::size_t pos_ = 0;
    bool no_pi_ = false, no_comment_ = false, no_cdata_ = false, no_decl_ = false;
    BacktickRuns backticks_;
    DollarRuns dollars_;
};

// The first letters of the schemes a bare address may have.
constexpr ByteSet kSchemeStarts = byte_set("hHfFmM");

// Bytes where the writing of text has more to do than escape: backslash
// escapes, character references and line ends.
constexpr ByteSet kTextStops = byte_set("\\&\n");

// The bytes a short text may hold and still be copied as it stands: ASCII
// that neither escaping, references, line ends, smart punctuation nor bare
// addresses look at; by whether smart punctuation and bare addresses are on.
constexpr ByteSet plain_bytes(bool smart, bool autolink) {
    ByteSet set{};
    for (std::size_t c = 0; c < 0x80; ++c) set[c] = true;
    auto drop = [&](std::string_view bytes) {
        for (char c : bytes) set[static_cast<unsigned char>(c)] = false;
    };
    drop("\\&\n<>\"");
    if (smart) drop("'-.(123456789");
    if (autolink) drop(":");
    return set;
}
constexpr ByteSet kPlainBytes[2][2] = {{plain_bytes(false, false), plain_bytes(false, true)},
                                       {plain_bytes(true, false), plain_bytes(true, true)}};
const ByteSet& plain_bytes(const Options& o) {
    return kPlainBytes[o.smart || o.smart_dashes || o.smart_fractions][o.autolink];
}
// How long a text may be to be copied as it stands: long enough for a word
// or two, short enough that a byte found near its end wastes little.
constexpr std::size_t kShortText = 16;

// Writes the text and the marks in order. Smart punctuation decides quotes by
// the characters next to them in the output, tags left out: `last_` is the
// character written last, and what comes next is looked up ahead. Escaped
// characters and references are literal text, which smart punctuation and
// bare addresses leave alone, as are code, raw HTML and math.
class Writer {
  public:
    Writer(std::string_view s, const Options& o, Scratch& scratch, std::string& out,
           const InlineRenderer::Sink* sink)
        : s_(s),
          o_(o),
          smart_(o.smart || o.smart_dashes || o.smart_fractions),
          marks_(scratch.marks),
          links_(scratch.links),
          entity_(scratch.entity),
          unescaped_(scratch.unescaped),
          out_(out),
          sink_(sink),
          base_(out.size()),
          plain_bytes_(plain_bytes(o)) {}

    void run() {
        std::size_t pos = 0;
        for (std::size_t k = 0; k < marks_.size(); ++k) {
            if (is_emphasis(marks_[k].tag()) && (k = emphasis_run(k, pos)) == marks_.size()) break;
            const Mark& m = marks_[k];
            if (!as_it_stands(pos, m.beg)) text(pos, m.beg, k);
            mark(m);
            flush();
            pos = m.end;
        }
        if (!as_it_stands(pos, s_.size())) text(pos, s_.size(), marks_.size());
    }

  private:
    // Emphasis tags from marks_[k] on, each after a short text that
    // as_it_stands() would copy, as nested or struck-through words make
    // them: written straight into room made for a few hundred at once.
    // Returns the first mark not written; `pos` is moved past those that are.
    std::size_t emphasis_run(std::size_t k, std::size_t& pos) {
        static constexpr std::size_t kEach = kShortText + 16, kMost = 256;
        // Everything the loop reads is held in locals, which its writes
        // through a char pointer cannot change.
        const Mark* const marks = marks_.begin();
        const std::size_t count = marks_.size();
        const char* const src = s_.data();
        const ByteSet& plain = plain_bytes_;
        const bool tags = alt_depth_ == 0;
        // With a sink, the output is handed over after the mark that fills a part.
        const std::size_t part = sink_ ? kHtmlPart : std::numeric_limits<std::size_t>::max();
        while (k < count && is_emphasis(marks[k].tag())) {
            // No more room than the marks left can fill: a short block's
            // HTML, which the status page keeps a few thousand of while it
            // is made, keeps little more than its length.
            const std::size_t room = std::min(kMost, count - k) * kEach;
            reserve(room, pos);
            const std::size_t before = k;
            const std::size_t used = out_.size();
            std::size_t at = pos;
            char32_t last = last_;
            out_.resize_and_overwrite(used + room, [&](char* data, std::size_t) {
                char* w = data + used;
                char* const last_room = w + room - kEach;
                for (; k < count && w <= last_room; ++k) {
                    const Mark m = marks[k];
                    const Tag tag = m.tag();
                    if (!is_emphasis(tag) || m.beg - at > kShortText) break;
                    // The text is copied as it is checked, and kept once
                    // all of it has passed.
                    const std::size_t n = m.beg - at;
                    std::size_t i = 0;
                    for (; i < n; ++i) {
                        const char c = src[at + i];
                        if (!plain[static_cast<unsigned char>(c)]) break;
                        w[i] = c;
                    }
                    if (i < n) break;
                    if (n != 0) last = static_cast<unsigned char>(src[m.beg - 1]);
                    w += n;
                    if (tags) {
                        const std::size_t t =
                            static_cast<std::size_t>(tag) - static_cast<std::size_t>(Tag::EmOpen);
                        std::memcpy(w, kEmphasisTagBytes[t].data(), 16);
                        w += kEmphasisTags[t].size();
                    }
                    at = m.end;
                    if (static_cast<std::size_t>(w - data) >= part) {
                        ++k;
                        break;
                    }
                }
                return static_cast<std::size_t>(w - data);
            });
            if (k == before) break;
            pos = at;
            last_ = last;
            after_literal_ = false;
            flush();
        }
        return k;
    }

    static bool is_emphasis(Tag t) { return t >= Tag::EmOpen && t <= Tag::DelClose; }

    // Most pieces of text between marks are a word or a blank with nothing
    // in them to look at: such a short one is copied whole, and true
    // returned; anything else is left to the caller.
    bool as_it_stands(std::size_t beg, std::size_t end) {
        if (end - beg > kShortText) return false;
        if (beg == end) return true;
        for (std::size_t i = beg; i < end; ++i)
            if (!plain_bytes_[static_cast<unsigned char>(s_[i])]) return false;
        reserve(end - beg, beg);
        out_.append(s_.data() + beg, end - beg);
        last_ = static_cast<unsigned char>(s_[end - 1]);
        after_literal_ = false;
        return true;
    }

    // Room for `extra` more bytes at source position `at`. Once a few
    // kilobytes of the block are written, a growth is sized by how much its
    // output has grown per byte of its text so far (no more than a byte can
    // grow), times the text left, so that a block that multiplies its size is
    // not copied again and again near its end.
    // With a sink, the output never holds much more than a part. Most calls
    // find the room there, and go no further than the first test.
    void reserve(std::size_t extra, std::size_t at) {
        if (out_.capacity() - out_.size() < extra) grow(extra, at);
    }
    [[gnu::noinline]] void grow(std::size_t extra, std::size_t at) {
        if (sink_) extra = std::min(extra, 4 * kHtmlPart);
        if (out_.capacity() - out_.size() >= extra) return;
        std::size_t want = out_.size() + extra;
        if (at >= kSample && !sink_) {
            double per_byte = static_cast<double>(out_.size() - base_) / static_cast<double>(at);
            per_byte = std::min(per_byte, kMostPerByte);
            want += static_cast<std::size_t>(per_byte * 1.25 * static_cast<double>(s_.size() - at));
        }
        out_.reserve(std::max(want, out_.capacity() + out_.capacity() / 2));
    }
    static constexpr std::size_t kSample = 4096;
    static constexpr double kMostPerByte = 12;

    // Hands the output to the sink once it holds a part: most marks find it
    // short of one, and make no call.
    void flush() {
        if (sink_ && out_.size() >= kHtmlPart) hand_over(out_, *sink_);
    }

    // How much of a long text is written between cuts: its HTML, at most a
    // dozen times as long, stays well within a part.
    static constexpr std::size_t kCutEvery = kHtmlPart / 8;

    // Where a long text with no bare address in it may be cut at or after
    // `from`, or its end when there is no such place: between two ASCII bytes
    // that nothing reads together. Smart punctuation reads runs of dashes and
    // dots and the numbers of a fraction together, and the letters of "(c)",
    // "(tm)" or a contraction ("'ll") up to three bytes past its first.
    static std::size_t cut_at(std::string_view t, std::size_t from) {
        static constexpr ByteSet kRuns = byte_set("-.");
        static constexpr ByteSet kFraction = byte_set("/0123456789");
        for (std::size_t p = std::max<std::size_t>(from, 3); p < t.size(); ++p) {
            const auto a = static_cast<unsigned char>(t[p - 1]);
            const auto b = static_cast<unsigned char>(t[p]);
            if (a >= 0x80 || b >= 0x80 || kRuns[a] || kRuns[b] || (kFraction[a] && kFraction[b]) ||
                (b == ')' && is_alpha(static_cast<char>(a))))
                continue;
            if (is_alpha(static_cast<char>(b)) &&
                t.substr(p - 3, 3).find_first_of("('") != std::string_view::npos)
                continue;
            return p;
        }
        return t.size();
    }

    // A piece of text with no marks in it, from `beg` to `end`; the mark
    // that follows, if any, is marks_[k].
    void text(std::size_t beg, std::size_t end, std::size_t k) {
        if (beg >= end) return;
        // Enough for quotes, which smart punctuation writes as 7 bytes; more
        // than that (a fraction, an address full of '&') is rare and only
        // makes the string grow on its own.
        reserve((end - beg) * 8 + 16, beg);
        std::size_t run = beg;  // start of the text not yet written
        std::size_t i = beg;
        while (i < end) {
            i = find_any<'\\', '&', '\n'>(s_, i, end, kTextStops);
            if (i >= end) break;
            const char c = s_[i];
            if (c == '\n') {
                std::size_t keep = i;
                while (keep > run && s_[keep - 1] == ' ') --keep;
                plain(run, keep, '\n');
                line_break(i - keep >= 2);
                i = skip_line_spaces(i + 1, end);
                run = i;
            } else if (c == '\\') {
                char next = i + 1 < s_.size() ? s_[i + 1] : '\0';
                if (next == '\n') {
                    plain(run, i, '\n');
                    line_break(true);
                    i = skip_line_spaces(i + 2, end);
                    run = i;
                } else if (is_ascii_punct(static_cast<unsigned char>(next))) {
                    plain(run, i, static_cast<unsigned char>(next));
                    escape_html(s_.substr(i + 1, 1), out_);
                    literal_done(static_cast<unsigned char>(next), next);
                    i += 2;
                    run = i;
                } else {
                    ++i;
                }
            } else {
                entity_.clear();
                std::size_t len = match_entity(s_, i, entity_);
                if (len == 0) {
                    ++i;
                    continue;
                }
                plain(run, i, decode_at(entity_, 0));
                escape_html(entity_, out_);
                literal_done(decode_before(entity_, entity_.size()), entity_.back());
                i += len;
                run = i;
            }
            flush();
        }
        plain(run, end, next_char(end, k));
    }

    std::size_t skip_line_spaces(std::size_t i, std::size_t end) const {
        while (i < end && is_line_space(s_[i])) ++i;
        return i;
    }

    void line_break(bool hard) {
        if (alt_depth_)
            out_ += ' ';
        else if (hard)
            out_ += o_.xhtml ? "<br />\n" : "<br>\n";
        else
            out_ += '\n';
        last_ = '\n';
        after_literal_ = false;
    }

    // After literal text: its last character, and its last byte, which
    // decides whether an address may start right after it.
    void literal_done(char32_t last, char last_byte) {
        last_ = last;
        after_literal_ = true;
        literal_byte_ = last_byte;
    }

    // Text that is neither escaped nor a reference, `after` being the
    // character that follows it in the output; a short one with nothing in
    // it to look at, as the line of a table often is, is copied whole.
    void plain(std::size_t beg, std::size_t end, char32_t after) {
        if (as_it_stands(beg, end)) return;
        std::string_view t = s_.substr(beg, end - beg);
        bool start_ok = !after_literal_ || address_may_start_after(literal_byte_);
        if (o_.autolink && link_depth_ == 0 && next_colon(beg) < end &&
            find_addresses(t, start_ok, after)) {
        } else {
            punctuate(t, after);
        }
        last_ = decode_before(t, t.size());
        after_literal_ = false;
    }

    // Text with no bare address in it; with a sink, a long one goes to it a
    // part at a time.
    void punctuate(std::string_view t, char32_t after) {
        while (sink_ && t.size() > 2 * kCutEvery) {
            const std::size_t cut = cut_at(t, kCutEvery);
            if (cut == t.size()) break;
            punctuate_whole(t.substr(0, cut), static_cast<unsigned char>(t[cut]));
            last_ = static_cast<unsigned char>(t[cut - 1]);
            flush();
            t.remove_prefix(cut);
        }
        punctuate_whole(t, after);
    }

    void punctuate_whole(std::string_view t, char32_t after) {
        if (smart_)
            smart_text(t, last_, after, o_, out_);
        else
            escape_html(t, out_);
    }

    // The first ':' at or after `p`, or the end of the text: every address
    // has one, and most pieces of text none. Queries come in increasing
    // position, so the text is searched once.
    std::size_t next_colon(std::size_t p) {
        if (colon_ == std::string_view::npos || colon_ < p) {
            const void* c = std::memchr(s_.data() + p, ':', s_.size() - p);
            colon_ =
                c ? static_cast<std::size_t>(static_cast<const char*>(c) - s_.data()) : s_.size();
        }
        return colon_;
    }

    // Bare addresses in `t`: writes all of it and returns true when there is one.
    bool find_addresses(std::string_view t, bool start_ok, char32_t after) {
        std::size_t done = 0;
        // Every scheme ends in ':' three to six bytes after its start, so
        // only the starts just before a colon are looked at, in order.
        std::size_t next = 0;  // the first start not yet looked at
        for (std::size_t colon = t.find(':'); colon != std::string_view::npos;
             colon = t.find(':', colon + 1)) {
            // Every scheme but "mailto:" goes on with "//": most colons
            // have no start to look at.
            const bool may_start =
                (colon + 2 < t.size() && t[colon + 1] == '/' && t[colon + 2] == '/') ||
                (colon >= 6 && starts_with_nocase(t, colon - 6, "mailto"));
            for (std::size_t i = std::max(next, colon < 6 ? 0 : colon - 6);
                 may_start && i + 3 <= colon; ++i) {
                if (!kSchemeStarts[static_cast<unsigned char>(t[i])]) continue;
                if (i > 0 ? !address_may_start_after(t[i - 1]) : !start_ok) continue;
                std::size_t scheme = scheme_at(t, i);
                if (scheme == 0) continue;
                std::size_t end = address_end(t, i, scheme);
                if (end == i + scheme) continue;
                if (i > done) {
                    std::string_view before = t.substr(done, i - done);
                    punctuate(before, static_cast<unsigned char>(t[i]));
                    last_ = decode_before(before, before.size());
                }
                std::string_view address = t.substr(i, end - i);
                out_ += "<a href=\"";
                escape_href(address, out_);
                out_ += "\">";
                escape_html(address, out_);
                out_ += "</a>";
                last_ = decode_before(address, address.size());
                flush();
                done = end;
                break;
            }
            next = std::max({next, done, colon - std::min<std::size_t>(colon, 2)});
        }
        if (done == 0) return false;
        if (done < t.size()) punctuate(t.substr(done), after);
        return true;
    }

    // The first character written at `p`, tags passed over; marks_[k] is the
    // first mark at or after `p`.
    char32_t next_char(std::size_t p, std::size_t k) {
        for (;;) {
            if (k < marks_.size() && marks_[k].beg == p) {
                const Mark& m = marks_[k];
                if (is_tag(m.tag())) {
                    p = m.end;
                    ++k;
                    continue;
                }
                return first_char(m);
            }
            if (p >= s_.size()) return kEdge;
            const std::size_t limit = k < marks_.size() ? marks_[k].beg : s_.size();
            char c = s_[p];
            if (c == ' ') {
                // Blanks before a line end are dropped with it.
                std::size_t q = p;
                while (q < limit && s_[q] == ' ') ++q;
                return q < limit && s_[q] == '\n' ? '\n' : ' ';
            }
            if (c == '\\' && p + 1 < s_.size()) {
                char next = s_[p + 1];
                if (next == '\n') return '\n';
                if (is_ascii_punct(static_cast<unsigned char>(next)))
                    return static_cast<unsigned char>(next);
            }
            if (c == '&') {
                entity_.clear();
                if (match_entity(s_, p, entity_)) return decode_at(entity_, 0);
            }
            return decode_at(s_, p);
        }
    }

    // A code span's content: its runs off, and one blank off each end when
    // both ends are blank and something else is inside. Line ends count as
    // blanks, and are written as blanks.
    std::pair<std::size_t, std::size_t> code_content(const Mark& m) const {
        std::size_t n = 0;
        while (s_[m.beg + n] == '`') ++n;
        std::size_t a = m.beg + n, b = m.end - n;
        auto blank = [&](std::size_t i) { return s_[i] == ' ' || s_[i] == '\n'; };
        if (b - a >= 2 && blank(a) && blank(b - 1)) {
            for (std::size_t i = a; i < b; ++i) {
                if (!blank(i)) return {a + 1, b - 1};
            }
        }
        return {a, b};
    }

    static char32_t blank_line_ends(char32_t c) { return c == '\n' ? U' ' : c; }

    std::string_view inside(const Mark& m, std::size_t cut) const {
        return s_.substr(m.beg + cut, m.end - m.beg - 2 * cut);
    }

    char32_t first_char(const Mark& m) const {
        switch (m.tag()) {
            case Tag::Code: {
                auto [a, b] = code_content(m);
                return blank_line_ends(decode_at(s_.substr(a, b - a), 0));
            }
            case Tag::Html:
            case Tag::Literal:
                return static_cast<unsigned char>(s_[m.beg]);
            default:  // math and autolinks: what is inside their delimiters
                return decode_at(inside(m, 1), 0);
        }
    }

    char32_t last_char(const Mark& m) const {
        switch (m.tag()) {
            case Tag::Code: {
                auto [a, b] = code_content(m);
                return blank_line_ends(decode_before(s_.substr(a, b - a), b - a));
            }
            case Tag::Html:
            case Tag::Literal:
                return decode_before(s_.substr(m.beg, m.end - m.beg), m.end - m.beg);
            default: {
                std::string_view in = inside(m, 1);
                return decode_before(in, in.size());
            }
        }
    }

    // Escaped text with line ends written as blanks, as a code span's are.
    void escape_code(std::string_view t) {
        std::size_t start = 0;
        for (std::size_t nl = t.find('\n'); nl != std::string_view::npos;
             nl = t.find('\n', start)) {
            escape_html(t.substr(start, nl - start), out_);
            out_ += ' ';
            start = nl + 1;
        }
        escape_html(t.substr(start), out_);
    }

    // An inline link's destination or title as written, unescaped; most
    // have nothing to unescape and are used as they stand.
    std::string_view resolved(std::uint32_t beg, std::uint32_t end) {
        std::string_view raw = s_.substr(beg, end - beg);
        if (raw.find('\\') == std::string_view::npos && raw.find('&') == std::string_view::npos)
            return raw;
        unescaped_ = unescape(raw);
        return unescaped_;
    }

    void href(const LinkTarget& target) {
        escape_href(
            target.ref ? target.ref->destination : resolved(target.dest_beg, target.dest_end),
            out_);
    }

    void title(const LinkTarget& target) {
        std::string_view t =
            target.ref ? target.ref->title : resolved(target.title_beg, target.title_end);
        if (t.empty()) return;
        out_ += " title=\"";
        escape_html(t, out_);
        out_ += '"';
    }

    std::size_t target_size(const LinkTarget& t) const {
        return t.ref ? t.ref->destination.size() + t.ref->title.size()
                     : (t.dest_end - t.dest_beg) + (t.title_end - t.title_beg);
    }

    void mark(const Mark& m) {
        const std::size_t length = m.end - m.beg;
        const Tag tag = m.tag();
        // Written escaped, a byte becomes at most 6 (an address is written
        // twice; an entity in a target may spell out a longer character,
        // each byte then percent-encoded).
        std::size_t bound = 12 * length + 64;
        if (tag == Tag::LinkOpen || tag == Tag::ImageOpen || tag == Tag::ImageClose)
            bound += 12 * target_size(links_[m.link()]);
        reserve(bound, m.beg);
        // Text after a tag is a first child or follows a container: a bare
        // address may start there.
        if (is_tag(tag)) after_literal_ = false;
        switch (tag) {
            case Tag::Code: {
                auto [a, b] = code_content(m);
                if (!alt_depth_) out_ += "<code>";
                escape_code(s_.substr(a, b - a));
                if (!alt_depth_) out_ += "</code>";
                break;
            }
            case Tag::Html:
                if (alt_depth_)
                    escape_html(s_.substr(m.beg, length), out_);
                else
                    out_.append(s_.substr(m.beg, length));
                break;
            case Tag::Math:
                if (!alt_depth_) out_ += "<span class=\"math inline\">\\(";
                escape_html(inside(m, 1), out_);
                if (!alt_depth_) out_ += "\\)</span>";
                break;
            case Tag::UriAutolink:
            case Tag::EmailAutolink:
                if (!alt_depth_) {
                    out_ += "<a href=\"";
                    if (tag == Tag::EmailAutolink) out_ += "mailto:";
                    escape_href(inside(m, 1), out_);
                    out_ += "\">";
                }
                escape_html(inside(m, 1), out_);
                if (!alt_depth_) out_ += "</a>";
                break;
            case Tag::Literal:
                escape_html(s_.substr(m.beg, length), out_);
                literal_done('`', '`');
                return;
            case Tag::EmOpen:
            case Tag::StrongOpen:
            case Tag::DelOpen:
            case Tag::EmClose:
            case Tag::StrongClose:
            case Tag::DelClose:
                if (!alt_depth_)
                    out_ += kEmphasisTags[static_cast<std::size_t>(tag) -
                                          static_cast<std::size_t>(Tag::EmOpen)];
                return;
            case Tag::LinkOpen:
                ++link_depth_;
                if (alt_depth_) return;
                out_ += "<a href=\"";
                href(links_[m.link()]);
                out_ += '"';
                title(links_[m.link()]);
                out_ += '>';
                return;
            case Tag::LinkClose:
                --link_depth_;
                if (!alt_depth_) out_ += "</a>";
                return;
            case Tag::ImageOpen:
                ++link_depth_;
                if (alt_depth_++ == 0) {
                    out_ += "<img src=\"";
                    href(links_[m.link()]);
                    out_ += "\" alt=\"";
                }
                return;
            case Tag::ImageClose:
                --link_depth_;
                if (--alt_depth_ == 0) {
                    out_ += '"';
                    title(links_[m.link()]);
                    out_ += o_.xhtml ? " />" : ">";
                }
                return;
        }
        last_ = last_char(m);
        after_literal_ = false;
    }

    static constexpr std::string_view kEmphasisTags[] = {"<em>",      "</em>", "<strong>",
                                                         "</strong>", "<del>", "</del>"};
    // The same, each in sixteen bytes to be copied at once.
    static constexpr auto kEmphasisTagBytes = [] {
        std::array<std::array<char, 16>, std::size(kEmphasisTags)> bytes{};
        for (std::size_t t = 0; t < bytes.size(); ++t)
            for (std::size_t i = 0; i < kEmphasisTags[t].size(); ++i)
                bytes[t][i] = kEmphasisTags[t][i];
        return bytes;
    }();

    std::string_view s_;
    const Options& o_;
    const bool smart_;
    PodVector<Mark>& marks_;
    PodVector<LinkTarget>& links_;
    std::string& entity_;
    std::string& unescaped_;
    std::string& out_;
    const InlineRenderer::Sink* sink_;
    const std::size_t base_;      // out's size before this text
    const ByteSet& plain_bytes_;  // bytes a short text may be copied with
    char32_t last_ = kEdge;
    std::size_t colon_ = std::string_view::npos;  // next_colon's last answer
    bool after_literal_ = false;                  // the last thing written was literal text...
    char literal_byte_ = 0;                       // ...ending in this byte
    int alt_depth_ = 0;   // inside an image description only text is written
    int link_depth_ = 0;  // inside a link or image no bare address is linked
};
}  // namespace

std::string_view RefMap::keep(std::string_view text) {
    constexpr std::size_t kBlock = 64 * 1024;
    if (text.empty()) return {};
    char* at;
    if (text.size() >= kBlock) {
        // A long text gets a block of its own, before the one being filled.
        auto own = std::make_unique_for_overwrite<char[]>(text.size());
        at = own.get();
        blocks_.insert(blocks_.empty() ? blocks_.end() : blocks_.end() - 1, std::move(own));
    } else {
        if (text.size() > block_left_) {
            blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
            block_left_ = kBlock;
        }
        at = blocks_.back().get() + (kBlock - block_left_);
        block_left_ -= text.size();
    }
    std::memcpy(at, text.data(), text.size());
    return {at, text.size()};
}

// The slot that holds the label, or the empty one where it would go.
std::size_t RefMap::slot_of(std::string_view label) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = std::hash<std::string_view>()(label) & mask;; i = (i + 1) & mask) {
        const std::uint32_t entry = slots_[i];
        if (entry == 0 || entries_[entry - 1].label == label) return i;
    }
}

bool RefMap::emplace(std::string_view label, const LinkRef& ref) {
    // At most half full, so that a probe soon finds an empty slot.
    if (2 * (entries_.size() + 1) > slots_.size()) {
        std::vector<std::uint32_t> old(std::max<std::size_t>(16, 2 * slots_.size()), 0);
        old.swap(slots_);
        for (std::size_t i = 0; i < entries_.size(); ++i)
            slots_[slot_of(entries_[i].label)] = static_cast<std::uint32_t>(i + 1);
    }
    const std::size_t slot = slot_of(label);
    if (slots_[slot] != 0) return false;
    const std::string_view kept = keep(label);
    entries_.push_back({kept, {keep(ref.destination), keep(ref.title)}});
    slots_[slot] = static_cast<std::uint32_t>(entries_.size());
    return true;
}

const LinkRef* RefMap::find(std::string_view label) const {
    if (slots_.empty()) return nullptr;
    const std::uint32_t entry = slots_[slot_of(label)];
    return entry == 0 ? nullptr : &entries_[entry - 1].ref;
}

std::string normalize_label(std::string_view label) {
    std::string collapsed;
    collapsed.reserve(label.size());
    bool space = false, ascii = true;
    for (char c : label) {
        if (is_ws(c)) {
            space = true;
            continue;
        }
        if (space && !collapsed.empty()) collapsed += ' ';
        space = false;
        collapsed += c;
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    // ASCII folds to lower case, most labels at no more cost than that.
    if (ascii) {
        for (char& c : collapsed) c = lower(c);
        return collapsed;
    }
    utf8proc_uint8_t* folded = nullptr;
    auto n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(collapsed.data()),
                     static_cast<utf8proc_ssize_t>(collapsed.size()), &folded, UTF8PROC_CASEFOLD);
    if (n < 0) {
        // Not valid UTF-8: fold ASCII only.
        for (char& c : collapsed) c = lower(c);
        return collapsed;
    }
    std::string result(reinterpret_cast<const char*>(folded), static_cast<std::size_t>(n));
    std::free(folded);
    return result;
}

std::optional<std::size_t> parse_link_label(std::string_view s, std::size_t pos,
                                            std::string_view* label) {
    if (pos >= s.size() || s[pos] != '[') return std::nullopt;
    std::size_t i = pos + 1;
    bool blank = true;
    while (i < s.size() && i - pos - 1 <= kMaxLabel) {
        char c = s[i];
        if (c == '[') return std::nullopt;
        if (c == ']') {
            if (blank) return std::nullopt;
            if (label) *label = s.substr(pos + 1, i - pos - 1);
            return i + 1;
        }
        if (!is_ws(c)) blank = false;
        if (c == '\\' && i + 1 < s.size() && is_ascii_punct(static_cast<unsigned char>(s[i + 1])))
            ++i;
        ++i;
    }
    return std::nullopt;
}

std::optional<std::size_t> parse_link_destination(std::string_view s, std::size_t pos,
                                                  std::string_view* dest) {
    if (pos >= s.size()) return std::nullopt;
    if (s[pos] == '<') {
        for (std::size_t i = pos + 1; i < s.size(); ++i) {
            char c = s[i];
            if (c == '>') {
                if (dest) *dest = s.substr(pos + 1, i - pos - 1);
                return i + 1;
            }
            if (c == '<' || c == '\n' || c == '\r') return std::nullopt;
            if (c == '\\' && i + 1 < s.size() &&
                is_ascii_punct(static_cast<unsigned char>(s[i + 1])))
                ++i;
        }
        return std::nullopt;
    }
    int depth = 0;
    std::size_t i = pos;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c <= 0x20 || c == 0x7f) break;
        if (c == '\\' && i + 1 < s.size() && is_ascii_punct(static_cast<unsigned char>(s[i + 1]))) {
            i += 2;
            continue;
        }
        if (c == '(') {
            if (++depth > kMaxDestParens) return std::nullopt;
        } else if (c == ')') {
            if (depth == 0) break;
            --depth;
        }
        ++i;
    }
    if (i == pos || depth != 0) return std::nullopt;
    if (dest) *dest = s.substr(pos, i - pos);
    return i;
}

std::optional<std::size_t> parse_link_title(std::string_view s, std::size_t pos,
                                            std::string_view* title) {
    if (pos >= s.size()) return std::nullopt;
    char open = s[pos];
    char close = open == '(' ? ')' : open;
    if (open != '"' && open != '\'' && open != '(') return std::nullopt;
    for (std::size_t i = pos + 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == close) {
            if (title) *title = s.substr(pos + 1, i - pos - 1);
            return i + 1;
        }
        if (open == '(' && c == '(') return std::nullopt;
        if (c == '\\' && i + 1 < s.size() && is_ascii_punct(static_cast<unsigned char>(s[i + 1])))
            ++i;
    }
    return std::nullopt;
}

std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char c = s[i];
        if (c == '\\' && i + 1 < s.size() && is_ascii_punct(static_cast<unsigned char>(s[i + 1]))) {
            out += s[i + 1];
            i += 2;
        } else if (c == '&') {
            std::size_t n = match_entity(s, i, out);
            if (n == 0) {
                out += '&';
                n = 1;
            }
            i += n;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

namespace {

// Bytes escape_html rewrites, and bytes escape_href keeps as they are.
constexpr ByteSet kHtmlSpecial = byte_set("&<>\"");
constexpr ByteSet kHrefPlain =
    byte_set("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_.+!*(),%#@?=;:/$~");

// What escape_html writes for each byte, and how many bytes of it: a byte
// itself for all but four.
struct Escapes {
    std::array<std::array<char, 8>, 256> text{};
    std::array<std::uint8_t, 256> size{};
};
constexpr Escapes make_escapes() {
    Escapes e;
    for (int c = 0; c < 256; ++c) {
        e.text[c][0] = static_cast<char>(c);
        e.size[c] = 1;
    }
    auto set = [&](char c, std::string_view with) {
        const auto k = static_cast<unsigned char>(c);
        for (std::size_t i = 0; i < with.size(); ++i) e.text[k][i] = with[i];
        e.size[k] = static_cast<std::uint8_t>(with.size());
    };
    set('&', "&amp;");
    set('<', "&lt;");
    set('>', "&gt;");
    set('"', "&quot;");
    return e;
}
constexpr Escapes kEscapes = make_escapes();

}  // namespace

void escape_html(std::string_view s, std::string& out) {
    std::size_t i = find_any<'&', '<', '>', '"'>(s, 0, s.size(), kHtmlSpecial);
    out.append(s.data(), i);
    // The rest a few kilobytes at a time, written straight into room for
    // its longest escaping: sixteen bytes with nothing to escape are copied
    // whole, others byte by byte from the table, with no branch on the byte.
    constexpr std::size_t kStep = 4096, kLongest = 6;  // "&quot;"
    while (i < s.size()) {
        const std::size_t end = std::min(s.size(), i + kStep);
        const std::size_t used = out.size();
        // Eight bytes to spare, as every byte's text is copied eight at once.
        out.resize_and_overwrite(used + kLongest * (end - i) + 8, [&](char* data, std::size_t) {
            char* w = data + used;
            const auto* p = reinterpret_cast<const unsigned char*>(s.data());
            auto put = [&](unsigned char c) {
                std::memcpy(w, kEscapes.text[c].data(), 8);
                w += kEscapes.size[c];
            };
#if defined(__SSE2__)
            for (; i + 16 <= end; i += 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
                if (AnyOf<'&', '<', '>', '"'>{}(v) == 0) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
                    w += 16;
                } else {
                    for (std::size_t k = 0; k < 16; ++k) put(p[i + k]);
                }
            }
#endif
            for (; i < end; ++i) put(p[i]);
            return static_cast<std::size_t>(w - data);
        });
    }
}

void escape_href(std::string_view s, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (kHrefPlain[c]) continue;
        out.append(s.data() + start, i - start);
        if (c == '&') {
            out += "&amp;";
        } else if (c == '\'') {
            out += "&#x27;";
        } else {
            const char hex[3] = {'%', kHex[c >> 4], kHex[c & 15]};
            out.append(hex, 3);
        }
        start = i + 1;
    }
    out.append(s.data() + start, s.size() - start);
}

void hand_over(std::string& out, const InlineRenderer::Sink& sink) {
    if (out.size() < kHtmlPart) return;
    sink(std::string_view(out).substr(0, out.size() - 1));
    out.erase(0, out.size() - 1);
}

// The bytes that neither the parse nor the writer does anything with.
ByteSet inert_bytes(const Options& o, const ByteSet& stops) {
    ByteSet set = plain_bytes(o);
    for (std::size_t c = 0; c < set.size(); ++c) set[c] = set[c] && !stops[c];
    return set;
}

struct InlineRenderer::State {
    State(const RefMap& r, const Options& o, std::size_t* budget, const Sink* s)
        : refs(r),
          options(o),
          stops(parse_stops(o)),
          inert(inert_bytes(o, stops)),
          shared_budget(budget),
          sink(s) {}
    const RefMap& refs;
    const Options& options;
    const ByteSet stops;
    const ByteSet inert;
    std::size_t* shared_budget;
    const Sink* sink;
    Scratch scratch;
};

InlineRenderer::InlineRenderer(const RefMap& refs, const Options& options,
                               std::size_t* reference_budget, const Sink* sink)
    : state_(std::make_unique<State>(refs, options, reference_budget, sink)) {}

InlineRenderer::~InlineRenderer() = default;

void InlineRenderer::render(std::string_view text, std::string& out) {
    State& st = *state_;
    // Positions are kept in 32 bits; a block longer than that is written as
    // plain text.
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
        escape_html(text, out);
        return;
    }
    // A short text of nothing but inert bytes, as a table cell or a list
    // item often is, is copied as it stands.
    if (text.size() <= kShortText && std::all_of(text.begin(), text.end(), [&](char c) {
            return st.inert[static_cast<unsigned char>(c)];
        })) {
        out.append(text);
        return;
    }
    std::size_t own_budget = reference_budget_for(text.size());
    st.scratch.clear();
    Parser(text, st.refs, st.options, st.stops, st.shared_budget ? *st.shared_budget : own_budget,
           st.scratch)
        .run();
    Writer(text, st.options, st.scratch, out, st.sink).run();
}

void render_inlines(std::string_view text, const RefMap& refs, const Options& options,
                    std::string& out, std::size_t* reference_budget) {
    InlineRenderer(refs, options, reference_budget).render(text, out);
}

}  // namespace markdown::detail
