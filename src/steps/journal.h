// The journal: the git repository at gitDir that holds one commit per note.
// Its two steps are declared with the others in steps.h:
//
// saveMessage(m) records m.message as a new commit, creating the journal on
// first use. The branch moves only once the commit is on disk; a note that
// another run recorded meanwhile becomes its parent. Once enough loose
// objects have gathered, they are then packed (journal_pack.h).
//
// getMessages(m) gives every note reachable from HEAD, depth-first pre-order
// along first parents. On failure the list holds the notes collected before
// it.
#pragma once

#include "steps.h"
