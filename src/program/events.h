// The program's own events, which Update tells apart from the loop's and the
// widget's. Each says that a step has finished; what the steps hand back
// crosses from the steps module as plain values and is wrapped here.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "tui/tui.h"

class PushConnection;
class UploadConnection;

// The note is recorded (and the page uploaded): push the journal, over the
// connection started ahead when there is one.
struct remotePushMsg : tui::Msg {
    std::shared_ptr<PushConnection> connection;
    remotePushMsg() = default;
    explicit remotePushMsg(std::shared_ptr<PushConnection> c) : connection(std::move(c)) {}
};

// The status page is ready for upload. The publishing stage started both
// connections, the upload's and the push's, when it began.
struct publishMsg : tui::Msg {
    std::string html;
    std::shared_ptr<UploadConnection> connection;
    std::shared_ptr<PushConnection> push;
    publishMsg(std::string h, std::shared_ptr<UploadConnection> c,
               std::shared_ptr<PushConnection> p = nullptr)
        : html(std::move(h)), connection(std::move(c)), push(std::move(p)) {}
};
