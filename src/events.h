// The program's own events, which Update tells apart from the loop's and the
// widget's. Each says that a step has finished; what the steps hand back
// crosses from the steps module as plain values and is wrapped here.
#pragma once

#include <string>
#include <utility>

#include "tui/tui.h"

// The note is recorded (and the page uploaded): push the journal.
struct remotePushMsg : tui::Msg {};

// The status page is ready for upload.
struct publishMsg : tui::Msg {
    std::string html;
    explicit publishMsg(std::string h) : html(std::move(h)) {}
};
