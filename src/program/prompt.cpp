// The prompt's handlers: event dispatch, the recording step and the screens.
#include "prompt.h"

#include <array>

#include "events.h"
#include "exit_status.h"
#include "publish.h"
#include "steps.h"
#include "tui/textinput.h"
#include "tui/tui.h"
#include "utf8/utf8.h"

namespace {

// Enter: record the widget's text as it stands, on whatever screen.
std::pair<model, tui::Cmd> record(model m) {
    m.message = m.input->value();
    if (auto err = saveMessage(m)) {
        m.err = std::move(err);
        return {std::move(m), {}};
    }
    // With a publish target the page is uploaded before the push.
    if (!m.publish.empty()) return publishing_stage(std::move(m));
    return {std::move(m), tui::send<remotePushMsg>()};
}

// What of an error's text the screen takes: its last lines, and the start of
// each. The renderer keeps only a frame's last lines and cuts each at the
// terminal's width, and a text from the other side (an SCP server's message,
// a remote's rejection) can run to megabytes: what no terminal shows is
// skipped, not converted.
constexpr std::size_t kShownLines = 256;
constexpr std::size_t kShownCharacters = 1024;

// A control character in caret notation: ^C, ^? for DEL, and ^[ followed by
// its letter for a C1 control (the ESC sequence terminals take it for).
void append_control(std::string& out, unsigned c) {
    if (c >= 0x80) {
        out += "^[";
        out += char(c - 0x40);
    } else {
        out += '^';
        out += char(c ^ 0x40);
    }
}

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// One line of an error's text as the terminal may show it: control
// characters in caret notation, so that none of them can move the cursor,
// retitle the window or set the clipboard; bytes that are not UTF-8 in hex
// ("\x9b"), so that the terminal never meets them raw (a lone 0x80 to 0x9F
// is a C1 control to a terminal that obeys 8-bit controls).
void append_shown_line(std::string& out, std::string_view line) {
    for (std::size_t shown = 0; !line.empty() && shown < kShownCharacters; ++shown) {
        const utf8::Decoded d = utf8::decode(line);
        const std::size_t length = d.length == 0 ? line.size() : d.length;
        if (!d.valid) {
            static constexpr char kHex[] = "0123456789abcdef";
            for (unsigned char b : line.substr(0, length)) {
                out += "\\x";
                out += kHex[b >> 4];
                out += kHex[b & 0xF];
            }
        } else if (is_control(d.cp)) {
            append_control(out, unsigned(d.cp));
        } else {
            out.append(line.substr(0, length));
        }
        line.remove_prefix(length);
    }
}

std::string shown(std::string_view text) {
    // Where each of the last kShownLines lines starts, found at memchr's pace.
    std::array<std::size_t, kShownLines> starts{};
    std::size_t lines = 0;
    for (std::size_t at = 0; at != std::string_view::npos; ++lines) {
        starts[lines % kShownLines] = at;
        at = text.find('\n', at);
        if (at != std::string_view::npos) ++at;
    }
    if (lines > kShownLines) text.remove_prefix(starts[lines % kShownLines]);
    std::string out;
    for (;;) {
        const std::size_t feed = text.find('\n');
        append_shown_line(out, text.substr(0, feed));
        if (feed == std::string_view::npos) return out;
        out += '\n';
        text.remove_prefix(feed + 1);
    }
}

}  // namespace

static_assert(tui::Model<model>);

tui::Cmd model::Init() const {
    return tui::TextInput::blink();
}

std::pair<model, tui::Cmd> model::Update(const tui::MsgPtr& msg) const& {
    return model(*this).Update(msg);
}

std::pair<model, tui::Cmd> model::Update(const tui::MsgPtr& msg) && {
    model m = std::move(*this);
    std::vector<tui::Cmd> cmds;
    const tui::Msg* ev = msg.get();

    if (auto key = dynamic_cast<const tui::KeyMsg*>(ev)) {
        std::string name = key->key.name();
        if (name == "enter") return record(std::move(m));
        if (name == "ctrl+c") return {std::move(m), tui::quit()};
        // Any other key goes to the widget without re-focusing it.
    } else if (auto e = dynamic_cast<const tui::ErrorMsg*>(ev)) {
        m.err = Error{e->error()};
        return {std::move(m), {}};
    } else if (auto page = dynamic_cast<const publishMsg*>(ev)) {
        return publish_page(std::move(m), *page);
    } else if (auto push = dynamic_cast<const remotePushMsg*>(ev)) {
        // The push waits on the remote: ctrl+c or a quit signal leaves the
        // run at once, with the note recorded, as a quit would.
        auto err = [&] {
            tui::Abandonable abandonable(kQuitStatus);
            return remotePush(m, push->connection.get(), {});
        }();
        if (err) {
            m.err = std::move(err);
            return {std::move(m), {}};
        }
        return {std::move(m), tui::quit()};
    } else {
        // Re-focusing restarts the blink timer before the widget sees the
        // event, so every tick finds its timer superseded: a steady cursor.
        cmds.push_back(m.input->focus());
    }

    auto [input, cmd] = std::move(*m.input).update(msg);
    *m.input = std::move(input);
    cmds.push_back(std::move(cmd));
    std::erase_if(cmds, [](const tui::Cmd& c) { return !c; });
    if (cmds.empty()) return {std::move(m), {}};
    if (cmds.size() == 1) return {std::move(m), std::move(cmds.front())};
    return {std::move(m), tui::batch(std::move(cmds))};
}

std::string model::View() const {
    if (err) return "error: " + shown(err->text) + "\nctrl+c: quit";
    if (publishing) return "Publishing changes...";
    return "What are you up to tiksa?\n" + input->view() + "\nenter: submit | ctrl+c: quit";
}

std::optional<Error> runLoop(model initial, std::function<void()> started) {
    // The final state is of no further use: every step has run inside Update.
    auto ended = tui::run(std::move(initial), {}, started);
    if (!ended) return Error{ended.error()};
    return std::nullopt;
}
