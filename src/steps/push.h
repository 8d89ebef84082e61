// Pushing the journal to its remote origin: the last step of every run that
// records a note.
#pragma once

#include <optional>

#include "steps.h"

// Its two steps are declared with the others in steps.h:
//
// remotePush(m, ahead, settings) pushes every local branch of the journal at
// m.gitDir to the branch of the same name on remote "origin", fast-forwards
// only, no tags; then sets the tracking references of origin's fetch
// refspecs. A journal without origin counts as pushed and contacts nothing.
// It goes over the connection started ahead, when there is one (null: none)
// and it goes where origin now is.
//
// connectPush(m, settings) starts the push's connection to origin ahead of
// the push, so that it overlaps the steps before it: an SSH remote's
// handshake and login (any other remote connects when it is pushed to).
// Nothing is sent over it before the push; what connecting met is reported
// by the push, as a push that connected then would report it. Dropped
// unused, it is given up at once.

// remotePush without a connection made ahead.
std::optional<Error> remotePush(const model& m, const PushSettings& settings = {});
