// The status page's own examples, converted as a note is: a whole document
// with the page's options, with the one trailing line feed removed.
#include <gtest/gtest.h>

#include <string>

#include "markdown/markdown.h"

namespace {

std::string fragment(std::string_view note) {
    std::string html = markdown::to_html(note, markdown::Options::page());
    if (!html.empty() && html.back() == '\n') html.pop_back();
    return html;
}

TEST(PageExamples, EveryRowComesOutExactly) {
    struct Row {
        const char* note;
        const char* html;
    };
    const Row rows[] = {
        {"Drinking a tea...", "<p>Drinking a tea&hellip;</p>"},
        {"I'm reading -- slowly", "<p>I&rsquo;m reading &ndash; slowly</p>"},
        {"tea --- then cake", "<p>tea &mdash; then cake</p>"},
        {"Tea (tm) and cake (c)", "<p>Tea &trade; and cake &copy;</p>"},
        {"1/2 done, 2023/11/20", "<p><sup>1</sup>&frasl;<sub>2</sub> done, 2023/11/20</p>"},
        {"*really* **very** ~~not~~",
         "<p><em>really</em> <strong>very</strong> <del>not</del></p>"},
        {"snake_case_name", "<p>snake_case_name</p>"},
        {"# Plans", "<h1>Plans</h1>"},
        {"#Plans", "<p>#Plans</p>"},
        {"a < b & c", "<p>a &lt; b &amp; c</p>"},
        {"<b>tea</b> time", "<p><b>tea</b> time</p>"},
        // And the cases spelt out beside the table.
        {"Paid $5 and $10", "<p>Paid <span class=\"math inline\">\\(5 and \\)</span>10</p>"},
        {"10/11", "<p><sup>10</sup>&frasl;<sub>11</sub></p>"},
        {"a  \nb", "<p>a<br>\nb</p>"},
        {"a\\\nb ![i](/p.png)", "<p>a<br>\nb <img src=\"/p.png\" alt=\"i\"></p>"},
        {"see https://example.org/x, then",
         "<p>see <a href=\"https://example.org/x\">https://example.org/x</a>, then</p>"},
    };
    for (const auto& row : rows) EXPECT_EQ(fragment(row.note), row.html) << row.note;
}

// A bare address begins after anything that cannot belong to a scheme name,
// ends where it always did, and keeps the quotes around it curly.
TEST(PageExamples, BareAddressesAfterQuotesAndBrackets) {
    auto link = [](std::string_view a) {
        return "<a href=\"" + std::string(a) + "\">" + std::string(a) + "</a>";
    };
    const std::string ab = link("http://a.b");
    const std::pair<const char*, std::string> rows[] = {
        {"see \"http://a.b/c\" or 'https://d.e'", "see &ldquo;" + link("http://a.b/c") +
                                                      "&rdquo; or &lsquo;" + link("https://d.e") +
                                                      "&rsquo;"},
        {"\"HTTPS://A.B\".", "&ldquo;" + link("HTTPS://A.B") + "&rdquo;."},
        {"\"http://a.b.\"", "&ldquo;" + ab + ".&rdquo;"},
        {"**\"http://a.b\"**", "<strong>&ldquo;" + ab + "&rdquo;</strong>"},
        {"x [http://a.b] y", "x [" + ab + "] y"},
        {"{http://a.b}", "{" + ab + "}"},
        {"url=http://a.b", "url=" + ab},
        {"see:http://a.b", "see:" + ab},
        {"a/http://a.b", "a/" + ab},
        {"a-http://a.b", "a-" + ab},
        {"a---http://a.b", "a&mdash;" + ab},
        {"a\u2014http://a.b", "a\u2014" + ab},
        {"\u00abhttp://a.b\u00bb", "\u00ab" + ab + "\u00bb"},
        {"\u201chttp://a.b\u201d", "\u201c" + ab + "\u201d"},
        {"\u2018http://a.b\u2019", "\u2018" + ab + "\u2019"},
        {"\\\"http://a.b", "&quot;" + ab},
        {"&quot;http://a.b&quot;", "&quot;" + ab + "&quot;"},
        // Brackets and parentheses that belong to the address stay in it.
        {"(http://a.b/[c]{d})", "(<a href=\"http://a.b/%5Bc%5D%7Bd%7D\">http://a.b/[c]{d}</a>)"},
        // Never a link inside a link, a code span or raw HTML.
        {"[see \"http://a.b\"](http://c.d)",
         "<a href=\"http://c.d\">see &ldquo;http://a.b&rdquo;</a>"},
        {"`\"http://a.b\"`", "<code>&quot;http://a.b&quot;</code>"},
        {"<span title=\"http://a.b\">t</span>", "<span title=\"http://a.b\">t</span>"},
        // A scheme glued to a word or a number is part of it.
        {"xhttp://a.b 1http://a.b Xmailto:a@b &#97;http://a.b",
         "xhttp://a.b 1http://a.b Xmailto:a@b ahttp://a.b"},
    };
    for (const auto& [note, html] : rows) EXPECT_EQ(fragment(note), "<p>" + html + "</p>") << note;
}

TEST(PageExamples, QuotesPairWithinOneNoteOnly) {
    // An unmatched quote in one note changes nothing in the next.
    EXPECT_EQ(fragment("He said \"no"), "<p>He said &ldquo;no</p>");
    EXPECT_EQ(fragment("\"yes\" she said"), "<p>&ldquo;yes&rdquo; she said</p>");
}

}  // namespace
