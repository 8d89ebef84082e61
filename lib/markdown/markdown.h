// Markdown to HTML: a CommonMark block parser and inline parser with a few
// selectable extensions and smart punctuation. Conversion never fails.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace markdown {

struct Options {
    // Extensions.
    bool no_intra_emphasis = false;  // "*" opens/closes only at word edges
    bool tables = false;             // pipe tables with alignment
    bool fenced_code = true;         // ``` / ~~~ fences (part of CommonMark itself)
    bool autolink = false;           // bare http/https/ftp/file/mailto addresses
    bool strikethrough = false;      // ~~text~~ as <del>
    bool heading_ids = false;        // "# Title {#id}"
    bool definition_lists = false;   // "Term" then ": definition"
    bool math = false;               // $inline$ and $$display$$
    // Rendering.
    bool smart = false;            // curly quotes, ellipsis, (c) (r) (tm)
    bool smart_fractions = false;  // 1/2 as <sup>1</sup>&frasl;<sub>2</sub>
    bool smart_dashes = false;     // -- and --- as &ndash; and &mdash;
    bool xhtml = false;            // void elements as <br /> rather than <br>
    bool list_start = false;       // <ol start="n"> for lists not beginning at 1

    // CommonMark alone: every extension and smart punctuation off.
    // Written exactly as CommonMark's reference HTML.
    static Options commonmark() {
        Options o;
        o.xhtml = o.list_start = true;
        return o;
    }
    // The set the status page converts its notes with.
    static Options page() {
        Options o;
        o.no_intra_emphasis = o.tables = o.fenced_code = o.autolink = o.strikethrough = true;
        o.heading_ids = o.definition_lists = o.math = true;
        o.smart = o.smart_fractions = o.smart_dashes = true;
        return o;
    }
};

// Converts one whole document to an HTML fragment. Every call starts from fresh
// state; time and memory stay linear in the input, and nesting never recurses
// without bound. Block quotes, lists and definitions nest at most 128 deep
// (a list counts twice, once for the list and once for its item); markers
// beyond that stay in the text.
std::string to_html(std::string_view text, const Options& options);

// The same HTML handed to `sink` a part at a time, so that a large
// document's HTML is never held whole (a converter writing to a pipe or a
// file). A part ends where a top-level block ends, or inside a block that is
// long on its own.
void to_html(std::string_view text, const Options& options,
             const std::function<void(std::string_view)>& sink);

}  // namespace markdown
