// The test terminal: xterm's behaviour for the handful of controls the
// renderer uses, including its autowrap and the cursor parked on the last
// column after a full line.
#include "screen.h"

#include <utf8proc.h>

#include <algorithm>

namespace tuitest {

// Turns a stream of terminal bytes into a grid of cells that a test can read back. write() splits
// the stream: printable code points go to put(), sequences opened by ESC [ go to csi(), and CR and
// LF move the cursor directly. put() and line_feed() share wrap_pending_, which tells a full line
// from one whose last column is still free. Rows pushed off the top are kept in scrolled_, and
// input that is not understood lands in unknown_, so a test can require that there was none.
Screen::Screen(int width, int height)
    : width_(width), height_(height), cells_(height, std::vector<std::string>(width, " ")) {}

std::string Screen::row_text(int r) const {
    std::string s;
    for (const auto& c : cells_[r]) s += c;
    // On an all-blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
    // string is erased.
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

std::vector<std::string> Screen::rows() const {
    std::vector<std::string> out;
    for (int r = 0; r < height_; ++r) out.push_back(row_text(r));
    return out;
}

void Screen::line_feed() {
    wrap_pending_ = false;
    if (row_ + 1 < height_) {
        ++row_;
        return;
    }
    // On the bottom row the cursor stays and the contents move up. The top row's text must be
    // saved before its cells are erased.
    scrolled_.push_back(row_text(0));
    cells_.erase(cells_.begin());
    cells_.emplace_back(width_, " ");
}

void Screen::put(std::string_view glyph, int width) {
    if (width == 0) {
        // A combining mark joins the character before the cursor.
        int c = wrap_pending_ ? col_ : std::max(0, col_ - 1);
        // After a wide character this cell is its empty right half; the mark still follows the
        // character in the row's text.
        cells_[row_][c] += glyph;
        return;
    }
    // A full line wraps only when the next glyph arrives, so ten characters in ten columns and
    // then CR LF use one row. A wide glyph also wraps when one column is left: 9 + 2 > 10.
    if (wrap_pending_ || col_ + width > width_) {
        col_ = 0;
        line_feed();
    }
    cells_[row_][col_] = std::string(glyph);
    if (width == 2) cells_[row_][col_ + 1] = "";
    col_ += width;
    if (col_ >= width_) {
        col_ = width_ - 1;
        wrap_pending_ = true;
    }
}

void Screen::csi(std::string_view params, char final) {
    auto number = [&](int fallback) {
        if (params.empty()) return fallback;
        return std::stoi(std::string(params));
    };
    auto& row = cells_[row_];
    switch (final) {
        case 'A':
            row_ = std::max(0, row_ - number(1));
            wrap_pending_ = false;
            return;
        case 'K':
            if (params.empty() || params == "0") {
                // The cursor's own cell is erased too, so erasing while parked after a full line
                // blanks that line's last character.
                std::fill(row.begin() + col_, row.end(), " ");
            } else if (params == "2") {
                std::fill(row.begin(), row.end(), " ");
            } else {
                break;
            }
            return;
        case 'J':
            if (!params.empty() && params != "0") break;
            std::fill(row.begin() + col_, row.end(), " ");
            for (int r = row_ + 1; r < height_; ++r)
                std::fill(cells_[r].begin(), cells_[r].end(), " ");
            return;
        case 'm':
            return;
        case 'l':
        case 'h':
            if (params == "?25") {
                cursor_visible_ = final == 'h';
                return;
            }
            break;
        default:
            break;
    }
    // Handled sequences have returned by now; CSI 1K and CSI 2J, for example, end up here.
    unknown_.push_back("CSI " + std::string(params) + final);
}

void Screen::write(std::string_view s) {
    while (!s.empty()) {
        char c = s[0];
        if (c == '\x1b') {
            if (s.size() >= 2 && s[1] == '[') {
                std::size_t i = 2;
                while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E)) ++i;
                if (i == s.size()) {
                    // No partial sequence is carried over to the next call, so each one must
                    // arrive whole within a single write.
                    unknown_.push_back("cut-off CSI");
                    return;
                }
                csi(s.substr(2, i - 2), s[i]);
                s.remove_prefix(i + 1);
            } else {
                // When ESC is the last byte, substr(1, 1) is empty and min() keeps the removal
                // within the string.
                unknown_.push_back("ESC " + std::string(s.substr(1, 1)));
                s.remove_prefix(std::min<std::size_t>(2, s.size()));
            }
            continue;
        }
        if (c == '\r') {
            col_ = 0;
            wrap_pending_ = false;
            s.remove_prefix(1);
            continue;
        }
        if (c == '\n') {
            line_feed();
            s.remove_prefix(1);
            continue;
        }
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                  static_cast<utf8proc_ssize_t>(s.size()), &cp);
        if (n <= 0 || cp < 0x20) {
            unknown_.push_back("byte " + std::to_string(static_cast<unsigned char>(c)));
            s.remove_prefix(1);
            continue;
        }
        put(s.substr(0, static_cast<std::size_t>(n)), utf8proc_charwidth(cp));
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace tuitest
