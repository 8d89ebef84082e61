// The status page's own examples, converted as a note is: a whole document
// with the page's options, with the one trailing line feed removed.
#include <gtest/gtest.h>

#include <string>

#include "markdown/markdown.h"
#include "page_examples.h"

namespace {

std::string fragment(std::string_view note) {
    std::string html = markdown::to_html(note, markdown::Options::page());
    if (!html.empty() && html.back() == '\n') html.pop_back();
    return html;
}

TEST(PageExamples, EveryRowComesOutExactly) {
    for (const auto& row : testsupport::kPageExamples)
        EXPECT_EQ(fragment(row.note), row.html) << row.note;
    // And the cases spelt out beside the table.
    const testsupport::PageExample more[] = {
        {"a  \nb", "<p>a<br>\nb</p>"},
        {"a\\\nb ![i](/p.png)", "<p>a<br>\nb <img src=\"/p.png\" alt=\"i\"></p>"},
        {"see https://example.org/x, then",
         "<p>see <a href=\"https://example.org/x\">https://example.org/x</a>, then</p>"},
    };
    for (const auto& row : more) EXPECT_EQ(fragment(row.note), row.html) << row.note;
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

// Unicode white space ends a bare address as ASCII white space does: French
// spacing around it, a narrow or ideographic space after it. Other
// characters beyond ASCII stay in it.
TEST(PageExamples, UnicodeWhiteSpaceEndsABareAddress) {
    const std::string ab = "<a href=\"http://a.b\">http://a.b</a>";
    const std::pair<const char*, std::string> rows[] = {
        {"\u00ab\u00a0http://a.b\u00a0\u00bb", "\u00ab\u00a0" + ab + "\u00a0\u00bb"},
        {"http://a.b\u202f!", ab + "\u202f!"},
        {"http://a.b\u3000next", ab + "\u3000next"},
        {"http://a.b.\u2003x", ab + ".\u2003x"},
        {"(http://a.b)\u00a0;", "(" + ab + ")\u00a0;"},
        {"http://a.b/caf\u00e9\u00a0x",
         "<a href=\"http://a.b/caf%C3%A9\">http://a.b/caf\u00e9</a>\u00a0x"},
        {"http://a.b/\u00a0", "<a href=\"http://a.b/\">http://a.b/</a>\u00a0"},
    };
    for (const auto& [note, html] : rows) EXPECT_EQ(fragment(note), "<p>" + html + "</p>") << note;
}

TEST(PageExamples, QuotesPairWithinOneNoteOnly) {
    // An unmatched quote in one note changes nothing in the next.
    EXPECT_EQ(fragment("He said \"no"), "<p>He said &ldquo;no</p>");
    EXPECT_EQ(fragment("\"yes\" she said"), "<p>&ldquo;yes&rdquo; she said</p>");
}

}  // namespace
