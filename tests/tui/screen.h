// A tiny terminal emulator for tests: enough of xterm to show what the
// renderer's bytes leave on screen (text, CR, LF, CUU, EL, ED, DECTCEM, SGR
// ignored). Anything else it meets is recorded in unknown().
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tuitest {

class Screen {
  public:
    Screen(int width, int height);

    void write(std::string_view bytes);

    // Each row's text, blanks at the end removed.
    std::vector<std::string> rows() const;
    // Rows that scrolled off the top, oldest first.
    const std::vector<std::string>& scrolled() const { return scrolled_; }
    int row() const { return row_; }
    int col() const { return col_; }
    bool cursor_visible() const { return cursor_visible_; }
    const std::vector<std::string>& unknown() const { return unknown_; }

  private:
    void put(std::string_view glyph, int width);
    void line_feed();
    void csi(std::string_view params, char final);
    std::string row_text(int r) const;

    int width_, height_;
    // One cell per column: its text, " " when blank, "" for the right half
    // of a wide character.
    std::vector<std::vector<std::string>> cells_;
    int row_ = 0, col_ = 0;
    bool wrap_pending_ = false;  // the cursor is past the last column
    bool cursor_visible_ = true;
    std::vector<std::string> scrolled_;
    std::vector<std::string> unknown_;
};

}  // namespace tuitest
