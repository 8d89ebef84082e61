// The block phase: reads the document one line at a time, matching each line
// against the open containers (block quotes, list items, definitions), then
// opening new blocks, then adding the rest of the line to the innermost open
// block. Tabs count to the next multiple of four columns; a tab that a prefix
// only partly consumes leaves its remaining columns as spaces.
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "markdown/blocks.h"
#include "markdown/chars.h"
#include "markdown/scanners.h"

namespace markdown::detail {
namespace {

constexpr int kTabStop = 4;
// Columns of indent from which a line is code. The other blocks are tried only below it, so their
// markers may be indented by zero to three columns.
constexpr int kCodeIndent = 4;
// Containers deeper than this are not opened: their markers stay text. It
// bounds the work per line, which walks every open container.
constexpr int kMaxDepth = 128;

// A fenced code block's fence: its character, length and indentation.
struct Fence {
    std::int32_t length = 0;
    std::uint8_t offset = 0;
    char ch = 0;
};

using K = BlockKind;

// The characters a block other than indented code can begin with: quotes,
// headings, fences, math, HTML, table rows, setext underlines, thematic
// breaks, definitions and list markers.
constexpr ByteSet kBlockStarts = byte_set(">#`~$<|-:=*_+0123456789");

// Blocks that hold raw lines instead of child blocks. open_new_blocks stops nesting once it has
// opened one of these, and add_text may put the rest of the line into it.
bool accepts_lines(K k) {
    return k == K::Paragraph || k == K::Heading || k == K::CodeBlock || k == K::HtmlBlock ||
           k == K::Table || k == K::MathBlock;
}

// add_child closes blocks upwards until this says yes, so the leaf kinds have to say no: that is
// how a new block ends an open paragraph. Items and definition parts fit only in their own lists,
// so the list must be added before them.
bool can_contain(K parent, K child) {
    switch (parent) {
        case K::Document:
        case K::BlockQuote:
        case K::Item:
        case K::DefData:
            return child != K::Item && child != K::DefData && child != K::DefTerm;
        case K::List:
            return child == K::Item;
        case K::DefList:
            return child == K::DefData || child == K::DefTerm;
        default:
            return false;
    }
}

std::string_view rtrim(std::string_view s) {
    while (!s.empty() && (is_space_or_tab(s.back()) || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

std::string_view trim(std::string_view s) {
    s = rtrim(s);
    while (!s.empty() && (is_space_or_tab(s.front()) || s.front() == '\n')) s.remove_prefix(1);
    return s;
}

bool has_text(std::string_view s) {
    return s.find_first_not_of(" \t\n") != std::string_view::npos;
}

// Reading past the end gives '\0', which lets the scanning loops go without a bounds check. It can
// stand for the end of a line because parse_blocks replaces real NUL characters first.
char at(std::string_view s, std::size_t i) {
    return i < s.size() ? s[i] : '\0';
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
    while (is_space_or_tab(at(s, i))) ++i;
    return i;
}

// Blanks with at most one line feed among them.
std::size_t skip_spnl(std::string_view s, std::size_t i) {
    i = skip_blanks(s, i);
    if (at(s, i) == '\n') i = skip_blanks(s, i + 1);
    return i;
}

// One link reference definition at `pos`; on success it is added to `refs`
// (unless its label is already there) and the position after its line is
// returned.
std::optional<std::size_t> parse_reference(std::string_view s, std::size_t pos, RefMap& refs) {
    std::string_view label;
    auto after_label = parse_link_label(s, pos, &label);
    if (!after_label || at(s, *after_label) != ':') return std::nullopt;
    std::size_t i = skip_spnl(s, *after_label + 1);
    std::string_view dest;
    auto after_dest = parse_link_destination(s, i, &dest);
    if (!after_dest || (*after_dest == i && at(s, i) != '<')) return std::nullopt;
    std::size_t before_title = *after_dest;
    std::string_view title;
    bool has_title = false;
    std::size_t j = skip_spnl(s, before_title);
    if (j != before_title) {
        if (auto after_title = parse_link_title(s, j, &title)) {
            has_title = true;
            j = *after_title;
        }
    }
    if (!has_title) j = before_title;
    std::size_t k = skip_blanks(s, j);
    if (k < s.size() && s[k] != '\n') {
        if (!has_title) return std::nullopt;
        // The title may be the start of a paragraph instead.
        has_title = false;
        k = skip_blanks(s, before_title);
        if (k < s.size() && s[k] != '\n') return std::nullopt;
    }
    std::string key = normalize_label(label);
    if (key.empty()) return std::nullopt;
    // The first definition of a label wins: a later one only needs reading.
    if (!refs.find(key)) {
        const std::string destination = unescape(dest);
        const std::string unescaped_title = has_title ? unescape(title) : std::string();
        refs.emplace(key, LinkRef{destination, unescaped_title});
    }
    return k < s.size() ? k + 1 : k;
}

// Asks for huge pages for the whole pages of a large buffer that fills from
// front to back, where the system gives them on request: the blocks of a
// large document then cost a few page faults rather than thousands, each
// far dearer than the writes it makes room for.
void ask_for_huge_pages(const void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t beg = (at + kHuge - 1) & ~(kHuge - 1), end = (at + size) & ~(kHuge - 1);
    if (beg < end) ::madvise(reinterpret_cast<void*>(beg), end - beg, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

std::size_t last_math_close(std::string_view text);

class Parser {
  public:
    Parser(const Options& options, Document& doc) : options_(options), doc_(doc) {
        doc_.nodes.emplace_back();
    }

    // A line of the document, and where it starts in the input.
    void process_line(std::string_view line, std::size_t start) {
        if (top_level_line(line)) return;
        line_ = line;
        line_start_ = start;
        offset_ = column_ = first_nonspace_ = first_nonspace_column_ = indent_ = 0;
        blank_ = partially_consumed_tab_ = line_consumed_ = false;
        thematic_break_kill_pos_ = 0;
        first_of_line_ = static_cast<int>(doc_.nodes.size());
        bool all_matched = false;
        int last_matched = check_open_blocks(all_matched);
        if (last_matched == kNone) return;
        int container = last_matched;
        open_new_blocks(container, all_matched);
        add_text(container, last_matched);
    }

    void finish() {
        while (current_ != 0) current_ = finalize(current_);
        finalize(0);
        // Only now, since a definition list may be reopened by a later term.
        for (int list : lists_) set_tightness(list);
    }

  private:
    Block& node(int i) { return doc_.nodes[static_cast<std::size_t>(i)]; }

    // The commonest lines, taken the short way when nothing is open but a
    // leaf block at the top level: blank lines, lines of text that start no
    // block, and the lines of a code or HTML block that cannot end it. A
    // line with a tab among its leading blanks, or any other line, goes the
    // whole way, which would do the same with these.
    bool top_level_line(std::string_view line) {
        const int last = node(0).last_child;
        const bool open = last != kNone && node(last).open;
        if (open ? current_ != last : current_ != 0) return false;
        std::size_t spaces = 0;
        while (spaces < line.size() && line[spaces] == ' ') ++spaces;
        const char c = spaces < line.size() ? line[spaces] : '\0';
        const bool blank = c == '\0';
        if (c == '\t' && !(open && node(last).kind == K::HtmlBlock)) return false;
        const bool starts_none = !blank && !kBlockStarts[static_cast<unsigned char>(c)];
        // What a line does with nothing open: a blank one follows the last
        // block, one of text starts a paragraph.
        const bool from_top = blank || (starts_none && spaces < kCodeIndent);
        switch (open ? node(last).kind : K::Document) {
            case K::Heading:
            case K::ThematicBreak:
                // Neither takes another line.
                if (!from_top) return false;
                current_ = finalize(last);
                [[fallthrough]];
            case K::Document:
                if (!from_top) return false;
                if (blank) {
                    if (last != kNone) node(last).last_line_blank = true;
                    node(0).last_line_blank = true;
                    return true;
                }
                node(0).last_line_blank = false;
                current_ = add_child(0, K::Paragraph);
                append_line(current_, line.substr(spaces));
                return true;
            case K::Paragraph:
                // An indented line goes on with it too.
                if (blank) return close_at_blank_line(last);
                if (!starts_none && spaces < kCodeIndent) return false;
                node(last).last_line_blank = node(0).last_line_blank = false;
                append_line(last, line.substr(spaces));
                return true;
            case K::HtmlBlock: {
                const int kind = node(last).level;
                const bool white = line.find_first_not_of(" \t") == std::string_view::npos;
                if (white && kind >= 6) return close_at_blank_line(last);
                node(last).last_line_blank = white;
                node(0).last_line_blank = false;
                append_line(last, line);
                if (html_block_ends(line, kind)) current_ = finalize(last);
                return true;
            }
            case K::CodeBlock: {
                const Block& b = node(last);
                std::size_t indent = 0;
                if (!b.fenced) {
                    if (spaces >= kCodeIndent)
                        indent = kCodeIndent;
                    else if (blank)
                        indent = spaces;
                    else
                        return false;
                } else if (spaces < kCodeIndent && c == fence_.ch) {
                    return false;  // it may close the fence
                } else {
                    indent = std::min<std::size_t>(spaces, fence_.offset);
                }
                node(last).last_line_blank = !b.fenced && blank;
                node(0).last_line_blank = false;
                append_line(last, line.substr(indent));
                return true;
            }
            default:
                return false;
        }
    }

    // A blank line after the open block `last` at the top level, which it
    // closes.
    bool close_at_blank_line(int last) {
        node(last).last_line_blank = node(0).last_line_blank = true;
        current_ = finalize(last);
        return true;
    }

    char peek(int pos) const { return at(line_, static_cast<std::size_t>(pos)); }
    int line_size() const { return static_cast<int>(line_.size()); }

    void find_first_nonspace() {
        if (first_nonspace_ <= offset_) {
            first_nonspace_ = offset_;
            first_nonspace_column_ = column_;
            for (;;) {
                // Most lines are indented by a few spaces at most: those
                // are counted one at a time, a long run eight at a time.
                const std::size_t from = static_cast<std::size_t>(first_nonspace_);
                std::size_t spaces = 0;
                while (spaces < 8 && at(line_, from + spaces) == ' ') ++spaces;
                if (spaces == 8) spaces += count_run(line_, from + 8, ' ');
                first_nonspace_ += static_cast<int>(spaces);
                first_nonspace_column_ += static_cast<int>(spaces);
                if (peek(first_nonspace_) != '\t') break;
                ++first_nonspace_;
                first_nonspace_column_ += kTabStop - first_nonspace_column_ % kTabStop;
            }
        }
        indent_ = first_nonspace_column_ - column_;
        blank_ = peek(first_nonspace_) == '\0';
    }

    // Moves `count` characters, or `count` columns when `columns` is set (a
    // tab may then be consumed only in part).
    void advance_offset(int count, bool columns) {
        while (count > 0 && offset_ < line_size()) {
            // A stretch without tabs moves at once, a column a character.
            const int most = std::min(count, line_size() - offset_);
            const void* tab =
                std::memchr(line_.data() + offset_, '\t', static_cast<std::size_t>(most));
            const int plain =
                tab ? static_cast<int>(static_cast<const char*>(tab) - (line_.data() + offset_))
                    : most;
            if (plain > 0) {
                partially_consumed_tab_ = false;
                offset_ += plain;
                column_ += plain;
                count -= plain;
                continue;
            }
            // A tab.
            int chars_to_tab = kTabStop - (column_ % kTabStop);
            if (columns) {
                partially_consumed_tab_ = chars_to_tab > count;
                int n = std::min(count, chars_to_tab);
                column_ += n;
                offset_ += partially_consumed_tab_ ? 0 : 1;
                count -= n;
            } else {
                partially_consumed_tab_ = false;
                column_ += chars_to_tab;
                offset_ += 1;
                count -= 1;
            }
        }
    }

    int add_child(int parent, K kind) {
        while (!can_contain(node(parent).kind, kind)) parent = finalize(parent);
        int id = static_cast<int>(doc_.nodes.size());
        doc_.nodes.emplace_back();
        Block& child = doc_.nodes.back();
        Block& p = node(parent);
        child.kind = kind;
        child.parent = parent;
        child.depth = static_cast<std::uint8_t>(p.depth + 1);
        child.prev = p.last_child;
        if (p.last_child != kNone)
            node(p.last_child).next = id;
        else
            p.first_child = id;
        p.last_child = id;
        if (kind == K::CodeBlock || kind == K::Table) child.info = kNone;
        if (kind == K::List || kind == K::DefList) lists_.push_back(id);
        return id;
    }

    // The node stays in doc_.nodes, so the ids of others do not shift. It also keeps its parent,
    // which add_text still needs when it climbs from a current_ that was unlinked.
    void unlink(int id) {
        Block& b = node(id);
        if (b.prev != kNone)
            node(b.prev).next = b.next;
        else if (b.parent != kNone)
            node(b.parent).first_child = b.next;
        if (b.next != kNone)
            node(b.next).prev = b.prev;
        else if (b.parent != kNone)
            node(b.parent).last_child = b.prev;
        b.prev = b.next = kNone;
    }

    int add_info(std::string info) {
        doc_.infos.push_back(std::move(info));
        return static_cast<int>(doc_.infos.size() - 1);
    }

    // The view points into doc_.text, so it must not be used after an append_line, which may move
    // that text.
    std::string_view content(int id) const {
        return doc_.content(doc_.nodes[static_cast<std::size_t>(id)]);
    }

    // Appends `pad` blanks, a piece and a line feed to the block's content.
    // A piece that stands in the input with its line feed, right after the
    // block's content there, only extends it; so does the input's last line
    // without one, for a block whose HTML does not show its last line feed.
    // Otherwise the block's content goes to the document's text: the block
    // that takes lines is the one opened last, so its content is at the end
    // of the text, or empty; were it not, it is moved there first.
    void append_line(int id, std::string_view piece, std::size_t pad = 0) {
        Block& b = node(id);
        const std::string_view input = doc_.input;
        const auto at = reinterpret_cast<std::uintptr_t>(piece.data()) -
                        reinterpret_cast<std::uintptr_t>(input.data());
        const bool stands = pad == 0 && piece.data() && at <= input.size() &&
                            piece.size() <= input.size() - at &&
                            (b.content_empty() || (b.in_input && b.content_end() == at));
        const bool last = stands && piece.size() == input.size() - at;
        if (stands && (last ? b.kind == K::Paragraph || b.kind == K::Heading ||
                                  b.kind == K::HtmlBlock || b.kind == K::Table
                            : input[at + piece.size()] == '\n')) {
            if (b.content_empty()) {
                b.in_input = true;
                b.set_content_beg(at);
            }
            b.set_content_end(at + piece.size() + (last ? 0 : 1));
            return;
        }
        append_to_text(b, piece, pad);
    }

    // append_line for a block whose lines go to the document's text.
    [[gnu::noinline]] void append_to_text(Block& b, std::string_view piece, std::size_t pad) {
        const std::string_view input = doc_.input;
        std::string& text = doc_.text;
        if (b.content_empty()) {
            b.set_content_beg(text.size());
        } else if (b.in_input || b.content_end() != text.size()) {
            const std::size_t size = b.content_end() - b.content_beg();
            if (b.in_input)
                text.append(input, b.content_beg(), size);
            else
                text.append(text, b.content_beg(), size);
            b.set_content_beg(text.size() - size);
        }
        b.in_input = false;
        text.append(pad, ' ');
        text.append(piece);
        text += '\n';
        b.set_content_end(text.size());
    }

    void add_line(int id) {
        std::size_t pad = 0;
        if (partially_consumed_tab_) {
            offset_ += 1;
            pad = static_cast<std::size_t>(kTabStop - column_ % kTabStop);
        }
        append_line(id, line_.substr(static_cast<std::size_t>(std::min(offset_, line_size()))),
                    pad);
    }

    // Takes the link reference definitions off the start of a paragraph;
    // whether any text is left.
    bool resolve_refs(int id) {
        std::string_view text = content(id);
        std::size_t pos = 0;
        while (pos < text.size() && text[pos] == '[') {
            auto end = parse_reference(text, pos, doc_.refs);
            if (!end) break;
            pos = *end;
        }
        node(id).set_content_beg(node(id).content_beg() + pos);
        return has_text(text.substr(pos));
    }

    static bool ends_with_blank(const Document& doc, int id) {
        // Follows last children down through lists and items, because the blank line may be marked
        // on a nested block. A block quote or a leaf ends the walk.
        while (id != kNone) {
            const Block& b = doc.nodes[static_cast<std::size_t>(id)];
            if (b.last_line_blank) return true;
            K k = b.kind;
            id = (k == K::List || k == K::Item || k == K::DefList || k == K::DefData) ? b.last_child
                                                                                      : kNone;
        }
        return false;
    }

    // A list is loose when a blank line stands between its items or between
    // two blocks of one item. In a definition list a blank line before the
    // next term does not count.
    void set_tightness(int list) {
        bool tight = true;
        bool deflist = node(list).kind == K::DefList;
        for (int item = node(list).first_child; item != kNone && tight; item = node(item).next) {
            int next = node(item).next;
            bool followed = next != kNone && (!deflist || node(next).kind == K::DefData);
            // For "- a", a blank line and "- b", the blank line marked the first item and another
            // one follows, so the list is loose.
            if (node(item).last_line_blank && followed) {
                tight = false;
                break;
            }
            for (int sub = node(item).first_child; sub != kNone; sub = node(sub).next) {
                // The last block of the last item is not asked, so a blank line after the whole
                // list does not make it loose.
                if ((followed || node(sub).next != kNone) && ends_with_blank(doc_, sub)) {
                    tight = false;
                    break;
                }
            }
        }
        node(list).list.tight = tight;
    }

    int finalize(int id) {
        Block& b = node(id);
        int parent = b.parent;
        if (!b.open) return parent;
        b.open = false;
        switch (b.kind) {
            case K::Paragraph:
                if (!resolve_refs(id)) unlink(id);
                break;
            case K::CodeBlock: {
                std::string_view text = doc_.content(b);
                if (b.fenced) {
                    std::size_t nl = text.find('\n');
                    b.info = add_info(unescape(trim(text.substr(0, nl))));
                    b.set_content_beg(b.content_beg() +
                                      (nl == std::string_view::npos ? text.size() : nl + 1));
                } else {
                    // Blank lines at the end are dropped; every line ends in '\n'.
                    std::size_t last = text.find_last_not_of(" \t\n");
                    if (last == std::string_view::npos)
                        b.set_content_end(b.content_beg());
                    else
                        b.set_content_end(b.content_beg() + text.find('\n', last) + 1);
                }
                break;
            }
            default:
                break;
        }
        return parent;
    }

    int check_open_blocks(bool& all_matched) {
        int container = 0;
        all_matched = false;
        bool matched = true;
        int last;
        while (matched && (last = node(container).last_child) != kNone && node(last).open) {
            container = last;
            find_first_nonspace();
            Block& b = node(container);
            switch (b.kind) {
                case K::BlockQuote:
                    matched = indent_ <= 3 && peek(first_nonspace_) == '>';
                    if (matched) {
                        advance_offset(indent_ + 1, true);
                        if (is_space_or_tab(peek(offset_))) advance_offset(1, true);
                    }
                    break;
                case K::Item:
                case K::DefData:
                    if (indent_ >= b.list.marker_offset + b.list.padding)
                        advance_offset(b.list.marker_offset + b.list.padding, true);
                    else if (blank_ && b.first_child != kNone)
                        advance_offset(first_nonspace_ - offset_, false);
                    else
                        matched = false;
                    break;
                case K::CodeBlock:
                    if (!b.fenced) {
                        if (indent_ >= kCodeIndent)
                            advance_offset(kCodeIndent, true);
                        else if (blank_)
                            advance_offset(first_nonspace_ - offset_, false);
                        else
                            matched = false;
                    } else {
                        std::size_t close = 0;
                        if (indent_ <= 3 && peek(first_nonspace_) == fence_.ch)
                            close = scan_close_fence(
                                line_, static_cast<std::size_t>(first_nonspace_), fence_.ch);
                        if (close != 0 && static_cast<int>(close) >= fence_.length) {
                            current_ = finalize(container);
                            return kNone;
                        }
                        for (int i = fence_.offset; i > 0 && is_space_or_tab(peek(offset_)); --i)
                            advance_offset(1, true);
                    }
                    break;
                case K::MathBlock: {
                    std::string_view rest =
                        rtrim(line_.substr(std::min<std::size_t>(line_.size(), offset_)));
                    if (rest.ends_with("$$")) {
                        append_line(container, rest.substr(0, rest.size() - 2));
                        current_ = finalize(container);
                        return kNone;
                    }
                    break;
                }
                case K::HtmlBlock:
                    matched = !(blank_ && b.level >= 6);
                    break;
                case K::Heading:
                case K::ThematicBreak:
                    matched = false;
                    break;
                case K::Paragraph:
                case K::Table:
                    matched = !blank_;
                    break;
                default:
                    break;
            }
        }
        if (matched)
            all_matched = true;
        else
            container = node(container).parent;
        return container;
    }

    int scan_thematic_break(int pos) {
        char c = peek(pos);
        if (c != '*' && c != '-' && c != '_') {
            thematic_break_kill_pos_ = pos;
            return 0;
        }
        int count = 0;
        int i = pos;
        while (i < line_size()) {
            char n = line_[static_cast<std::size_t>(i)];
            if (n == c) {
                const auto run = static_cast<int>(count_run(line_, static_cast<std::size_t>(i), c));
                count += run;
                i += run;
            } else if (is_space_or_tab(n)) {
                ++i;
            } else {
                break;
            }
        }
        if (count >= 3 && i == line_size()) return i - pos;
        thematic_break_kill_pos_ = i;
        return 0;
    }

    int parse_list_marker(int pos, bool interrupts_paragraph, ListData& data) {
        int start_pos = pos;
        char c = peek(pos);
        auto rest_blank = [&](int i) {
            while (is_space_or_tab(peek(i))) ++i;
            return peek(i) == '\0';
        };
        if (c == '*' || c == '-' || c == '+') {
            ++pos;
            if (!(peek(pos) == '\0' || is_space_or_tab(peek(pos)))) return 0;
            // An empty item does not interrupt a paragraph: a line with just "*" under text stays
            // text.
            if (interrupts_paragraph && rest_blank(pos)) return 0;
            data.ordered = false;
            data.marker = c;
            data.start = 0;
        } else if (c >= '0' && c <= '9') {
            int start = 0, digits = 0;
            // Reads nine digits at most, so the number stays within 999999999 and fits an int.
            // With a tenth digit the next character is neither "." nor ")", and the marker fails.
            do {
                start = start * 10 + (peek(pos) - '0');
                ++pos;
                ++digits;
            } while (digits < 9 && peek(pos) >= '0' && peek(pos) <= '9');
            // Keeps a wrapped line that happens to begin with a number, such as "1986. A good
            // year", from starting a list.
            if (interrupts_paragraph && start != 1) return 0;
            c = peek(pos);
            if (c != '.' && c != ')') return 0;
            ++pos;
            if (!(peek(pos) == '\0' || is_space_or_tab(peek(pos)))) return 0;
            if (interrupts_paragraph && rest_blank(pos)) return 0;
            data.ordered = true;
            data.marker = c;
            data.start = start;
        } else {
            return 0;
        }
        return pos - start_pos;
    }

    // After a list or definition marker of `width` characters: how far the
    // content is indented. One to four blanks; more means indented code
    // inside the item, which then starts one column after the marker.
    void set_padding(int width, ListData& data) {
        advance_offset(first_nonspace_ + width - offset_, false);
        bool saved_tab = partially_consumed_tab_;
        int saved_offset = offset_, saved_column = column_;
        while (column_ - saved_column <= 5 && is_space_or_tab(peek(offset_)))
            advance_offset(1, true);
        int blanks = column_ - saved_column;
        if (blanks >= 5 || blanks < 1 || peek(offset_) == '\0') {
            data.padding = static_cast<std::uint8_t>(width + 1);
            offset_ = saved_offset;
            column_ = saved_column;
            partially_consumed_tab_ = saved_tab;
            if (blanks > 0) advance_offset(1, true);
        } else {
            data.padding = static_cast<std::uint8_t>(width + blanks);
        }
        data.marker_offset = static_cast<std::uint8_t>(indent_);
    }

    // A delimiter row under the paragraph's last line turns that line into
    // a table's header.
    bool try_table(int& container) {
        std::string_view row = line_.substr(static_cast<std::size_t>(first_nonspace_));
        if (row.find('|') == std::string_view::npos ||
            row.find_first_not_of("|-: \t") != std::string_view::npos)
            return false;
        std::string aligns;
        for (const std::string& cell : split_table_row(row)) {
            std::string_view c = cell;
            bool left = c.starts_with(':'), right = c.size() > 1 && c.ends_with(':');
            if (left) c.remove_prefix(1);
            if (right) c.remove_suffix(1);
            if (c.empty() || c.find_first_not_of('-') != std::string_view::npos) return false;
            aligns += left && right ? 'c' : right ? 'r' : left ? 'l' : '-';
        }
        if (aligns.empty()) return false;
        std::string_view body = rtrim(content(container));
        std::size_t nl = body.rfind('\n');
        std::size_t header_start = nl == std::string_view::npos ? 0 : nl + 1;
        std::string header(body.substr(header_start));
        if (split_table_row(header).size() != aligns.size()) return false;
        node(container).set_content_end(node(container).content_beg() + header_start);
        int parent = finalize(container);
        int table = add_child(parent, K::Table);
        append_line(table, header);
        node(table).info = add_info(std::move(aligns));
        container = table;
        line_consumed_ = true;
        return true;
    }

    // ": definition" under a paragraph makes the paragraph's lines terms;
    // under a definition list it adds another definition.
    bool try_definition(int& container) {
        if (node(container).kind == K::Paragraph) {
            if (!resolve_refs(container)) return false;
            int para = container;
            int parent = node(para).parent;
            int prev = node(para).prev;
            const std::size_t base = node(para).content_beg();
            const std::string_view text = content(para);
            node(para).open = false;
            unlink(para);
            int dl;
            if (prev != kNone && node(prev).kind == K::DefList) {
                dl = prev;
                node(dl).open = true;
            } else {
                dl = add_child(parent, K::DefList);
            }
            std::string_view rest = text;
            while (!rest.empty()) {
                std::size_t nl = rest.find('\n');
                std::string_view term = trim(rest.substr(0, nl));
                rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
                if (term.empty()) continue;
                int t = add_child(dl, K::DefTerm);
                const std::size_t beg = base + static_cast<std::size_t>(term.data() - text.data());
                node(t).in_input = node(para).in_input;
                node(t).set_content_beg(beg);
                node(t).set_content_end(beg + term.size());
                node(t).open = false;
            }
            container = dl;
        }
        ListData data;
        data.marker = ':';
        set_padding(1, data);
        container = add_child(container, K::DefData);
        node(container).list = data;
        return true;
    }

    bool opens_math(int pos) {
        if (peek(pos) != '$' || peek(pos + 1) != '$') return false;
        // Only a line that can close it opens a display math block: the
        // last such line is looked for the first time one may be opened.
        if (last_math_close_ == kUnknown) last_math_close_ = last_math_close(doc_.input);
        if (line_start_ < last_math_close_) return true;
        std::string_view rest = rtrim(line_.substr(static_cast<std::size_t>(pos) + 2));
        return rest.size() >= 2 && rest.ends_with("$$");
    }

    void open_math(int& container) {
        container = add_child(container, K::MathBlock);
        advance_offset(first_nonspace_ + 2 - offset_, false);
        std::string_view rest = line_.substr(static_cast<std::size_t>(offset_));
        std::string_view trimmed = rtrim(rest);
        // Tells add_text that the text is already stored. Without it the line would be added to
        // the block a second time.
        line_consumed_ = true;
        if (trimmed.size() >= 2 && trimmed.ends_with("$$")) {
            append_line(container, trimmed.substr(0, trimmed.size() - 2));
            // The block is complete, so its parent becomes the container and the next line is not
            // taken for math.
            container = finalize(container);
        } else {
            append_line(container, rest);
        }
    }

    void open_new_blocks(int& container, bool all_matched) {
        bool maybe_lazy = node(current_).kind == K::Paragraph;
        K ck = node(container).kind;
        while (ck != K::CodeBlock && ck != K::HtmlBlock && ck != K::MathBlock) {
            find_first_nonspace();
            bool indented = indent_ >= kCodeIndent;
            int fns = first_nonspace_;
            auto pos = static_cast<std::size_t>(fns);
            char c = peek(fns);
            // Most lines begin with a letter, which starts no block.
            if (!indented && !kBlockStarts[static_cast<unsigned char>(c)]) break;
            bool room = node(container).depth + 2 <= kMaxDepth;
            std::size_t matched = 0;
            int kind = 0;
            ListData data;
            if (!indented && c == '>' && room) {
                advance_offset(fns + 1 - offset_, false);
                if (is_space_or_tab(peek(offset_))) advance_offset(1, true);
                container = add_child(container, K::BlockQuote);
            } else if (!indented && (matched = scan_atx_heading_start(line_, pos))) {
                advance_offset(fns + static_cast<int>(matched) - offset_, false);
                container = add_child(container, K::Heading);
                int level = 0;
                while (peek(fns + level) == '#') ++level;
                node(container).level = static_cast<std::uint8_t>(level);
            } else if (!indented && options_.fenced_code &&
                       (matched = scan_open_fence(line_, pos))) {
                container = add_child(container, K::CodeBlock);
                Block& b = node(container);
                b.fenced = true;
                fence_ = Fence{static_cast<std::int32_t>(matched),
                               static_cast<std::uint8_t>(fns - offset_), c};
                advance_offset(fns + static_cast<int>(matched) - offset_, false);
            } else if (!indented && options_.math && opens_math(fns)) {
                open_math(container);
                return;
            } else if (!indented && (kind = scan_html_block_start(
                                         line_, pos, ck != K::Paragraph && !maybe_lazy))) {
                // Kind 7 cannot interrupt a paragraph, and that holds for an
                // open paragraph this line may continue lazily too.
                container = add_child(container, K::HtmlBlock);
                node(container).level = static_cast<std::uint8_t>(kind);
            } else if (!indented && ck == K::Paragraph && options_.tables && try_table(container)) {
                advance_offset(line_size() - offset_, false);
            } else if (!indented && ck == K::Paragraph &&
                       (kind = scan_setext_underline(line_, pos)) && resolve_refs(container)) {
                Block& b = node(container);
                b.kind = K::Heading;
                b.setext = true;
                b.level = static_cast<std::uint8_t>(kind);
                line_consumed_ = true;
                advance_offset(line_size() - offset_, false);
            } else if (!indented && !(ck == K::Paragraph && !all_matched) &&
                       thematic_break_kill_pos_ <= fns && scan_thematic_break(fns)) {
                container = add_child(container, K::ThematicBreak);
                advance_offset(line_size() - offset_, false);
            } else if (!indented && options_.definition_lists && c == ':' &&
                       is_space_or_tab(peek(fns + 1)) && (ck == K::Paragraph || ck == K::DefList) &&
                       room && try_definition(container)) {
            } else if (!indented && room &&
                       (matched = parse_list_marker(fns, ck == K::Paragraph, data))) {
                set_padding(static_cast<int>(matched), data);
                if (ck != K::List || node(container).list.ordered != data.ordered ||
                    node(container).list.marker != data.marker) {
                    container = add_child(container, K::List);
                    node(container).list = data;
                }
                container = add_child(container, K::Item);
                node(container).list = data;
            } else if (indented && !maybe_lazy && !blank_) {
                advance_offset(kCodeIndent, true);
                container = add_child(container, K::CodeBlock);
            } else {
                break;
            }
            if (accepts_lines(node(container).kind)) break;
            ck = node(container).kind;
            maybe_lazy = false;
        }
    }

    // An ATX heading's closing run of '#', when a blank stands before it.
    static std::string_view chop_closing_hashes(std::string_view s) {
        // "Title ##" gives "Title", "C#" stays whole because no blank stands before the "#", and
        // "##" alone gives nothing.
        s = rtrim(s);
        std::size_t n = s.size();
        while (n > 0 && s[n - 1] == '#') --n;
        if (n == s.size()) return s;
        if (n == 0) return {};
        if (is_space_or_tab(s[n - 1])) return rtrim(s.substr(0, n));
        return s;
    }

    void add_text(int container, int last_matched) {
        find_first_nonspace();
        if (line_consumed_) blank_ = false;
        if (blank_ && node(container).last_child != kNone)
            node(node(container).last_child).last_line_blank = true;
        {
            const Block& b = node(container);
            K k = b.kind;
            node(container).last_line_blank =
                blank_ && k != K::BlockQuote && k != K::Heading && k != K::ThematicBreak &&
                !(k == K::CodeBlock && b.fenced) && k != K::MathBlock &&
                !((k == K::Item || k == K::DefData) && b.first_child == kNone &&
                  container >= first_of_line_);
        }
        // Every container above is followed by this line. Of the blocks
        // opened before this line, only the deepest that is still open may
        // have been left with a blank last line (it was the container of a
        // blank line): the walk ends there rather than at the document.
        for (int t = node(container).parent; t != kNone; t = node(t).parent) {
            node(t).last_line_blank = false;
            if (t < first_of_line_) break;
        }

        if (current_ != last_matched && container == last_matched && !blank_ &&
            node(current_).kind == K::Paragraph && node(current_).open) {
            // A lazy continuation line.
            advance_offset(first_nonspace_ - offset_, false);
            add_line(current_);
            return;
        }
        while (current_ != last_matched) current_ = finalize(current_);

        K k = node(container).kind;
        if (line_consumed_) {
        } else if (k == K::CodeBlock || k == K::MathBlock) {
            add_line(container);
        } else if (k == K::HtmlBlock) {
            add_line(container);
            if (html_block_ends(
                    line_.substr(static_cast<std::size_t>(std::min(offset_, line_size()))),
                    node(container).level))
                container = finalize(container);
        } else if (blank_) {
        } else if (accepts_lines(k)) {
            advance_offset(first_nonspace_ - offset_, false);
            if (k == K::Heading && !node(container).setext) {
                append_line(container,
                            chop_closing_hashes(line_.substr(static_cast<std::size_t>(offset_))));
            } else {
                add_line(container);
            }
        } else {
            container = add_child(container, K::Paragraph);
            advance_offset(first_nonspace_ - offset_, false);
            add_line(container);
        }
        current_ = container;
    }

    const Options& options_;
    Document& doc_;
    static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
    std::size_t last_math_close_ = kUnknown;
    std::string_view line_;
    int offset_ = 0, column_ = 0, first_nonspace_ = 0, first_nonspace_column_ = 0, indent_ = 0;
    bool blank_ = false, partially_consumed_tab_ = false, line_consumed_ = false;
    int thematic_break_kill_pos_ = 0;
    std::size_t line_start_ = 0;
    int first_of_line_ = 0;  // the first block opened on this line, or past the last
    int current_ = 0;
    // The fence of the fenced code block opened last, the only one a line may
    // go on with.
    Fence fence_;
    std::vector<int> lists_;  // lists and definition lists, in order
};

// The document's lines one at a time, without their line ends ("\n", "\r"
// or "\r\n"). Most lines are short, so the stops (line ends and NULs) are
// found 64 bytes at a time, as a mask with a bit for each: a line then
// mostly costs a bit scan rather than a search of its own.
class Lines {
  public:
    explicit Lines(std::string_view text) : text_(text) {}

    // The next line, where it starts, and whether it holds a NUL.
    bool next(std::string_view& line, std::size_t& start, bool& nul) {
        const std::size_t size = text_.size();
        if (pos_ >= size) return false;
        std::uint64_t m = 0;
        if (pos_ - chunk_ < kChunk) m = mask_ >> (pos_ - chunk_);
        std::size_t end =
            m != 0 ? pos_ + static_cast<std::size_t>(__builtin_ctzll(m)) : far_stop(pos_);
        nul = false;
        while (end < size && text_[end] == '\0') {
            nul = true;
            end = far_stop(end + 1);
        }
        start = pos_;
        line = std::string_view(text_.data() + pos_, end - pos_);
        pos_ = end + 1;
        if (end + 1 < size && text_[end] == '\r' && text_[end + 1] == '\n') ++pos_;
        return true;
    }

  private:
    static constexpr std::size_t kChunk = 64;

    // The first stop at or after `from`, or the end of the text.
    [[gnu::noinline]] std::size_t far_stop(std::size_t from) {
        for (;;) {
            if (from < chunk_end_) {
                const std::uint64_t m = mask_ >> (from - chunk_);
                if (m != 0) return from + static_cast<std::size_t>(__builtin_ctzll(m));
                from = chunk_end_;
            }
            if (from >= text_.size()) return text_.size();
            chunk_ = from;
            chunk_end_ = std::min(from + kChunk, text_.size());
            mask_ = stops(text_.data() + chunk_, chunk_end_ - chunk_);
        }
    }

    // A bit for each stop among the `n` (at most 64) bytes at `p`.
    static std::uint64_t stops(const char* p, std::size_t n) {
#if defined(__SSE2__)
        if (n == kChunk) {
            const AnyOf<'\n', '\r', '\0'> hits;
            std::uint64_t m = 0;
            for (std::size_t i = 0; i < kChunk; i += 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
                m |= std::uint64_t{static_cast<std::uint16_t>(hits(v))} << i;
            }
            return m;
        }
#endif
        std::uint64_t m = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (p[i] == '\n' || p[i] == '\r' || p[i] == '\0') m |= std::uint64_t{1} << i;
        return m;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    // The stops of text_[chunk_, chunk_end_), a bit each.
    std::size_t chunk_ = 0, chunk_end_ = 0;
    std::uint64_t mask_ = 0;
};

// Where the last line that ends in "$$", blanks aside, starts; 0 when there
// is none. It is looked for from the end.
std::size_t last_math_close(std::string_view text) {
    for (std::size_t from = text.size(); from >= 2;) {
        const std::size_t at = text.rfind("$$", from - 2);
        if (at == std::string_view::npos) return 0;
        std::size_t i = at + 2;
        while (i < text.size() && is_space_or_tab(text[i])) ++i;
        if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
            // The line starts after the last line end before it, found by
            // one search for each kind (find_last_of would search its set
            // once for every byte of a long line).
            std::size_t start = 0;
            for (const int end : {'\n', '\r'})
                if (const void* p = ::memrchr(text.data(), end, at))
                    start = std::max(
                        start,
                        static_cast<std::size_t>(static_cast<const char*>(p) - text.data()) + 1);
            return start;
        }
        from = at + 1;
    }
    return 0;
}

}  // namespace

Document parse_blocks(std::string_view text, const Options& options) {
    Document doc;
    doc.input = text;
    // Room for a block per 16 bytes: pages a smaller document leaves unused
    // are never touched, and one with more blocks is not copied over and
    // over as the vector grows.
    doc.nodes.reserve(8 + text.size() / 16);
    ask_for_huge_pages(doc.nodes.data(), doc.nodes.capacity() * sizeof(Block));
    // The blocks' lines that are not the input's own are at most about the
    // input, with a line feed each: the room a document leaves unused is
    // never touched. They are few, so a huge page would mostly stand empty.
    doc.text.reserve(text.size() + text.size() / 16 + 64);
    Parser parser(options, doc);
    Lines lines(text);
    std::string cleaned;
    std::size_t nuls = 0;
    bool nul = false;
    std::size_t start = 0;
    for (std::string_view line; lines.next(line, start, nul);) {
        // NUL characters are replaced, as CommonMark asks, before anything
        // else looks at the line.
        if (nul) {
            cleaned.clear();
            for (char c : line) {
                if (c == '\0') {
                    cleaned += "\xEF\xBF\xBD";
                    ++nuls;
                } else {
                    cleaned += c;
                }
            }
            line = cleaned;
        }
        parser.process_line(line, start);
    }
    parser.finish();
    doc.input_size = text.size() + 2 * nuls;
    return doc;
}

}  // namespace markdown::detail
