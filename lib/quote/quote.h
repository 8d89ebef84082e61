// Quoting: a text that a message names (a file name, a command, an option's
// value), so that whatever it holds shows unambiguously on one line; and an
// argument of a command line that a remote shell reads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quote {

// `text` in double quotes with Go-style escapes: \" and \\, \a \b \f \n \r \t
// \v, \xHH for other control bytes and for bytes that are not valid UTF-8,
// \uHHHH or \UHHHHHHHH for code points that are not printable.
std::string text(std::string_view text);

// `arg` in single quotes for a POSIX shell; a single quote inside becomes
// '\''. A text without a single quote gives exactly "'" + arg + "'".
std::string shell(std::string_view arg);

// `text` as a terminal may show it: control characters in caret notation (^C,
// ^? for DEL, ^[ and a letter for a C1 control), so that none of them can
// move the cursor, retitle the window or set the clipboard, and bytes that
// are not UTF-8 in hex ("\x9b"), so that the terminal never meets them raw.
// Line feeds stay. A text from the other side (a server's message) can run
// to megabytes: only its last 256 lines are kept, and the first 1024
// characters of each.
std::string terminal(std::string_view text);

// One line of `text` the same way, at most `max_characters` of it; a line
// feed in it shows as ^J.
void append_terminal_line(std::string& out, std::string_view text, std::size_t max_characters);

}  // namespace quote
