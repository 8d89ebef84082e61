/*
 * Builds text fit for error messages: a refusal for a path that begins with "-", and the last line
 * of remote output.
 */
#include "gitnet/receive_pack.h"

namespace gitnet {

std::optional<std::string> refuse_option_path(std::string_view path) {
    if (!path.starts_with('-')) return std::nullopt;
    return "refusing the repository path \"" + std::string(path) +
           "\": git-receive-pack would take it for an option";
}

std::string last_line(std::string_view text) {
    size_t end = text.find_last_not_of("\r\n");
    if (end == std::string_view::npos) return {};
    // The search runs back from `end`, so closing line ends are skipped: "a\nb\r\n" gives "b".
    size_t newline = text.find_last_of("\r\n", end);
    size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
    std::string line(text.substr(begin, end + 1 - begin));
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return line;
}

}  // namespace gitnet
