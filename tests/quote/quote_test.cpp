// Quoting for messages, against what Go's %q gives; and for a shell, against
// what sh makes of it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quote/quote.h"
#include "support.h"

namespace {

TEST(Quote, EscapesLikeGo) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", R"("")"},
        {"maybe", R"("maybe")"},
        {"a b~", R"("a b~")"},
        {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\0\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // U+FFFD itself is a symbol
        {"\xc2\x85", R"("\u0085")"},              // C1 control
        {"\xc2\xa0", R"("\u00a0")"},              // no-break space
        {"\xe2\x80\x8b", R"("\u200b")"},          // zero width space (format)
        {"\xee\x80\x80", R"("\ue000")"},          // private use
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (format)
        {"\xff", R"("\xff")"},
        {"a\xc3", R"("a\xc3")"},                        // cut short at the end
        {"\xe2\x82z", R"("\xe2\x82z")"},                // cut short before a letter
        {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
        {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
        {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(quote::text(in), want) << want;
}

TEST(QuoteShell, SingleQuotesAndTheStandardEscape) {
    struct Case {
        std::string_view in, want;
    };
    const Case cases[] = {
        {"www", "'www'"},
        {"", "''"},
        {"~/my dir/$HOME;`x`\\", "'~/my dir/$HOME;`x`\\'"},
        {"it's", "'it'\\''s'"},
        {"'", "''\\'''"},
    };
    for (const Case& c : cases) EXPECT_EQ(quote::shell(c.in), c.want) << c.in;
    // What a shell makes of it is the text itself.
    std::string tricky = "a'b\"c $(echo no) '\\''";
    EXPECT_EQ(testsupport::sh("printf %s " + quote::shell(tricky)), tricky);
}

}  // namespace
