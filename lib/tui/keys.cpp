// tui
// Key names and the key decoder: UTF-8 characters, control characters, Alt as
// an ESC prefix, and the escape sequences of xterm, VT220 and rxvt (CSI and
// SS3, with xterm's modifier parameters).
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/keys.h"

#include "utf8/utf8.h"

namespace tui {

namespace {

using T = Key::Type;

constexpr char kEsc = '\x1b';
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
// Longer than any key sequence; a CSI that runs on is dropped rather than held.
constexpr std::size_t kMaxSequence = 32;

struct NamedType {
    T type;
    const char* name;
};

constexpr std::array kNames{
    NamedType{T::Null, "ctrl+@"},
    NamedType{T::CtrlA, "ctrl+a"},
    NamedType{T::CtrlB, "ctrl+b"},
    NamedType{T::CtrlC, "ctrl+c"},
    NamedType{T::CtrlD, "ctrl+d"},
    NamedType{T::CtrlE, "ctrl+e"},
    NamedType{T::CtrlF, "ctrl+f"},
    NamedType{T::CtrlG, "ctrl+g"},
    NamedType{T::CtrlH, "ctrl+h"},
    NamedType{T::Tab, "tab"},
    NamedType{T::CtrlJ, "ctrl+j"},
    NamedType{T::CtrlK, "ctrl+k"},
    NamedType{T::CtrlL, "ctrl+l"},
    NamedType{T::Enter, "enter"},
    NamedType{T::CtrlN, "ctrl+n"},
    NamedType{T::CtrlO, "ctrl+o"},
    NamedType{T::CtrlP, "ctrl+p"},
    NamedType{T::CtrlQ, "ctrl+q"},
    NamedType{T::CtrlR, "ctrl+r"},
    NamedType{T::CtrlS, "ctrl+s"},
    NamedType{T::CtrlT, "ctrl+t"},
    NamedType{T::CtrlU, "ctrl+u"},
    NamedType{T::CtrlV, "ctrl+v"},
    NamedType{T::CtrlW, "ctrl+w"},
    NamedType{T::CtrlX, "ctrl+x"},
    NamedType{T::CtrlY, "ctrl+y"},
    NamedType{T::CtrlZ, "ctrl+z"},
    NamedType{T::Esc, "esc"},
    NamedType{T::CtrlBackslash, "ctrl+\\"},
    NamedType{T::CtrlCloseBracket, "ctrl+]"},
    NamedType{T::CtrlCaret, "ctrl+^"},
    NamedType{T::CtrlUnderscore, "ctrl+_"},
    NamedType{T::Backspace, "backspace"},
    NamedType{T::Up, "up"},
    NamedType{T::Down, "down"},
    NamedType{T::Right, "right"},
    NamedType{T::Left, "left"},
    NamedType{T::Home, "home"},
    NamedType{T::End, "end"},
    NamedType{T::Delete, "delete"},
    NamedType{T::Insert, "insert"},
    NamedType{T::PgUp, "pgup"},
    NamedType{T::PgDown, "pgdown"},
    NamedType{T::ShiftTab, "shift+tab"},
    NamedType{T::F1, "f1"},
    NamedType{T::F2, "f2"},
    NamedType{T::F3, "f3"},
    NamedType{T::F4, "f4"},
    NamedType{T::F5, "f5"},
    NamedType{T::F6, "f6"},
    NamedType{T::F7, "f7"},
    NamedType{T::F8, "f8"},
    NamedType{T::F9, "f9"},
    NamedType{T::F10, "f10"},
    NamedType{T::F11, "f11"},
    NamedType{T::F12, "f12"},
    NamedType{T::ShiftUp, "shift+up"},
    NamedType{T::ShiftDown, "shift+down"},
    NamedType{T::ShiftRight, "shift+right"},
    NamedType{T::ShiftLeft, "shift+left"},
    NamedType{T::ShiftHome, "shift+home"},
    NamedType{T::ShiftEnd, "shift+end"},
    NamedType{T::CtrlUp, "ctrl+up"},
    NamedType{T::CtrlDown, "ctrl+down"},
    NamedType{T::CtrlRight, "ctrl+right"},
    NamedType{T::CtrlLeft, "ctrl+left"},
    NamedType{T::CtrlHome, "ctrl+home"},
    NamedType{T::CtrlEnd, "ctrl+end"},
    NamedType{T::CtrlShiftUp, "ctrl+shift+up"},
    NamedType{T::CtrlShiftDown, "ctrl+shift+down"},
    NamedType{T::CtrlShiftRight, "ctrl+shift+right"},
    NamedType{T::CtrlShiftLeft, "ctrl+shift+left"},
    NamedType{T::CtrlShiftHome, "ctrl+shift+home"},
    NamedType{T::CtrlShiftEnd, "ctrl+shift+end"},
};

// The kinds that have Shift, Ctrl and Ctrl+Shift variants, in that order.
struct Variants {
    T base, shift, ctrl, ctrl_shift;
};
constexpr std::array kVariants{
    Variants{T::Up, T::ShiftUp, T::CtrlUp, T::CtrlShiftUp},
    Variants{T::Down, T::ShiftDown, T::CtrlDown, T::CtrlShiftDown},
    Variants{T::Right, T::ShiftRight, T::CtrlRight, T::CtrlShiftRight},
    Variants{T::Left, T::ShiftLeft, T::CtrlLeft, T::CtrlShiftLeft},
    Variants{T::Home, T::ShiftHome, T::CtrlHome, T::CtrlShiftHome},
    Variants{T::End, T::ShiftEnd, T::CtrlEnd, T::CtrlShiftEnd},
};

Key make_key(T type, bool alt = false) {
    return Key{type, {}, alt};
}

// A key kind with Shift and Ctrl applied; Unknown when there is no such kind.
T with_modifiers(T base, bool shift, bool ctrl) {
    if (!shift && !ctrl) return base;
    for (const auto& v : kVariants) {
        if (v.base == base) return shift && ctrl ? v.ctrl_shift : shift ? v.shift : v.ctrl;
    }
    return T::Unknown;
}

// A control character (codes 0..31 and 127) as its key kind.
std::optional<T> control_type(unsigned char c) {
    if (c < 32) return static_cast<T>(static_cast<int>(T::Null) + c);
    if (c == 127) return T::Backspace;
    return std::nullopt;
}

enum class Step { Key, Drop, More };
struct Decoded {
    Step step;
    std::size_t used = 0;
    Key key{};
};

Decoded more() {
    return {Step::More};
}
Decoded drop(std::size_t used) {
    return {Step::Drop, used};
}
Decoded key(std::size_t used, Key k) {
    return {Step::Key, used, std::move(k)};
}

// The parameters of a CSI or SS3 sequence, "1;3" -> {1, 3}; empty ones are 0.
std::vector<int> parse_params(std::string_view p) {
    std::vector<int> out{0};
    for (char c : p) {
        if (c == ';') {
            out.push_back(0);
        } else if (c >= '0' && c <= '9') {
            if (out.back() < 10000) out.back() = out.back() * 10 + (c - '0');
        } else {
            return {};  // private markers ('?', '<', ...) are never keys
        }
    }
    return out;
}

// xterm's modifier parameter: 1 + (1 shift, 2 alt, 4 ctrl, 8 meta).
struct Mods {
    bool shift = false, alt = false, ctrl = false;
};
Mods mods_from(int param) {
    int m = param > 1 ? param - 1 : 0;
    return {(m & 1) != 0, (m & 2) != 0 || (m & 8) != 0, (m & 4) != 0};
}

std::optional<T> tilde_type(int n) {
    switch (n) {
        case 1:
        case 7:
            return T::Home;  // VT220 Find, rxvt Home
        case 2:
            return T::Insert;
        case 3:
            return T::Delete;
        case 4:
        case 8:
            return T::End;  // VT220 Select, rxvt End
        case 5:
            return T::PgUp;
        case 6:
            return T::PgDown;
        case 11:
            return T::F1;
        case 12:
            return T::F2;
        case 13:
            return T::F3;
        case 14:
            return T::F4;
        case 15:
            return T::F5;
        case 17:
            return T::F6;
        case 18:
            return T::F7;
        case 19:
            return T::F8;
        case 20:
            return T::F9;
        case 21:
            return T::F10;
        case 23:
            return T::F11;
        case 24:
            return T::F12;
        default:
            return std::nullopt;
    }
}

// Final bytes shared by CSI and SS3: cursor keys, Home/End, F1-F4.
std::optional<T> letter_type(char final) {
    switch (final) {
        case 'A':
            return T::Up;
        case 'B':
            return T::Down;
        case 'C':
            return T::Right;
        case 'D':
            return T::Left;
        case 'H':
            return T::Home;
        case 'F':
            return T::End;
        case 'P':
            return T::F1;
        case 'Q':
            return T::F2;
        case 'R':
            return T::F3;
        case 'S':
            return T::F4;
        default:
            return std::nullopt;
    }
}

// rxvt's lower-case cursor keys: Shift after CSI, Ctrl after SS3.
std::optional<T> rxvt_arrow(char final) {
    switch (final) {
        case 'a':
            return T::Up;
        case 'b':
            return T::Down;
        case 'c':
            return T::Right;
        case 'd':
            return T::Left;
        default:
            return std::nullopt;
    }
}

std::optional<Key> modified(T base, const Mods& m, bool alt) {
    return make_key(with_modifiers(base, m.shift, m.ctrl), alt || m.alt);
}

// The key a complete CSI sequence names (params and final byte), if any.
std::optional<Key> csi_key(std::string_view params, char final, bool alt) {
    auto p = parse_params(params);
    if (p.empty()) return std::nullopt;
    if (final == '~' || final == '$' || final == '^' || final == '@') {
        auto base = tilde_type(p[0]);
        if (!base) return std::nullopt;
        Mods m = p.size() > 1 ? mods_from(p[1]) : Mods{};
        // rxvt puts the modifier into the final byte.
        if (final == '$' || final == '@') m.shift = true;
        if (final == '^' || final == '@') m.ctrl = true;
        return modified(*base, m, alt);
    }
    if (final == 'Z') return make_key(T::ShiftTab, alt);
    if (auto base = letter_type(final)) {
        // "ESC [ 1 ; 5 C": the modifier is the last parameter.
        Mods m = p.size() > 1 ? mods_from(p.back()) : Mods{};
        return modified(*base, m, alt);
    }
    if (auto base = rxvt_arrow(final); base && p.size() == 1 && p[0] == 0) {
        return modified(*base, Mods{true, false, false}, alt);
    }
    return std::nullopt;
}

std::optional<Key> ss3_key(std::string_view params, char final, bool alt) {
    auto p = parse_params(params);
    if (p.empty()) return std::nullopt;
    Mods m = !params.empty() ? mods_from(p.back()) : Mods{};
    if (auto base = letter_type(final)) return modified(*base, m, alt);
    if (auto base = rxvt_arrow(final); base && params.empty()) {
        return modified(*base, Mods{false, false, true}, alt);
    }
    if (final == 'M' && params.empty()) return make_key(T::Enter, alt);  // keypad Enter
    return std::nullopt;
}

// Decodes the sequence that starts with `introducer` ('[' or 'O') at s[0];
// s[-1] was the ESC. `alt` when it was prefixed by another ESC (rxvt's Alt).
Decoded decode_sequence(std::string_view s, bool at_end, bool alt) {
    const bool csi = s[0] == '[';
    if (csi && s.size() >= 2 && s[1] == '[') {
        // The Linux console's F1-F5: ESC [ [ A .. ESC [ [ E.
        if (s.size() < 3) return at_end ? drop(s.size()) : more();
        if (s[2] >= 'A' && s[2] <= 'E') {
            return key(3, make_key(static_cast<T>(static_cast<int>(T::F1) + (s[2] - 'A')), alt));
        }
        return drop(3);
    }
    std::size_t i = 1;
    while (i < s.size() && i < kMaxSequence) {
        auto c = static_cast<unsigned char>(s[i]);
        // rxvt ends modified keys with '$' (Shift), which would otherwise be
        // an intermediate byte.
        bool final = (c >= 0x40 && c <= 0x7E) || (csi && c == '$');
        if (final) {
            std::string_view params = s.substr(1, i - 1);
            auto k = csi ? csi_key(params, s[i], alt) : ss3_key(params, s[i], alt);
            if (k) return key(i + 1, std::move(*k));
            return drop(i + 1);
        }
        bool inner = csi ? (c >= 0x20 && c <= 0x3F) : (c >= '0' && c <= '9') || c == ';';
        if (!inner) return drop(i);  // broken off: what follows is read anew
        ++i;
    }
    if (i >= kMaxSequence) return drop(i);
    return at_end ? drop(s.size()) : more();
}

// Decodes the first key of `s` (never empty). `at_end`: no more bytes follow.
Decoded decode(std::string_view s, bool at_end) {
    auto b = static_cast<unsigned char>(s[0]);
    if (b != static_cast<unsigned char>(kEsc)) {
        if (auto t = control_type(b)) return key(1, make_key(*t));
        auto u = utf8::decode(s);
        if (u.length == 0) {
            if (!at_end) return more();
            return key(s.size(), Key{T::Runes, std::string(kReplacement), false});
        }
        if (!u.valid) return key(u.length, Key{T::Runes, std::string(kReplacement), false});
        return key(u.length, Key{T::Runes, std::string(s.substr(0, u.length)), false});
    }
    if (s.size() == 1) return at_end ? key(1, make_key(T::Esc)) : more();
    char next = s[1];
    if (next == '[' || next == 'O') {
        if (s.size() == 2 && at_end) return key(2, Key{T::Runes, std::string(1, next), true});
        auto d = decode_sequence(s.substr(1), at_end, false);
        if (d.step != Step::More) d.used += 1;
        return d;
    }
    if (next == kEsc) {
        // rxvt sends Alt + a special key as ESC before the key's own sequence.
        if (s.size() == 2) return at_end ? key(2, make_key(T::Esc, true)) : more();
        if (s[2] == '[' || s[2] == 'O') {
            if (s.size() == 3 && !at_end) return more();
            if (s.size() > 3) {
                auto d = decode_sequence(s.substr(2), at_end, true);
                if (d.step != Step::More) d.used += 2;
                return d;
            }
        }
        return key(2, make_key(T::Esc, true));
    }
    // Alt + a character: the ESC prefix, then the character's own decoding.
    auto rest = decode(s.substr(1), at_end);
    if (rest.step == Step::More) return rest;
    rest.used += 1;
    rest.key.alt = true;
    return rest;
}

}  // namespace

std::string type_name(Key::Type type) {
    for (const auto& n : kNames) {
        if (n.type == type) return n.name;
    }
    return {};
}

std::string Key::name() const {
    std::string base = type == Type::Runes ? runes : type_name(type);
    if (base.empty()) return {};
    return alt ? "alt+" + base : base;
}

std::vector<Key> KeyDecoder::feed(std::string_view bytes) {
    held_.append(bytes);
    std::vector<Key> keys;
    std::string_view rest = held_;
    while (!rest.empty()) {
        auto d = decode(rest, false);
        if (d.step == Step::More) break;
        if (d.step == Step::Key) keys.push_back(std::move(d.key));
        rest.remove_prefix(d.used);
    }
    held_ = std::string(rest);
    return keys;
}

std::vector<Key> KeyDecoder::flush() {
    std::vector<Key> keys;
    std::string_view rest = held_;
    while (!rest.empty()) {
        auto d = decode(rest, true);
        if (d.step == Step::Key) keys.push_back(std::move(d.key));
        rest.remove_prefix(d.used);
    }
    held_.clear();
    return keys;
}

}  // namespace tui
