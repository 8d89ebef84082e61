// What the subtransports that run git-receive-pack (over SSH, or here) share,
// and the push's own exchange with it.
#pragma once

#include <git2/sys/transport.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gitnet/gitnet.h"

namespace gitnet {

// git-receive-pack takes an argument beginning with "-" as an option: the
// failure's text for such a repository path.
std::optional<std::string> refuse_option_path(std::string_view path);

// libgit2's last error's text.
std::string last_error();

// The exchange on `stream`, after the advertisement whose start is
// `advertised`: the commands, asking for what the remote offers of a status
// report, the side band and quiet; the pack; the report.
std::expected<PushReport, std::string> exchange(git_smart_subtransport_stream& stream,
                                                std::string_view advertised,
                                                const std::vector<Command>& commands,
                                                const PackWriter& pack);

}  // namespace gitnet
