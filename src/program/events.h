// The program's own events, which Update tells apart from the loop's and the
// widget's. Each says that a step has finished; what the steps hand back
// crosses from the steps module as plain values and is wrapped here.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "tui/tui.h"

class PushPlan;
class UploadConnection;

// The note is recorded (and the page uploaded): push the journal, as the
// plan settled ahead says when there is one.
struct remotePushMsg : tui::Msg {
    std::shared_ptr<PushPlan> plan;
    remotePushMsg() = default;
    explicit remotePushMsg(std::shared_ptr<PushPlan> p) : plan(std::move(p)) {}
};

// The status page is ready for upload. The publishing stage started the
// upload's connection and settled the push (its connection started too) when
// it began.
struct publishMsg : tui::Msg {
    std::string html;
    std::shared_ptr<UploadConnection> connection;
    std::shared_ptr<PushPlan> push;
    publishMsg(std::string h, std::shared_ptr<UploadConnection> c,
               std::shared_ptr<PushPlan> p = nullptr)
        : html(std::move(h)), connection(std::move(c)), push(std::move(p)) {}
};
