#include "gitnet/receive_pack.h"
#include "gitnet/gitnet.h"

namespace gitnet {

std::optional<std::string> refuse_option_path(std::string_view path) {
    if (!path.starts_with('-')) return std::nullopt;
    return "refusing the repository path \"" + std::string(path) +
           "\": git-receive-pack would take it for an option";
}

std::string joined_lines(std::string_view text, size_t limit) {
    std::string joined;
    bool line_start = true;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            line_start = true;
        } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
            if (line_start && !joined.empty()) joined += "; ";
            joined += c;
            line_start = false;
        }
        if (joined.size() >= limit) {
            joined.resize(limit);
            break;
        }
    }
    return joined;
}

}  // namespace gitnet
