// Line recognisers for block starts; no allocation, each runs in time linear
// in what it looks at.
#include "scanners.h"

#include <array>
#include <cstdint>

namespace markdown::detail {
namespace {

// Reading past the end gives '\0', which none of the characters looked for equals, so scanning
// loops stop at the end without a bounds check of their own.
char at(std::string_view s, std::size_t i) {
    return i < s.size() ? s[i] : '\0';
}
bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
// Changes ASCII letters alone, whatever the locale.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// `word` must be in lower case, since the text alone is folded. `pos` may not lie beyond the end
// of `s`, or the subtraction would wrap around.
bool starts_with_nocase(std::string_view s, std::size_t pos, std::string_view word) {
    if (s.size() - pos < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (lower(s[pos + i]) != word[i]) return false;
    return true;
}

// Names must be in lower case and grouped by first letter in alphabetical order, which the index
// below relies on. The order within a letter does not matter.
constexpr std::array<std::string_view, 62> kBlockTags = {
    "address",  "article",  "aside",    "base",       "basefont", "blockquote", "body",   "caption",
    "center",   "col",      "colgroup", "dd",         "details",  "dialog",     "dir",    "div",
    "dl",       "dt",       "fieldset", "figcaption", "figure",   "footer",     "form",   "frame",
    "frameset", "h1",       "h2",       "h3",         "h4",       "h5",         "h6",     "head",
    "header",   "hr",       "html",     "iframe",     "legend",   "li",         "link",   "main",
    "menu",     "menuitem", "nav",      "noframes",   "ol",       "optgroup",   "option", "p",
    "param",    "search",   "section",  "summary",    "table",    "tbody",      "td",     "tfoot",
    "th",       "thead",    "title",    "tr",         "track",    "ul"};

// Where the names of kBlockTags that begin with each letter start: they
// are in order.
constexpr std::array<std::uint8_t, 27> kTagsByLetter = [] {
    std::array<std::uint8_t, 27> starts{};
    std::size_t i = 0;
    for (std::size_t letter = 0; letter < 26; ++letter) {
        // Three names begin with 'a' and four with 'b', so 'b' starts at 3 and 'c' at 7. A letter
        // without names gets the same start as the one after it, an empty range.
        starts[letter] = static_cast<std::uint8_t>(i);
        while (i < kBlockTags.size() && kBlockTags[i][0] == static_cast<char>('a' + letter)) ++i;
    }
    // One entry past 'z', so that `letter + 1` is a valid index for it too.
    starts[26] = static_cast<std::uint8_t>(i);
    return starts;
}();
// A name out of letter order stops the inner loop early, the last start falls short of the array's
// size, and the build fails.
static_assert(kTagsByLetter[26] == kBlockTags.size(), "kBlockTags is in order");

// Whether a tag name (letters, digits and '-', the first a letter) is one
// of kBlockTags, in any case.
bool is_block_tag(std::string_view tag) {
    // The tag must not be empty and must begin with a letter: the subtraction gives an index from
    // 0 to 25 for letters alone.
    const auto letter = static_cast<std::size_t>(lower(tag[0]) - 'a');
    for (std::size_t i = kTagsByLetter[letter]; i < kTagsByLetter[letter + 1]; ++i)
        if (kBlockTags[i].size() == tag.size() && starts_with_nocase(tag, 0, kBlockTags[i]))
            return true;
    return false;
}

bool is_tag_char(char c) {
    return is_alpha(c) || is_digit(c) || c == '-';
}

// A tag name at `pos`: its end, or npos.
std::size_t tag_name_end(std::string_view s, std::size_t pos) {
    if (!is_alpha(at(s, pos))) return std::string_view::npos;
    while (is_tag_char(at(s, pos))) ++pos;
    return pos;
}

// Returns the size of `s` when nothing but blanks is left, which is how callers test that a line
// ends here.
std::size_t skip_blanks(std::string_view s, std::size_t pos) {
    while (is_space_or_tab(at(s, pos))) ++pos;
    return pos;
}

// A complete open tag "<name attr=value ... /?>" starting at `pos` (on '<'):
// the position after '>', or npos.
std::size_t open_tag_end(std::string_view s, std::size_t pos) {
    std::size_t i = tag_name_end(s, pos + 1);
    if (i == std::string_view::npos) return i;
    for (;;) {
        // `i` is the end of the name or of the last attribute; `j` equal to `i` means no blank
        // stands between that and what follows.
        std::size_t j = skip_blanks(s, i);
        char c = at(s, j);
        if (c == '>') return j + 1;
        // A slash has to be the last thing before '>': "<br />" matches, "<br / >" does not.
        if (c == '/') return at(s, j + 1) == '>' ? j + 2 : std::string_view::npos;
        if (j == i) return std::string_view::npos;  // attributes need white space before them
        if (!(is_alpha(c) || c == '_' || c == ':')) return std::string_view::npos;
        ++j;
        while (is_alpha(at(s, j)) || is_digit(at(s, j)) || at(s, j) == '_' || at(s, j) == '.' ||
               at(s, j) == ':' || at(s, j) == '-')
            ++j;
        std::size_t k = skip_blanks(s, j);
        if (at(s, k) != '=') {
            // An attribute without a value. Going back to `j`, before the blanks, lets the next
            // round count them as the white space the next attribute needs, as in "<a b c>".
            i = j;
            continue;
        }
        k = skip_blanks(s, k + 1);
        char q = at(s, k);
        if (q == '"' || q == '\'') {
            // A quoted value may hold '>' and blanks; it runs to the same kind of quote, which
            // must be on this line.
            std::size_t close = s.find(q, k + 1);
            if (close == std::string_view::npos) return close;
            i = close + 1;
        } else {
            std::size_t v = k;
            while (v < s.size() &&
                   std::string_view(" \t\"'=<>`").find(s[v]) == std::string_view::npos)
                ++v;
            // An equals sign needs a value after it: "<a b=>" is no tag.
            if (v == k) return std::string_view::npos;
            i = v;
        }
    }
}

// `pos` is on the '<' of "</". Blanks may stand before '>', attributes may not.
std::size_t closing_tag_end(std::string_view s, std::size_t pos) {
    std::size_t i = tag_name_end(s, pos + 2);
    if (i == std::string_view::npos) return i;
    i = skip_blanks(s, i);
    return at(s, i) == '>' ? i + 1 : std::string_view::npos;
}

}  // namespace

std::size_t scan_atx_heading_start(std::string_view line, std::size_t pos) {
    // Counts as far as seven, enough to tell six markers from too many.
    std::size_t i = pos;
    while (i < line.size() && line[i] == '#' && i - pos < 7) ++i;
    std::size_t level = i - pos;
    if (level == 0 || level > 6) return 0;
    if (i < line.size() && !is_space_or_tab(line[i])) return 0;
    // For "##  Title" the markers end at 2 and the blanks at 4, so 4 is returned and the caller
    // finds the heading's text there. A lone "#" is a heading without text.
    return skip_blanks(line, i) - pos;
}

std::size_t scan_open_fence(std::string_view line, std::size_t pos) {
    char c = at(line, pos);
    if (c != '`' && c != '~') return 0;
    std::size_t i = pos;
    while (at(line, i) == c) ++i;
    std::size_t n = i - pos;
    if (n < 3) return 0;
    // Keeps a line such as "```x```", a code span, from opening a block. Tilde fences have no such
    // limit.
    if (c == '`' && line.find('`', i) != std::string_view::npos) return 0;
    return n;
}

// The length of the opening fence is not known here; the run's length is returned so that the
// caller can compare the two.
std::size_t scan_close_fence(std::string_view line, std::size_t pos, char c) {
    std::size_t i = pos;
    while (at(line, i) == c) ++i;
    std::size_t n = i - pos;
    if (n < 3 || skip_blanks(line, i) != line.size()) return 0;
    return n;
}

// A single character is enough, but the run must be unbroken: "--" followed by blanks matches, "-
// -" does not.
int scan_setext_underline(std::string_view line, std::size_t pos) {
    char c = at(line, pos);
    if (c != '=' && c != '-') return 0;
    std::size_t i = pos;
    while (at(line, i) == c) ++i;
    if (skip_blanks(line, i) != line.size()) return 0;
    return c == '=' ? 1 : 2;
}

// The kinds are tried in order and the first match wins, so a tag that fits kind 6 is not reported
// as 7.
int scan_html_block_start(std::string_view s, std::size_t pos, bool allow_kind7) {
    if (at(s, pos) != '<') return 0;
    std::size_t p = pos + 1;
    // The four names of kind 1 begin with one of these letters, so other lines skip the
    // comparisons.
    if (const char first = lower(at(s, p)); first == 'p' || first == 's' || first == 't') {
        for (std::string_view tag : {"pre", "script", "style", "textarea"}) {
            if (starts_with_nocase(s, p, tag)) {
                // The name has to end here: "<pre>" matches, "<president>" does not. '\0' stands
                // for the end of the line.
                char c = at(s, p + tag.size());
                if (c == '\0' || c == ' ' || c == '\t' || c == '>') return 1;
            }
        }
    }
    if (s.substr(p).starts_with("!--")) return 2;
    if (at(s, p) == '?') return 3;
    if (at(s, p) == '!' && is_alpha(at(s, p + 1))) return 4;
    if (s.substr(p).starts_with("![CDATA[")) return 5;
    // Steps over the slash of a closing tag, so "</div>" starts a block of kind 6 just as "<div>"
    // does.
    std::size_t name = at(s, p) == '/' ? p + 1 : p;
    std::size_t name_end = tag_name_end(s, name);
    if (name_end != std::string_view::npos && is_block_tag(s.substr(name, name_end - name))) {
        char c = at(s, name_end);
        if (c == '\0' || c == ' ' || c == '\t' || c == '>' ||
            (c == '/' && at(s, name_end + 1) == '>'))
            return 6;
    }
    if (!allow_kind7) return 0;
    // Open tags with the names of kind 1 are kept out of kind 7: "<pre/>" fails the test for kind
    // 1 because of its slash, and would otherwise match as a complete tag. Closing tags, where
    // `name` is past `p`, are let through.
    if (name_end != std::string_view::npos && name == p) {
        std::string_view tag = s.substr(name, name_end - name);
        for (std::string_view raw : {"pre", "script", "style", "textarea"})
            if (raw.size() == tag.size() && starts_with_nocase(tag, 0, raw)) return 0;
    }
    std::size_t end = at(s, p) == '/' ? closing_tag_end(s, pos) : open_tag_end(s, pos);
    // The tag must be complete and alone on the line: "<b>" followed by blanks is kind 7, "<b>x"
    // is not.
    if (end == std::string_view::npos || skip_blanks(s, end) != s.size()) return 0;
    return 7;
}

bool html_block_ends(std::string_view line, int kind) {
    if (kind > 5) return false;  // those end at a blank line
    // Every ending ends in '>': each '>' of the line is looked at once, with
    // the few bytes before it.
    constexpr std::string_view kRawEnds[] = {"</script>", "</pre>", "</style>", "</textarea>"};
    for (std::size_t gt = line.find('>'); gt != std::string_view::npos;
         gt = line.find('>', gt + 1)) {
        // Ends with the '>' just found, so that the endings can be compared as suffixes. In "a -->
        // b" it is "a -->".
        const std::string_view before = line.substr(0, gt + 1);
        switch (kind) {
            case 1:
                // One of the four endings will do, in either case, whichever tag opened the block:
                // "</STYLE>" also ends one begun by "<pre>".
                for (std::string_view end : kRawEnds)
                    if (before.size() >= end.size() &&
                        starts_with_nocase(before, before.size() - end.size(), end))
                        return true;
                break;
            case 2:
                if (before.ends_with("-->")) return true;
                break;
            case 3:
                if (before.ends_with("?>")) return true;
                break;
            case 4:
                // Kind 4, a declaration, ends at the first '>' whatever stands before it.
                return true;
            case 5:
                if (before.ends_with("]]>")) return true;
                break;
            default:
                return false;
        }
    }
    return false;
}

}  // namespace markdown::detail
