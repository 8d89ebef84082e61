// Pushing the journal to its remote origin: the last step of every run that
// records a note.
#pragma once

#include <optional>

#include "steps.h"

// Its two steps are declared with the others in steps.h:
//
// planPush(m, settings) settles the push once, ahead of it: it opens the
// journal at m.gitDir and keeps it open, reads origin from its config, and
// settles the URL and its transport; for an SSH remote it starts the
// connection, so that the handshake and the login overlap the steps before
// the push (any other remote connects when it is pushed to). Nothing is sent
// before the push; what settling or connecting met is reported by the push,
// as a push settled then would report it. Dropped unused, the plan gives its
// connection up at once.
//
// remotePush(m, plan, settings) pushes every local branch of the journal to
// the branch of the same name on remote "origin", fast-forwards only, no
// tags; then sets the tracking references of origin's fetch refspecs. A
// journal without origin counts as pushed and contacts nothing. It goes as
// the plan says, over the connection started ahead; without a plan (null) it
// settles the push itself with `settings`.

// remotePush without a plan made ahead.
std::optional<Error> remotePush(const model& m, const PushSettings& settings = {});
