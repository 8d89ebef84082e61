// The module's second half, fenwo-net: every step that needs libgit2 or the
// network stack (reading the journal back, the page, the push, the upload,
// packing the journal, and recording into a journal that is not of the plain
// shape). The first half, fenwo-steps, records a note by itself and loads
// this one beside it when a step needs it, ahead for a run that publishes or
// a journal with a remote: a run that only records maps neither libgit2 nor
// its two dozen libraries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "steps.h"

struct NetSteps {
    // Every step, as the libgit2 side does it; `prepare` is not used.
    Steps steps;
    // Packs the journal's loose objects (journal_pack.h), called when enough
    // have gathered; the failure's text, if any.
    std::optional<std::string> (*pack)(const std::filesystem::path& git_dir);
};

// The second half's table; called once, right after it is loaded, and only
// when its build identity is the first half's.
extern "C" const NetSteps* fenwo_net(const StepsHost* host);
extern "C" const char fenwo_net_build[];
