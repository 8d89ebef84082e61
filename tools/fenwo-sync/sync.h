// Joining the journal with origin when notes were recorded on several
// machines: origin's branches are fetched, the journal's own notes that
// origin lacks are replayed on top of them, and the journal is pushed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "push.h"

// What became of one branch (refs/heads/...).
struct BranchSync {
    enum class Kind {
        equal,     // the journal and origin hold the same commit
        ahead,     // origin lacks notes of the journal's, which the push sends
        taken,     // the journal lacked origin's notes and now has them
        replayed,  // both had new notes: the journal's went on top of origin's
        missing,   // only the journal has the branch, which the push sends
        left,      // a symbolic reference in the journal, not touched
    };
    std::string name;
    Kind kind = Kind::equal;
    std::size_t theirs = 0;  // origin's notes that the journal lacked
    std::size_t ours = 0;    // the journal's notes that origin lacked
    bool created = false;    // the journal had no such branch
};

struct SyncResult {
    // Every branch of the journal or of origin, by name, as far as the sync
    // got; a failure after some branches moved still lists them.
    std::vector<BranchSync> branches;
    bool pushed = false;
    std::optional<Error> err;
};

// Fetches every branch of the journal at `gitDir` from its remote origin,
// over the transports and with the SSH rules of the push. A branch that
// origin has moved past the journal's gets the journal's own notes that
// origin lacks replayed on top of origin's, oldest first: each commit the
// same byte for byte but for its one parent, so no merge commit shows on the
// page as a note. A branch that only origin has is created. Then, if origin
// lacks anything, the journal is pushed as a run of fenwo pushes it. Nothing
// is forced and no note is dropped; origin's new commits must be notes
// (the empty tree, at most one parent), or nothing changes.
SyncResult syncJournal(const std::string& gitDir, const PushSettings& settings = {});

// One line for a branch's outcome ("master: 2 notes from origin, ..."), or
// nothing when there was nothing to do for it.
std::optional<std::string> describe(const BranchSync& branch, bool pushed);
