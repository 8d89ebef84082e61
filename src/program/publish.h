// The publishing stage (the program's side): after a note is recorded with a
// publish target, every note is read back, rendered into the status page and
// uploaded (scp_publish.h) as index.html into the target's directory; then
// the journal is pushed.
#pragma once

#include <utility>

#include "events.h"
#include "model.h"

// The publishing stage, run by Update after a successful recording when the
// state has a publish target: sets publishing, reads every note back, renders
// the page and returns the command that yields publishMsg. A failure is
// stored in err, and no command follows.
std::pair<model, Command> publishing_stage(model m);

// The handling of publishMsg: uploads the page; on success the command that
// yields remotePushMsg, on failure err set and no command.
std::pair<model, Command> publish_page(model m, const publishMsg& msg);
