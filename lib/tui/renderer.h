// tui
// The inline renderer: turns frames into the bytes that draw them in place of
// the previous frame, at the terminal's current position, without the
// alternate screen. Pure: the loop writes what it returns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tui {

// Display columns of `line`: wide characters count 2, combining marks 0,
// escape sequences nothing.
int display_width(std::string_view line);

// `line` cut to at most `width` display columns (0: no limit). Escape
// sequences are kept wherever they stand, so styles still end where the
// line meant them to.
std::string cut_line(std::string_view line, int width);

// The escape sequence that hides the terminal's cursor while frames are drawn.
inline constexpr std::string_view kHideCursor = "\x1b[?25l";

class Renderer {
  public:
    // The terminal's columns and rows; 0 when unknown (no cutting).
    void resize(int width, int height);

    // The bytes that put `frame` on screen in place of the frame drawn
    // before; empty when that frame is already there.
    std::string draw(const std::string& frame);

    // The bytes that end the drawing: `frame` drawn, the line it ends on
    // erased with the cursor at its start, and the cursor shown again.
    std::string finish(const std::string& frame);

  private:
    std::string on_screen_;
    bool drawn_ = false;
    bool stale_ = false;     // the size changed since the last drawing
    std::size_t lines_ = 0;  // lines the frame on screen takes
    int width_ = 0;
    int height_ = 0;
};

}  // namespace tui
