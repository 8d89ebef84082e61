// Pushing the journal to its remote origin: the last step of every run that
// records a note.
#pragma once

#include "tui/tui.h"

// The note is recorded (and the page uploaded): push the journal.
struct remotePushMsg : tui::Msg {};
