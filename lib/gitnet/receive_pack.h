// What the subtransports that run git-receive-pack (over SSH, or here) share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gitnet {

// git-receive-pack takes an argument beginning with "-" as an option: the
// failure's text for such a repository path.
std::optional<std::string> refuse_option_path(std::string_view path);

}  // namespace gitnet
