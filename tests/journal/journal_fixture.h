// What the journal's tests share: a fresh home for user ann at box, and a git
// CLI (which checks what the journal writes, or makes commits of another
// tool's) that reads no configuration of this machine.
#pragma once

#include <cstdlib>

#include "model.h"
#include "support.h"

namespace journaltest {

// The state of a run for a journal under `home`; other tools commit as
// "other".
inline model ann_at_box(const testsupport::TempDir& home) {
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    setenv("GIT_AUTHOR_NAME", "other", 1);
    setenv("GIT_AUTHOR_EMAIL", "other@tool", 1);
    setenv("GIT_COMMITTER_NAME", "other", 1);
    setenv("GIT_COMMITTER_EMAIL", "other@tool", 1);
    model m;
    m.username = "ann";
    m.hostname = "box";
    m.homeDir = home.str();
    m.gitDir = (home.path() / ".fenwo").string();
    return m;
}

}  // namespace journaltest
