// The journal: the git repository at gitDir that holds one commit per note.
#pragma once

#include <optional>
#include <utility>

#include "error.h"
#include "model.h"

// Records m.message as a new commit, creating the journal on first use. The
// branch moves only once the commit is on disk; a note that another run
// recorded meanwhile becomes its parent. Once enough loose objects have
// gathered, they are then packed (journal_pack.h).
std::optional<Error> saveMessage(const model& m);

// Every note reachable from HEAD, depth-first pre-order along first parents.
// On failure the list holds the notes collected before it.
std::pair<gitMessages, std::optional<Error>> getMessages(const model& m);
