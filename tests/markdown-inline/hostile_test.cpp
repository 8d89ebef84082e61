// The hostile inputs of hostile_shapes.h, about a megabyte each, through the
// inline phase: they must convert, and the output must still be what the
// input means. How time and memory grow is the benchmark's to show.
#include <gtest/gtest.h>

#include <string>

#include "hostile_shapes.h"
#include "markdown/inline.h"
#include "markdown/markdown.h"

namespace hostile {
void PrintTo(const Shape& s, std::ostream* os) {
    *os << s.name;
}
}  // namespace hostile

namespace {

using markdown::Options;
using markdown::detail::LinkRef;
using markdown::detail::RefMap;

constexpr std::size_t kSize = 1'000'000;

using hostile::repeat;
using hostile::Shape;

class Hostile : public testing::TestWithParam<Shape> {};

TEST_P(Hostile, ConvertsToWhatItMeans) {
    const Shape& shape = GetParam();
    std::string input = shape.make(kSize);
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

// Handed to a sink, the HTML of a document of one long block comes in parts
// cut inside the block, and the parts make exactly what one string gets.
TEST_P(Hostile, HtmlInPartsIsTheWholeHtml) {
    const std::string input = GetParam().make(kSize / 4);
    for (const Options& o : {Options::commonmark(), Options::page()}) {
        std::string joined;
        markdown::to_html(input, o, [&](std::string_view part) { joined += part; });
        EXPECT_EQ(joined, markdown::to_html(input, o));
    }
}

INSTANTIATE_TEST_SUITE_P(Inline, Hostile, testing::ValuesIn(hostile::shapes()),
                         [](const auto& info) { return std::string(info.param.name); });

// A paragraph of a megabyte reaches a sink in parts of a bounded size when
// it can be cut, and is cut nowhere that changes what is written: not inside
// a run of dashes or dots, "(c)", a contraction, a number or a bare address.
TEST(Hostile, ALongParagraphIsCutOnlyWhereNothingSpansTheCut) {
    const struct {
        const char* unit;
        bool cut;
    } cases[] = {
        // Each unit of an odd length, so that the cuts fall everywhere in it.
        {"x -- --- ", false},
        {"..... . . .", false},
        {"http://x/?==== ", false},
        {"1/2 3/4  ", false},
        {"(c)(tm)(r) ", false},
        {"x 'll 're  ", false},
        {"12/345 ", false},
        {"aaa", true},
        {"<http:a", true},
        {"http://a/ x http://b/", true},
        {"\"'\"' ", true},
        {"a  \n", true},
        // Tags between short words, which are written many at a time.
        {"*a* ~~bc~~ ", true},
        {"<x> \"It's\" -- or... (c) 'y' http://a.b/c?d=e 3/4", true},
    };
    for (const auto& c : cases) {
        const std::string input = repeat(c.unit, kSize);
        for (const Options& o : {Options::commonmark(), Options::page()}) {
            std::string joined;
            std::size_t largest = 0;
            markdown::to_html(input, o, [&](std::string_view part) {
                joined += part;
                largest = std::max(largest, part.size());
            });
            EXPECT_EQ(joined, markdown::to_html(input, o)) << c.unit;
            if (c.cut) {
                EXPECT_LE(largest, 4 * markdown::detail::kHtmlPart) << c.unit;
            }
        }
    }
}

// Emphasis matched from the inside out, far more marks than a block of a
// few kilobytes makes, and spread over more than 64 KiB: each in its place.
TEST(Hostile, DeeplyNestedEmphasisComesOutInOrder) {
    constexpr std::size_t kLevels = 60000;
    const std::string input = repeat("*a _", 4 * kLevels) + "b" + repeat("_ a*", 4 * kLevels);
    std::string expected = repeat("<em>a <em>", 10 * kLevels) + "b";
    for (std::size_t i = 0; i < kLevels; ++i) expected += "</em> a</em>";
    std::string out;
    markdown::detail::render_inlines(input, RefMap(), Options::commonmark(), out);
    EXPECT_EQ(out, expected);
}

TEST(Hostile, LongParagraphsOfEmphasisComeOutInOrder) {
    // Far over 4096 marks each. Code spans are marked as the text is read,
    // emphasis only at its end; openers come in order in the first, in
    // neither order in the second.
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"`c` *e* ", "<code>c</code> <em>e</em> "},
        {"*a **b** c* ", "<em>a <strong>b</strong> c</em> "},
    };
    constexpr std::size_t kUnits = 30000;
    for (const auto& c : cases) {
        const std::string input = repeat(c.in, kUnits * c.in.size()) + "x";
        std::string out;
        markdown::detail::render_inlines(input, RefMap(), Options::commonmark(), out);
        EXPECT_EQ(out, repeat(c.out, kUnits * c.out.size()) + "x") << c.in;
    }
}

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

TEST(Hostile, ALongLinkFirstDoesNotSetHowTheRestGrows) {
    // The output grows by what a block has written per byte so far; a long
    // expansion in its first bytes must not make it ask for gigabytes.
    RefMap refs;
    refs.emplace("x", LinkRef{std::string(100000, 'u'), ""});
    std::string input = "[x]" + std::string(kSize, 'a');
    std::string out;
    markdown::detail::render_inlines(input, refs, Options::commonmark(), out);
    EXPECT_TRUE(out.starts_with("<a href=\"uuu"));
    EXPECT_TRUE(out.ends_with("</a>" + std::string(kSize, 'a')));
    EXPECT_LE(out.capacity(), 16 * input.size());
}

}  // namespace
