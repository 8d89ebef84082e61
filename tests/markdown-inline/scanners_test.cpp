// The pieces the block phase uses for link reference definitions: label,
// destination and title scanners, unescaping, label normalisation, escaping.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "markdown/chars.h"
#include "markdown/inline.h"
#include "markdown/scanners.h"
#include "support.h"

namespace {

using namespace markdown::detail;

// Offsets count from the start of input, not from pos: the second Label row starts at 1 and ends
// at 7, although only six characters are consumed.
struct ScanCase {
    const char* input;
    std::size_t pos;
    std::optional<std::size_t> end;  // nothing: no match
    // The text between the delimiters as written, with backslashes still in place; unescaping is a
    // separate step. Rows without a match leave it empty, and it is not compared.
    const char* inner;
};

void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << '"' << c.input << '"';
}

// The scanner is a template parameter, so the label, destination and title functions share one
// check as long as they take the text, a position and a pointer for the inner part.
template <typename F>
void check(const ScanCase& c, F scan) {
    // A marker that no row expects. A scanner that succeeds without setting the inner part fails
    // even where the right answer is empty, as for the destination <>.
    std::string_view inner = "untouched";
    auto end = scan(std::string_view(c.input), c.pos, &inner);
    // A fatal check leaves this helper at once, so the inner part is compared only when the end
    // position is right.
    ASSERT_EQ(end, c.end) << c.input;
    if (end) {
        EXPECT_EQ(inner, c.inner) << c.input;
    }
}

class Label : public testing::TestWithParam<ScanCase> {};
TEST_P(Label, Scans) {
    check(GetParam(), parse_link_label);
}
INSTANTIATE_TEST_SUITE_P(
    Scanners, Label,
    testing::Values(ScanCase{"[foo]: /u", 0, 5, "foo"}, ScanCase{"x[a\\]b] y", 1, 7, "a\\]b"},
                    ScanCase{"[a\nb]", 0, 5, "a\nb"}, ScanCase{"[a[b]", 0, std::nullopt, ""},
                    ScanCase{"[ \n ]", 0, std::nullopt, ""}, ScanCase{"[]", 0, std::nullopt, ""},
                    ScanCase{"[abc", 0, std::nullopt, ""}, ScanCase{"foo]", 0, std::nullopt, ""}),
    [](const auto& info) { return testsupport::case_name(info.index, info.param.input); });

// The limit applies to the text between the brackets: 999 characters plus two brackets end at
// 1001. A null pointer for the inner part is accepted when only the end is wanted.
TEST(Label, AtMost999Characters) {
    std::string fits = "[" + std::string(999, 'a') + "]";
    std::string too_long = "[" + std::string(1000, 'a') + "]";
    EXPECT_EQ(parse_link_label(fits, 0, nullptr), 1001u);
    EXPECT_EQ(parse_link_label(too_long, 0, nullptr), std::nullopt);
}

class Destination : public testing::TestWithParam<ScanCase> {};
TEST_P(Destination, Scans) {
    check(GetParam(), parse_link_destination);
}
// An unbalanced closing parenthesis ends a bare destination without being consumed, so a(b(c))d)
// stops at 8, while an unclosed opening one rejects it. An escaped parenthesis does not count
// towards the balance.
INSTANTIATE_TEST_SUITE_P(
    Scanners, Destination,
    testing::Values(ScanCase{"/url \"t\"", 0, 4, "/url"}, ScanCase{"<a b> x", 0, 5, "a b"},
                    ScanCase{"<> x", 0, 2, ""}, ScanCase{"<a\\>b>", 0, 6, "a\\>b"},
                    ScanCase{"<a\nb>", 0, std::nullopt, ""}, ScanCase{"<a<b>", 0, std::nullopt, ""},
                    ScanCase{"<ab", 0, std::nullopt, ""}, ScanCase{"a(b(c))d)", 0, 8, "a(b(c))d"},
                    ScanCase{"a\\(b)", 0, 4, "a\\(b"}, ScanCase{"a(b", 0, std::nullopt, ""},
                    ScanCase{"", 0, std::nullopt, ""}, ScanCase{"\x01x", 0, std::nullopt, ""}),
    [](const auto& info) { return testsupport::case_name(info.index, info.param.input); });

// One level too many rejects the whole destination; it is not cut short at the limit.
TEST(Destination, ParenthesesNestAtMost32Deep) {
    std::string ok = std::string(32, '(') + std::string(32, ')');
    std::string deep = std::string(33, '(') + std::string(33, ')');
    EXPECT_EQ(parse_link_destination(ok, 0, nullptr), 64u);
    EXPECT_EQ(parse_link_destination(deep, 0, nullptr), std::nullopt);
}

class Title : public testing::TestWithParam<ScanCase> {};
TEST_P(Title, Scans) {
    check(GetParam(), parse_link_title);
}
// The end lies past the closing delimiter. Other quote characters may appear inside a title, but a
// parenthesised one rejects an unescaped opening parenthesis.
INSTANTIATE_TEST_SUITE_P(
    Scanners, Title,
    testing::Values(ScanCase{"\"a 'b'\" x", 0, 7, "a 'b'"}, ScanCase{"'a\\'b'", 0, 6, "a\\'b"},
                    ScanCase{"(a\nb)", 0, 5, "a\nb"}, ScanCase{"(a(b)", 0, std::nullopt, ""},
                    ScanCase{"(a\\(b)", 0, 6, "a\\(b"}, ScanCase{"\"abc", 0, std::nullopt, ""},
                    ScanCase{"abc", 0, std::nullopt, ""}),
    [](const auto& info) { return testsupport::case_name(info.index, info.param.input); });

TEST(Unescape, ResolvesEscapesAndReferences) {
    EXPECT_EQ(unescape(R"(\*\a\\ &amp;&ouml;&#65;&#x42; &bogus; &)"),
              "*\\a\\ &\xc3\xb6"
              "AB &bogus; &");
}

TEST(Unescape, FindsTheFirstAndLastNamesOfTheTable) {
    EXPECT_EQ(unescape("&AElig;&zwnj;&Aacute;&zwj;&aelig;"),
              "\xc3\x86\xe2\x80\x8c\xc3\x81\xe2\x80\x8d\xc3\xa6");
    // Near misses stay as written: a shortened name, a changed last letter, and a known name
    // without its semicolon.
    EXPECT_EQ(unescape("&AEli;&zwnk;&aelig"), "&AEli;&zwnk;&aelig");
}

TEST(NormalizeLabel, FoldsCaseAndCollapsesWhiteSpace) {
    EXPECT_EQ(normalize_label("  Foo \t\n BAR  "), "foo bar");
    EXPECT_EQ(normalize_label("\xc3\x84\xce\xa3"), "\xc3\xa4\xcf\x83");  // ÄΣ
    // The literal is split because e is a hexadecimal digit and would otherwise be read as part of
    // the \x9f escape. Sharp s folds to two letters, so both spellings give the same key.
    EXPECT_EQ(normalize_label("Stra\xc3\x9f"
                              "e"),
              normalize_label("STRASSE"));
    // Bytes that are not UTF-8 still normalise (ASCII folding only).
    EXPECT_EQ(normalize_label("A\xff"
                              "B"),
              "a\xff"
              "b");
}

TEST(Escaping, HtmlAndHref) {
    std::string html;
    escape_html("<a href=\"x\">&'</a>", html);
    EXPECT_EQ(html, "&lt;a href=&quot;x&quot;&gt;&amp;'&lt;/a&gt;");
    std::string href;
    escape_href("/a b/\xc3\xa4?x=1&y='2'#f%20[]\\\"<>`{}|^", href);
    // An existing %20 is kept, not encoded again. The apostrophe becomes a character reference
    // here, whereas escape_html leaves it alone.
    EXPECT_EQ(href, "/a%20b/%C3%A4?x=1&amp;y=&#x27;2&#x27;#f%20%5B%5D%5C%22%3C%3E%60%7B%7D%7C%5E");
}

// The line that ends an HTML block of each kind, whatever stands before
// its ending and in whatever case a raw text tag is written.
TEST(HtmlBlockEnd, EachKindEndsOnItsOwnEndingOnly) {
    const struct {
        int kind;
        const char* line;
        bool ends;
    } cases[] = {
        {1, "a </SCRIPT> b", true},
        {1, "</pre>", true},
        {1, "x</Style>", true},
        {1, "</textarea>", true},
        {1, "</scrip> <pre>", false},
        {1, "</ script>", false},
        {2, "<!-- a --->", true},
        {2, "-- >", false},
        {2, "<!--<!--", false},
        {3, "<? a ?>", true},
        {3, "<?<? >", false},
        {4, "<!A >", true},
        {4, "<!A", false},
        {5, "]]]>", true},
        {5, "]] >", false},
        {6, "</div>", false},
        {7, "<a>", false},
    };
    for (const auto& c : cases) EXPECT_EQ(html_block_ends(c.line, c.kind), c.ends) << c.line;
}

// Every block tag name starts an HTML block of kind 6, opening or closing,
// in any case and before each thing that may follow it; a name one letter
// short or long is no block tag, and starts one of kind 7 only where that
// kind may start.
TEST(HtmlBlockStart, EveryBlockTagNameInAnyCase) {
    const char* const names[] = {
        "address", "article",  "aside",   "base",     "basefont", "blockquote", "body",
        "caption", "center",   "col",     "colgroup", "dd",       "details",    "dialog",
        "dir",     "div",      "dl",      "dt",       "fieldset", "figcaption", "figure",
        "footer",  "form",     "frame",   "frameset", "h1",       "h2",         "h3",
        "h4",      "h5",       "h6",      "head",     "header",   "hr",         "html",
        "iframe",  "legend",   "li",      "link",     "main",     "menu",       "menuitem",
        "nav",     "noframes", "ol",      "optgroup", "option",   "p",          "param",
        "search",  "section",  "summary", "table",    "tbody",    "td",         "tfoot",
        "th",      "thead",    "title",   "tr",       "track",    "ul"};
    const std::string others[] = {"", "/", "sec", "sectio", "sections", "x-div", "h7", "dd1"};
    for (std::string name : names) {
        std::string upper = name;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (const std::string& tag : {name, upper}) {
            for (const char* after : {"", ">", " class=x>", "\t", "/>"}) {
                const std::string open = "<" + tag + after, close = "</" + tag + after;
                EXPECT_EQ(scan_html_block_start(open, 0, false), 6) << open;
                EXPECT_EQ(scan_html_block_start("  " + close, 2, false), 6) << close;
            }
            EXPECT_EQ(scan_html_block_start("<" + tag + "x>", 0, false), 0) << tag;
            EXPECT_EQ(scan_html_block_start("<" + tag + "x>", 0, true), 7) << tag;
        }
    }
    for (const std::string& other : others) {
        EXPECT_EQ(scan_html_block_start("<" + other + ">", 0, false), 0) << other;
        EXPECT_EQ(scan_html_block_start("<" + other, 0, false), 0) << other;
    }
}

// Long text, escaped by the block: every special byte at every position
// within one, runs with nothing to escape of every length, appended to what
// the output already holds.
TEST(Escaping, LongHtmlTextInAnyMix) {
    const std::pair<std::string_view, std::string_view> pieces[] = {
        {"<", "&lt;"},
        {"&", "&amp;"},
        {">", "&gt;"},
        {"\"", "&quot;"},
        {"x", "x"},
        {"'", "'"},
        {"\xc3\xa4", "\xc3\xa4"},
        {"a run of text without anything to escape in it ",
         "a run of text without anything to escape in it "}};
    std::string text, expected = "before";
    std::uint32_t state = 1;
    while (text.size() < 20000) {
        state = state * 1103515245 + 12345;
        const auto& [in, out] = pieces[(state >> 16) % std::size(pieces)];
        text += in;
        expected += out;
    }
    std::string html = "before";
    escape_html(text, html);
    EXPECT_EQ(html, expected);
}

// The search for bytes of a set finds the first at any place, in texts
// shorter and longer than one step of sixteen, from any start: none is
// skipped in the last bytes or found before the start.
TEST(FindAny, FirstByteOfTheSetAtAnyPlace) {
    constexpr ByteSet kSet = byte_set("<&");
    auto find = [&](std::string_view text, std::size_t from, std::size_t end) {
        return find_any<'<', '&'>(text, from, end, kSet);
    };
    for (std::size_t size = 0; size <= 40; ++size) {
        for (std::size_t at = 0; at <= size; ++at) {
            std::string text(size, 'a');
            if (at < size) text[at] = at % 2 ? '<' : '&';
            if (at + 1 < size) text[at + 1] = '<';  // a later one is not taken instead
            // `at` is the size when there is no stop at all.
            for (std::size_t from = 0; from <= at; ++from)
                EXPECT_EQ(find(text, from, size), at)
                    << "size " << size << ", byte at " << at << ", from " << from;
            // Stops at `end` and past it are not seen.
            EXPECT_EQ(find(text, 0, at), at);
            if (at > 0) {
                EXPECT_EQ(find(text, 0, at - 1), at - 1);
            }
        }
    }
}

}  // namespace
