// What the subtransports that run git-receive-pack (over SSH, or here) share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gitnet {

// git-receive-pack takes an argument beginning with "-" as an option: the
// failure's text for such a repository path.
std::optional<std::string> refuse_option_path(std::string_view path);

// The last non-empty line of what the remote program wrote to standard error,
// with control characters shown as "?" (it ends up on the terminal).
std::string last_line(std::string_view text);

}  // namespace gitnet
