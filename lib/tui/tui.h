// A small Elm-style terminal program runner: a model's Init/Update/View driven by
// events (keys, finished commands, signals, window size), drawn inline on the
// terminal at most 60 times a second. Knows nothing of the program it runs.
#pragma once

#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tui {

// Events. Every event is a Msg; a program defines its own by deriving from it.
struct Msg {
    virtual ~Msg() = default;
};
using MsgPtr = std::shared_ptr<const Msg>;

// An event that is itself an error value (offers an error text).
struct ErrorMsg : Msg {
    virtual std::string error() const = 0;
};

// A command: a deferred action run as a concurrent task beside the loop. An
// empty Cmd is "no command"; a Cmd that returns nullptr yields no event.
using Cmd = std::function<MsgPtr()>;

// Runs each non-empty command as its own task; empty when all are empty.
Cmd batch(std::vector<Cmd> cmds);
// Ends the loop when its event arrives; that event never reaches Update.
Cmd quit();

// Wraps an already computed event into a command.
template <class M, class... A>
Cmd send(A&&... args) {
    auto msg = std::make_shared<const M>(std::forward<A>(args)...);
    return [msg] { return MsgPtr(msg); };
}

// A key press.
struct Key {
    enum class Type {
        Runes,  // typed characters, in `runes`
        // Control characters (code points 0..31, 127) and named special keys:
        // the runtime's owner extends this list.
        Null, CtrlA, CtrlB, CtrlC, CtrlD, CtrlE, CtrlF, CtrlG, CtrlH, Tab, CtrlJ, CtrlK, CtrlL,
        Enter, CtrlN, CtrlO, CtrlP, CtrlQ, CtrlR, CtrlS, CtrlT, CtrlU, CtrlV, CtrlW, CtrlX, CtrlY,
        CtrlZ, Esc, CtrlBackslash, CtrlCloseBracket, CtrlCaret, CtrlUnderscore, Backspace,
        Up, Down, Right, Left, Home, End, Delete, Insert, PgUp, PgDown, ShiftTab,
        F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
        Unknown,  // a kind without a name
    };
    Type type = Type::Runes;
    std::string runes;  // UTF-8, for Type::Runes
    bool alt = false;

    // "alt+" when alt, then the runes or the name of the kind ("enter",
    // "ctrl+c", "right"...); the empty text for a kind without a name.
    std::string name() const;
};

struct KeyMsg : Msg {
    Key key;
    explicit KeyMsg(Key k) : key(std::move(k)) {}
};

struct WindowSizeMsg : Msg {
    int width = 0;
    int height = 0;
    WindowSizeMsg(int w, int h) : width(w), height(h) {}
};

// What run() asks of a model: a value type, copied through the loop.
template <class M>
concept Model = std::copyable<M> && requires(const M m, const MsgPtr& msg) {
    { m.Init() } -> std::convertible_to<Cmd>;
    { m.Update(msg) } -> std::convertible_to<std::pair<M, Cmd>>;
    { m.View() } -> std::convertible_to<std::string>;
};

}  // namespace tui

#include "tui/textinput.h"
