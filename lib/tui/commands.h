// tui
// The runtime's own events and commands, which the loop recognises and never
// hands to Update.
#pragma once

#include <vector>

#include "tui/tui.h"

namespace tui::detail {

// Ends the loop; what quit(), SIGINT, SIGTERM and SIGHUP deliver.
struct QuitMsg : Msg {};

// What a batch yields when it is run as an ordinary command (inside another
// command, say): the loop then starts its commands.
struct BatchMsg : Msg {
    std::vector<Cmd> cmds;
    explicit BatchMsg(std::vector<Cmd> c) : cmds(std::move(c)) {}
};

// The callable inside a Cmd made by batch(); the loop finds it with
// Cmd::target and starts each command as its own task.
struct BatchCmd {
    std::vector<Cmd> cmds;
    MsgPtr operator()() const { return std::make_shared<const BatchMsg>(cmds); }
};

// The callable inside a Cmd made by after(); the loop finds it with
// Cmd::target and keeps it as a timer of its own.
struct TimerCmd {
    std::chrono::steady_clock::duration delay;
    std::function<MsgPtr()> fire;
    const void* owner;
    MsgPtr operator()() const;
};

// A command that threw: its text reaches Update as an error event instead of
// ending the process with the terminal still in raw mode.
struct CommandFailedMsg : ErrorMsg {
    std::string text;
    explicit CommandFailedMsg(std::string t) : text(std::move(t)) {}
    std::string error() const override { return text; }
};

}  // namespace tui::detail
