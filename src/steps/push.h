// Pushing the journal to its remote origin: the last step of every run that
// records a note.
#pragma once

#include <memory>
#include <optional>

#include "error.h"
#include "model.h"
#include "settings.h"

// Pushes every local branch of the journal at m.gitDir to the branch of the
// same name on remote "origin", fast-forwards only, no tags; then sets the
// tracking references of origin's fetch refspecs. A journal without origin
// counts as pushed and contacts nothing.
std::optional<Error> remotePush(const model& m);
std::optional<Error> remotePush(const model& m, const PushSettings& settings);

// The push's connection to origin, started ahead of the push so that it
// overlaps the steps before it: an SSH remote's handshake and login (any
// other remote connects when it is pushed to). Nothing is sent over it
// before the push; what connecting met is reported by the push, as a push
// that connected then would report it. Dropped unused, it is given up at
// once.
class PushConnection;
std::shared_ptr<PushConnection> connectPush(const model& m, const PushSettings& settings = {});
// remotePush over the connection started ahead, when there is one (null:
// none) and it goes where origin now is.
std::optional<Error> remotePush(const model& m, PushConnection* ahead,
                                const PushSettings& settings = {});
