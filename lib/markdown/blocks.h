// The block tree: the block phase reads a document line by line into this
// tree, the renderer walks it. Nodes live in one vector and point at each
// other by index, so neither building nor walking the tree recurses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "markdown/inline.h"
#include "markdown/markdown.h"

namespace markdown::detail {

enum class BlockKind : std::uint8_t {
    Document,
    BlockQuote,
    List,
    Item,
    DefList,
    DefTerm,
    DefData,
    Paragraph,
    Heading,
    ThematicBreak,
    CodeBlock,
    HtmlBlock,
    Table,
    MathBlock,
};

// List items and definitions: where the marker stands and how far the
// content is indented.
struct ListData {
    int start = 0;
    int marker_offset = 0;
    int padding = 0;
    bool ordered = false;
    // '-', '+', '*' for bullets, '.' or ')' for ordered lists, ':' for definitions
    char marker = 0;
    bool tight = true;
};

constexpr int kNone = -1;

// A large document has a block for every few lines, so blocks are kept small:
// what only a few kinds of block have lives beside the tree.
struct Block {
    // The block's lines, each ending in '\n': a range of Document::text.
    std::size_t content_beg = 0, content_end = 0;
    int parent = kNone, first_child = kNone, last_child = kNone, prev = kNone, next = kNone;
    int depth = 0;
    int start_line = 0;
    int fence_length = 0;
    int fence_offset = 0;
    // A fence's info string or a table's column alignments, as an index of
    // Document::infos.
    int info = kNone;
    ListData list;
    BlockKind kind = BlockKind::Document;
    bool open = true;
    bool last_line_blank = false;
    bool fenced = false;
    bool setext = false;
    std::uint8_t level = 0;  // heading level, or the kind (1-7) of an HTML block
    char fence_char = 0;
};

struct Document {
    std::vector<Block> nodes;  // nodes[0] is the document itself
    // A block's content is a range of the input where its lines follow one
    // another there unchanged, each ending in '\n'; otherwise a range of
    // `text`, which holds the lines of such blocks one after another, at
    // offsets counted from the input's end.
    std::string_view input;
    std::string text;
    std::string_view content(const Block& b) const {
        const std::size_t size = b.content_end - b.content_beg;
        if (b.content_beg < input.size()) return input.substr(b.content_beg, size);
        return std::string_view(text).substr(b.content_beg - input.size(), size);
    }
    // Fence info strings, and table column alignments ('l', 'c', 'r' or '-').
    std::vector<std::string> infos;
    std::string_view info(const Block& b) const {
        return b.info == kNone ? std::string_view() : infos[static_cast<std::size_t>(b.info)];
    }
    RefMap refs;
    std::size_t input_size = 0;
};

// The block phase: the whole tree with every block closed and the link
// reference definitions gathered.
Document parse_blocks(std::string_view text, const Options& options);

// Writes the tree as HTML; inline content goes through render_inlines. With
// a sink, what `out` holds goes to it, and `out` is emptied, before each
// top-level block once it holds more than a part's worth.
void render_document(const Document& doc, const Options& options, std::string& out,
                     const std::function<void(std::string_view)>* sink = nullptr);

// Splits a table row into its cells: outer pipes dropped, "\|" kept as a
// literal pipe, each cell trimmed.
std::vector<std::string> split_table_row(std::string_view row);

}  // namespace markdown::detail
