// SHA-1 against the published test vectors, and fed in pieces that cross
// its 64-byte blocks.
#include "sha1/sha1.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Compares digests as lowercase hex text, high half of each byte first, so a mismatch prints
// readably. The first test ties one-shot hashing to known strings; the second only compares the
// incremental Hasher with the one-shot function, so it relies on the first.
std::string hex(const sha1::Digest& d) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0xf];
    }
    return out;
}

TEST(Sha1, PublishedVectors) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        // A git object: the empty tree.
        {std::string("tree 0\0", 7), "4b825dc642cb6eb9a060e54bf8d69288fbee4904"},
    };
    for (const Case& c : cases) EXPECT_EQ(hex(sha1::of(c.input)), c.digest) << c.input.size();
}

TEST(Sha1, PiecesGiveTheDigestOfTheWhole) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += char('a' + i % 26);
    // 63 leaves the first block one byte short, 64 fills it and 65 carries one byte over; 0 makes
    // the first piece empty.
    for (std::size_t cut : {0, 1, 55, 56, 63, 64, 65, 128, 299}) {
        sha1::Hasher h;
        h.update(text.substr(0, cut)).update(text.substr(cut));
        EXPECT_EQ(h.finish(), sha1::of(text)) << cut;
    }
}

}  // namespace
