// cmark, CommonMark's reference converter, as a peer. cmark-gfm exports the
// same symbol names, so cmark is loaded on its own with its own symbols
// bound first, and nothing of it is linked into the benchmark.
#pragma once

#include <cstddef>
#include <string_view>

namespace cmark_peer {

// Loads the library once; false when it is not there.
bool available();
// The version the library reports, or "" when it is not there.
const char* version();
// Converts `text` as CommonMark, raw HTML written through; the output's length.
std::size_t to_html(std::string_view text);

}  // namespace cmark_peer
