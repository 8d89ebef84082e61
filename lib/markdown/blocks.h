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
// content is indented. A marker stands at most three columns in and is at
// most ten characters wide, with at most four blanks after it.
struct ListData {
    std::int32_t start = 0;
    std::uint8_t marker_offset = 0;
    std::uint8_t padding = 0;
    // '-', '+', '*' for bullets, '.' or ')' for ordered lists, ':' for definitions
    char marker = 0;
    bool ordered : 1 = false;
    bool tight : 1 = true;
};

constexpr int kNone = -1;

// A large document has a block for every few lines, so a block is 44 bytes:
// what only a few kinds of block have shares its room or lives beside the
// tree, and the content's offsets take 40 bits each.
class Block {
  public:
    // The block's lines, each ending in '\n': a range of Document::text, or
    // of Document::input when they stand there as they are.
    std::size_t content_beg() const { return beg_lo_ | std::size_t{beg_hi_} << 32; }
    std::size_t content_end() const { return end_lo_ | std::size_t{end_hi_} << 32; }
    void set_content_beg(std::size_t at) {
        beg_lo_ = static_cast<std::uint32_t>(at);
        beg_hi_ = static_cast<std::uint8_t>(at >> 32);
    }
    void set_content_end(std::size_t at) {
        end_lo_ = static_cast<std::uint32_t>(at);
        end_hi_ = static_cast<std::uint8_t>(at >> 32);
    }
    bool content_empty() const { return beg_lo_ == end_lo_ && beg_hi_ == end_hi_; }

  private:
    std::uint32_t beg_lo_ = 0, end_lo_ = 0;

  public:
    int parent = kNone, first_child = kNone, last_child = kNone, prev = kNone, next = kNone;
    union {
        ListData list;  // lists, items and definitions
        // A code block's info string or a table's column alignments, as an
        // index of Document::infos, or kNone.
        int info;
    };
    BlockKind kind = BlockKind::Document;
    std::uint8_t depth = 0;  // containers are not opened past kMaxDepth
    std::uint8_t level = 0;  // heading level, or the kind (1-7) of an HTML block
    bool open : 1 = true;
    bool last_line_blank : 1 = false;
    bool fenced : 1 = false;
    bool setext : 1 = false;
    bool in_input : 1 = false;  // the content is a range of the input

  private:
    std::uint8_t beg_hi_ = 0, end_hi_ = 0;

  public:
    Block() : list() {}
};
static_assert(sizeof(Block) == 44);

struct Document {
    std::vector<Block> nodes;  // nodes[0] is the document itself
    // The document as given. A block whose lines stand in it unchanged (a
    // paragraph's at the top level, say) keeps them there.
    std::string_view input;
    // The lines of every other block, one after another, so that a document
    // makes one string for them rather than one per block.
    std::string text;
    std::string_view content(const Block& b) const {
        return (b.in_input ? input : std::string_view(text))
            .substr(b.content_beg(), b.content_end() - b.content_beg());
    }
    // Fence info strings, and table column alignments ('l', 'c', 'r' or '-').
    std::vector<std::string> infos;
    std::string_view info(const Block& b) const {
        const bool has = b.kind == BlockKind::CodeBlock || b.kind == BlockKind::Table;
        return !has || b.info == kNone ? std::string_view()
                                       : infos[static_cast<std::size_t>(b.info)];
    }
    RefMap refs;
    std::size_t input_size = 0;
};

// The block phase: the whole tree with every block closed and the link
// reference definitions gathered.
Document parse_blocks(std::string_view text, const Options& options);

// Writes the tree as HTML; inline content goes through render_inlines. With
// a sink, what `out` holds goes to it, and `out` is emptied, before each
// top-level block once it holds more than a part's worth, and a long block's
// HTML goes to it as InlineRenderer writes it.
void render_document(const Document& doc, const Options& options, std::string& out,
                     const std::function<void(std::string_view)>* sink = nullptr);

// Splits a table row into its cells: outer pipes dropped, "\|" kept as a
// literal pipe, each cell trimmed.
std::vector<std::string> split_table_row(std::string_view row);

}  // namespace markdown::detail
