// Conversion of one document: the block phase builds the tree and gathers
// the link reference definitions, then the renderer writes it, running the
// inline phase on each leaf block's text.
#include "markdown/markdown.h"

#include "markdown/blocks.h"

namespace markdown {

std::string to_html(std::string_view text, const Options& options) {
    detail::Document doc = detail::parse_blocks(text, options);
    std::string out;
    // Room for twice the input, which most documents stay under: the pages a
    // large one leaves unused are never touched, and one that needs more is
    // not copied on the way there.
    out.reserve(2 * text.size() + 16);
    detail::render_document(doc, options, out);
    return out;
}

void to_html(std::string_view text, const Options& options,
             const std::function<void(std::string_view)>& sink) {
    detail::Document doc = detail::parse_blocks(text, options);
    std::string out;
    detail::render_document(doc, options, out, &sink);
    if (!out.empty()) sink(out);
}

}  // namespace markdown
