// The prompt state and its handlers: the program's whole user interface.
#pragma once

#include <optional>
#include <string>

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
    gitMessages gitMessages;
    std::optional<Error> err;
    std::string publish;
    bool publishing = false;
};
