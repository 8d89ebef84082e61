// The key decoder: byte sequences to key names, across split reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/keys.h"

namespace {

using tui::Key;
using tui::KeyDecoder;

// A key without a name still takes a place in the result, as an empty string.
std::vector<std::string> names(const std::vector<Key>& keys) {
    std::vector<std::string> out;
    for (const auto& k : keys) out.push_back(k.name());
    return out;
}

// Everything `bytes` decodes to, the held-back rest flushed as after a pause.
std::vector<std::string> decode_all(const std::string& bytes) {
    // A fresh decoder, so no bytes held from an earlier case can join these.
    KeyDecoder d;
    auto keys = d.feed(bytes);
    auto rest = d.flush();
    keys.insert(keys.end(), rest.begin(), rest.end());
    return names(keys);
}

struct Case {
    const char* what;
    // A std::string, so that the NUL case can hold its byte: a literal of just \0 would convert to
    // an empty string.
    std::string bytes;
    // {""} is one key that has no name, as for \x1b[3;5~, while {} is no key at all, as for the
    // cut-off \x1b[1;5.
    std::vector<std::string> keys;
};

// A modifier parameter is one plus a sum of 1 for shift, 2 for alt, 4 for ctrl and 8 for meta: in
// \x1b[1;6A, 6 - 1 = 5 is ctrl+shift. In broken UTF-8 a truncated but valid start such as \xe4\xb8
// gives one U+FFFD, while a form no character can have, such as \xed\xa0\x80, gives one per byte.
// Some literals are split because a hex escape takes in every hex digit after it, so \x1b followed
// directly by b would be read as \x1bb.
const std::vector<Case> kCases = {
    {"ascii", "ab", {"a", "b"}},
    {"utf-8, one key per character", "é中😀", {"é", "中", "😀"}},
    {"enter and ctrl+m are CR", "\r", {"enter"}},
    {"ctrl+c", "\x03", {"ctrl+c"}},
    {"ctrl+a and ctrl+z", "\x01\x1a", {"ctrl+a", "ctrl+z"}},
    {"tab", "\t", {"tab"}},
    {"line feed", "\n", {"ctrl+j"}},
    {"backspace is DEL", "\x7f", {"backspace"}},
    {"ctrl+h is BS", "\x08", {"ctrl+h"}},
    {"NUL", std::string(1, '\0'), {"ctrl+@"}},
    {"the codes above 26", "\x1c\x1d\x1e\x1f", {"ctrl+\\", "ctrl+]", "ctrl+^", "ctrl+_"}},
    {"lone esc", "\x1b", {"esc"}},
    {"arrows, CSI", "\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
    {"arrows, SS3", "\x1bOA\x1bOB\x1bOC\x1bOD", {"up", "down", "right", "left"}},
    {"home and end, xterm", "\x1b[H\x1b[F\x1bOH\x1bOF", {"home", "end", "home", "end"}},
    {"home and end, VT220", "\x1b[1~\x1b[4~", {"home", "end"}},
    {"home and end, rxvt", "\x1b[7~\x1b[8~", {"home", "end"}},
    {"insert delete pgup pgdown",
     "\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
     {"insert", "delete", "pgup", "pgdown"}},
    {"shift+tab", "\x1b[Z", {"shift+tab"}},
    {"F1-F4, SS3", "\x1bOP\x1bOQ\x1bOR\x1bOS", {"f1", "f2", "f3", "f4"}},
    {"F1-F4, VT220", "\x1b[11~\x1b[12~\x1b[13~\x1b[14~", {"f1", "f2", "f3", "f4"}},
    {"F5-F12",
     "\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~",
     {"f5", "f6", "f7", "f8", "f9", "f10", "f11", "f12"}},
    {"F1-F5, Linux console", "\x1b[[A\x1b[[E", {"f1", "f5"}},
    {"alt+right, modifier parameter", "\x1b[1;3C", {"alt+right"}},
    {"alt+left, meta parameter", "\x1b[1;9D", {"alt+left"}},
    {"alt+delete", "\x1b[3;3~", {"alt+delete"}},
    {"ctrl and shift arrows",
     "\x1b[1;5C\x1b[1;2D\x1b[1;6A",
     {"ctrl+right", "shift+left", "ctrl+shift+up"}},
    {"alt+ctrl+left", "\x1b[1;7D", {"alt+ctrl+left"}},
    {"modified SS3 F1", "\x1bO3P", {"alt+f1"}},
    {"rxvt shift and ctrl arrows", "\x1b[a\x1bOd", {"shift+up", "ctrl+left"}},
    {"rxvt modified tilde keys", "\x1b[7$\x1b[8^\x1b[3@", {"shift+home", "ctrl+end", ""}},
    {"rxvt alt+arrow, ESC before the sequence", "\x1b\x1b[C", {"alt+right"}},
    {"alt+char",
     "\x1b"
     "b",
     {"alt+b"}},
    {"alt+utf-8 char", "\x1b\xc3\xa9", {"alt+é"}},
    {"alt+enter", "\x1b\r", {"alt+enter"}},
    {"alt+ctrl+c", "\x1b\x03", {"alt+ctrl+c"}},
    {"alt+backspace", "\x1b\x7f", {"alt+backspace"}},
    {"alt+esc", "\x1b\x1b", {"alt+esc"}},
    {"alt+[ on its own", "\x1b[", {"alt+["}},
    {"alt+O on its own", "\x1bO", {"alt+O"}},
    {"a key with modifiers it has no kind for has no name", "\x1b[3;5~", {""}},
    {"the same with alt", "\x1b[3;7~", {""}},
    {"unknown CSI dropped whole", "a\x1b[99~b\x1b[1;2;3xc\x1b[?1;2cd", {"a", "b", "c", "d"}},
    {"unknown SS3 dropped", "\x1bOzq", {"q"}},
    {"unknown Linux console key dropped", "\x1b[[Zq", {"q"}},
    {"CSI broken off by a control character", "\x1b[1;\x03x", {"ctrl+c", "x"}},
    {"cut-off CSI at the end dropped", "\x1b[1;5", {}},
    {"invalid byte",
     "a\xff"
     "b",
     {"a", "\xEF\xBF\xBD", "b"}},
    {"lone continuation byte", "\x80", {"\xEF\xBF\xBD"}},
    {"overlong form", "\xc0\xaf", {"\xEF\xBF\xBD", "\xEF\xBF\xBD"}},
    {"surrogate", "\xed\xa0\x80", {"\xEF\xBF\xBD", "\xEF\xBF\xBD", "\xEF\xBF\xBD"}},
    {"truncated character before ascii",
     "\xe4\xb8"
     "a",
     {"\xEF\xBF\xBD", "a"}},
    {"truncated character at the end", "\xe4\xb8", {"\xEF\xBF\xBD"}},
    {"above U+10FFFF",
     "\xf4\x90\x80\x80",
     {"\xEF\xBF\xBD", "\xEF\xBF\xBD", "\xEF\xBF\xBD", "\xEF\xBF\xBD"}},
    {"pasted text with CR and LF", "hi\r\nyo", {"h", "i", "enter", "ctrl+j", "y", "o"}},
};

TEST(KeyDecoder, DecodesTable) {
    for (const auto& c : kCases) {
        EXPECT_EQ(decode_all(c.bytes), c.keys) << c.what;
    }
}

// Every case again, fed one byte per read: a sequence split over reads
// decodes as if it came whole, and nothing is given out before it is complete.
TEST(KeyDecoder, SplitReadsDecodeLikeWholeOnes) {
    for (const auto& c : kCases) {
        // One decoder for the whole case, since it must carry unfinished bytes from one feed to
        // the next.
        KeyDecoder d;
        std::vector<Key> keys;
        for (char b : c.bytes) {
            auto got = d.feed(std::string(1, b));
            keys.insert(keys.end(), got.begin(), got.end());
        }
        // Flushed only after the last byte: a flush after each one would act as a pause and turn
        // the \x1b of \x1b[A into esc.
        auto rest = d.flush();
        keys.insert(keys.end(), rest.begin(), rest.end());
        EXPECT_EQ(names(keys), c.keys) << c.what;
    }
}

TEST(KeyDecoder, HoldsBackWhatMayContinue) {
    struct Hold {
        std::string bytes;
        bool pending;
    };
    // Bytes are pending while more input could change their meaning: \x1b\x1b may be alt+esc or
    // the start of \x1b\x1b[C, and \xe4\xb8 lacks the third byte of a character.
    for (const auto& h : std::vector<Hold>{{"\x1b", true},
                                           {"\x1b[", true},
                                           {"\x1b[1;3", true},
                                           {"\x1bO", true},
                                           {"\x1b\x1b", true},
                                           {"\xe4\xb8", true},
                                           {"\x1b[C", false},
                                           {"a", false},
                                           {"\x1b"
                                            "a",
                                            false}}) {
        KeyDecoder d;
        d.feed(h.bytes);
        EXPECT_EQ(d.pending(), h.pending) << testing::PrintToString(h.bytes);
    }
}

TEST(KeyDecoder, SequenceCompletedByTheNextRead) {
    KeyDecoder d;
    // Only x comes out; \x1b[1; stays in the decoder.
    EXPECT_TRUE(d.feed("x\x1b[1;").size() == 1);
    // The held bytes and 3C make \x1b[1;3C. The extra parentheses keep the macro from splitting
    // its arguments at the comma inside the braces.
    EXPECT_EQ(names(d.feed("3Cy")), (std::vector<std::string>{"alt+right", "y"}));
    EXPECT_FALSE(d.pending());

    // After a pause the ESC was the Esc key; what comes later is typed text.
    EXPECT_TRUE(d.feed("\x1b").empty());
    EXPECT_EQ(names(d.flush()), std::vector<std::string>{"esc"});
    // Had flush left the ESC behind, these two bytes would complete \x1b[A and come out as up.
    EXPECT_EQ(names(d.feed("[A")), (std::vector<std::string>{"[", "A"}));
}

TEST(KeyDecoder, RunawaySequenceIsNotHeldForever) {
    KeyDecoder d;
    // A thousand parameter digits and no final byte: the decoder has to give up by itself, as no
    // flush follows.
    d.feed("\x1b[" + std::string(1000, '1'));
    EXPECT_FALSE(d.pending());
    // A z can end a CSI sequence, so a decoder still waiting for one would swallow it.
    EXPECT_EQ(names(d.feed("z")), std::vector<std::string>{"z"});
}

TEST(KeyName, EveryKindButUnknownHasAName) {
    // The loop walks the enum by number, so a kind placed before Null or after Unknown is not
    // checked. A kind in between must have a name even with empty text.
    for (int t = static_cast<int>(Key::Type::Null); t < static_cast<int>(Key::Type::Unknown); ++t) {
        Key k{static_cast<Key::Type>(t), "", false};
        EXPECT_FALSE(k.name().empty()) << t;
        k.alt = true;
        EXPECT_EQ(k.name().substr(0, 4), "alt+") << t;
    }
    // Alt adds nothing to an unknown key, so its name stays empty and never becomes a bare "alt+".
    EXPECT_EQ((Key{Key::Type::Unknown, "", false}.name()), "");
    EXPECT_EQ((Key{Key::Type::Unknown, "", true}.name()), "");
    EXPECT_EQ((Key{Key::Type::Runes, "é", true}.name()), "alt+é");
    EXPECT_EQ((Key{Key::Type::Enter, "", true}.name()), "alt+enter");
}

}  // namespace
