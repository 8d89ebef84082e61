// The status page: every note converted from Markdown and filled into one HTML document.
#pragma once

#include <string_view>

#include "steps.h"

extern const std::string_view htmlTemplate;

// Its step, generateHtml(m) (declared in steps.h), renders the page for
// m.username and m.gitMessages; the state is left as it is.
