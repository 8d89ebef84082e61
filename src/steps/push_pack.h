// The pack a push of notes sends, made from the journal's own packs: each
// commit a pack of the journal holds whole goes out as it is stored, where
// libgit2 would search deltas and compress every object anew.
#pragma once

#include <git2.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gitnet/gitnet.h"

namespace push_pack {

class Pack;

// The objects to send for `tips`: the commits from each back to the first
// that the remote holds (one of `held`) or to the first commit, and the
// empty tree unless the remote holds it already. Nothing when one of those commits is not a note's (a tree
// other than the empty one, or more than one parent) or cannot be read:
// libgit2's pack builder then packs, and reports what it meets.
std::shared_ptr<Pack> collect(git_odb* odb, const std::filesystem::path& objects,
                              const std::vector<git_oid>& tips, const std::vector<git_oid>& held);

// Writes the pack: a version 2 pack of whole objects and its hash.
gitnet::PackWriter writer(std::shared_ptr<Pack> pack);

}  // namespace push_pack
