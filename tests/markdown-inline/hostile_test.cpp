// Inputs built to make a naive inline parser recurse, backtrack or copy
// without end, about a megabyte each. They must convert, and the output must
// still be what the input means. How the time grows is the benchmark's to show.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "markdown/inline.h"

namespace {

using markdown::Options;
using markdown::detail::LinkRef;
using markdown::detail::RefMap;

constexpr std::size_t kSize = 1'000'000;

std::string repeat(std::string_view unit, std::size_t total = kSize) {
    std::string s;
    s.reserve(total + unit.size());
    while (s.size() < total) s += unit;
    return s;
}

struct Shape {
    const char* name;
    std::function<std::string()> make;
    const char* prefix;  // the CommonMark output begins with this...
    const char* suffix;  // ...and ends with this
    bool page = false;   // prefix and suffix are those of the page's options instead
};

void PrintTo(const Shape& s, std::ostream* os) {
    *os << s.name;
}

const Shape kShapes[] = {
    {"open_brackets", [] { return repeat("["); }, "[[[[", "[[[["},
    {"close_brackets", [] { return repeat("]"); }, "]]]]", "]]]]"},
    {"open_images", [] { return repeat("!["); }, "![![", "![!["},
    {"brackets_then_links", [] { return repeat("[", kSize / 2) + repeat("[a](/u)", kSize / 2); },
     "[[[[", "<a href=\"/u\">a</a>"},
    {"nested_links", [] { return repeat("[", kSize / 2) + "a" + repeat("](/u)", kSize / 2); },
     "[[[[", "](/u)"},
    {"nested_images", [] { return repeat("![", kSize / 2) + "a" + repeat("](/u)", kSize / 2); },
     "![![", "alt=\"a\" />"},
    {"stars", [] { return repeat("*"); }, "****", "****"},
    {"unclosed_openers", [] { return repeat("*a _b "); }, "*a _b", "*a _b"},
    {"unclosed_closers", [] { return repeat("a* b_ "); }, "a* b_", "a* b_"},
    {"nested_emphasis", [] { return repeat("*a ", kSize / 2) + "b" + repeat(" a*", kSize / 2); },
     "<em>a <em>a", "</em> a</em>"},
    {"nested_strong", [] { return repeat("**", kSize / 2) + "b" + repeat("**", kSize / 2); },
     "<strong><strong>", "</strong></strong>"},
    {"rule_of_three_runs", [] { return repeat("a**b*"); }, "a", "b*"},
    {"underscore_words", [] { return repeat("_a_b "); }, "", ""},
    {"backtick_runs",
     [] {
         std::string s;
         for (std::size_t n = 1; s.size() < kSize; ++n) s += std::string(n % 2000 + 1, '`') + "a";
         return s;
     },
     "``", "a"},
    {"backtick_pairs", [] { return repeat("`a` "); }, "<code>a</code> <code>a</code>",
     "<code>a</code>"},
    {"less_than", [] { return repeat("<"); }, "&lt;&lt;", "&lt;&lt;"},
    {"open_tags", [] { return repeat("<a b=\"c\" "); }, "&lt;a b=&quot;c&quot;", ""},
    {"unclosed_attribute", [] { return repeat("<a b='"); }, "&lt;a b=", ""},
    {"comments", [] { return repeat("<!--"); }, "&lt;!--", "&lt;!--"},
    {"instructions", [] { return repeat("<?"); }, "&lt;?", "&lt;?"},
    {"declarations", [] { return repeat("<!a"); }, "&lt;!a", "&lt;!a"},
    {"cdata", [] { return repeat("<![CDATA["); }, "&lt;![CDATA[", "&lt;![CDATA["},
    {"autolink_openers", [] { return repeat("<http:a"); }, "&lt;http:a", "&lt;http:a"},
    {"entity_like", [] { return repeat("&a"); }, "&amp;a", "&amp;a"},
    {"long_entity_name", [] { return "&" + repeat("a") + ";"; }, "&amp;aaa", "aaa;"},
    {"numeric_entity_like", [] { return repeat("&#9"); }, "&amp;#9", "&amp;#9"},
    {"link_openings", [] { return repeat("[a]("); }, "[a](", "[a]("},
    {"link_destinations", [] { return repeat("[a](b"); }, "[a](b", "[a](b"},
    {"pointy_destinations", [] { return repeat("[a](<b"); }, "[a](&lt;b", "[a](&lt;b"},
    {"link_titles", [] { return repeat("[a](b \""); }, "[a](b &quot;", "[a](b &quot;"},
    {"destination_parens", [] { return "[a](" + repeat("("); }, "[a](((", "((("},
    {"reference_links", [] { return repeat("[r][r]"); }, "<a href=\"/r\">r</a>",
     "<a href=\"/r\">r</a>"},
    {"missing_references", [] { return repeat("[x][y]"); }, "[x][y]", "[x][y]"},
    {"long_label", [] { return "[" + repeat("a") + "]"; }, "[aaa", "aaa]"},
    {"dollars", [] { return repeat("$"); }, "$$$", "$$$"},
    {"single_dollars", [] { return repeat("$a"); }, "<span class=\"math inline\">\\(a\\)</span>a",
     "", true},
    {"tildes", [] { return repeat("~~a~~ "); }, "<del>a</del> <del>a</del>", "<del>a</del>", true},
    {"bare_addresses", [] { return repeat("http://a.b/ "); }, "<a href=\"http://a.b/\">", "</a>",
     true},
    {"address_parens", [] { return "http://a/" + repeat(")"); },
     "<a href=\"http://a/\">http://a/</a>", ")))", true},
    {"quotes", [] { return repeat("\"'"); }, "&ldquo;&rsquo;&rdquo;", "&rdquo;&rsquo;", true},
    {"line_breaks", [] { return repeat("a  \n"); }, "a<br />\na<br />\n", "a"},
    {"escapes", [] { return repeat("\\"); }, "\\\\", "\\\\"},
};

class Hostile : public testing::TestWithParam<Shape> {};

TEST_P(Hostile, ConvertsToWhatItMeans) {
    const Shape& shape = GetParam();
    std::string input = shape.make();
    // The caller strips the last line's trailing blanks.
    while (!input.empty() && (input.back() == ' ' || input.back() == '\n')) input.pop_back();
    RefMap refs;
    refs.emplace("r", LinkRef{"/r", ""});
    Options commonmark = Options::commonmark();
    commonmark.xhtml = true;
    for (const Options& o : {commonmark, Options::page()}) {
        std::string out;
        markdown::detail::render_inlines(input, refs, o, out);
        ASSERT_FALSE(out.empty());
        // Escaping and entities at most multiply the size by a small factor.
        EXPECT_LE(out.size(), 32 * input.size());
        if (o.smart == shape.page) {
            EXPECT_TRUE(out.starts_with(shape.prefix)) << out.substr(0, 80);
            EXPECT_TRUE(out.ends_with(shape.suffix))
                << out.substr(out.size() - std::min<std::size_t>(out.size(), 80));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Inline, Hostile, testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Hostile, ManyUsesOfALongDestinationStayLinear) {
    RefMap refs;
    refs.emplace("r", LinkRef{std::string(100000, 'u'), ""});
    std::string input = repeat("[r]", 300000);
    std::string out;
    markdown::detail::render_inlines(input, refs, Options::commonmark(), out);
    // The budget is the larger of the input size and 100000 bytes: about
    // three expansions, and the rest left as text.
    EXPECT_LT(out.size(), 5 * input.size());
    EXPECT_TRUE(out.starts_with("<a href=\"uuu"));
    EXPECT_TRUE(out.ends_with("[r][r]"));
}

}  // namespace
