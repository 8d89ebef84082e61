// Quoting: a text that a message names (a file name, a command, an option's
// value), so that whatever it holds shows unambiguously on one line; and an
// argument of a command line that a remote shell reads.
#pragma once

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

}  // namespace quote
