// Block structure of the converter: the page's extensions on and off,
// per-conversion state, and inputs built to exhaust the stack or the clock.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "markdown/markdown.h"

namespace {

using markdown::Options;
using markdown::to_html;

struct Case {
    // Free text for the reader; the instantiation below turns it into a legal test name.
    const char* name;
    const char* input;
    const char* page;        // with Options::page()
    const char* commonmark;  // with Options::commonmark()
};

// Each case shows one construct under both option sets: the extension's
// markup with the page's settings and CommonMark's reading of the same text.
const std::vector<Case> kCases = {
    {"atx heading", "# Plans", "<h1>Plans</h1>\n", "<h1>Plans</h1>\n"},
    {"no blank after the marker", "#Plans", "<p>#Plans</p>\n", "<p>#Plans</p>\n"},
    {"heading id", "# Plans {#plans}", "<h1 id=\"plans\">Plans</h1>\n",
     "<h1>Plans {#plans}</h1>\n"},
    {"heading id after closing hashes", "## Plans {#p} ##", "<h2 id=\"p\">Plans</h2>\n",
     "<h2>Plans {#p}</h2>\n"},
    {"setext heading id", "Plans {#p}\n---", "<h2 id=\"p\">Plans</h2>\n", "<h2>Plans {#p}</h2>\n"},
    {"same id twice in one document", "# A {#x}\n# B {#x}\n# C {#x}",
     "<h1 id=\"x\">A</h1>\n<h1 id=\"x-1\">B</h1>\n<h1 id=\"x-2\">C</h1>\n",
     "<h1>A {#x}</h1>\n<h1>B {#x}</h1>\n<h1>C {#x}</h1>\n"},
    {"not an id: blank in the name", "# A {#x y}", "<h1>A {#x y}</h1>\n", "<h1>A {#x y}</h1>\n"},
    {"id is escaped", "# A {#a\"b}", "<h1 id=\"a&quot;b\">A</h1>\n", "<h1>A {#a&quot;b}</h1>\n"},
    {"thematic break", "***", "<hr>\n", "<hr />\n"},
    {"ordered list start number", "3. a\n4. b", "<ol>\n<li>a</li>\n<li>b</li>\n</ol>\n",
     "<ol start=\"3\">\n<li>a</li>\n<li>b</li>\n</ol>\n"},
    {"fenced code language", "```go extra\nx < y\n```",
     "<pre><code class=\"language-go\">x &lt; y\n</code></pre>\n",
     "<pre><code class=\"language-go\">x &lt; y\n</code></pre>\n"},
    {"table with alignment", "| a | b | c | d |\n|:--|:-:|--:|---|\n| 1 | 2 | 3 | 4 |",
     "<table>\n<thead>\n<tr>\n<th align=\"left\">a</th>\n<th align=\"center\">b</th>\n"
     "<th align=\"right\">c</th>\n<th>d</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n"
     "<td align=\"left\">1</td>\n<td align=\"center\">2</td>\n<td align=\"right\">3</td>\n"
     "<td>4</td>\n</tr>\n</tbody>\n</table>\n",
     "<p>| a | b | c | d |\n|:--|:-:|--:|---|\n| 1 | 2 | 3 | 4 |</p>\n"},
    {"table cells: escaped pipes, inline markup, short and long rows",
     "a | b\n--- | ---\n`x\\|y` | *e*\\|f\nonly\n1 | 2 | 3\n\nafter",
     "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n"
     "<tr>\n<td><code>x|y</code></td>\n<td><em>e</em>|f</td>\n</tr>\n"
     "<tr>\n<td>only</td>\n<td></td>\n</tr>\n"
     "<tr>\n<td>1</td>\n<td>2</td>\n</tr>\n</tbody>\n</table>\n<p>after</p>\n",
     "<p>a | b\n--- | ---\n<code>x\\|y</code> | <em>e</em>|f\nonly\n1 | 2 | 3</p>\n<p>after</p>\n"},
    {"table header only, after a paragraph line", "intro\n| a |\n|---|",
     "<p>intro</p>\n<table>\n<thead>\n<tr>\n<th>a</th>\n</tr>\n</thead>\n</table>\n",
     "<p>intro\n| a |\n|---|</p>\n"},
    {"not a table: column counts differ", "| a | b |\n|---|\n", "<p>| a | b |\n|&mdash;|</p>\n",
     "<p>| a | b |\n|---|</p>\n"},
    {"table inside a block quote ends with it", "> a | b\n> -|-\n> 1 | 2\nc",
     "<blockquote>\n<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n"
     "<tr>\n<td>1</td>\n<td>2</td>\n</tr>\n</tbody>\n</table>\n</blockquote>\n<p>c</p>\n",
     "<blockquote>\n<p>a | b\n-|-\n1 | 2\nc</p>\n</blockquote>\n"},
    {"definition list", "Term\n: Definition", "<dl>\n<dt>Term</dt>\n<dd>Definition</dd>\n</dl>\n",
     "<p>Term\n: Definition</p>\n"},
    {"definition list: several terms and definitions, lazy line",
     "Tea\nCoffee\n: drinks\n: hot\nstill hot",
     "<dl>\n<dt>Tea</dt>\n<dt>Coffee</dt>\n<dd>drinks</dd>\n<dd>hot\nstill hot</dd>\n</dl>\n",
     "<p>Tea\nCoffee\n: drinks\n: hot\nstill hot</p>\n"},
    {"definition list: entries after blank lines join one list", "A\n: a\n\nB\n: b",
     "<dl>\n<dt>A</dt>\n<dd>a</dd>\n<dt>B</dt>\n<dd>b</dd>\n</dl>\n",
     "<p>A\n: a</p>\n<p>B\n: b</p>\n"},
    {"definition with two paragraphs is loose", "A\n: a\n\n  more",
     "<dl>\n<dt>A</dt>\n<dd>\n<p>a</p>\n<p>more</p>\n</dd>\n</dl>\n",
     "<p>A\n: a</p>\n<p>more</p>\n"},
    {"colon without a blank is text", "A\n:a", "<p>A\n:a</p>\n", "<p>A\n:a</p>\n"},
    {"display math", "$$\nx < y\n$$", "<p><span class=\"math display\">\\[x &lt; y\\]</span></p>\n",
     "<p>$$\nx &lt; y\n$$</p>\n"},
    {"display math on one line, no smart punctuation", "$$a -- b...$$",
     "<p><span class=\"math display\">\\[a -- b...\\]</span></p>\n", "<p>$$a -- b...$$</p>\n"},
    // Only a line before the last one that ends in "$$" (blanks and a CR
    // aside) opens display math.
    {"display math only before the last closing line", "$$ a\r\nb $$  \r\n\n$$ c\n$$x\n",
     "<p><span class=\"math display\">\\[a\nb\\]</span></p>\n<p>$$ c\n$$x</p>\n",
     "<p>$$ a\nb $$</p>\n<p>$$ c\n$$x</p>\n"},
    {"display math keeps markdown characters", "$$\n# not a heading\n* x\n$$",
     "<p><span class=\"math display\">\\[# not a heading\n* x\\]</span></p>\n",
     "<p>$$</p>\n<h1>not a heading</h1>\n<ul>\n<li>x\n$$</li>\n</ul>\n"},
    {"link definitions: the first of a label wins", "[a]: /one\n[A]: /two\n\n[a]",
     "<p><a href=\"/one\">a</a></p>\n", "<p><a href=\"/one\">a</a></p>\n"},
    {"raw html block", "<div>\n*x*\n</div>", "<div>\n*x*\n</div>\n", "<div>\n*x*\n</div>\n"},
    // A tag line of the seventh HTML kind cannot interrupt a paragraph, so
    // under an open paragraph it is a lazy continuation line, whatever the
    // line ending; the kinds that can interrupt one still close the quote.
    {"open tag continues a quoted paragraph lazily", ">!\n<a>",
     "<blockquote>\n<p>!\n<a></p>\n</blockquote>\n",
     "<blockquote>\n<p>!\n<a></p>\n</blockquote>\n"},
    {"open tag continues a list item lazily, CR endings", "- a\r<a>\r",
     "<ul>\n<li>a\n<a></li>\n</ul>\n", "<ul>\n<li>a\n<a></li>\n</ul>\n"},
    {"closing tag continues an ordered item lazily, CRLF endings", "1. a\r\n</x>\r\n",
     "<ol>\n<li>a\n</x></li>\n</ol>\n", "<ol>\n<li>a\n</x></li>\n</ol>\n"},
    {"block tag after a quoted paragraph starts an HTML block", ">!\n<div>",
     "<blockquote>\n<p>!</p>\n</blockquote>\n<div>\n",
     "<blockquote>\n<p>!</p>\n</blockquote>\n<div>\n"},
    // Blank and indented lines next to the top level's leaf blocks.
    {"blank lines inside indented code keep what passes its indentation",
     "    code\n      \n  \n    more\n\ntext",
     "<pre><code>code\n  \n\nmore\n</code></pre>\n<p>text</p>\n",
     "<pre><code>code\n  \n\nmore\n</code></pre>\n<p>text</p>\n"},
    {"a fence's lines lose as much indentation as the fence has", "  ```\n   a\n b\nc\n  ```",
     "<pre><code> a\nb\nc\n</code></pre>\n", "<pre><code> a\nb\nc\n</code></pre>\n"},
    {"a line of blanks ends an HTML block of kind 6", "<div>\n  x\n\t\n\ny",
     "<div>\n  x\n<p>y</p>\n", "<div>\n  x\n<p>y</p>\n"},
    {"a blank line stays in an HTML comment", "<!-- a\n\n  -->\nb", "<!-- a\n\n  -->\n<p>b</p>\n",
     "<!-- a\n\n  -->\n<p>b</p>\n"},
    {"the lines after a heading and a thematic break", "# H\ntext\n***\n    more",
     "<h1>H</h1>\n<p>text</p>\n<hr>\n<pre><code>more\n</code></pre>\n",
     "<h1>H</h1>\n<p>text</p>\n<hr />\n<pre><code>more\n</code></pre>\n"},
    {"indented lines go on with a paragraph", "para\n    > not a quote\n\t- not a list",
     "<p>para\n&gt; not a quote\n- not a list</p>\n",
     "<p>para\n&gt; not a quote\n- not a list</p>\n"},
    {"up to three leading spaces start a paragraph, four code", " lead\n\n   three\n\n    four",
     "<p>lead</p>\n<p>three</p>\n<pre><code>four\n</code></pre>\n",
     "<p>lead</p>\n<p>three</p>\n<pre><code>four\n</code></pre>\n"},
    {"tabs stop at four columns", ">\t\tfoo",
     "<blockquote>\n<pre><code>  foo\n</code></pre>\n</blockquote>\n",
     "<blockquote>\n<pre><code>  foo\n</code></pre>\n</blockquote>\n"},
};

// Prints the readable name on failure, with its blanks and punctuation, which the generated test
// name has lost.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Blocks : public ::testing::TestWithParam<Case> {};

// Both conversions run on the same input in one test. The checks are non-fatal, so a mismatch
// under the page's options does not hide one under CommonMark's.
TEST_P(Blocks, PageAndCommonMark) {
    const Case& c = GetParam();
    EXPECT_EQ(to_html(c.input, Options::page()), c.page);
    EXPECT_EQ(to_html(c.input, Options::commonmark()), c.commonmark);
}

INSTANTIATE_TEST_SUITE_P(Markdown, Blocks, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // Googletest wants letters, digits and underscores, so every other
                             // character becomes an underscore: "not an id: blank in the name"
                             // gives not_an_id__blank_in_the_name. Names that differ only in
                             // punctuation would collide, and duplicate test names are an error.
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(Markdown, DisplayMathNeedsAClosingLine) {
    // With no line that ends in "$$" the text stays ordinary paragraphs.
    std::string html = to_html("$$ fifty\n\n# Plans", Options::page());
    // The opening dollars have no partner anywhere in the input, so no display formula may be
    // produced at all.
    EXPECT_EQ(html.find("math display"), std::string::npos) << html;
    // If the unclosed opener had swallowed the rest of the document, this heading would have gone
    // with it.
    EXPECT_NE(html.find("<h1>Plans</h1>"), std::string::npos) << html;
}

// NUL characters become U+FFFD and a "\r" ends a line wherever they stand,
// far into a large document as at its start.
TEST(Markdown, NulAndCarriageReturnFarIntoADocument) {
    const std::string odd("a\0b\r\nc\rd\0\n\n", 11);
    const std::string html =
        "<p>a\xEF\xBF\xBD"
        "b\nc\nd\xEF\xBF\xBD</p>\n";
    std::string doc = odd, expected = html;
    for (int i = 0; i < 30000; ++i) {
        doc += "line " + std::to_string(i) + "\n\n";
        expected += "<p>line " + std::to_string(i) + "</p>\n";
    }
    doc += odd;
    expected += html;
    for (const auto& options : {Options::commonmark(), Options::page()})
        EXPECT_EQ(to_html(doc, options), expected);
}

// Lines of every length up to a few times the block the line ends are
// looked for in, each ending in "\n", "\r\n" or "\r", some with a NUL, one
// paragraph: every line end falls once at each place in that block, a CRLF
// across its edge too, and none may split a line or join two.
TEST(Markdown, LinesOfEveryLengthEndWhereTheirLineEndStands) {
    const char* const ends[] = {"\n", "\r\n", "\r"};
    std::string doc, html;
    for (std::size_t length = 1; length < 200; ++length) {
        std::string line(length, static_cast<char>('a' + length % 26));
        html += html.empty() ? "<p>" : "\n";
        html += line;
        if (length % 7 == 0) {
            line[length / 2] = '\0';
            html.replace(html.size() - length + length / 2, 1, "\xEF\xBF\xBD");
        }
        doc += line + ends[length % 3];
    }
    html += "</p>\n";
    for (const auto& options : {Options::commonmark(), Options::page()}) {
        EXPECT_EQ(to_html(doc, options), html);
        EXPECT_EQ(to_html(doc.substr(0, doc.find_last_not_of("\r\n") + 1), options), html);
    }
}

// Converts one note twice in a row. Heading ids left over from the first run would make the second
// come out as plans-1, just as a repeated id does within a single document.
TEST(Markdown, EveryConversionStartsAfresh) {
    // The link definition produces no output of its own, so the expected text is the heading
    // alone.
    const std::string note = "# Plans {#plans}\n\n[r]: /x\n";
    EXPECT_EQ(to_html(note, Options::page()), "<h1 id=\"plans\">Plans</h1>\n");
    EXPECT_EQ(to_html(note, Options::page()), "<h1 id=\"plans\">Plans</h1>\n");
    // A definition from an earlier conversion is not known to the next one.
    EXPECT_EQ(to_html("[r]", Options::page()), "<p>[r]</p>\n");
}

// Counts occurrences that do not overlap, resuming the search just past each match. The searched
// text must not be empty: the position would never advance and the loop would not end.
std::size_t count(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size()))
        ++n;
    return n;
}

// Nesting this deep must neither overflow the stack nor produce unbalanced
// markup: the containers that are opened are closed, and the markers beyond
// the nesting limit remain as text.
TEST(Markdown, MillionBlockQuoteMarkers) {
    // All the markers stand on one line, so a single line asks for a million nested containers.
    std::string html = to_html(std::string(1000000, '>') + " end", Options::page());
    std::size_t opened = count(html, "<blockquote>");
    // A lower bound, not the exact nesting limit, so that the limit can change without breaking
    // the test. It also keeps the balance check below from passing on zero of each.
    EXPECT_GT(opened, 50u);
    EXPECT_EQ(opened, count(html, "</blockquote>"));
    // Escaped markers directly before the final word show that those past the limit were kept as
    // paragraph text and not dropped.
    EXPECT_NE(html.find("&gt;&gt;&gt;&gt; end</p>"), std::string::npos);
}

TEST(Markdown, HundredThousandNestedListItems) {
    // Each marker is followed by a blank and then the next marker, so every list item begins
    // inside the one before it, all on a single line.
    std::string bullets;
    for (int i = 0; i < 100000; ++i) bullets += "- ";
    std::string numbers;
    for (int i = 0; i < 100000; ++i) numbers += "1. ";
    // The second input holds two such lines with blank lines between them, so the parser meets the
    // deep nesting again while lists from the first line may still be open.
    for (const std::string& input : {bullets + "x", numbers + "x\n\n\n" + numbers + "y"}) {
        std::string html = to_html(input, Options::page());
        std::size_t items = count(html, "<li>");
        EXPECT_GT(items, 25u);
        EXPECT_EQ(items, count(html, "</li>"));
        // Bullet and ordered lists are added together so that one check serves both inputs. The
        // bare ol tag can be searched for because the page's options write no start attribute, as
        // the start number case in the table shows.
        EXPECT_EQ(count(html, "<ul>") + count(html, "<ol>"),
                  count(html, "</ul>") + count(html, "</ol>"));
    }
}

// Alternates two kinds of container, 200000 of each, and checks only that the tags balance, not
// how deep the nesting goes.
TEST(Markdown, NestedContainersMixed) {
    std::string input;
    for (int i = 0; i < 200000; ++i) input += "> - ";
    input += "x\n";
    // The blank lines carry no quote markers, so each one tests what becomes of the deep stack of
    // open containers once the text has ended.
    for (int i = 0; i < 1000; ++i) input += "\n";
    std::string html = to_html(input, Options::page());
    EXPECT_EQ(count(html, "<blockquote>"), count(html, "</blockquote>"));
    EXPECT_EQ(count(html, "<li>"), count(html, "</li>"));
}

// A code block, an HTML block or a display math block of a megabyte
// reaches a sink in parts of a bounded size, which make the whole HTML.
TEST(Markdown, LongLiteralBlocksReachTheSinkInParts) {
    const std::string line(999, '<');
    std::string lines, indented;
    while (lines.size() < 1000000) {
        lines += line + "\n";
        indented += "    " + line + "\n";
    }
    for (const std::string& input :
         {"```\n" + lines, indented, "<!--\n" + lines, "<?" + lines, "$$\n" + lines + "$$\n"}) {
        std::string joined;
        std::size_t largest = 0;
        to_html(input, Options::page(), [&](std::string_view part) {
            joined += part;
            largest = std::max(largest, part.size());
        });
        EXPECT_EQ(joined, to_html(input, Options::page())) << input.substr(0, 8);
        EXPECT_LE(largest, 512u * 1024) << input.substr(0, 8);
    }
}

TEST(Markdown, WideTableWithShortRowsStaysProportional) {
    // Each short row would be filled up to the header's width; past a budget
    // tied to the input size they are left short instead.
    std::string header = "|", delimiter = "|";
    // Header and delimiter row both get 5000 columns. The counts must agree, or the lines would be
    // read as a paragraph and the test would measure nothing.
    for (int i = 0; i < 5000; ++i) {
        header += " h |";
        delimiter += "-|";
    }
    std::string input = header + "\n" + delimiter + "\n";
    // A line with no pipe still counts as a row with one cell. Filling 5000 such rows up to 5000
    // columns would need about 25 million cells, some 250 MB of empty td elements.
    for (int i = 0; i < 5000; ++i) input += "x\n";
    std::string html = to_html(input, Options::page());
    // The input is 40004 bytes long, so the output must stay below about 1.6 million.
    EXPECT_LT(html.size(), 40 * input.size());
    // The header and each of the 5000 short lines still get a row of their own: the budget limits
    // the filling, not the number of rows.
    EXPECT_EQ(count(html, "<tr>"), 5001u);
}

}  // namespace
