// Joining the journal with origin when notes were recorded on several
// machines: origin's branches are fetched, the journal's own notes that
// origin lacks are replayed on top of them, and the journal is pushed.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "push.h"

// A merge commit with the empty tree that origin holds (made by `git pull
// --no-rebase` somewhere): journal history, which the page lists as a note.
struct OriginMerge {
    std::string id;
    std::string subject;
};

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
    // The journal's own merge commits that the replay left out: origin's
    // history, with this journal's notes on top, takes their place.
    std::size_t merges_left_out = 0;
};

struct SyncResult {
    // Every branch of the journal, by name, as far as the sync got; a
    // failure after some branches moved still lists them.
    std::vector<BranchSync> branches;
    // Every note taken from origin, oldest first, one line each, cleaned
    // for a terminal: its date, the start of its text, and marks for what
    // the page would publish unchecked ("[raw HTML]", "[link that is not
    // http, https or mailto]"). Kept as one text: a long history's list
    // costs about its own length.
    std::string taken;
    // origin's merges with the empty tree.
    std::vector<OriginMerge> merges;
    // What the sync put right in the journal before joining it (HEAD
    // detached, put back on its branch), said to the user; empty if nothing.
    std::string repaired;
    // "http://" or "git://" when origin is reached over one of them, which
    // prove nothing of who answers; else empty.
    std::string unauthenticated;
    bool published = false;
    bool pushed = false;
    std::optional<Error> err;
};

// What one fetch may bring: objects in its pack, bytes of it, and the size
// of any object in it (whole, or once its delta is applied), far beyond any
// note. libgit2 holds about 130 bytes per object while it indexes a pack,
// so the count keeps a hostile origin's pack within about 64 MB; a journal
// with more notes than that to take is cloned instead. Tests lower them.
struct FetchLimits {
    std::size_t objects = 500'000;
    std::size_t bytes = std::size_t(256) << 20;
    std::size_t note = std::size_t(8) << 20;
};

// What a sync may be given: the push's settings, and a step run once the
// branches are joined and before the push (the upload of the page: a
// failure of it ends the sync with that failure, and nothing is pushed).
struct SyncOptions {
    PushSettings push;
    FetchLimits limits;
    std::function<std::optional<Error>()> before_push;
    // Told once what the sync waits for before it dials origin.
    std::function<void(const std::string&)> waiting;
};

// Fetches the journal's branches at `gitDir` (HEAD's branch in a journal
// that has none yet) from its remote origin, over the transports and with
// the SSH rules of the push. A branch that origin has moved past the
// journal's gets the journal's own notes that origin lacks replayed on top
// of origin's, oldest first: each commit the same byte for byte but for its
// one parent, so the join adds no merge commit of its own. A journal with no
// branch yet gets HEAD's from origin; origin's other branches stay there.
// Then, if origin lacks anything, the journal is pushed as a run of fenwo
// pushes it. Nothing is forced and no note is dropped; origin's new commits
// must be commits with the empty tree (merges of notes among them), each
// within the size of a note, or nothing changes.
//
// A journal in the middle of a rebase, merge, cherry-pick, revert or bisect
// is refused with the commands that end it and keep every note. A detached
// HEAD is put back on master (or the journal's one branch): the notes that
// only HEAD holds are replayed onto it as the journal's own.
//
// What origin sends is bounded by the options' limits. It is downloaded
// aside and moved into the journal only once it has been checked; a refused
// download leaves nothing.
SyncResult syncJournal(const std::string& gitDir, const SyncOptions& options = {});

// One line for a branch's outcome ("master: 2 notes from origin, ..."), or
// nothing when there was nothing to do for it.
std::optional<std::string> describe(const BranchSync& branch, bool pushed);
