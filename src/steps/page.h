// The status page: every note converted from Markdown and filled into one HTML document.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "error.h"
#include "model.h"

extern const std::string_view htmlTemplate;

// Renders the page for m.username and m.gitMessages; the state is left as it is.
std::expected<std::string, Error> generateHtml(const model& m);
