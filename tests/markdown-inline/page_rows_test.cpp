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

TEST(PageExamples, QuotesPairWithinOneNoteOnly) {
    // An unmatched quote in one note changes nothing in the next.
    EXPECT_EQ(fragment("He said \"no"), "<p>He said &ldquo;no</p>");
    EXPECT_EQ(fragment("\"yes\" she said"), "<p>&ldquo;yes&rdquo; she said</p>");
}

}  // namespace
