// The note record's compact text: every kind of text comes back byte for byte.
#include "model.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(CompactText, KeepsEveryTextByteForByte) {
    const std::string cases[] = {
        "",
        "2023-12-04",  // packed into the word
        "0001-01-01",
        "9999-12-31",
        "2023-12-0x",  // one character short of a date
        "2023/12/04",
        "2023-12-045",
        "10000-01-01",
        "a",
        std::string("nul\0inside", 10),
        std::string(70000, 'x'),
    };
    for (const std::string& s : cases) {
        CompactText t(s);
        CompactText::Blocks blocks;
        CompactText in_block(s, blocks);
        EXPECT_TRUE(in_block == t);
        EXPECT_EQ(in_block.size(), s.size());
        EXPECT_EQ(t.str(), s);
        EXPECT_EQ(t.size(), s.size());
        EXPECT_EQ(t.empty(), s.empty());
        EXPECT_TRUE(t == s);
        std::string scratch;
        EXPECT_EQ(t.view(scratch), s);
        CompactText copy = t;
        EXPECT_EQ(copy.str(), s);
        EXPECT_TRUE(copy == t);
        CompactText moved = std::move(copy);
        EXPECT_EQ(moved.str(), s);
        EXPECT_TRUE(copy.empty());
        copy = moved;
        EXPECT_EQ(copy.str(), s);
    }
}

// Texts put side by side in blocks outlive the Blocks that made them and
// each other: a block goes with the last text in it, copies included.
TEST(CompactText, TextsInBlocksLiveAsLongAsTheirLastCopy) {
    std::vector<std::string> texts;
    for (int i = 0; i < 30000; ++i) texts.push_back(std::to_string(i) + std::string(i % 300, 'x'));
    texts.push_back(std::string(3 << 20, 'y'));  // longer than a block
    std::vector<CompactText> made, copies;
    {
        CompactText::Blocks blocks;
        for (const std::string& t : texts) made.emplace_back(t, blocks);
    }
    for (std::size_t i = 0; i < texts.size(); i += 2) copies.push_back(made[i]);
    made.clear();
    for (std::size_t i = 0; i < copies.size(); ++i) ASSERT_EQ(copies[i].str(), texts[2 * i]);
    std::vector<CompactText> moved = std::move(copies);
    moved.resize(moved.size() / 2);
    for (std::size_t i = 0; i < moved.size(); ++i) ASSERT_TRUE(moved[i] == texts[2 * i]);
}

TEST(CompactText, DifferentTextsDiffer) {
    const char* texts[] = {"", "2023-12-04", "2023-12-05", "2023-12-0x", "note", "notes"};
    // All 36 pairs are compared, each text with itself included, and std::string gives the
    // expected answer.
    for (const char* a : texts)
        for (const char* b : texts)
            EXPECT_EQ(CompactText(a) == CompactText(b), std::string(a) == b) << a << " / " << b;
}

TEST(GitMessage, ReadsAsTheTextItWasMadeOf) {
    const gitMessage note{"2023-12-04", "*more* tea"};
    EXPECT_EQ(note.Date, "2023-12-04");
    EXPECT_EQ(note.Message, std::string("*more* tea"));
    EXPECT_EQ(note.Message.substr(0, 6), "*more*");
    EXPECT_EQ(note, (gitMessage{"2023-12-04", "*more* tea"}));
    EXPECT_FALSE(note == (gitMessage{"2023-12-05", "*more* tea"}));
}

}  // namespace
