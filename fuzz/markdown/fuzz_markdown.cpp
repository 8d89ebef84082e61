// libFuzzer target: the whole conversion, options picked by the first bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "invariants.h"
#include "markdown/markdown.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    markdown::Options options = fuzz::pick_options(input);
    std::string html = markdown::to_html(input, options);
    fuzz::check(input, html);
    if (markdown::to_html(input, options) != html) std::abort();  // no state between calls
    return 0;
}
