// The prompt's handlers: event dispatch, the recording step and the screens.
#include "prompt.h"

#include <array>

#include "events.h"
#include "journal.h"
#include "publish.h"
#include "push.h"
#include "quote/quote.h"
#include "tui/textinput.h"
#include "tui/tui.h"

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
            return remotePush(m, push->connection.get());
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
    if (err) return "error: " + quote::terminal(err->text) + "\nctrl+c: quit";
    if (publishing) return "Publishing changes...";
    return "What are you up to tiksa?\n" + input->view() + "\nenter: submit | ctrl+c: quit";
}

std::optional<Error> runLoop(model initial, std::function<void()> started) {
    // The final state is of no further use: every step has run inside Update.
    auto ended = tui::run(std::move(initial), {}, started);
    if (!ended) return Error{ended.error()};
    return std::nullopt;
}
