// The one UTF-8 decoder: valid characters, and how ill-formed input turns
// into replacement characters.
#include "utf8/utf8.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

// Checks whole-string decoding against a table of byte strings, and the single-character call
// separately, because a sequence cut off at the end becomes U+FFFD in the first but a length of 0
// in the second.
struct Case {
    const char* name;
    std::string_view bytes;
    std::u32string decoded;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Utf8Decode : public testing::TestWithParam<Case> {};

TEST_P(Utf8Decode, DecodesAsUnicodeRecommends) {
    const Case& c = GetParam();
    EXPECT_EQ(utf8::decode_all(c.bytes), c.decoded);
    EXPECT_EQ(utf8::encode(utf8::decode_all(c.bytes)), utf8::encode(c.decoded));
}

// Literals are split before "a" because the hex escape would otherwise take it as another digit.
// E0 needs A0 to BF next, so E0 80 80 gives three replacements, while E2 82 is a valid start and
// gives one.
const Case kCases[] = {
    {"ascii", "az", U"az"},
    {"two_three_four_bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", U"\u00e9\u20ac\U0001F600"},
    {"lone_continuation",
     "\x80"
     "a",
     U"\uFFFDa"},
    {"broken_off_start_is_one_replacement",
     "\xe2\x82"
     "a",
     U"\uFFFDa"},
    {"overlong_is_one_per_byte", "\xe0\x80\x80", U"\uFFFD\uFFFD\uFFFD"},
    {"surrogate", "\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},
    {"past_the_last_code_point", "\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"cut_off_at_the_end", "a\xf0\x9f\x98", U"a\uFFFD"},
};
// GoogleTest needs each name unique, with only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8Decode, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(Utf8, CutOffStartAsksForMore) {
    auto d = utf8::decode("\xe2\x82");
    EXPECT_EQ(d.length, 0u);
    EXPECT_FALSE(d.valid);
    // The third byte completes the character; the "!" is not counted in the length.
    d = utf8::decode("\xe2\x82\xac!");
    EXPECT_EQ(d.length, 3u);
    EXPECT_EQ(d.cp, U'\u20ac');
}

}  // namespace
