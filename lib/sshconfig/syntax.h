// The line syntax of OpenSSH client configuration files and the Host pattern
// rule; used by the reader in sshconfig.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sshconfig {

struct Directive {
    std::string keyword;  // lower case
    std::vector<std::string> args;
};

// Splits one line the way the OpenSSH client does: blanks, an optional "="
// between keyword and arguments, quotes and backslash escapes, and a "#"
// at the start of a word ending the line. Nothing for a blank or comment
// line, or one with an unbalanced quote.
std::optional<Directive> split_line(std::string_view line);

// Whether the Host pattern `pattern` (no leading "!") matches all of
// `alias`: "*" matches any run of characters, "?" one character or none.
bool pattern_matches(std::string_view pattern, std::string_view alias);

std::string lower(std::string_view s);

}  // namespace sshconfig
