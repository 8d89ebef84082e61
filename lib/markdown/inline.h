// Internal: what the block parser needs of the inline parser. Not part of the
// public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "markdown/markdown.h"

namespace markdown::detail {

struct LinkRef {
    std::string_view destination;  // unescaped, entities decoded, not yet URL-encoded
    std::string_view title;        // unescaped, entities decoded
};

// The link reference definitions of a document, keyed by normalize_label();
// the first definition of a label wins. A document may define hundreds of
// thousands, so their text is kept in large blocks that never move, the
// definitions in one array, and the table holds indices into it.
class RefMap {
  public:
    // Copies the label and the reference in; false, with nothing changed,
    // when the label is there already.
    bool emplace(std::string_view label, const LinkRef& ref);
    // The reference of a label, null when there is none; valid until the
    // next emplace.
    const LinkRef* find(std::string_view label) const;
    bool empty() const { return entries_.empty(); }

  private:
    struct Entry {
        std::string_view label;
        LinkRef ref;
    };
    std::string_view keep(std::string_view text);
    std::size_t slot_of(std::string_view label) const;

    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t block_left_ = 0;
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> slots_;  // an entry's index + 1, or 0; a power of two long
};

// Case-folds (Unicode), strips and collapses internal white space.
std::string normalize_label(std::string_view label);

// Parsers used for link reference definitions. Each starts at `pos` in `s`
// and returns the position just past what it matched, or nothing.
// A label "[...]" (at most 999 characters inside, no unescaped brackets);
// `label` receives the raw text between the brackets.
std::optional<std::size_t> parse_link_label(std::string_view s, std::size_t pos,
                                            std::string_view* label);
// A destination "<...>" or a bare run with balanced parentheses; `dest`
// receives the raw text (still escaped).
std::optional<std::size_t> parse_link_destination(std::string_view s, std::size_t pos,
                                                  std::string_view* dest);
// A title in "...", '...' or (...); `title` receives the raw text between the delimiters.
std::optional<std::size_t> parse_link_title(std::string_view s, std::size_t pos,
                                            std::string_view* title);

// Backslash escapes and entity/numeric character references resolved.
std::string unescape(std::string_view s);

// HTML escaping of text (&, <, >, ") and percent-encoding of link targets.
void escape_html(std::string_view s, std::string& out);
void escape_href(std::string_view s, std::string& out);

// Renders the inline content of one leaf block (paragraph, heading, table
// cell, definition term...), already stripped of its block markers, as HTML
// appended to `out`. Lines are joined by '\n'; trailing spaces of the last
// line have been removed by the caller.
//
// `reference_budget`, when given, is the number of bytes of destinations and
// titles that reference links may still copy into the output, shared by all
// blocks of one document (start it at max(input size, 100000)): a reference
// used once more than it allows is left as text, so that a long destination
// used a million times cannot make the output quadratic. Without it each call
// has a budget of its own of that size.
void render_inlines(std::string_view text, const RefMap& refs, const Options& options,
                    std::string& out, std::size_t* reference_budget = nullptr);

// What a part of the HTML handed to a sink holds at least: half of what a
// pipe holds, so that a part written to a pipe whose reader keeps up finds
// room there, and the conversion goes on while the reader takes it.
constexpr std::size_t kHtmlPart = 32 * 1024;

// render_inlines for every leaf block of one document, keeping its scratch
// memory from one block to the next. With a sink, a block's HTML goes to it
// a part at a time as it is written: `out` is handed over, all but its last
// byte, whenever it holds more than a part's worth, and a long text is cut
// into parts where nothing spans the cut.
class InlineRenderer {
  public:
    using Sink = std::function<void(std::string_view)>;
    InlineRenderer(const RefMap& refs, const Options& options, std::size_t* reference_budget,
                   const Sink* sink = nullptr);
    ~InlineRenderer();
    InlineRenderer(const InlineRenderer&) = delete;
    InlineRenderer& operator=(const InlineRenderer&) = delete;
    void render(std::string_view text, std::string& out);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Once `out` holds a part's worth: hands all of it but the last byte, which
// the block writer looks at, to `sink`.
void hand_over(std::string& out, const InlineRenderer::Sink& sink);

// The budget a whole document of `input_size` bytes starts with.
inline std::size_t reference_budget_for(std::size_t input_size) {
    return input_size > 100000 ? input_size : 100000;
}

}  // namespace markdown::detail
