// The inline renderer, checked through a small terminal emulator: what stays
// on screen after frames are drawn over each other.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen.h"
#include "tui/renderer.h"

namespace {

using tui::Renderer;
using tuitest::Screen;
using Rows = std::vector<std::string>;

TEST(CutLine, CutsByDisplayWidth) {
    struct Case {
        const char* what;
        std::string line;
        int width;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"fits", "hello", 5, "hello"},
        {"too wide", "hello world", 5, "hello"},
        {"no limit", "hello world", 0, "hello world"},
        {"wide characters count two", "中文字", 5, "中文"},
        {"a wide character never half drawn", "ab中", 3, "ab"},
        {"combining marks count nothing", "e\u0301e\u0301e\u0301x", 3, "e\u0301e\u0301e\u0301"},
        {"marks of a dropped character go with it", "abe\u0301", 2, "ab"},
        {"escape sequences count nothing", "\x1b[7ma\x1b[0mbc", 3, "\x1b[7ma\x1b[0mbc"},
        {"escape sequences after the cut are kept", "a\x1b[7mbcd\x1b[0m", 2, "a\x1b[7mb\x1b[0m"},
        {"OSC kept whole", "\x1b]0;title\ax", 1, "\x1b]0;title\ax"},
        {"256-colour SGR", "\x1b[38;5;240mgrey\x1b[0m", 2, "\x1b[38;5;240mgr\x1b[0m"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tui::cut_line(c.line, c.width), c.want) << c.what;
    }
    EXPECT_EQ(tui::display_width("\x1b[7m中\x1b[0me\u0301!"), 4);
}

// A shell line above the program's output, then frames drawn by `r`.
struct Fixture {
    Screen screen{10, 5};
    Renderer r;
    Fixture() {
        screen.write("$ run\r\n");
        r.resize(10, 5);
        screen.write(tui::kHideCursor);
    }
    void draw(const std::string& frame) { screen.write(r.draw(frame)); }
};

TEST(Renderer, DrawsEachFrameInPlaceOfTheLast) {
    Fixture f;
    f.draw("question?\n> abc\nhelp");
    EXPECT_EQ(f.screen.rows(), (Rows{"$ run", "question?", "> abc", "help", ""}));

    f.draw("q?\n> abcdef\nh");  // shorter and longer lines
    EXPECT_EQ(f.screen.rows(), (Rows{"$ run", "q?", "> abcdef", "h", ""}));

    f.draw("one line");  // fewer lines: the rest erased
    EXPECT_EQ(f.screen.rows(), (Rows{"$ run", "one line", "", "", ""}));
    EXPECT_EQ(f.screen.row(), 1);

    f.draw("a\nb\nc\nd");  // grows downwards
    EXPECT_EQ(f.screen.rows(), (Rows{"$ run", "a", "b", "c", "d"}));
    EXPECT_FALSE(f.screen.cursor_visible());
    EXPECT_TRUE(f.screen.unknown().empty());
}

TEST(Renderer, CutsLinesAtTheWidth) {
    Fixture f;
    f.draw("0123456789abc\n中文中文中文\nx");
    EXPECT_EQ(f.screen.rows(), (Rows{"$ run", "0123456789", "中文中文中", "x", ""}));
    // A line that fills the width keeps its last character when redrawn.
    f.draw("0123456789\ny");
    EXPECT_EQ(f.screen.rows(), (Rows{"$ run", "0123456789", "y", "", ""}));
    EXPECT_TRUE(f.screen.scrolled().empty());
}

TEST(Renderer, TallFrameShowsItsLastLines) {
    Fixture f;
    f.draw("1\n2\n3\n4\n5\n6\n7");
    EXPECT_EQ(f.screen.rows(), (Rows{"3", "4", "5", "6", "7"}));
    f.draw("a\nb\nc\nd\ne\nf\ng");
    EXPECT_EQ(f.screen.rows(), (Rows{"c", "d", "e", "f", "g"}));
    // Only the shell line scrolled away; the frame was never drawn twice.
    EXPECT_EQ(f.screen.scrolled(), (Rows{"$ run"}));
}

TEST(Renderer, DrawsOnlyWhenTheFrameChanged) {
    Renderer r;
    r.resize(10, 5);
    EXPECT_FALSE(r.draw("a\nb").empty());
    EXPECT_EQ(r.draw("a\nb"), "");
    EXPECT_FALSE(r.draw("a\nc").empty());
    EXPECT_EQ(r.draw("a\nc"), "");
    r.resize(10, 5);
    EXPECT_EQ(r.draw("a\nc"), "");
    r.resize(4, 5);  // cutting may differ now
    EXPECT_FALSE(r.draw("a\nc").empty());
}

TEST(Renderer, FinishErasesTheLastLineAndShowsTheCursor) {
    Fixture f;
    f.draw("question?\n> abc\nhelp");
    f.screen.write(f.r.finish("question?\n> abcd\nhelp"));
    EXPECT_EQ(f.screen.rows(), (Rows{"$ run", "question?", "> abcd", "", ""}));
    EXPECT_EQ(f.screen.row(), 3);
    EXPECT_EQ(f.screen.col(), 0);
    EXPECT_TRUE(f.screen.cursor_visible());
    f.screen.write("$ ");
    EXPECT_EQ(f.screen.rows()[3], "$");

    // A one-line final frame leaves nothing of itself.
    Fixture g;
    g.draw("question?\n> abc\nhelp");
    g.screen.write(g.r.finish("Publishing changes..."));
    EXPECT_EQ(g.screen.rows(), (Rows{"$ run", "", "", "", ""}));
    EXPECT_EQ(g.screen.row(), 1);
    EXPECT_TRUE(g.screen.unknown().empty());
}

}  // namespace
