// tui
// A key press as the runtime reports it, and its name. Kept apart from tui.h so
// that the key decoder builds without the rest of the runtime.
#pragma once

#include <string>

namespace tui {

struct Key {
    // clang-format off
    enum class Type {
        Runes,  // typed characters, in `runes`
        // Control characters: Null + code for codes 0..31, then 127.
        Null, CtrlA, CtrlB, CtrlC, CtrlD, CtrlE, CtrlF, CtrlG, CtrlH, Tab, CtrlJ, CtrlK, CtrlL,
        Enter, CtrlN, CtrlO, CtrlP, CtrlQ, CtrlR, CtrlS, CtrlT, CtrlU, CtrlV, CtrlW, CtrlX, CtrlY,
        CtrlZ, Esc, CtrlBackslash, CtrlCloseBracket, CtrlCaret, CtrlUnderscore, Backspace,
        // Special keys sent as escape sequences.
        Up, Down, Right, Left, Home, End, Delete, Insert, PgUp, PgDown, ShiftTab,
        F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
        // The cursor keys with Shift and Ctrl, which terminals report as modifier
        // parameters; other keys with those modifiers come as Unknown.
        ShiftUp, ShiftDown, ShiftRight, ShiftLeft, ShiftHome, ShiftEnd,
        CtrlUp, CtrlDown, CtrlRight, CtrlLeft, CtrlHome, CtrlEnd,
        CtrlShiftUp, CtrlShiftDown, CtrlShiftRight, CtrlShiftLeft, CtrlShiftHome, CtrlShiftEnd,
        Unknown,  // a kind without a name
    };
    // clang-format on
    Type type = Type::Runes;
    std::string runes;  // UTF-8, for Type::Runes
    bool alt = false;

    // "alt+" when alt, then the runes or the name of the kind ("enter",
    // "ctrl+c", "right"...); the empty text for a kind without a name.
    std::string name() const;
};

// The name of a kind without the "alt+" ("ctrl+a", "pgup", "f5"); empty for
// Runes and Unknown.
std::string type_name(Key::Type type);

}  // namespace tui
