// The prompt: event dispatch, the recording step on Enter and the screens,
// with a real journal in a temporary directory.
#include "prompt.h"

#include "events.h"
#include "push.h"
#include "tui/textinput.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <typeinfo>

#include "support.h"
#include "testkeys.h"

using testkeys::press;

namespace {

const char* const kHelp = "enter: submit | ctrl+c: quit";

// Each test gets its own home directory, and the journal is a real git repository in .fenwo below
// it, which the tests inspect with the git command.
class Prompt : public testing::Test {
  protected:
    // Only names the journal's directory and does not create it; recording the first note does
    // that. The user and host names here come back as the commit's author, ann with the address
    // ann@box.
    model start(const std::string& text = "") {
        model m;
        m.input = Boxed<tui::TextInput>::make();
        m.input->set_placeholder("Drinking a tea...");
        m.input->focus();
        m.input->set_value(text);
        m.username = "ann";
        m.hostname = "box";
        m.homeDir = home_.str();
        m.gitDir = (home_.path() / ".fenwo").string();
        return m;
    }

    std::string git(const std::string& args) {
        return testsupport::sh("git -C '" + (home_.path() / ".fenwo").string() + "' " + args);
    }

    testsupport::TempDir home_;
};

// Runs the command and compares the dynamic type of its message with that of a real quit. The null
// check must come before typeid, which throws when given a dereferenced null pointer. Since the
// command really runs, a timer passed here would block until it fires.
bool is_quit(const tui::Cmd& cmd) {
    if (!cmd) return false;
    tui::MsgPtr msg = cmd();
    tui::MsgPtr quit = tui::quit()();
    return msg && typeid(*msg) == typeid(*quit);
}

// Running the command only yields the message that asks for a push. The push itself happens when a
// test hands that message to Update.
bool yields_push(const tui::Cmd& cmd) {
    return cmd && dynamic_cast<const remotePushMsg*>(cmd().get()) != nullptr;
}

TEST_F(Prompt, ScreensFollowFromTheState) {
    model m = start();
    // With no text the cursor is drawn in reverse video over the placeholder's first letter, and
    // the rest is grey. With text, as below, it is a reversed space after the last letter.
    EXPECT_EQ(m.View(), std::string("What are you up to tiksa?\n") +
                            "> \x1b[7mD\x1b[0m\x1b[38;5;240mrinking a tea...\x1b[0m\n" + kHelp);
    m.input->set_value("tea");
    EXPECT_EQ(m.View(), std::string("What are you up to tiksa?\n> tea\x1b[7m \x1b[0m\n") + kHelp);

    m.publishing = true;
    EXPECT_EQ(m.View(), "Publishing changes...");
    // publishing is still true here, so this also checks that an error takes precedence over the
    // progress screen.
    m.err = Error{"saveMessage: unable to open repo: boom"};
    EXPECT_EQ(m.View(), "error: saveMessage: unable to open repo: boom\nctrl+c: quit");
    m.publishing = false;
    m.err = Error{"first\nsecond"};
    EXPECT_EQ(m.View(), "error: first\nsecond\nctrl+c: quit");
    // Text from a remote cannot drive the terminal: an OSC that would set the
    // clipboard, a carriage return, a C1 CSI and DEL are shown, not obeyed.
    m.err = Error{
        "scp: a\x1b]52;c;Zm9v\x07"
        "b\rc\xc2\x9b"
        "2Jd\x7f \xc3\xa9\xc2\xa0."};
    // Controls appear in caret form, the byte plus 0x40: 0x07 becomes ^G and 0x0D becomes ^M. The
    // C1 character U+009B becomes ^[[, its two-character escape form, and DEL becomes ^?. U+00A0,
    // just past the C1 range, stays as it is.
    EXPECT_EQ(m.View(), "error: scp: a^[]52;c;Zm9v^Gb^Mc^[[2Jd^? \xc3\xa9\xc2\xa0.\nctrl+c: quit");
}

// Every byte that is not plain text reaches the terminal as visible text:
// raw C1 bytes (0x9B starts a sequence on terminals with 8-bit controls) and
// other bytes that are not UTF-8 as well as the characters.
TEST_F(Prompt, ErrorTextReachesTheTerminalOnlyAsText) {
    // Valid UTF-8 C1 characters become ^[ and the code less 0x40, so U+0080 gives ^[@. Bytes that
    // form no valid character are written one by one as \x and two hex digits, and the text after
    // them is kept, as the z after a cut sequence shows. Some literals are split because a hex
    // escape would otherwise swallow the digits that follow it.
    struct Case {
        std::string text, shown;
    } cases[] = {
        {"tab\tbell\a", "tab^Ibell^G"},
        {"csi \x9b"
         "2J",
         "csi \\x9b2J"},
        {"osc \x9d"
         "52;c;Zm9v\x9c",
         "osc \\x9d52;c;Zm9v\\x9c"},
        {"c1 \x80\x85\x9f", "c1 \\x80\\x85\\x9f"},
        {"encoded c1 \xc2\x9b\xc2\x80", "encoded c1 ^[[^[@"},
        {"latin-1 caf\xe9!", "latin-1 caf\\xe9!"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"broken \xe2\x82z", "broken \\xe2\\x82z"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"\xff\xfe", "\\xff\\xfe"},
        {"ok \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",
         "ok \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd"},
    };
    model m = start();
    for (const auto& c : cases) {
        m.err = Error{c.text};
        EXPECT_EQ(m.View(), "error: " + c.shown + "\nctrl+c: quit") << c.text;
    }
}

// However long an error, the screen takes only what a terminal can show:
// the start of each line, and the last lines.
TEST_F(Prompt, OnlyTheVisiblePartOfALongErrorIsTaken) {
    model m = start();
    m.err = Error{"scp: " + std::string(10 << 20, 'x') + "\nend"};
    // The first line is cut to 1024 bytes, the 5 of "scp: " and 1019 of the x's, and the line
    // after it is still shown.
    EXPECT_EQ(m.View(), "error: scp: " + std::string(1019, 'x') + "\nend\nctrl+c: quit");

    std::string lines, last;
    for (int i = 0; i < 1000; ++i) {
        lines += "line " + std::to_string(i) + "\x9b\n";
        if (i >= 1000 - 255) last += "line " + std::to_string(i) + "\\x9b\n";
    }
    m.err = Error{lines};
    EXPECT_EQ(m.View(), "error: " + last + "\nctrl+c: quit");
}

TEST_F(Prompt, EnterRecordsTheWholeTextAndGoesOnToThePush) {
    const std::string note = "  hacking on *fenwo* ";
    auto [m, cmd] = start(note).Update(press("enter"));
    EXPECT_EQ(m.message, note);
    EXPECT_EQ(m.input->value(), note) << "Enter keeps the text";
    EXPECT_FALSE(m.err);
    EXPECT_TRUE(yields_push(cmd));
    // The final line feed is added by git log. The note is stored with its outer spaces and no
    // line feed of its own.
    EXPECT_EQ(git("log --format=%an/%ae/%B"), "ann/ann@box/" + note + "\n");

    // A second Enter records the same text again.
    auto [again, cmd2] = m.Update(press("enter"));
    EXPECT_TRUE(yields_push(cmd2));
    EXPECT_EQ(git("rev-list --count HEAD"), "2\n");

    // The message is passed in by hand, as the event loop would do with the command's result.
    auto [pushed, last] = again.Update(std::make_shared<const remotePushMsg>());
    EXPECT_TRUE(is_quit(last)) << "a journal without origin counts as pushed";
}

TEST_F(Prompt, FailedPushStaysOnTheErrorScreen) {
    auto [recorded, cmd] = start("tea").Update(press("enter"));
    ASSERT_TRUE(yields_push(cmd));
    // The origin can be set only after the first Enter, which creates the repository. Its path
    // does not exist, so the push must fail.
    git("config remote.origin.url '" + (home_.path() / "missing.git").string() + "'");
    auto [failed, none] = recorded.Update(std::make_shared<const remotePushMsg>());
    EXPECT_FALSE(none) << "neither a quit nor a further step";
    ASSERT_TRUE(failed.err);
    EXPECT_TRUE(failed.err->text.starts_with("remotePush: unable to push changes: "))
        << failed.err->text;
    EXPECT_EQ(failed.View(), "error: " + failed.err->text + "\nctrl+c: quit");
}

TEST_F(Prompt, EnterOnEmptyTextRecordsAnEmptyNote) {
    auto [m, cmd] = start().Update(press("enter"));
    EXPECT_TRUE(yields_push(cmd));
    EXPECT_EQ(m.message, "");
    // The raw commit is its headers, a blank line and the message, so with an empty message it
    // ends at the blank line.
    std::string commit = git("cat-file commit HEAD");
    EXPECT_TRUE(commit.ends_with("\n\n")) << commit;
}

TEST_F(Prompt, FailedRecordingShowsTheErrorAndEnterTriesAgain) {
    std::filesystem::create_directories(home_.path() / ".fenwo");
    // A plain file with this content in place of .git keeps the repository from being opened. It
    // is removed before the second Enter, which can then succeed.
    testsupport::write_file(home_.path() / ".fenwo" / ".git", "not a directory\n");

    auto [failed, none] = start("tea").Update(press("enter"));
    EXPECT_FALSE(none);
    ASSERT_TRUE(failed.err);
    EXPECT_TRUE(failed.err->text.starts_with("saveMessage: ")) << failed.err->text;
    EXPECT_EQ(failed.View(), "error: " + failed.err->text + "\nctrl+c: quit");
    // The text is kept in message even though nothing was recorded.
    EXPECT_EQ(failed.message, "tea");

    std::filesystem::remove(home_.path() / ".fenwo" / ".git");
    auto [saved, cmd] = failed.Update(press("enter"));
    EXPECT_TRUE(yields_push(cmd));
    EXPECT_EQ(saved.err, failed.err) << "the old error stays on screen";
    EXPECT_EQ(git("log --format=%B"), "tea\n");
}

TEST_F(Prompt, CtrlCQuitsAndAltVariantsNeitherRecordNorQuit) {
    model m = start("tea");
    auto [same, cmd] = m.Update(press("ctrl+c"));
    EXPECT_TRUE(is_quit(cmd));
    EXPECT_EQ(same.input->value(), "tea");
    EXPECT_EQ(same.View(), m.View());

    for (const char* name : {"alt+enter", "alt+ctrl+c"}) {
        auto [after, c] = m.Update(press(name));
        EXPECT_FALSE(is_quit(c)) << name;
        EXPECT_EQ(after.input->value(), "tea") << name;
        EXPECT_EQ(after.message, "") << name;
    }
    // Recording would have created the directory, so its absence shows that no key here got that
    // far.
    EXPECT_FALSE(std::filesystem::exists(home_.path() / ".fenwo"));
}

TEST_F(Prompt, ErrorEventIsStoredAndKeysStillEdit) {
    auto msg =
        std::make_shared<const tui::ClipboardErrorMsg>("clipboard: xclip exited with status 1");
    auto [m, cmd] = start("te").Update(msg);
    EXPECT_FALSE(cmd);
    EXPECT_EQ(m.View(), "error: clipboard: xclip exited with status 1\nctrl+c: quit");

    // The key reaches the input although the error screen hides it, and the error stays.
    m = m.Update(press("a")).first;
    EXPECT_EQ(m.input->value(), "tea");
    EXPECT_EQ(m.View(), "error: clipboard: xclip exited with status 1\nctrl+c: quit");
}

TEST_F(Prompt, OtherEventsRefocusTheWidgetButKeysDoNot) {
    model m = start("tea");
    m.input->blur();
    // A widget without focus ignores the key, and Update does not restore the focus for it.
    auto [keyed, none] = m.Update(press("x"));
    EXPECT_FALSE(keyed.input->focused());
    EXPECT_EQ(keyed.input->value(), "tea");
    EXPECT_FALSE(none);

    auto [resized, timer] = m.Update(std::make_shared<const tui::WindowSizeMsg>(80, 24));
    EXPECT_TRUE(resized.input->focused());
    // Focusing the widget again returns a command for its cursor timer.
    EXPECT_TRUE(timer);
}

TEST_F(Prompt, DrawnCursorNeverBlinks) {
    model m = start();
    tui::MsgPtr initial = m.Init()();
    ASSERT_TRUE(dynamic_cast<const tui::InitialBlinkMsg*>(initial.get()));
    auto [started, timers] = m.Update(initial);
    EXPECT_TRUE(timers);

    tui::Cmd timer = m.input->focus();
    // Calling the command blocks until the timer fires.
    tui::MsgPtr tick = timer();  // the current timer: 530 ms
    ASSERT_TRUE(tick);
    // Proves that the tick is one the widget acts on. A stale tick would leave the cursor visible
    // anyway, and the check after Update would show nothing.
    ASSERT_FALSE(m.input->update(tick).first.cursor_visible()) << "the widget alone would blink";
    // The tick is not a key, so Update focuses the widget again, which makes the cursor visible
    // and starts the next timer.
    auto [after, next] = m.Update(tick);
    EXPECT_TRUE(after.input->cursor_visible());
    EXPECT_TRUE(next);
    EXPECT_EQ(after.View(), m.View());
}

}  // namespace
