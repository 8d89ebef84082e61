// libFuzzer target: the inline phase alone, on text as a paragraph would
// hand it over, with a few link references to hit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "invariants.h"
#include "markdown/inline.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    markdown::Options options = fuzz::pick_options(input);
    // The block phase strips the last line's trailing blanks.
    while (!input.empty() && (input.back() == ' ' || input.back() == '\t')) input.remove_suffix(1);
    static const markdown::detail::RefMap refs = [] {
        markdown::detail::RefMap r;
        r.emplace("a", markdown::detail::LinkRef{"/a", "t"});
        r.emplace("foo bar", markdown::detail::LinkRef{"/f\"o<o>", "\"t\" & 'u'"});
        r.emplace("*", markdown::detail::LinkRef{"", ""});
        return r;
    }();
    std::string html;
    markdown::detail::render_inlines(input, refs, options, html);
    fuzz::check(input, html);
    return 0;
}
