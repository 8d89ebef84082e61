// The program's own events, which Update tells apart from the loop's and the
// widget's. Each says that a step has finished; what the steps hand back
// crosses from the steps module as plain values and is wrapped here.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "tui/tui.h"

// The note is recorded (and the page uploaded): push the journal.
struct remotePushMsg : tui::Msg {};

class UploadConnection;

// The status page is ready for upload, over the connection that the
// publishing stage started making when it began.
struct publishMsg : tui::Msg {
    std::string html;
    std::shared_ptr<UploadConnection> connection;
    publishMsg(std::string h, std::shared_ptr<UploadConnection> c)
        : html(std::move(h)), connection(std::move(c)) {}
};
