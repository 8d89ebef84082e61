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

TEST(PageExamples, QuotesPairWithinOneNoteOnly) {
    // An unmatched quote in one note changes nothing in the next.
    EXPECT_EQ(fragment("He said \"no"), "<p>He said &ldquo;no</p>");
    EXPECT_EQ(fragment("\"yes\" she said"), "<p>&ldquo;yes&rdquo; she said</p>");
}

}  // namespace
