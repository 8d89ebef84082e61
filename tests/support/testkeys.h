// Key presses for tests, written as their names ("alt+f", "ctrl+w", "x").
#pragma once

#include <map>
#include <string>

#include "tui/tui.h"

namespace testkeys {

inline tui::Key key(std::string name) {
    using T = tui::Key::Type;
    tui::Key k;
    // "text:..." is a key carrying exactly those characters.
    if (name.starts_with("text:")) {
        // Returns before the table lookup, so "text:enter" carries five characters instead of
        // becoming the Enter key; the type keeps its default.
        k.runes = name.substr(5);
        return k;
    }
    // The size test leaves a bare "alt+" to be typed as text. "alt+enter" sets alt and then looks
    // up "enter"; only one prefix is taken off.
    if (name.size() > 4 && name.starts_with("alt+")) {
        k.alt = true;
        name = name.substr(4);
    }
    static const std::map<std::string, T> kNamed{
        {"enter", T::Enter},         {"tab", T::Tab},       {"esc", T::Esc},
        {"backspace", T::Backspace}, {"delete", T::Delete}, {"right", T::Right},
        {"left", T::Left},           {"up", T::Up},         {"down", T::Down},
        {"home", T::Home},           {"end", T::End},       {"f1", T::F1},
        {"ctrl+a", T::CtrlA},        {"ctrl+b", T::CtrlB},  {"ctrl+c", T::CtrlC},
        {"ctrl+d", T::CtrlD},        {"ctrl+e", T::CtrlE},  {"ctrl+f", T::CtrlF},
        {"ctrl+h", T::CtrlH},        {"ctrl+k", T::CtrlK},  {"ctrl+u", T::CtrlU},
        {"ctrl+v", T::CtrlV},        {"ctrl+w", T::CtrlW},  {"ctrl+x", T::CtrlX},
        {"unknown", T::Unknown},
    };
    if (auto it = kNamed.find(name); it != kNamed.end()) {
        k.type = it->second;
    } else {
        // A name missing from the table is taken as typed text, so "ctrl+z" yields those six
        // characters rather than an error.
        k.type = T::Runes;
        k.runes = name;
    }
    return k;
}

inline tui::MsgPtr press(const std::string& name) {
    return std::make_shared<const tui::KeyMsg>(key(name));
}

}  // namespace testkeys
