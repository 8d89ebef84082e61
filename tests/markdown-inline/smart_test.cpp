// Smart punctuation: quotes by their neighbours, contractions, dashes,
// ellipses, symbols and fractions, each under its own option, and never in
// code, math, raw HTML or link targets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "markdown/chars.h"
#include "markdown/inline.h"
#include "markdown/smart.h"
#include "support.h"

namespace {

using markdown::Options;

std::string inl(std::string_view text, const Options& o) {
    std::string out;
    markdown::detail::render_inlines(text, {}, o, out);
    return out;
}

struct Case {
    const char* input;
    const char* html;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << '"' << c.input << '"';
}

class SmartPage : public testing::TestWithParam<Case> {};

TEST_P(SmartPage, Substitutes) {
    EXPECT_EQ(inl(GetParam().input, Options::page()), GetParam().html) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Smart, SmartPage,
    testing::Values(
        // Quotes: open at the start or after a blank or punctuation, close after a letter or digit.
        Case{"\"tea\" and 'cake'", "&ldquo;tea&rdquo; and &lsquo;cake&rsquo;"},
        Case{"(\"a\") [\"b\"]", "(&ldquo;a&rdquo;) [&ldquo;b&rdquo;]"},
        Case{"5\" tall, 1990's", "5&rdquo; tall, 1990&rsquo;s"},
        Case{"\"*tea*\" \"`x`\"", "&ldquo;<em>tea</em>&rdquo; &ldquo;<code>x</code>&rdquo;"},
        Case{"say \"...\" now", "say &ldquo;&hellip;&rdquo; now"}, Case{"a \" b", "a &quot; b"},
        // Escaped characters, references, line ends and links are neighbours too.
        Case{"\\*'a' &amp;'b' x'\n'y'",
             "*&lsquo;a&rsquo; &amp;&lsquo;b&rsquo; x&rsquo;\n&lsquo;y&rsquo;"},
        Case{"a'  \nb", "a&rsquo;<br>\nb"},
        // Letters and punctuation beyond ASCII are neighbours like any other.
        Case{"\xc3\xa9\"x\" \"\xc3\xa9\" \xc2\xab\"a\"\xc2\xbb \xe2\x80\x94'b'\xe2\x80\x94 "
             "'\xc3\xa9' \"\xe2\x80\x94\" \xc3\xa9's",
             "\xc3\xa9&rdquo;x&rdquo; &ldquo;\xc3\xa9&rdquo; \xc2\xab&ldquo;a&rdquo;\xc2\xbb "
             "\xe2\x80\x94&lsquo;b&rsquo;\xe2\x80\x94 &lsquo;\xc3\xa9&rsquo; "
             "&ldquo;\xe2\x80\x94&rdquo; \xc3\xa9&rsquo;s"},
        Case{"[a](/u)'s '[b](/v)", "<a href=\"/u\">a</a>&rsquo;s &lsquo;<a href=\"/v\">b</a>"},
        // Contractions.
        Case{"I'm don't we're we'll we've I'd it's",
             "I&rsquo;m don&rsquo;t we&rsquo;re we&rsquo;ll we&rsquo;ve I&rsquo;d it&rsquo;s"},
        Case{"'s 'll 'tis 'sun'", "&rsquo;s &rsquo;ll &lsquo;tis &lsquo;sun&rsquo;"},
        // Dashes and ellipses.
        Case{"a-b a--b a---b a----b a-----b",
             "a-b a&ndash;b a&mdash;b a&ndash;&ndash;b a&mdash;&ndash;b"},
        Case{"wait... wait. . . wait....", "wait&hellip; wait&hellip; wait&hellip;."},
        // Symbols, either case.
        Case{"(c) (C) (r) (R) (tm) (TM) (Tm) (x)",
             "&copy; &copy; &reg; &reg; &trade; &trade; &trade; (x)"},
        Case{"(((c) ((tm)(( ((r", "((&copy; (&trade;(( ((r"},
        // Fractions stand as words of their own.
        Case{"1/2 3/4, (5/8) 10/11 100/3",
             "<sup>1</sup>&frasl;<sub>2</sub> <sup>3</sup>&frasl;<sub>4</sub>, "
             "(<sup>5</sup>&frasl;<sub>8</sub>) <sup>10</sup>&frasl;<sub>11</sub> "
             "<sup>100</sup>&frasl;<sub>3</sub>"},
        Case{"2023/11/20 0/5 a1/2 1/2b 1/ /2 1/2/3", "2023/11/20 0/5 a1/2 1/2b 1/ /2 1/2/3"},
        // Escaping comes first: the double quote is the one that was &quot;.
        Case{"a < \"b\" & c", "a &lt; &ldquo;b&rdquo; &amp; c"},
        // Ordinary text only.
        Case{"`\"a\" -- ...` $\"b\" -- 1/2$ <i title=\"--\">x</i>",
             "<code>&quot;a&quot; -- ...</code> <span class=\"math inline\">\\(&quot;b&quot; -- "
             "1/2\\)</span> "
             "<i title=\"--\">x</i>"},
        Case{"[\"t\"](/a--b... \"it's\") http://x.y/a--b <http://z/--...>",
             "<a href=\"/a--b...\" title=\"it's\">&ldquo;t&rdquo;</a> <a "
             "href=\"http://x.y/a--b\">http://x.y/a--b</a> "
             "<a href=\"http://z/--...\">http://z/--...</a>"},
        Case{"\\\"a\\\" \\-\\-", "&quot;a&quot; --"},
        // Short texts between tags: the character a quote follows is the last
        // one written, an ASCII letter or not, and each byte that needs more
        // than copying gets it.
        Case{"a *b*\"", "a <em>b</em>&rdquo;"},
        Case{"*\xc3\xa0*\" *voil\xc3\xa0*\"x",
             "<em>\xc3\xa0</em>&rdquo; <em>voil\xc3\xa0</em>&rdquo;x"},
        Case{"*&amp;* *\\** *\"a\"* *'a'* *a--b* *a...* *(c)* *1/2* *a>b*",
             "<em>&amp;</em> <em>*</em> <em>&ldquo;a&rdquo;</em> <em>&lsquo;a&rsquo;</em> "
             "<em>a&ndash;b</em> <em>a&hellip;</em> <em>&copy;</em> "
             "<em><sup>1</sup>&frasl;<sub>2</sub></em> <em>a&gt;b</em>"},
        Case{"~~mailto:a@b.c~~ *x:y* *a*  \nb *c*\\\nd",
             "<del><a href=\"mailto:a@b.c\">mailto:a@b.c</a></del> <em>x:y</em> "
             "<em>a</em><br>\nb <em>c</em><br>\nd"}),
    [](const auto& info) { return testsupport::case_name(info.index, info.param.input); });

TEST(Smart, EachOptionAlone) {
    const std::string text = "\"a\" -- b... 1/2";
    Options o = Options::commonmark();
    EXPECT_EQ(inl(text, o), "&quot;a&quot; -- b... 1/2");
    o.smart = true;
    EXPECT_EQ(inl(text, o), "&ldquo;a&rdquo; -- b&hellip; 1/2");
    o = Options::commonmark();
    o.smart_dashes = true;
    EXPECT_EQ(inl(text, o), "&quot;a&quot; &ndash; b... 1/2");
    o = Options::commonmark();
    o.smart_fractions = true;
    EXPECT_EQ(inl(text, o), "&quot;a&quot; -- b... <sup>1</sup>&frasl;<sub>2</sub>");
}

// Text is written into the room the string has; where that runs out, as a
// long text of quotes or fractions can outgrow it, the rest goes on after
// the string grows, wherever that happens to be.
TEST(Smart, WritesTheSameWhateverRoomTheStringHas) {
    struct Long {
        std::string text, html;
    };
    auto times = [](std::string_view unit, int n) {
        std::string s;
        for (int k = 0; k < n; ++k) s += unit;
        return s;
    };
    const std::vector<Long> texts = {
        {times("\"'", 3000), "&ldquo;&rsquo;" + times("&rdquo;&rsquo;", 2999)},
        {times("ab \"c\" ", 500), times("ab &ldquo;c&rdquo; ", 500)},
        {"\"" + times("z", 100), "&ldquo;" + times("z", 100)},
        {times("1/2 ", 800), times("<sup>1</sup>&frasl;<sub>2</sub> ", 800)},
        {times("a---b-- ", 500), times("a&mdash;b&ndash; ", 500)},
        {times("x (c) y... it's <&> ", 300),
         times("x &copy; y&hellip; it&rsquo;s &lt;&amp;&gt; ", 300)},
    };
    for (const Long& t : texts) {
        // The first step that finds too little room falls on each byte of
        // the first few, with text not yet written before it or none.
        std::vector<std::size_t> rooms = {0, 10, 100, 1000, 5000};
        for (std::size_t room = 24; room < 48; ++room) rooms.push_back(room);
        for (std::size_t room : rooms) {
            std::string out = "x";
            out.reserve(1 + room);
            markdown::detail::smart_text(t.text, markdown::detail::kEdge, markdown::detail::kEdge,
                                         Options::page(), out);
            EXPECT_EQ(out, "x" + t.html) << t.text.substr(0, 10) << " with room " << room;
        }
    }
}

}  // namespace
