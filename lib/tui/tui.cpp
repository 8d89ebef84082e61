// tui
// The runtime's commands: batch and quit.
#include "tui/commands.h"

namespace tui {

Cmd batch(std::vector<Cmd> cmds) {
    std::vector<Cmd> kept;
    for (auto& c : cmds) {
        if (c) kept.push_back(std::move(c));
    }
    if (kept.empty()) return {};
    if (kept.size() == 1) return std::move(kept.front());
    return detail::BatchCmd{std::move(kept)};
}

Cmd quit() {
    static const MsgPtr msg = std::make_shared<const detail::QuitMsg>();
    return [] { return msg; };
}

}  // namespace tui
