// The text-input widget: editing keys, cleaning, paste, drawing and blinking.
#include "tui/textinput.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <string>

#include "support.h"
#include "testkeys.h"

using testkeys::press;
using tui::TextInput;

namespace {

// A focused widget holding `text`, where '|' marks the cursor.
TextInput with_text(const std::string& marked) {
    // The string must contain a bar: without one, find() gives npos and erase() throws
    // std::out_of_range.
    std::size_t bar = marked.find('|');
    std::string text = marked;
    text.erase(bar, 1);
    TextInput w;
    w.focus();
    w.set_value(text);
    // Starting from home makes the result independent of where set_value() leaves the cursor.
    w = w.update(press("home")).first;
    // The cursor counts code points; step over the UTF-8 bytes before the bar.
    for (std::size_t i = 0; i < bar; ++i)
        if ((static_cast<unsigned char>(marked[i]) & 0xC0) != 0x80)
            w = w.update(press("right")).first;
    return w;
}

// The widget's text with '|' at the cursor.
std::string marked(const TextInput& w) {
    // position() counts code points but insert() needs a byte offset, so each pass steps over one
    // lead byte and its continuation bytes. In "日本|語" position 2 becomes byte 6.
    std::string v = w.value();
    std::size_t byte = 0;
    for (std::size_t cp = 0; cp < w.position(); ++cp) {
        ++byte;
        while (byte < v.size() && (static_cast<unsigned char>(v[byte]) & 0xC0) == 0x80) ++byte;
    }
    return v.insert(byte, "|");
}

// Both states carry the cursor as '|', so one comparison checks text and position together.
// GoogleTest finds PrintTo by argument-dependent lookup and uses it to show a failing case as
// readable text.
struct EditCase {
    std::string before;
    std::string key;
    std::string after;
    friend void PrintTo(const EditCase& c, std::ostream* os) {
        *os << '"' << c.before << "\" + " << c.key << " -> \"" << c.after << '"';
    }
};

class Editing : public testing::TestWithParam<EditCase> {};

// GoogleTest needs unique names within an instantiation, and several cases share a key such as
// ctrl+w, so the index is passed along with the key.
std::string edit_case_name(const testing::TestParamInfo<EditCase>& info) {
    return testsupport::case_name(info.index, info.param.key);
}

TEST_P(Editing, KeyChangesTextAndCursor) {
    const EditCase& c = GetParam();
    TextInput w = with_text(c.before);
    // Confirms the starting state first; with the cursor elsewhere, the next check would say
    // nothing about the key.
    ASSERT_EQ(marked(w), c.before);
    EXPECT_EQ(marked(w.update(press(c.key)).first), c.after) << c.before << " + " << c.key;
}

// The word cases fix one rule for both directions: blanks next to the cursor are skipped first,
// then the word. So ctrl+w or alt+backspace at the end of "foo bar  " leaves "foo ", and alt+d
// after "foo" in "foo bar baz" removes " bar". A cursor inside a word affects only the part on the
// side the key works towards. At either end of the text, a key with nothing to cross or delete
// changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Bindings, Editing,
    testing::Values(
        EditCase{"ab|c", "right", "abc|"}, EditCase{"abc|", "right", "abc|"},
        EditCase{"a|bc", "ctrl+f", "ab|c"}, EditCase{"a|bc", "left", "|abc"},
        EditCase{"|abc", "left", "|abc"}, EditCase{"ab|c", "ctrl+b", "a|bc"},
        EditCase{"|foo bar", "alt+right", "foo| bar"}, EditCase{"foo| bar", "alt+f", "foo bar|"},
        EditCase{"fo|o  bar", "alt+f", "foo|  bar"}, EditCase{"foo bar|", "alt+f", "foo bar|"},
        EditCase{"foo bar|", "alt+left", "foo |bar"}, EditCase{"foo |bar", "alt+b", "|foo bar"},
        EditCase{"foo  ba|r", "alt+b", "foo  |bar"}, EditCase{"|foo", "alt+b", "|foo"},
        EditCase{"foo bar|", "ctrl+w", "foo |"}, EditCase{"foo bar  |", "alt+backspace", "foo |"},
        EditCase{"foo ba|r", "ctrl+w", "foo |r"}, EditCase{"|foo", "ctrl+w", "|foo"},
        EditCase{"foo| bar baz", "alt+d", "foo| baz"}, EditCase{"|foo bar", "alt+delete", "| bar"},
        EditCase{"f|oo bar", "alt+d", "f| bar"}, EditCase{"foo|", "alt+d", "foo|"},
        EditCase{"foo| bar", "ctrl+k", "foo|"}, EditCase{"foo| bar", "ctrl+u", "| bar"},
        EditCase{"ab|c", "backspace", "a|c"}, EditCase{"|abc", "backspace", "|abc"},
        EditCase{"ab|c", "ctrl+h", "a|c"}, EditCase{"a|bc", "delete", "a|c"},
        EditCase{"abc|", "delete", "abc|"}, EditCase{"a|bc", "ctrl+d", "a|c"},
        EditCase{"ab|c", "home", "|abc"}, EditCase{"ab|c", "ctrl+a", "|abc"},
        EditCase{"a|bc", "end", "abc|"}, EditCase{"a|bc", "ctrl+e", "abc|"},
        // The cursor counts characters, not bytes.
        EditCase{"日本|語", "backspace", "日|語"}, EditCase{"é|x", "left", "|éx"},
        EditCase{"a b|\u3000c", "alt+f", "a b\u3000c|"}),
    edit_case_name);

INSTANTIATE_TEST_SUITE_P(
    Typing, Editing,
    testing::Values(EditCase{"ab|", "x", "abx|"}, EditCase{"a|b", "é", "aé|b"},
                    EditCase{"a|b", "alt+x", "ax|b"},  // Alt with characters still inserts them
                    EditCase{"a|b", "alt+enter", "a|b"}, EditCase{"a|b", "alt+ctrl+c", "a|b"},
                    // Keys without characters change nothing.
                    EditCase{"a|b", "tab", "a|b"}, EditCase{"a|b", "esc", "a|b"},
                    EditCase{"a|b", "up", "a|b"}, EditCase{"a|b", "down", "a|b"},
                    EditCase{"a|b", "f1", "a|b"}, EditCase{"a|b", "ctrl+x", "a|b"},
                    EditCase{"a|b", "unknown", "a|b"}, EditCase{"a|b", "alt+unknown", "a|b"},
                    // Typed characters are text even when they spell a key's name.
                    EditCase{"a|b", "text:left", "aleft|b"},
                    EditCase{"|", "text:ctrl+u", "ctrl+u|"}),
    edit_case_name);

// Tab, CR and LF each become a space, while other controls and U+FFFD vanish. Only the ESC byte of
// an escape sequence is dropped, which is why "[A" remains.
TEST(TextInput, TypedCharactersAreCleaned) {
    struct Case {
        std::string typed, value;
    } cases[] = {
        {"a\tb", "a b"},
        {"a\rb\nc", "a b c"},
        {"\x01\x1b[A\x7f", "[A"},
        {"x\xc2\x85y", "xy"},          // U+0085, a C1 control
        {"x\xc2\xa0y", "x\xc2\xa0y"},  // U+00A0 is no control
        {"x\xef\xbf\xbdy", "xy"},      // U+FFFD
        {"x\xff\xc3y", "xy"},          // broken UTF-8 becomes U+FFFD, then goes
    };
    for (const auto& c : cases) {
        TextInput w;
        w.focus();
        tui::Key k;
        // Filling the key directly lets control bytes and broken UTF-8 reach the widget without
        // passing through press().
        k.runes = c.typed;
        w = w.update(std::make_shared<const tui::KeyMsg>(k)).first;
        EXPECT_EQ(w.value(), c.value) << testing::PrintToString(c.typed);
        // The position is in code points, so it cannot be compared with the byte length: "x",
        // U+00A0, "y" take four bytes but put the cursor at 3.
        EXPECT_EQ(w.position(), tui::clean_text(c.value).size());
    }
}

TEST(TextInput, PastedTextIsCleanedAndInsertedAtCursor) {
    TextInput w = with_text("ab|cd");
    w = w.update(std::make_shared<const tui::ClipboardMsg>("one\ttwo\r\nthree\x07")).first;
    // CR and LF are replaced separately, hence the two spaces before "three"; the bell is dropped.
    // The cursor ends after the inserted text.
    EXPECT_EQ(marked(w), "abone two  three|cd");
}

// Clipboard text is refused as well as keys, so a paste that arrives after the focus has gone
// leaves the text alone.
TEST(TextInput, UnfocusedWidgetEditsNothing) {
    TextInput w = with_text("ab|");
    w.blur();
    EXPECT_EQ(marked(w.update(press("x")).first), "ab|");
    EXPECT_EQ(marked(w.update(press("backspace")).first), "ab|");
    EXPECT_EQ(marked(w.update(std::make_shared<const tui::ClipboardMsg>("zz")).first), "ab|");
}

// At the end of the text the cursor is a reversed space; elsewhere it covers the whole character
// under it, so all three bytes of 日 stay between the two escape sequences.
TEST(TextInput, ViewDrawsPromptTextAndReverseVideoCursor) {
    EXPECT_EQ(with_text("ab|").view(), "> ab\x1b[7m \x1b[0m");
    EXPECT_EQ(with_text("a|bc").view(), "> a\x1b[7mb\x1b[0mc");
    EXPECT_EQ(with_text("|日本").view(), "> \x1b[7m日\x1b[0m本");
}

TEST(TextInput, PlaceholderShowsWhileEmptyWithCursorOnItsFirstCharacter) {
    TextInput w;
    w.set_placeholder("Drinking a tea...");
    w.focus();
    const std::string placeholder = "> \x1b[7mD\x1b[0m\x1b[38;5;240mrinking a tea...\x1b[0m";
    EXPECT_EQ(w.view(), placeholder);

    w = w.update(press("x")).first;
    EXPECT_EQ(w.view(), "> x\x1b[7m \x1b[0m");
    w = w.update(press("backspace")).first;
    EXPECT_EQ(w.view(), placeholder);

    TextInput one;
    one.set_placeholder("é");
    one.focus();
    // With a single character the cursor covers the entire placeholder, and no empty grey section
    // may follow it.
    EXPECT_EQ(one.view(), "> \x1b[7mé\x1b[0m");
}

// Runs a blink timer's command: 530 ms for the current timer.
tui::MsgPtr tick_of(const tui::Cmd& cmd) {
    EXPECT_TRUE(cmd);
    // A failed EXPECT does not leave the function, so an empty command must still be kept from
    // being called.
    return cmd ? cmd() : nullptr;
}

TEST(TextInput, CurrentTimerTogglesCursorAndTicksOfSupersededTimersAreIgnored) {
    TextInput w = with_text("ab|");
    tui::Cmd timer = w.focus();
    // The tick has to be obtained before the cursor moves below: once superseded, a timer's
    // command returns null, as SupersededTimerYieldsNoEvent checks.
    tui::MsgPtr tick = tick_of(timer);
    ASSERT_TRUE(dynamic_cast<const tui::BlinkMsg*>(tick.get()));

    auto [hidden, next] = w.update(tick);
    EXPECT_FALSE(hidden.cursor_visible());
    EXPECT_TRUE(next) << "a toggle starts the next timer";
    // A hidden cursor at the end still takes up its space, only without reverse video, so the line
    // keeps its width while blinking.
    EXPECT_EQ(hidden.view(), "> ab ");

    // A key that moves the cursor restarts the timer, so the older tick no
    // longer counts.
    auto [moved, restart] = w.update(press("left"));
    EXPECT_TRUE(restart);
    auto [same, none] = moved.update(tick);
    EXPECT_TRUE(same.cursor_visible());
    EXPECT_FALSE(none);

    // And so does focusing again.
    TextInput refocused = w;
    refocused.focus();
    EXPECT_TRUE(refocused.update(tick).first.cursor_visible());

    // Another widget's ticks never count.
    TextInput other = with_text("ab|");
    // This widget has gone through the same calls as w, so a tick matched merely by how many
    // timers had been started would wrongly toggle it.
    other.focus();
    EXPECT_TRUE(other.update(tick).first.cursor_visible());
}

TEST(TextInput, SupersededTimerYieldsNoEvent) {
    TextInput w = with_text("ab|");
    tui::Cmd old_timer = w.focus();
    // Moving the cursor starts a new timer, but the old command can still be run afterwards; it
    // must then return null instead of a tick.
    w = w.update(press("left")).first;
    EXPECT_EQ(old_timer(), nullptr);
}

// blink() is called without a widget, so its message cannot be meant for a particular one; the
// focus decides whether a widget answers it with a timer.
TEST(TextInput, InitialBlinkStartsTimerOnlyWhenFocused) {
    tui::MsgPtr initial = TextInput::blink()();
    ASSERT_TRUE(dynamic_cast<const tui::InitialBlinkMsg*>(initial.get()));
    TextInput w;
    EXPECT_FALSE(w.update(initial).second);
    w.focus();
    EXPECT_TRUE(w.update(initial).second);
}

// What counts is the cursor's position, not whether the text changed: delete turns "a|b" into "a|"
// with the cursor still at 1, while typing x moves it to 2.
TEST(TextInput, KeysThatKeepTheCursorStartNoTimer) {
    EXPECT_FALSE(with_text("a|b").update(press("delete")).second);
    EXPECT_FALSE(with_text("a|b").update(press("up")).second);
    EXPECT_TRUE(with_text("a|b").update(press("x")).second);
    EXPECT_TRUE(with_text("a|b").update(press("right")).second);
}

// The clipboard commands are looked up on PATH; these tests put fakes first.
class Clipboard : public testing::Test {
  protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        // The value is copied because the pointer from getenv may not survive the setenv that
        // follows. PATH then holds only the temporary directory, so a clipboard program installed
        // on the machine cannot answer in place of a fake.
        saved_path_ = path ? path : "";
        ::setenv("PATH", dir_.str().c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

    // The interpreter is given by absolute path, so the script starts although PATH holds no
    // shell. The mode matters too: without the execute bit the file does not count as a command.
    void fake(const std::string& name, const std::string& body) {
        auto file = dir_.path() / name;
        testsupport::write_file(file, "#!/bin/sh\n" + body + "\n");
        ::chmod(file.c_str(), 0755);
    }

    // Runs the command that ctrl+v yields and returns its message. Nothing is inserted until a
    // caller passes that message to update().
    tui::MsgPtr paste() {
        TextInput w = with_text("|");
        tui::Cmd cmd = w.update(press("ctrl+v")).second;
        EXPECT_TRUE(cmd);
        return cmd ? cmd() : nullptr;
    }

    // dynamic_cast of a null pointer gives null, so a missing message is reported as text here
    // instead of crashing the test.
    std::string error_of(const tui::MsgPtr& msg) {
        auto err = dynamic_cast<const tui::ErrorMsg*>(msg.get());
        return err ? err->error() : "(no error event)";
    }

    testsupport::TempDir dir_;
    std::string saved_path_;
};

TEST_F(Clipboard, TextOfTheCommandFoundOnPathIsPasted) {
    // printf repeats its format for each argument, so the tabs show where one ends and the next
    // begins; a split or joined argument would change the output. The newline comes from echo.
    fake("xclip", "printf '%s\\t' \"$@\"; cat; echo");
    tui::MsgPtr msg = paste();
    auto clip = dynamic_cast<const tui::ClipboardMsg*>(msg.get());
    ASSERT_TRUE(clip) << error_of(msg);
    // The arguments arrive unchanged, and standard input is empty rather
    // than the terminal.
    EXPECT_EQ(clip->text, "-selection\tclipboard\t-o\t\n");

    TextInput w = with_text("a|b");
    w = w.update(msg).first;
    // The pasted text is cleaned like typed text: its closing tab and newline become the two
    // spaces before the cursor.
    EXPECT_EQ(marked(w), "a-selection clipboard -o  |b");
}

TEST_F(Clipboard, WaylandIsPreferredThenXclipThenXsel) {
    // The fakes are added from the least preferred to the most, so each new one has to win over
    // those already present. "$*" joins the arguments with spaces, which pins down the full
    // command line.
    fake("xsel", "printf 'xsel %s' \"$*\"");
    auto text = [&] {
        tui::MsgPtr msg = paste();
        auto clip = dynamic_cast<const tui::ClipboardMsg*>(msg.get());
        return clip ? clip->text : error_of(msg);
    };
    EXPECT_EQ(text(), "xsel --clipboard --output");
    fake("xclip", "printf 'xclip %s' \"$*\"");
    EXPECT_EQ(text(), "xclip -selection clipboard -o");
    fake("wl-paste", "printf 'wl-paste %s' \"$*\"");
    EXPECT_EQ(text(), "wl-paste --no-newline");
}

TEST_F(Clipboard, CommandStartsWithDefaultSignalsWhileTheLoopIgnoresSigpipe) {
    // Shell built-ins only: PATH holds nothing but the fakes.
    fake("xclip",
         "while IFS= read -r l; do case $l in Sig*) echo \"$l\";; esac; done < /proc/$$/status");
    // An ignored signal stays ignored across exec, unlike one with a handler, so a child would
    // inherit this setting unless it is reset before the command starts. The previous action is
    // put back right after the paste, before any assertion can leave the test.
    struct sigaction ignore {
    }, saved{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &saved);
    tui::MsgPtr msg = paste();
    ::sigaction(SIGPIPE, &saved, nullptr);

    auto clip = dynamic_cast<const tui::ClipboardMsg*>(msg.get());
    ASSERT_TRUE(clip) << error_of(msg);
    // Reads the hexadecimal mask after a field name, skipping the colon and the tab. A missing
    // field gives all ones, so both checks below fail instead of passing by accident.
    auto mask = [&](const std::string& field) {
        std::size_t at = clip->text.find(field + ":\t");
        EXPECT_NE(at, std::string::npos) << clip->text;
        return at == std::string::npos
                   ? ~0ull
                   : std::stoull(clip->text.substr(at + field.size() + 2), nullptr, 16);
    };
    // Bit n - 1 stands for signal n: on Linux SIGPIPE is usually 13, which makes it bit 12, or
    // 0x1000.
    EXPECT_EQ(mask("SigIgn") & (1ull << (SIGPIPE - 1)), 0u) << clip->text;
    EXPECT_EQ(mask("SigBlk"), 0u) << clip->text;
}

TEST_F(Clipboard, FailuresBecomeErrorEvents) {
    EXPECT_EQ(error_of(paste()),
              "clipboard: no clipboard command found (tried wl-paste, xclip, xsel)");
    // A file that is not executable is not a command.
    testsupport::write_file(dir_.path() / "xclip", "#!/bin/sh\n");
    EXPECT_EQ(error_of(paste()),
              "clipboard: no clipboard command found (tried wl-paste, xclip, xsel)");
    // The event carries the command's name and exit status; what it printed on standard error does
    // not appear in it.
    fake("xclip", "echo 'Error: no display' >&2; exit 1");
    EXPECT_EQ(error_of(paste()), "clipboard: xclip exited with status 1");
    // $$ is the shell's own process id, so the script ends by a signal and has no exit status to
    // report.
    fake("xclip", "kill -9 $$");
    EXPECT_EQ(error_of(paste()), "clipboard: xclip killed by signal 9");
}

}  // namespace
