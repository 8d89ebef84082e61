// The one-line text-input widget: a text of code points with a cursor, a
// placeholder, the Emacs-style editing keys, clipboard paste and a drawn
// (reverse-video) cursor in blink mode. A value type, like the models that
// hold it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "tui/tui.h"

namespace tui {

class BlinkClock;

// The text the clipboard held, after "ctrl+v".
struct ClipboardMsg : Msg {
    std::string text;
    explicit ClipboardMsg(std::string t) : text(std::move(t)) {}
};

// The clipboard could not be read; the text says what failed.
struct ClipboardErrorMsg : ErrorMsg {
    std::string text;
    explicit ClipboardErrorMsg(std::string t) : text(std::move(t)) {}
    std::string error() const override { return text; }
};

// Yielded once by TextInput::blink(): starts the blink timer.
struct InitialBlinkMsg : Msg {};

// A blink timer ran out. `clock` says whose timer it was, `tag` which one.
struct BlinkMsg : Msg {
    const BlinkClock* clock;
    std::uint64_t tag;
    BlinkMsg(const BlinkClock* c, std::uint64_t t) : clock(c), tag(t) {}
};

class TextInput {
  public:
    static constexpr std::chrono::milliseconds kBlinkInterval{530};
    static constexpr const char* kCursorStyle = "\x1b[7m";              // reverse video
    static constexpr const char* kPlaceholderStyle = "\x1b[38;5;240m";  // grey
    static constexpr const char* kResetStyle = "\x1b[0m";

    TextInput();

    // The text as UTF-8; set_value cleans it and puts the cursor at its end.
    std::string value() const;
    void set_value(const std::string& v);
    void set_placeholder(std::string p) { placeholder_ = std::move(p); }
    const std::string& placeholder() const { return placeholder_; }
    const std::string& prompt() const { return prompt_; }

    // Cursor position in code points, 0 up to the text's length.
    std::size_t position() const { return pos_; }
    bool focused() const { return focused_; }
    // Whether the drawn cursor is in its visible phase.
    bool cursor_visible() const { return cursor_visible_; }

    // Focuses the widget and shows the drawn cursor, restarting the blink
    // timer; returns the timer's command.
    Cmd focus();
    void blur() { focused_ = false; }

    // The command that yields the initial blink event at once.
    static Cmd blink();

    // The widget's own update: the new state and at most one command. The
    // rvalue form edits in place, so a long text is not copied per key.
    std::pair<TextInput, Cmd> update(const MsgPtr& msg) const&;
    std::pair<TextInput, Cmd> update(const MsgPtr& msg) &&;

    // The widget's line: prompt, then the text with the drawn cursor, or the
    // placeholder while the text is empty.
    std::string view() const;

  private:
    Cmd apply(const MsgPtr& msg);
    Cmd apply_key(const Key& key);
    void insert(const std::string& utf8);
    Cmd restart_blink();
    Cmd start_timer();

    std::u32string value_;
    std::size_t pos_ = 0;
    bool focused_ = false;
    std::string prompt_ = "> ";
    std::string placeholder_;
    bool cursor_visible_ = true;
    // Copies share the clock so that a restart can wake and silence the
    // timers it supersedes; which tick counts is decided by `tag_`, a value.
    std::shared_ptr<BlinkClock> clock_;
    std::uint64_t tag_ = 0;
};

// Removes what may not enter the text: tab, carriage return and line feed
// become blanks; other control characters and U+FFFD are dropped.
std::u32string clean_text(const std::string& utf8);

}  // namespace tui
