// The prompt state and its handlers: the program's whole user interface.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "journal.h"
#include "tui/tui.h"

// The status page is ready for upload.
struct publishMsg : tui::Msg {
    std::string html;
    explicit publishMsg(std::string h) : html(std::move(h)) {}
};

// The note is recorded (and the page uploaded): push the journal.
struct remotePushMsg : tui::Msg {};

struct model {
    tui::TextInput input;
    std::string username;
    std::string hostname;
    std::string homeDir;
    std::string gitDir;
    std::string message;
    std::vector<gitMessage> gitMessages;
    std::optional<Error> err;
    std::string publish;
    bool publishing = false;

    tui::Cmd Init() const;
    std::pair<model, tui::Cmd> Update(const tui::MsgPtr& msg) const;
    std::string View() const;
};

// Runs the terminal event loop from `initial` until the prompt quits or a
// SIGINT/SIGTERM arrives; an error when the loop itself failed (no terminal).
std::optional<Error> runLoop(model initial);
