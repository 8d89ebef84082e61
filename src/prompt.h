// The prompt state and its handlers: the program's whole user interface.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "journal.h"
#include "tui/tui.h"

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
};

// Runs the terminal event loop from `initial` until the prompt quits or a
// SIGINT/SIGTERM arrives; an error when the loop itself failed (no terminal).
std::optional<Error> runLoop(model initial);
