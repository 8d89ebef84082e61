// Smart punctuation: writes ordinary text as HTML with curly quotes, dashes,
// ellipses, (c) (r) (tm) and fractions turned into entities.
#pragma once

#include <string>
#include <string_view>

#include "markdown/markdown.h"

namespace markdown::detail {

// Appends `text` HTML-escaped to `out`, with the substitutions `options`
// selects. `before` and `after` are the characters next to the text in the
// rendered output (kEdge where there are none), so quotes at either end of a
// text open or close by what surrounds them.
void smart_text(std::string_view text, char32_t before, char32_t after, const Options& options,
                std::string& out);

}  // namespace markdown::detail
