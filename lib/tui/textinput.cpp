// The text-input widget: editing, cleaning, paste, blink timer and drawing.
#include "tui/textinput.h"

#include <atomic>
#include <string_view>

#include "tui/clipboard.h"
#include "utf8/utf8.h"

namespace tui {

// Hands out blink-timer tags; copies of a widget share one clock. The loop
// keeps one pending timer per clock, so a restart replaces the timer it
// supersedes; a superseded timer run outside the loop yields nothing.
class BlinkClock {
  public:
    // fetch_add returns the old count, so the first tag is 1, and 0, which a new widget starts
    // with, matches no issued tag. Issuing a tag makes the previous one stale at once.
    std::uint64_t issue() { return current_.fetch_add(1) + 1; }
    bool is_current(std::uint64_t tag) const { return current_.load() == tag; }

  private:
    // Atomic because a timer run as an ordinary command checks its tag on another thread than the
    // one that issues them.
    std::atomic<std::uint64_t> current_{0};
};

namespace {

// Unicode's White_Space characters; words are the runs between them.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Just after the end of the word at or after `pos`.
std::size_t next_word_end(const std::u32string& s, std::size_t pos) {
    while (pos < s.size() && is_space(s[pos])) ++pos;
    while (pos < s.size() && !is_space(s[pos])) ++pos;
    // From position 2 in "ab  cd" this skips both blanks and stops at 6; with only blanks left it
    // gives the text's length.
    return pos;
}

// The start of the word before `pos`.
std::size_t previous_word_start(const std::u32string& s, std::size_t pos) {
    while (pos > 0 && is_space(s[pos - 1])) --pos;
    while (pos > 0 && !is_space(s[pos - 1])) --pos;
    // From position 6 in "ab cd " this steps back over the blank, then over the word, to 3.
    return pos;
}

enum class Action {
    Right,
    Left,
    WordRight,
    WordLeft,
    DeleteWordBack,
    DeleteWordForward,
    DeleteToEnd,
    DeleteToStart,
    DeleteBack,
    DeleteForward,
    Start,
    End,
    Paste,
};

struct Binding {
    std::string_view name;
    Action action;
};

constexpr Binding kBindings[] = {
    {"right", Action::Right},
    {"ctrl+f", Action::Right},
    {"left", Action::Left},
    {"ctrl+b", Action::Left},
    {"alt+right", Action::WordRight},
    {"alt+f", Action::WordRight},
    {"alt+left", Action::WordLeft},
    {"alt+b", Action::WordLeft},
    {"alt+backspace", Action::DeleteWordBack},
    {"ctrl+w", Action::DeleteWordBack},
    {"alt+delete", Action::DeleteWordForward},
    {"alt+d", Action::DeleteWordForward},
    {"ctrl+k", Action::DeleteToEnd},
    {"ctrl+u", Action::DeleteToStart},
    {"backspace", Action::DeleteBack},
    {"ctrl+h", Action::DeleteBack},
    {"delete", Action::DeleteForward},
    {"ctrl+d", Action::DeleteForward},
    {"home", Action::Start},
    {"ctrl+a", Action::Start},
    {"end", Action::End},
    {"ctrl+e", Action::End},
    {"ctrl+v", Action::Paste},
};

const Binding* find_binding(const Key& key) {
    // Typed characters are text, whatever they spell; only special keys and
    // Alt combinations are looked up.
    if (key.type == Key::Type::Runes && !key.alt) return nullptr;
    const std::string name = key.name();
    for (const auto& b : kBindings)
        if (b.name == name) return &b;
    return nullptr;
}

// The clipboard is read when the command runs, not inside update. The text comes back as an event,
// so it lands wherever the cursor is by then.
Cmd paste() {
    return []() -> MsgPtr {
        clipboard::Result r = clipboard::read();
        if (r.error) return std::make_shared<const ClipboardErrorMsg>(*r.error);
        return std::make_shared<const ClipboardMsg>(std::move(r.text));
    };
}

}  // namespace

// "a\tb" becomes "a b", and "\r\n" becomes two blanks. Dropping U+FFFD also removes ill-formed
// bytes, since decode_all turns them into it.
std::u32string clean_text(const std::string& utf8) {
    std::u32string out;
    for (char32_t c : utf8::decode_all(utf8)) {
        if (c == '\t' || c == '\r' || c == '\n')
            out.push_back(' ');
        else if (c < 32 || (c >= 127 && c <= 159) || c == 0xFFFD)
            continue;
        else
            out.push_back(c);
    }
    return out;
}

TextInput::TextInput() : clock_(std::make_shared<BlinkClock>()) {}

std::string TextInput::value() const {
    return utf8::encode(value_);
}

// The cursor must move with the text: an old position beyond the end of a shorter text would make
// a later insert throw.
void TextInput::set_value(const std::string& v) {
    value_ = clean_text(v);
    pos_ = value_.size();
}

// The callback shares ownership of the clock, so a pending timer can outlive the widget that
// started it. Passing the clock as owner lets the loop replace a timer still waiting.
Cmd TextInput::start_timer() {
    tag_ = clock_->issue();
    return after(
        kBlinkInterval,
        [clock = clock_, tag = tag_]() -> MsgPtr {
            if (!clock->is_current(tag)) return nullptr;
            return std::make_shared<const BlinkMsg>(clock.get(), tag);
        },
        clock_.get());
}

Cmd TextInput::restart_blink() {
    cursor_visible_ = true;
    return start_timer();
}

// A caller that drops the returned command gets no blinking until an InitialBlinkMsg or a key that
// moves the cursor starts a new timer.
Cmd TextInput::focus() {
    focused_ = true;
    return restart_blink();
}

Cmd TextInput::blink() {
    return send<InitialBlinkMsg>();
}

// Advances by the cleaned length, not the byte count: "x\ny" put at position 1 of "ab" gives "ax
// yb" with the cursor at 4.
void TextInput::insert(const std::string& utf8) {
    std::u32string text = clean_text(utf8);
    value_.insert(pos_, text);
    pos_ += text.size();
}

std::pair<TextInput, Cmd> TextInput::update(const MsgPtr& msg) const& {
    // The copy is a temporary, which selects the rvalue overload; a named copy would call this one
    // again without end.
    return TextInput(*this).update(msg);
}

std::pair<TextInput, Cmd> TextInput::update(const MsgPtr& msg) && {
    // Kept apart from the return: braces evaluate left to right, so the state would be moved out
    // before apply had edited it.
    Cmd cmd = apply(msg);
    return {std::move(*this), std::move(cmd)};
}

Cmd TextInput::apply(const MsgPtr& msg) {
    // Without focus even blink ticks are dropped, which ends the chain of timers until focus()
    // starts another.
    if (!focused_) return {};
    const Msg* m = msg.get();
    if (auto key = dynamic_cast<const KeyMsg*>(m)) return apply_key(key->key);
    if (auto clip = dynamic_cast<const ClipboardMsg*>(m)) {
        insert(clip->text);
        return {};
    }
    if (dynamic_cast<const InitialBlinkMsg*>(m)) return start_timer();
    if (auto tick = dynamic_cast<const BlinkMsg*>(m)) {
        // The clock tells widgets apart, and the tag rejects a tick that was already queued when
        // the timer was restarted.
        if (tick->clock != clock_.get() || tick->tag != tag_) return {};
        cursor_visible_ = !cursor_visible_;
        // Each timer fires once, so the next phase needs a new one.
        return start_timer();
    }
    return {};
}

Cmd TextInput::apply_key(const Key& key) {
    auto& s = value_;
    auto& pos = pos_;
    const std::size_t before = pos;

    if (const Binding* b = find_binding(key)) {
        switch (b->action) {
            case Action::Right:
                if (pos < s.size()) ++pos;
                break;
            case Action::Left:
                if (pos > 0) --pos;
                break;
            case Action::WordRight:
                pos = next_word_end(s, pos);
                break;
            case Action::WordLeft:
                pos = previous_word_start(s, pos);
                break;
            case Action::DeleteWordBack: {
                std::size_t start = previous_word_start(s, pos);
                // With "foo bar " and the cursor at 8, start is 4: four characters go, leaving
                // "foo " and the cursor at 4.
                s.erase(start, pos - start);
                pos = start;
                break;
            }
            case Action::DeleteWordForward:
                s.erase(pos, next_word_end(s, pos) - pos);
                break;
            case Action::DeleteToEnd:
                s.erase(pos);
                break;
            case Action::DeleteToStart:
                s.erase(0, pos);
                pos = 0;
                break;
            case Action::DeleteBack:
                // The decrement comes first, so the index erased is the new position: "abc" at 2
                // becomes "ac" at 1.
                if (pos > 0) s.erase(--pos, 1);
                break;
            case Action::DeleteForward:
                if (pos < s.size()) s.erase(pos, 1);
                break;
            case Action::Start:
                pos = 0;
                break;
            case Action::End:
                pos = s.size();
                break;
            case Action::Paste:
                return paste();
        }
    } else if (key.type == Key::Type::Runes) {
        insert(key.runes);
    }

    // Only a moved cursor restarts the blink; deleting forward changes the text but leaves the
    // running timer alone.
    if (pos == before) return {};
    return restart_blink();
}

std::string TextInput::view() const {
    const bool show_cursor = focused_ && cursor_visible_;
    auto cursor = [&](const std::string& ch) {
        return show_cursor ? kCursorStyle + ch + kResetStyle : ch;
    };

    std::string out = prompt_;
    if (value_.empty()) {
        std::u32string ph = utf8::decode_all(placeholder_);
        if (ph.empty()) return out + cursor(" ");
        // Split by code point, so a first character of several bytes stays whole under the cursor.
        std::string first = utf8::encode(std::u32string_view(ph).substr(0, 1));
        std::string rest = utf8::encode(std::u32string_view(ph).substr(1));
        if (show_cursor) {
            out += cursor(first);
            // The cursor's reset also ends the grey, so the rest sets its style again.
            if (!rest.empty()) out += kPlaceholderStyle + rest + kResetStyle;
        } else {
            out += kPlaceholderStyle + first + rest + kResetStyle;
        }
        return out;
    }

    std::u32string_view text(value_);
    out += utf8::encode(text.substr(0, pos_));
    // At the end of the text a blank stands in for the character, drawn in both phases so the
    // line's width stays constant.
    out += cursor(pos_ < text.size() ? utf8::encode(text.substr(pos_, 1)) : std::string(" "));
    // The check is needed because substr throws when its start is past the end.
    if (pos_ < text.size()) out += utf8::encode(text.substr(pos_ + 1));
    return out;
}

}  // namespace tui
