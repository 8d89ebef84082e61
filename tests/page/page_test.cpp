// The status page: the exact document, each note converted on its own, the
// state left as it was.
#include "page.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "markdown/markdown.h"
#include "page_examples.h"
#include "support.h"

namespace {

const std::string kGoldenDir = PAGE_GOLDEN_DIR;

std::string golden(const std::string& name) {
    return testsupport::read_file(kGoldenDir + "/" + name);
}

model state(std::string username, gitMessages messages) {
    model m;
    m.username = std::move(username);
    m.gitMessages = std::move(messages);
    return m;
}

std::string render(const model& m) {
    auto page = generateHtml(m);
    if (!page) {
        ADD_FAILURE() << page.error().text;
        return "";
    }
    return *page;
}

// The hand-written empty page with the author and the list items put in, one
// item per line as the page lays them out.
std::string page_with(const std::string& author, const std::vector<std::string>& items) {
    std::string page = golden("empty.html");
    const std::string author_meta = "<meta content=\"tiksa\" name=\"author\">";
    const std::string empty_list = "\t\t<ul>\n\t\t\t\n\t\t</ul>\n";
    size_t at = page.find(author_meta);
    size_t list_at = page.find(empty_list);
    if (at == std::string::npos || list_at == std::string::npos) {
        ADD_FAILURE() << "empty.html lacks the author meta element or the empty list";
        return "";
    }
    std::string list = "\t\t<ul>\n\t\t\t";
    for (const std::string& item : items) list += "\n\t\t\t\t" + item + "\n\t\t\t";
    list += "\n\t\t</ul>\n";
    page.replace(list_at, empty_list.size(), list);
    page.replace(at, author_meta.size(), "<meta content=\"" + author + "\" name=\"author\">");
    return page;
}

// Pages too long for a diff: where they first differ, with what follows.
void expect_same_page(const std::string& actual, const std::string& expected) {
    if (actual == expected) return;
    size_t at = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end())
                    .first -
                actual.begin();
    ADD_FAILURE() << "the pages differ from byte " << at << " (of " << actual.size() << " and "
                  << expected.size() << ")\n  actual:   " << actual.substr(at, 80)
                  << "\n  expected: " << expected.substr(at, 80);
}

std::string item(const std::string& date, const std::string& fragment) {
    return "<li><time>" + date + "</time>" + fragment + "</li>";
}

TEST(PageGolden, NoEntries) {
    EXPECT_EQ(render(state("tiksa", {})), golden("empty.html"));
}

TEST(PageGolden, OneEntry) {
    EXPECT_EQ(render(state("tiksa", {{"2023-12-04", "Drinking a tea..."}})), golden("one.html"));
}

TEST(PageGolden, SeveralEntriesInListOrderAndTheStateUntouched) {
    const gitMessages notes = {
        {"2023-12-06", "I'm reading -- slowly"},
        {"2023-12-05", "# Plans"},
        {"2023-12-05", ""},
        {"2023-12-04", "a < b & c"},
    };
    const model m = state("Tom & Jerry", notes);
    const std::string first = render(m);
    EXPECT_EQ(first, golden("several.html"));
    EXPECT_EQ(m.gitMessages, notes);
    EXPECT_EQ(m.username, "Tom & Jerry");
    // Nothing carries over from one call to the next.
    EXPECT_EQ(render(m), first);
}

// The page is written in batches of notes, and a long journal in parts
// converted side by side; across their edges it is the same document, every
// note once and in order, quotes and heading ids kept to their own note.
TEST(PageGolden, ManyEntriesAreListedInOrderAcrossBatchesAndParts) {
    gitMessages notes;
    std::vector<std::string> items;
    for (int i = 0; i < 2500; ++i) {
        notes.push_back({"2023-12-04", "note *" + std::to_string(i) + "*"});
        items.push_back(item("2023-12-04", "<p>note <em>" + std::to_string(i) + "</em></p>"));
    }
    expect_same_page(render(state("tiksa", notes)), page_with("tiksa", items));
    for (int i = 2500; i < 40000; ++i) {
        if (i % 3 == 0) {
            notes.push_back({"2023-12-05", "# Plans {#plans}"});
            items.push_back(item("2023-12-05", "<h1 id=\"plans\">Plans</h1>"));
        } else {
            notes.push_back({"2023-12-05", "He said \"open " + std::to_string(i)});
            items.push_back(
                item("2023-12-05", "<p>He said &ldquo;open " + std::to_string(i) + "</p>"));
        }
    }
    expect_same_page(render(state("tiksa", notes)), page_with("tiksa", items));
}

TEST(PageEntries, EachTextBecomesItsFragment) {
    std::vector<testsupport::PageExample> cases(std::begin(testsupport::kPageExamples),
                                                std::end(testsupport::kPageExamples));
    cases.push_back({"", ""});
    for (const auto& c : cases) {
        EXPECT_EQ(render(state("tiksa", {{"2023-12-04", c.note}})),
                  page_with("tiksa", {item("2023-12-04", c.html)}))
            << "entry text: " << c.note;
    }
}

TEST(PageEntries, TwoParagraphsKeepTheirInnerLineFeed) {
    EXPECT_EQ(render(state("tiksa", {{"2023-12-04", "Tea first.\n\nThen cake."}})),
              page_with("tiksa", {item("2023-12-04", "<p>Tea first.</p>\n<p>Then cake.</p>")}));
}

TEST(PageEntries, OnlyOneTrailingLineFeedIsRemoved) {
    // A raw HTML block left open runs to the end of the note, blank lines and
    // all, so its fragment ends in more than one line feed.
    for (const std::string text : {"<pre>\n\n", "<pre>\ntea\n\n\n"}) {
        std::string fragment = markdown::to_html(text, markdown::Options::page());
        if (!fragment.ends_with("\n\n"))
            GTEST_SKIP() << "the converter no longer ends this fragment with two line feeds: "
                         << fragment;
        fragment.pop_back();
        EXPECT_EQ(render(state("tiksa", {{"2023-12-04", text}})),
                  page_with("tiksa", {item("2023-12-04", fragment)}))
            << "entry text: " << text;
    }
}

TEST(PageEntries, AnUnmatchedQuoteStaysInItsOwnEntry) {
    const model m =
        state("tiksa", {{"2023-12-05", "He said \"maybe"}, {"2023-12-04", "\"tea\" time"}});
    EXPECT_EQ(render(m), page_with("tiksa", {item("2023-12-05", "<p>He said &ldquo;maybe</p>"),
                                             item("2023-12-04", "<p>&ldquo;tea&rdquo; time</p>")}));
}

TEST(PageEntries, HeadingIdsAreUniqueWithinOneEntryOnly) {
    const model m =
        state("tiksa", {{"2023-12-05", "# Plans {#plans}"}, {"2023-12-04", "# Plans {#plans}"}});
    EXPECT_EQ(render(m), page_with("tiksa", {item("2023-12-05", "<h1 id=\"plans\">Plans</h1>"),
                                             item("2023-12-04", "<h1 id=\"plans\">Plans</h1>")}));
}

TEST(PageEntries, TheLoginNameIsWrittenUnescaped) {
    EXPECT_EQ(render(state("a&b <c> \"d\"", {})), page_with("a&b <c> \"d\"", {}));
}

}  // namespace
