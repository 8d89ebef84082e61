// tui
// Inline drawing: each frame rewrites the lines of the previous one.
#include <utf8proc.h>

#include <algorithm>
#include <vector>

#include "tui/renderer.h"

namespace tui {

namespace {

// The length of the escape sequence at s[0] (an ESC): CSI up to its final
// byte, OSC up to BEL or ESC \, otherwise ESC and one byte.
std::size_t escape_length(std::string_view s) {
    if (s.size() < 2) return s.size();
    if (s[1] == '[') {
        std::size_t i = 2;
        while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E)) ++i;
        return i < s.size() ? i + 1 : s.size();
    }
    if (s[1] == ']') {
        for (std::size_t i = 2; i < s.size(); ++i) {
            if (s[i] == '\a') return i + 1;
            if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
        }
        return s.size();
    }
    return 2;
}

// One visible character at s[0]: its length in bytes and its display width.
// A byte that is no valid UTF-8 counts as one column, as terminals show it.
struct Glyph {
    std::size_t length;
    int width;
};
Glyph glyph_at(std::string_view s) {
    // Printable ASCII, most of any frame, without a look into the Unicode
    // tables: their pages stay unread until a frame needs them.
    if (s[0] >= 0x20 && s[0] < 0x7F) return {1, 1};
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                              static_cast<utf8proc_ssize_t>(s.size()), &cp);
    if (n <= 0) return {1, 1};
    return {static_cast<std::size_t>(n), utf8proc_charwidth(cp)};
}

std::vector<std::string_view> split_lines(std::string_view frame) {
    std::vector<std::string_view> lines;
    while (true) {
        auto nl = frame.find('\n');
        lines.push_back(frame.substr(0, nl));
        if (nl == std::string_view::npos) break;
        frame.remove_prefix(nl + 1);
    }
    return lines;
}

}  // namespace

int display_width(std::string_view line) {
    int width = 0;
    while (!line.empty()) {
        if (line[0] == '\x1b') {
            line.remove_prefix(escape_length(line));
            continue;
        }
        auto g = glyph_at(line);
        width += g.width;
        line.remove_prefix(g.length);
    }
    return width;
}

std::string cut_line(std::string_view line, int width) {
    if (width <= 0) return std::string(line);
    std::string out;
    int used = 0;
    bool cut = false;
    while (!line.empty()) {
        if (line[0] == '\x1b') {
            auto n = escape_length(line);
            out.append(line.substr(0, n));
            line.remove_prefix(n);
            continue;
        }
        if (cut) {
            // Past the edge only the escape sequences are kept: skip to the next.
            line.remove_prefix(std::min(line.find('\x1b'), line.size()));
            continue;
        }
        auto g = glyph_at(line);
        // Once a character did not fit, the marks that follow belong to it.
        if (used + g.width <= width) {
            out.append(line.substr(0, g.length));
            used += g.width;
        } else {
            cut = true;
        }
        line.remove_prefix(g.length);
    }
    return out;
}

void Renderer::resize(int width, int height) {
    if (width == width_ && height == height_) return;
    width_ = width;
    height_ = height;
    stale_ = true;
}

std::string Renderer::draw(const std::string& frame) {
    if (drawn_ && !stale_ && frame == on_screen_) return {};
    auto lines = split_lines(frame);
    if (height_ > 0 && lines.size() > static_cast<std::size_t>(height_)) {
        lines.erase(lines.begin(), lines.end() - height_);
    }
    std::string out;
    if (drawn_) {
        // Cursor up to the previous frame's first line (CUU), then column 0.
        if (lines_ > 1) out += "\x1b[" + std::to_string(lines_ - 1) + "A";
        out += '\r';
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string text = cut_line(lines[i], width_);
        out += text;
        // Erase the rest of the old line (EL). Skipped for a line that fills
        // the width: there the cursor sits on the last column and EL would
        // erase the line's last character.
        if (width_ <= 0 || display_width(text) < width_) out += "\x1b[K";
        if (i + 1 < lines.size()) out += "\r\n";
    }
    if (drawn_ && lines.size() < lines_) {
        // The old frame was taller: down to the first leftover line (it exists,
        // so nothing scrolls), erase from there to the end of the screen (ED),
        // and back up to the new frame's last line (CUU).
        out += "\r\n\x1b[J\x1b[1A";
    }
    on_screen_ = frame;
    lines_ = lines.size();
    drawn_ = true;
    stale_ = false;
    return out;
}

std::string Renderer::finish(const std::string& frame) {
    std::string out = draw(frame);
    // Column 0, then erase the whole line (EL 2): the next output starts on the
    // frame's last line. Then show the cursor again (DECTCEM set).
    out += "\r\x1b[2K\x1b[?25h";
    return out;
}

}  // namespace tui
