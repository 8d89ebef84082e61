// Keeping the journal packed, as git's own maintenance does: a recording
// leaves one loose object, and once there are enough of them they move into
// a pack with its index. Packs are rolled up geometrically: a new pack takes
// in every existing pack smaller than twice what it holds so far, so no run
// rewrites the whole journal, and packs past a size are left as they are.
//
// Crash-safe at every instant: the pack and its index are written aside,
// flushed, put in place (the pack first, then the index that makes git see
// it) and the directory flushed, and only then are the loose objects and the
// packs it took in removed. A run cut short leaves every object readable.
#pragma once

#include <git2.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace journal_pack {

struct Policy {
    // About this many loose objects start a packing. Counted, as git does,
    // from a sample: the directory of the newest object, times 256.
    std::size_t loose_limit = 2048;
    // Packs that hold this many objects are not taken into a new one.
    std::size_t settled = 16384;
    // Takes in every pack, settled or made by another tool, into one: a
    // journal made elsewhere comes into the form recording keeps it in.
    bool everything = false;
};

// Packs when the loose objects, estimated from the directory of `newest`,
// have reached the policy's limit. Another run packing the same journal at
// the same time makes this one skip. The failure's text, if any; nothing is
// lost by a failure.
std::optional<std::string> pack_if_due(const std::filesystem::path& git_dir, const git_oid& newest,
                                       const Policy& policy = {});

// Packs every loose object now, with the roll-up of smaller packs.
std::optional<std::string> pack(const std::filesystem::path& git_dir, const Policy& policy = {});

}  // namespace journal_pack
