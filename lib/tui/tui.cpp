// tui
// The runtime's commands: batch, timers and quit.
#include "tui/commands.h"

#include <thread>

namespace tui {

Cmd batch(std::vector<Cmd> cmds) {
    std::vector<Cmd> kept;
    for (auto& c : cmds) {
        if (c) kept.push_back(std::move(c));
    }
    if (kept.empty()) return {};
    // A single command is returned unwrapped, so a lone timer or send keeps the type the loop
    // recognises.
    if (kept.size() == 1) return std::move(kept.front());
    return detail::BatchCmd{std::move(kept)};
}

Cmd after(std::chrono::steady_clock::duration delay, std::function<MsgPtr()> fire,
          const void* owner) {
    return detail::TimerCmd{delay, std::move(fire), owner};
}

namespace detail {
MsgPtr TimerCmd::operator()() const {
    // Reached only when the timer is run as an ordinary command; it blocks the calling thread for
    // the whole delay.
    std::this_thread::sleep_for(delay);
    return fire();
}
}  // namespace detail

Cmd quit() {
    // One immutable event serves every call.
    static const MsgPtr msg = std::make_shared<const detail::QuitMsg>();
    return detail::SendCmd{msg};
}

}  // namespace tui
