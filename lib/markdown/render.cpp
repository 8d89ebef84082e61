// HTML for the block tree. The walk follows child, sibling and parent links
// with no stack, so any depth of nesting costs no call stack.
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "markdown/blocks.h"
#include "markdown/scanners.h"

namespace markdown::detail {
namespace {

using K = BlockKind;

// Gives back a narrower view of the same characters, so nothing is copied; text made up of blanks
// and line feeds alone comes out empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (is_space_or_tab(s.back()) || s.back() == '\n')) s.remove_suffix(1);
    while (!s.empty() && (is_space_or_tab(s.front()) || s.front() == '\n')) s.remove_prefix(1);
    return s;
}

// Block tags call this to begin on a fresh line without doubling a line feed that is there
// already. An empty `out` counts as the start of a line.
void cr(std::string& out) {
    if (!out.empty() && out.back() != '\n') out += '\n';
}

// The kinds whose children the walk goes into. Other kinds are written whole by `enter` and get no
// call to `leave`.
bool is_container(K k) {
    return k == K::Document || k == K::BlockQuote || k == K::List || k == K::Item ||
           k == K::DefList || k == K::DefData;
}

// Heading identifiers given as "{#name}" at the end of a heading; a name
// used twice in one document gets a numbered suffix.
class HeadingIds {
  public:
    // Splits the identifier off `text`; empty when there is none.
    std::string take(std::string_view& text) {
        if (!text.ends_with('}')) return {};
        // The last "{#" counts: "a {#x} {#y}" yields "y" and leaves "a {#x}" as the heading's
        // text.
        std::size_t open = text.rfind("{#");
        if (open == std::string_view::npos) return {};
        // The 3 taken off is the "{#" and the closing '}'. For "T {#ab}", `open` is 2 and the size
        // 7, so the name is the 2 characters from position 4.
        std::string_view name = text.substr(open + 2, text.size() - open - 3);
        // `text` is still unchanged here, so a rejected name such as "{#a b}" stays visible in the
        // heading.
        if (name.empty() || name.find_first_of(" \t\n{}") != std::string_view::npos) return {};
        text = trim(text.substr(0, open));
        std::string id(name);
        // A name used three times gives "a", "a-1", "a-2". The counter is kept per name so that a
        // repeat goes on from the last number tried, and the loop skips a candidate that another
        // heading has already taken, say an explicit "{#a-1}".
        if (!used_.insert(id).second) {
            int& n = suffix_[id];
            std::string candidate;
            do candidate = id + '-' + std::to_string(++n);
            while (!used_.insert(candidate).second);
            id = std::move(candidate);
        }
        return id;
    }

  private:
    std::unordered_set<std::string> used_;
    std::unordered_map<std::string, int> suffix_;
};

// Keeps references to the document, the options and the output, so all three must outlive it. One
// object serves one document, as the budgets and heading identifiers run across its blocks.
class Renderer {
  public:
    Renderer(const Document& doc, const Options& options, std::string& out,
             const std::function<void(std::string_view)>* sink)
        : doc_(doc),
          options_(options),
          out_(out),
          sink_(sink),
          pad_budget_(doc.input_size + 1024),
          ref_budget_(reference_budget_for(doc.input_size)),
          inline_(doc.refs, options, &ref_budget_) {}

    // Visits the blocks in document order: `enter` on the way down, `leave` on the way up. With a
    // sink, what follows the last part handed over stays in `out_` for the caller to pass on.
    void run() {
        int cur = block(0).first_child;
        while (cur != kNone) {
            // Everything before a top-level block is written for good.
            if (sink_ && block(cur).parent == 0 && out_.size() >= kPart && out_.back() == '\n') {
                (*sink_)(out_);
                // `cr` takes an empty buffer for the start of a line. That holds here because the
                // part just handed over ended in a line feed.
                out_.clear();
            }
            if (enter(cur)) {
                cur = block(cur).first_child;
                continue;
            }
            // Nothing is left below `cur`: go to its next sibling, or climb until an ancestor has
            // one. A container is closed as the climb reaches it, after its last child.
            for (;;) {
                if (block(cur).next != kNone) {
                    cur = block(cur).next;
                    break;
                }
                cur = block(cur).parent;
                // Index 0 is the document, which has no tags of its own, so reaching it ends the
                // walk.
                if (cur <= 0) {
                    cur = kNone;
                    break;
                }
                leave(cur);
            }
        }
    }

  private:
    const Block& block(int i) const { return doc_.nodes[static_cast<std::size_t>(i)]; }

    void inlines(std::string_view text) { inline_.render(text, out_); }

    // Looks at the direct parent alone: a paragraph in a block quote inside a tight item still
    // gets its <p>. The flag belongs to the list, which is the parent of the item or definition.
    bool in_tight_list(const Block& b) const {
        // Blocks directly under the document have parent 0 and cannot be list content.
        if (b.parent <= 0) return false;
        const Block& parent = block(b.parent);
        if (parent.kind != K::Item && parent.kind != K::DefData) return false;
        return block(parent.parent).list.tight;
    }

    // Writes the block, or a container's start tag; true when the walk
    // should go on into the container's children.
    bool enter(int id) {
        const Block& b = block(id);
        switch (b.kind) {
            case K::BlockQuote:
                cr(out_);
                out_ += "<blockquote>\n";
                break;
            case K::List:
                cr(out_);
                if (!b.list.ordered)
                    out_ += "<ul>\n";
                else if (b.list.start != 1 && options_.list_start)
                    out_ += "<ol start=\"" + std::to_string(b.list.start) + "\">\n";
                else
                    out_ += "<ol>\n";
                break;
            case K::Item:
                cr(out_);
                // No line feed follows, because the text of a tight paragraph goes right after the
                // tag. Other children start with `cr`, which breaks the line for them.
                out_ += "<li>";
                break;
            case K::DefList:
                cr(out_);
                out_ += "<dl>\n";
                break;
            case K::DefData:
                cr(out_);
                out_ += "<dd>";
                break;
            case K::DefTerm:
                cr(out_);
                out_ += "<dt>";
                inlines(trim(doc_.content(b)));
                out_ += "</dt>\n";
                break;
            case K::Paragraph:
                // Text of a tight item is written bare, with no line feed after it, giving
                // "<li>text</li>"; a nested list that follows breaks the line itself through `cr`.
                if (in_tight_list(b)) {
                    inlines(trim(doc_.content(b)));
                } else {
                    cr(out_);
                    out_ += "<p>";
                    inlines(trim(doc_.content(b)));
                    out_ += "</p>\n";
                }
                break;
            case K::Heading:
                heading(b);
                break;
            case K::ThematicBreak:
                cr(out_);
                out_ += options_.xhtml ? "<hr />\n" : "<hr>\n";
                break;
            case K::CodeBlock:
                cr(out_);
                out_ += "<pre><code";
                if (std::string_view info = doc_.info(b); !info.empty()) {
                    // The first word of the info string names the language: "cpp linenos" gives
                    // "language-cpp". With no blank in it, `end` is npos and the whole string is
                    // taken.
                    std::size_t end = info.find_first_of(" \t\n");
                    out_ += " class=\"language-";
                    escape_html(info.substr(0, end), out_);
                    out_ += '"';
                }
                out_ += '>';
                escape_html(doc_.content(b), out_);
                out_ += "</code></pre>\n";
                break;
            case K::HtmlBlock:
                cr(out_);
                // Raw HTML goes out as it stands, without escaping. The `cr` after it covers
                // content that does not end in a line feed.
                out_ += doc_.content(b);
                cr(out_);
                break;
            case K::Table:
                table(b);
                break;
            case K::MathBlock:
                cr(out_);
                out_ += "<p><span class=\"math display\">\\[";
                escape_html(trim(doc_.content(b)), out_);
                out_ += "\\]</span></p>\n";
                break;
            case K::Document:
                break;
        }
        if (!is_container(b.kind)) return false;
        // The walk closes a container when it climbs out of its last child. An empty one has no
        // child to climb from, so it is closed here.
        if (b.first_child != kNone) return true;
        leave(id);
        return false;
    }

    void leave(int id) {
        const Block& b = block(id);
        switch (b.kind) {
            case K::BlockQuote:
                cr(out_);
                out_ += "</blockquote>\n";
                break;
            case K::List:
                cr(out_);
                out_ += b.list.ordered ? "</ol>\n" : "</ul>\n";
                break;
            case K::Item:
                // No `cr` before this tag: either a child block has just ended its line, or tight
                // text must be followed by the tag directly.
                out_ += "</li>\n";
                break;
            case K::DefList:
                cr(out_);
                out_ += "</dl>\n";
                break;
            case K::DefData:
                out_ += "</dd>\n";
                break;
            default:
                break;
        }
    }

    void heading(const Block& b) {
        std::string_view text = trim(doc_.content(b));
        // `take` also cuts the "{#name}" off `text`, so it has to run before the text is rendered.
        // With the option off, the braces stay in the heading.
        std::string id = options_.heading_ids ? ids_.take(text) : std::string();
        std::string level = std::to_string(b.level);
        cr(out_);
        out_ += "<h" + level;
        if (!id.empty()) {
            out_ += " id=\"";
            escape_html(id, out_);
            out_ += '"';
        }
        out_ += '>';
        inlines(text);
        out_ += "</h" + level + ">\n";
    }

    // `align` is 'l', 'c' or 'r'; another value writes no attribute. The text is inline Markdown
    // and is rendered as such.
    void cell(std::string_view tag, char align, std::string_view text) {
        out_ += '<';
        out_ += tag;
        if (align == 'l')
            out_ += " align=\"left\"";
        else if (align == 'c')
            out_ += " align=\"center\"";
        else if (align == 'r')
            out_ += " align=\"right\"";
        out_ += '>';
        inlines(text);
        out_ += "</";
        out_ += tag;
        out_ += ">\n";
    }

    void table(const Block& b) {
        // Holds one alignment character per column, so its length is the width of the table.
        const std::string_view aligns = doc_.info(b);
        std::string_view rows = doc_.content(b);
        std::size_t nl = rows.find('\n');
        // The first line of the content is the header row; the lines after it all become body
        // rows. Without a line feed, `substr` takes everything and the next step leaves `rows`
        // empty.
        std::vector<std::string> cells = split_table_row(rows.substr(0, nl));
        rows.remove_prefix(nl == std::string_view::npos ? rows.size() : nl + 1);
        cr(out_);
        out_ += "<table>\n<thead>\n<tr>\n";
        // Header cells past the last alignment are dropped, and missing ones are written empty.
        for (std::size_t i = 0; i < aligns.size(); ++i)
            cell("th", aligns[i], i < cells.size() ? cells[i] : "");
        out_ += "</tr>\n</thead>\n";
        bool body = false;
        while (!rows.empty()) {
            nl = rows.find('\n');
            std::string_view row = rows.substr(0, nl);
            rows.remove_prefix(nl == std::string_view::npos ? rows.size() : nl + 1);
            // Opened at the first body row, so that a table with a header alone gets no <tbody>.
            if (!body) {
                out_ += "<tbody>\n";
                body = true;
            }
            cells = split_table_row(row);
            out_ += "<tr>\n";
            for (std::size_t i = 0; i < aligns.size(); ++i) {
                if (i < cells.size()) {
                    cell("td", aligns[i], cells[i]);
                } else {
                    // Short rows are filled up to the header's width, within a
                    // budget that keeps the output linear in the input.
                    if (pad_budget_ == 0) break;
                    --pad_budget_;
                    cell("td", aligns[i], "");
                }
            }
            out_ += "</tr>\n";
        }
        if (body) out_ += "</tbody>\n";
        out_ += "</table>\n";
    }

    // What a part handed to the sink holds at least: half of what a pipe
    // holds, so that a part written to a pipe whose reader keeps up finds
    // room there, and the conversion goes on while the reader takes it.
    static constexpr std::size_t kPart = 32 * 1024;

    const Document& doc_;
    const Options& options_;
    std::string& out_;
    const std::function<void(std::string_view)>* sink_;
    HeadingIds ids_;
    std::size_t pad_budget_;
    // Declared ahead of `inline_`, which receives its address; reference links in all blocks draw
    // on this one amount.
    std::size_t ref_budget_;
    InlineRenderer inline_;
};

}  // namespace

// Splits at unescaped pipes and trims the cells. "| a | b |" and "a | b" both give "a" and "b"; an
// empty row gives one empty cell.
std::vector<std::string> split_table_row(std::string_view row) {
    row = trim(row);
    if (row.starts_with('|')) row.remove_prefix(1);
    std::vector<std::string> cells;
    std::string current;
    bool after_pipe = false;
    for (std::size_t i = 0; i < row.size(); ++i) {
        char c = row[i];
        // Stays true past the loop when the row's last character was an unescaped pipe; that pipe
        // closes the last cell and does not start another.
        after_pipe = false;
        // "\|" becomes a plain pipe within the cell. Other escapes keep their backslash for the
        // inline parser, and both characters are consumed, so in "\\|" the second backslash does
        // not escape the pipe.
        if (c == '\\' && i + 1 < row.size()) {
            if (row[i + 1] != '|') current += c;
            current += row[++i];
        } else if (c == '|') {
            cells.emplace_back(trim(current));
            current.clear();
            after_pipe = true;
        } else {
            current += c;
        }
    }
    if (!after_pipe) cells.emplace_back(trim(current));
    return cells;
}

void render_document(const Document& doc, const Options& options, std::string& out,
                     const std::function<void(std::string_view)>* sink) {
    Renderer(doc, options, out, sink).run();
}

}  // namespace markdown::detail
