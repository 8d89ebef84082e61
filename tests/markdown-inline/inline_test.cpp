// The inline phase on its own: CommonMark constructs, the extensions each
// with its option on and off, and void elements in both spellings.
#include <gtest/gtest.h>

#include <string>

#include "markdown/inline.h"

namespace {

using markdown::Options;
using markdown::detail::LinkRef;
using markdown::detail::RefMap;

// Checks the inline renderer through tables of input and expected HTML, and the table of reference
// definitions it looks labels up in. The helper starts each call with a fresh string, so a table
// row sees just its own output, and the reference map defaults to an empty one. Table rows become
// parameterised tests: one suite runs with CommonMark options and a fixed set of references, the
// other renders each input twice, with one option on and then off. The last two tests call the
// renderer or the map directly, because they check what carries over from one call to the next.
std::string inl(std::string_view text, const Options& o, const RefMap& refs = {}) {
    std::string out;
    markdown::detail::render_inlines(text, refs, o, out);
    return out;
}

// The name ends up as part of the test's name, so within a table it must be unique and made of
// ASCII letters, digits and underscores. The input goes through a plain C string, so a row cannot
// hold a NUL byte.
struct Case {
    const char* name;
    const char* input;
    const char* html;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// the type. Without it a parameter is printed as the raw bytes of the struct, which here are
// pointers and say nothing about the row.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Labels are stored in folded form, lower case with single spaces, and the renderer folds what it
// reads: [BAR  Baz] finds "bar baz", and the capital sharp s finds "ss". An empty title means the
// link gets no title attribute.
RefMap sample_refs() {
    RefMap refs;
    refs.emplace("foo", LinkRef{"/url", "title"});
    refs.emplace("bar baz", LinkRef{"/b\xc3\xa4r", ""});
    refs.emplace("ss", LinkRef{"/ss", ""});
    return refs;
}

class CommonMarkInlines : public testing::TestWithParam<Case> {};

TEST_P(CommonMarkInlines, RenderAsCommonMarkDoes) {
    Options o = Options::commonmark();
    // The expected HTML in the table spells void elements with a slash, as in <br />, so rows with
    // breaks or images would fail without this.
    o.xhtml = true;
    EXPECT_EQ(inl(GetParam().input, o, sample_refs()), GetParam().html) << GetParam().input;
}

// Some rows turn on run lengths. In *foo**bar**baz* the inner ** could both open and close, and 1
// + 2 is a multiple of three, so it may not close the single star and opens strong instead. In
// foo***bar***baz the sum is 6, but both runs are themselves multiples of three, so they match.
// Among numeric references, &#0; and values beyond Unicode become U+FFFD, while eight decimal
// digits are too many and the text stays, with its ampersand escaped.
const Case kCommonMark[] = {
    {"escapes", R"(\*a\* \_ \\ \a \[x\])", R"(*a* _ \ \a [x])"},
    {"escaped_newline_is_hard_break", "a\\\nb", "a<br />\nb"},
    {"two_spaces_hard_break", "a  \n  b", "a<br />\nb"},
    {"one_space_soft_break", "a \nb", "a\nb"},
    {"html_escaping", "a < b & \"c\" > 'd'", "a &lt; b &amp; &quot;c&quot; &gt; 'd'"},
    {"named_entities", "&copy; &auml; &ThickSpace; &nosuch; &amp",
     "\xc2\xa9 \xc3\xa4 \xe2\x81\x9f\xe2\x80\x8a &amp;nosuch; &amp;amp"},
    {"numeric_entities", "&#35; &#x22; &#0; &#1234567; &#x110000; &#12345678;",
     "# &quot; \xef\xbf\xbd \xef\xbf\xbd \xef\xbf\xbd &amp;#12345678;"},
    {"code_strips_one_space", "`` `a` `` ` b ` `  c  ` ` `",
     "<code>`a`</code> <code>b</code> <code> c </code> <code> </code>"},
    {"code_needs_equal_run", "```a`` b`", "```a`` b`"},
    {"code_line_ends_are_spaces", "`a\nb`", "<code>a b</code>"},
    {"code_beats_emphasis", "*a `*` b*", "<em>a <code>*</code> b</em>"},
    {"code_keeps_backslash", "`a\\`b`", "<code>a\\</code>b`"},
    {"emphasis", "*a* _b_ **c** __d__ ***e***",
     "<em>a</em> <em>b</em> <strong>c</strong> <strong>d</strong> <em><strong>e</strong></em>"},
    {"intraword_star_only", "a*b*c a_b_c", "a<em>b</em>c a_b_c"},
    {"rule_of_three", "*foo**bar**baz*", "<em>foo<strong>bar</strong>baz</em>"},
    {"rule_of_three_multiple", "foo***bar***baz", "foo<em><strong>bar</strong></em>baz"},
    {"unmatched_delimiters", "**a *b _c", "**a *b _c"},
    {"left_flanking_needs_nonspace", "* a *", "* a *"},
    {"punctuation_flanking", "*(*a*)*", "<em>(<em>a</em>)</em>"},
    {"inline_link", R"([a *b*](/u\)rl "t&amp;\"" ))",
     "<a href=\"/u)rl\" title=\"t&amp;&quot;\">a <em>b</em></a>"},
    {"pointy_destination", "[a](<b c>) [d](<e>f)", "<a href=\"b%20c\">a</a> [d](<e>f)"},
    {"empty_destination", "[a]()", "<a href=\"\">a</a>"},
    {"destination_percent_encoding", "[a](/f\xc3\xa4%20\\[x\\]?q='1'&r)",
     "<a href=\"/f%C3%A4%20%5Bx%5D?q=&#x27;1&#x27;&amp;r\">a</a>"},
    {"nested_brackets_in_text", "[a [b] c](/u)", "<a href=\"/u\">a [b] c</a>"},
    {"no_links_in_links", "[a [b](/1) c](/2)", "[a <a href=\"/1\">b</a> c](/2)"},
    {"links_in_images", "![a [b](/1)](/2)", "<img src=\"/2\" alt=\"a b\" />"},
    {"image_alt_is_plain", "![*a* `b` <i>c</i>](/i.png \"t\")",
     "<img src=\"/i.png\" alt=\"a b &lt;i&gt;c&lt;/i&gt;\" title=\"t\" />"},
    {"full_reference", "[x][Foo] [y][BAR  Baz]",
     "<a href=\"/url\" title=\"title\">x</a> <a href=\"/b%C3%A4r\">y</a>"},
    {"collapsed_and_shortcut", "[foo][] [Foo]",
     "<a href=\"/url\" title=\"title\">foo</a> <a href=\"/url\" title=\"title\">Foo</a>"},
    {"unicode_case_fold", "[\xe1\xba\x9e]", "<a href=\"/ss\">\xe1\xba\x9e</a>"},
    {"unknown_full_reference_is_text", "[foo][nope]", "[foo][nope]"},
    {"inline_beats_reference", "[foo](/other)", "<a href=\"/other\">foo</a>"},
    {"emphasis_does_not_cross_links", "*[a*](/u)", "*<a href=\"/u\">a*</a>"},
    {"link_in_emphasis", "*[a](/u)*", "<em><a href=\"/u\">a</a></em>"},
    {"closer_left_in_a_link_keeps_outer_emphasis", "*a [b*](/u) c*",
     "<em>a <a href=\"/u\">b*</a> c</em>"},
    {"closers_after_a_failed_bracket_in_order", "*a [_b* c] d_", "<em>a [_b</em> c] d_"},
    {"autolinks", "<http://a.b/c?d=e&f> <MAILTO:x@y> <a.b+c@d-e.f>",
     "<a href=\"http://a.b/c?d=e&amp;f\">http://a.b/c?d=e&amp;f</a> <a "
     "href=\"MAILTO:x@y\">MAILTO:x@y</a> "
     "<a href=\"mailto:a.b+c@d-e.f\">a.b+c@d-e.f</a>"},
    {"not_autolinks", "<http://a b> <a@-b>", "&lt;http://a b&gt; &lt;a@-b&gt;"},
    {"raw_html",
     "<a href=\"x\" b='y' c=d e> </b> <x/> <!-- c --> <!--> <?p?> <!DOC x> <![CDATA[<]]>",
     "<a href=\"x\" b='y' c=d e> </b> <x/> <!-- c --> <!--> <?p?> <!DOC x> <![CDATA[<]]>"},
    {"not_raw_html", "<a b=\"c> <1> </a b> <a\"b>",
     "&lt;a b=&quot;c&gt; &lt;1&gt; &lt;/a b&gt; &lt;a&quot;b&gt;"},
    {"html_over_lines", "<a\nb=\"c\">", "<a\nb=\"c\">"},
};

// Names each test after its row instead of its index, so rows can be added or moved without
// renaming the others. GoogleTest rejects duplicate or malformed names when it registers the
// tests.
INSTANTIATE_TEST_SUITE_P(Inline, CommonMarkInlines, testing::ValuesIn(kCommonMark),
                         [](const auto& info) { return std::string(info.param.name); });

// Sets the option explicitly both times, so the result does not depend on what the CommonMark
// preset chooses.
TEST(VoidElements, FollowTheXhtmlOption) {
    Options o = Options::commonmark();
    o.xhtml = false;
    EXPECT_EQ(inl("a  \nb ![i](/p)", o), "a<br>\nb <img src=\"/p\" alt=\"i\">");
    o.xhtml = true;
    EXPECT_EQ(inl("a  \nb ![i](/p)", o), "a<br />\nb <img src=\"/p\" alt=\"i\" />");
}

// Each extension: what it does when on, and that its syntax stays plain
// CommonMark when off.
struct ExtensionCase {
    const char* name;
    // A pointer to a member, so each row picks the option it is about. It can name any bool field
    // of the options, but a row can switch just one.
    bool Options::*flag;
    const char* input;
    const char* on;
    // May equal the result with the option on: underscores inside a word are plain in CommonMark
    // already, so word_edge_underscore expects the same HTML twice.
    const char* off;
};

void PrintTo(const ExtensionCase& c, std::ostream* os) {
    *os << c.name;
}

class Extensions : public testing::TestWithParam<ExtensionCase> {};

TEST_P(Extensions, OnlyWithTheirOption) {
    const auto& c = GetParam();
    Options off = Options::commonmark();
    // Copied from the other set so that the two differ in one flag. The preset must leave that
    // flag off, or both renderings would come out alike.
    Options on = off;
    // Member access binds tighter than .*, so this reads as on.*(c.flag).
    on.*c.flag = true;
    EXPECT_EQ(inl(c.input, on), c.on) << c.input;
    EXPECT_EQ(inl(c.input, off), c.off) << c.input;
}

const ExtensionCase kExtensions[] = {
    {"strikethrough", &Options::strikethrough, "~~a *b*~~ ~c~ ~~~d~~~",
     "<del>a <em>b</em></del> ~c~ ~~~d~~~", "~~a <em>b</em>~~ ~c~ ~~~d~~~"},
    {"strikethrough_flanking", &Options::strikethrough, "~~ a~~ a~~b~~", "~~ a~~ a<del>b</del>",
     "~~ a~~ a~~b~~"},
    {"word_edge_star", &Options::no_intra_emphasis, "a*b*c *d* foo**bar** (*e*)",
     "a*b*c <em>d</em> foo**bar** (<em>e</em>)",
     "a<em>b</em>c <em>d</em> foo<strong>bar</strong> (<em>e</em>)"},
    {"word_edge_underscore", &Options::no_intra_emphasis, "snake_case_name _x_",
     "snake_case_name <em>x</em>", "snake_case_name <em>x</em>"},
    {"math", &Options::math, "Paid $5 and $10",
     "Paid <span class=\"math inline\">\\(5 and \\)</span>10", "Paid $5 and $10"},
    {"math_escapes_and_is_raw", &Options::math, "$a<b \\* *c*$ x",
     "<span class=\"math inline\">\\(a&lt;b \\* *c*\\)</span> x", "$a&lt;b * <em>c</em>$ x"},
    {"math_needs_single_dollars", &Options::math, "$$ a $ \\$b", "$$ a $ $b", "$$ a $ $b"},
    {"bare_addresses", &Options::autolink,
     "see http://a.b/c, HTTPS://X.Y/z. ftp://f file:///tmp/x mailto:me@x.y",
     "see <a href=\"http://a.b/c\">http://a.b/c</a>, <a href=\"HTTPS://X.Y/z\">HTTPS://X.Y/z</a>. "
     "<a href=\"ftp://f\">ftp://f</a> <a href=\"file:///tmp/x\">file:///tmp/x</a> "
     "<a href=\"mailto:me@x.y\">mailto:me@x.y</a>",
     "see http://a.b/c, HTTPS://X.Y/z. ftp://f file:///tmp/x mailto:me@x.y"},
    {"bare_address_schemes_in_any_case", &Options::autolink,
     "MailTo:a@b.c HTTP://d.e FtP://f File://g a:b mailto:",
     "<a href=\"MailTo:a@b.c\">MailTo:a@b.c</a> <a href=\"HTTP://d.e\">HTTP://d.e</a> "
     "<a href=\"FtP://f\">FtP://f</a> <a href=\"File://g\">File://g</a> a:b mailto:",
     "MailTo:a@b.c HTTP://d.e FtP://f File://g a:b mailto:"},
    {"bare_address_parentheses", &Options::autolink, "(http://w.org/a_(b)) http://x.y/?q=1&amp;",
     "(<a href=\"http://w.org/a_(b)\">http://w.org/a_(b)</a>) <a "
     "href=\"http://x.y/?q=1\">http://x.y/?q=1</a>&amp;",
     "(http://w.org/a_(b)) http://x.y/?q=1&amp;"},
    {"bare_address_long_bracket_runs", &Options::autolink,
     "http://x/((((((((((a))))))))))))))))))))?! http://y/]]]]]]]]]]",
     "<a href=\"http://x/((((((((((a))))))))))\">http://x/((((((((((a))))))))))</a>))))))))))?! "
     "<a href=\"http://y/\">http://y/</a>]]]]]]]]]]",
     "http://x/((((((((((a))))))))))))))))))))?! http://y/]]]]]]]]]]"},
    {"bare_address_after_literal_text", &Options::autolink,
     "\\*http://a.b &#97;http://c.d `x`http://e.f `http://g.h *a*http://i.j",
     "*<a href=\"http://a.b\">http://a.b</a> ahttp://c.d <code>x</code><a "
     "href=\"http://e.f\">http://e.f</a> `<a href=\"http://g.h\">http://g.h</a> <em>a</em><a "
     "href=\"http://i.j\">http://i.j</a>",
     "*http://a.b ahttp://c.d <code>x</code>http://e.f `http://g.h <em>a</em>http://i.j"},
    {"bare_address_edges", &Options::autolink,
     "xhttp://a http:// *http://b.c* [http://d](/e) `http://f`",
     "xhttp://a http:// <em><a href=\"http://b.c\">http://b.c</a></em> <a href=\"/e\">http://d</a> "
     "<code>http://f</code>",
     "xhttp://a http:// <em>http://b.c</em> <a href=\"/e\">http://d</a> <code>http://f</code>"},
};

// The prefix can be shared with the suite above because the fixture names differ.
INSTANTIATE_TEST_SUITE_P(Inline, Extensions, testing::ValuesIn(kExtensions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReferenceBudget, LongDestinationsStopExpandingWhenSpent) {
    RefMap refs;
    refs.emplace("x", LinkRef{std::string(1000, 'u'), ""});
    // Each expansion costs the 1000 bytes of the destination, the title being empty. Two take the
    // budget from 2500 to 500, which is too little for a third.
    std::size_t budget = 2500;
    std::string out;
    markdown::detail::render_inlines("[x] [x]", refs, Options::commonmark(), out, &budget);
    // The same budget and output are passed again, so spending adds up across calls and the second
    // call finds 500 left.
    markdown::detail::render_inlines("[x] [x]", refs, Options::commonmark(), out, &budget);
    // Two expansions fit, the third and fourth are left as written.
    std::string link = "<a href=\"" + std::string(1000, 'u') + "\">x</a>";
    // There is no space between the second link and the first [x], because the renderer appends to
    // the output and adds no separator.
    EXPECT_EQ(out, link + " " + link + "[x] [x]");
    // A refused expansion costs nothing: the remainder is still 500 after two refusals.
    EXPECT_EQ(budget, 500u);
}

// The definitions table: the first definition of a label wins, texts of
// any length are kept whole, and every label stays found as the table grows.
TEST(RefMap, KeepsTheFirstDefinitionOfEveryLabel) {
    RefMap refs;
    EXPECT_TRUE(refs.empty());
    // Looking up in a map that has never held anything must give null.
    EXPECT_EQ(refs.find("a"), nullptr);
    const std::string long_destination(200000, 'u');
    std::string title = "t";
    EXPECT_TRUE(refs.emplace("long", LinkRef{long_destination, title}));
    title = "changed";  // the map holds copies
    // The label and destination are temporaries that are gone after each statement, so the lookups
    // below also depend on the map having copied them.
    for (int i = 0; i < 100000; ++i)
        EXPECT_TRUE(refs.emplace("l" + std::to_string(i), LinkRef{"/" + std::to_string(i), ""}));
    // A duplicate label is reported by returning false, and the stored entry must stay as it was,
    // which the lookup of "l7" confirms below.
    EXPECT_FALSE(refs.emplace("l7", LinkRef{"/second", "x"}));
    // The empty label is a key like any other and must not be mistaken for a free place in the
    // table.
    EXPECT_TRUE(refs.emplace("", LinkRef{"", ""}));
    // Samples 101 labels, from l0 to l99700, spread over the whole range of insertions.
    for (int i = 0; i < 100000; i += 997) {
        const LinkRef* ref = refs.find("l" + std::to_string(i));
        // Has to be an ASSERT, which leaves the test on failure, since the next lines dereference
        // the pointer.
        ASSERT_NE(ref, nullptr) << i;
        EXPECT_EQ(ref->destination, "/" + std::to_string(i));
        EXPECT_EQ(ref->title, "");
    }
    EXPECT_EQ(refs.find("l7")->destination, "/7");
    EXPECT_EQ(refs.find("long")->destination, long_destination);
    EXPECT_EQ(refs.find("long")->title, "t");
    EXPECT_NE(refs.find(""), nullptr);
    // One past the last label inserted, l99999, so a full table must still report a missing label
    // as null.
    EXPECT_EQ(refs.find("l100000"), nullptr);
}

}  // namespace
