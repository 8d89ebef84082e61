// Quoting a text that a message names (a file name, a command, an option's
// value), so that whatever it holds shows unambiguously on one line.
#pragma once

#include <string>
#include <string_view>

namespace quote {

// `text` in double quotes with Go-style escapes: \" and \\, \a \b \f \n \r \t
// \v, \xHH for other control bytes and for bytes that are not valid UTF-8,
// \uHHHH or \UHHHHHHHH for code points that are not printable.
std::string text(std::string_view text);

}  // namespace quote
