// The publishing stage: the status page rendered from every note and
// uploaded to the web host.
#pragma once

#include <string>
#include <utility>

#include "tui/tui.h"

// The status page is ready for upload.
struct publishMsg : tui::Msg {
    std::string html;
    explicit publishMsg(std::string h) : html(std::move(h)) {}
};
