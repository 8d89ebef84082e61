// Recognisers for the line-level syntax of block starts: each looks at one
// line (no line feed) from a position and says how much it matched.
#pragma once

#include <cstddef>
#include <string_view>

namespace markdown::detail {

inline bool is_space_or_tab(char c) {
    return c == ' ' || c == '\t';
}

// "#" to "######" followed by a blank or the end of the line: the number of
// characters matched, the blanks after the markers included, or 0.
std::size_t scan_atx_heading_start(std::string_view line, std::size_t pos);

// Three or more backticks or tildes opening a fence (a backtick fence's info
// string may hold no backtick): the length of the fence, or 0.
std::size_t scan_open_fence(std::string_view line, std::size_t pos);
// A closing fence of `c`: the length of its run when nothing but blanks
// follows, or 0.
std::size_t scan_close_fence(std::string_view line, std::size_t pos, char c);

// 1 for "=" underlines, 2 for "-" underlines, 0 otherwise.
int scan_setext_underline(std::string_view line, std::size_t pos);

// The kind (1 to 7) of HTML block the line starts, or 0. Kind 7 may not
// interrupt a paragraph, so it is only tried when `allow_kind7` is set.
int scan_html_block_start(std::string_view line, std::size_t pos, bool allow_kind7);
// Whether the line holds the end condition of an HTML block of kinds 1 to 5.
bool html_block_ends(std::string_view line, int kind);

}  // namespace markdown::detail
