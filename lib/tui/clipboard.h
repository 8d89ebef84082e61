// Reading the system clipboard as text by running the platform's paste
// command. Internal to the tui library.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tui::clipboard {

struct Result {
    std::string text;                  // the command's standard output
    std::optional<std::string> error;  // set when the clipboard could not be read
};

// The paste commands to try, in order of preference; the first one found on
// PATH is used.
const std::vector<std::vector<std::string>>& commands();

// Runs the first available paste command without a shell, its standard input
// from /dev/null and its standard error discarded, so the terminal is left
// alone. Blocks until the command ends.
Result read();

}  // namespace tui::clipboard
