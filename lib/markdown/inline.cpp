// The inline parser: one left-to-right pass that builds a flat node tree,
// a delimiter list for emphasis and a bracket stack for links and images
// (matched as CommonMark's reference algorithm does), then post-passes for
// bare-address autolinks and smart punctuation, then HTML. Every pass is a
// loop over explicit state, so deep nesting never grows the call stack, and
// every scan that could repeat is cached or bounded so time stays linear.
#include "markdown/inline.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <utf8proc.h>

#include "markdown/chars.h"
#include "markdown/entities.h"
#include "markdown/smart.h"

namespace markdown::detail {
namespace {

constexpr std::size_t kMaxLabel = 999;
constexpr int kMaxDestParens = 32;

bool is_line_space(char c) {
    return c == ' ' || c == '\t';
}
bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_alnum_ascii(char c) {
    return is_alpha(c) || is_digit(c);
}
bool is_hex(char c) {
    return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
// strchr would also find the terminating NUL.
bool in_set(char c, const char* set) {
    return c != '\0' && std::strchr(set, c) != nullptr;
}

bool starts_with_nocase(std::string_view s, std::size_t pos, std::string_view word) {
    if (s.size() - pos < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
        if (lower(s[pos + k]) != word[k]) return false;
    return true;
}

// An entity or numeric character reference at `pos` (s[pos] == '&'):
// appends its text and returns the length matched, or 0.
std::size_t match_entity(std::string_view s, std::size_t pos, std::string& out) {
    std::size_t i = pos + 1;
    if (i < s.size() && s[i] == '#') {
        ++i;
        bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
        if (hex) ++i;
        std::size_t start = i;
        std::uint32_t value = 0;
        const std::size_t max_digits = hex ? 6 : 7;
        while (i < s.size() && i - start < max_digits && (hex ? is_hex(s[i]) : is_digit(s[i]))) {
            char d = s[i];
            value = value * (hex ? 16 : 10) +
                    static_cast<std::uint32_t>(is_digit(d) ? d - '0' : (d | 0x20) - 'a' + 10);
            ++i;
        }
        if (i == start || i >= s.size() || s[i] != ';') return 0;
        if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = 0xFFFD;
        append_utf8(static_cast<char32_t>(value), out);
        return i + 1 - pos;
    }
    std::size_t start = i;
    while (i < s.size() && i - start <= kMaxEntityName && is_alnum_ascii(s[i])) ++i;
    if (i == start || i >= s.size() || s[i] != ';') return 0;
    auto text = lookup_entity(s.substr(start, i - start));
    if (!text) return 0;
    out.append(*text);
    return i + 1 - pos;
}

enum class Kind : std::uint8_t {
    Root,
    Text,
    SoftBreak,
    HardBreak,
    Code,
    Html,
    Math,
    Emph,
    Strong,
    Del,
    Link,
    Image
};

bool is_container(Kind k) {
    return k == Kind::Root || k == Kind::Emph || k == Kind::Strong || k == Kind::Del ||
           k == Kind::Link || k == Kind::Image;
}

struct Node {
    Kind kind = Kind::Text;
    bool literal = false;  // text smart punctuation and autolinking leave alone
    bool fixed = false;    // a delimiter run or bracket: no text is appended to it
    int parent = -1, first = -1, last = -1, prev = -1, next = -1;
    int link = -1;                           // index into Tree::links
    char32_t before = kEdge, after = kEdge;  // neighbours in the output, for smart quotes
    std::string text;
};

struct Target {
    std::string destination;
    std::string title;
};

struct Tree {
    std::vector<Node> nodes;
    std::vector<Target> links;

    Tree() {
        nodes.emplace_back();
        nodes.back().kind = Kind::Root;
    }

    int make(Kind kind, std::string text = {}, bool literal = false) {
        Node n;
        n.kind = kind;
        n.literal = literal;
        n.text = std::move(text);
        nodes.push_back(std::move(n));
        return static_cast<int>(nodes.size() - 1);
    }
    void unlink(int n) {
        Node& x = nodes[n];
        if (x.prev != -1)
            nodes[x.prev].next = x.next;
        else if (x.parent != -1)
            nodes[x.parent].first = x.next;
        if (x.next != -1)
            nodes[x.next].prev = x.prev;
        else if (x.parent != -1)
            nodes[x.parent].last = x.prev;
        x.parent = x.prev = x.next = -1;
    }
    void append(int parent, int n) {
        Node& x = nodes[n];
        x.parent = parent;
        x.prev = nodes[parent].last;
        x.next = -1;
        if (x.prev != -1)
            nodes[x.prev].next = n;
        else
            nodes[parent].first = n;
        nodes[parent].last = n;
    }
    void insert_after(int at, int n) {
        Node& x = nodes[n];
        x.parent = nodes[at].parent;
        x.prev = at;
        x.next = nodes[at].next;
        if (x.next != -1)
            nodes[x.next].prev = n;
        else
            nodes[x.parent].last = n;
        nodes[at].next = n;
    }
    // Moves the siblings strictly after `from` (up to, not including, `until`,
    // or to the end when until is -1) into `into`.
    void adopt(int into, int from, int until) {
        int n = nodes[from].next;
        while (n != -1 && n != until) {
            int next = nodes[n].next;
            unlink(n);
            append(into, n);
            n = next;
        }
    }
};

struct Delim {
    int node;
    char ch;
    int count;  // characters still unused
    int orig;   // length of the whole run
    bool can_open, can_close;
    int prev, next;
};

struct Bracket {
    int node;
    int delim_before;   // last delimiter when the bracket was pushed
    std::size_t start;  // just after "[" in the source
    bool image;
    bool bracket_after;  // another "[" followed before the closing "]"
};

// The next run of exactly `n` characters `c` after a position, from a list of
// all maximal runs made once; queries come in increasing position, so each
// list is walked once.
class RunIndex {
  public:
    // With `skip_escaped`, runs after an odd number of backslashes are left
    // out (a math span does not end at "\$"; a code span does end at "\`").
    RunIndex(std::string_view s, char c, bool skip_escaped)
        : s_(s), c_(c), skip_escaped_(skip_escaped) {}
    std::optional<std::size_t> next_run(std::size_t after, std::size_t n) {
        if (!built_) build();
        auto it = by_len_.find(n);
        if (it == by_len_.end()) return std::nullopt;
        auto& [list, cursor] = it->second;
        while (cursor < list.size() && list[cursor] < after) ++cursor;
        if (cursor == list.size()) return std::nullopt;
        return list[cursor];
    }

  private:
    void build() {
        built_ = true;
        for (std::size_t i = 0; i < s_.size();) {
            if (s_[i] != c_) {
                const void* p = std::memchr(s_.data() + i, c_, s_.size() - i);
                if (!p) break;
                i = static_cast<std::size_t>(static_cast<const char*>(p) - s_.data());
            }
            std::size_t j = i;
            while (j < s_.size() && s_[j] == c_) ++j;
            std::size_t k = i;
            while (k > 0 && s_[k - 1] == '\\') --k;
            if (!skip_escaped_ || (i - k) % 2 == 0) by_len_[j - i].first.push_back(i);
            i = j;
        }
    }
    std::string_view s_;
    char c_;
    bool skip_escaped_;
    bool built_ = false;
    std::unordered_map<std::size_t, std::pair<std::vector<std::size_t>, std::size_t>> by_len_;
};

// Raw HTML scanners; each returns the end of the construct at `pos` (s[pos] == '<').
std::size_t skip_ws(std::string_view s, std::size_t i) {
    while (i < s.size() && is_ws(s[i])) ++i;
    return i;
}

std::optional<std::size_t> scan_open_tag(std::string_view s, std::size_t pos) {
    std::size_t i = pos + 1;
    if (i >= s.size() || !is_alpha(s[i])) return std::nullopt;
    while (i < s.size() && (is_alnum_ascii(s[i]) || s[i] == '-')) ++i;
    for (;;) {
        std::size_t j = skip_ws(s, i);
        if (j >= s.size()) return std::nullopt;
        if (s[j] == '>') return j + 1;
        if (s[j] == '/')
            return (j + 1 < s.size() && s[j + 1] == '>') ? std::optional(j + 2) : std::nullopt;
        if (j == i) return std::nullopt;  // attributes need white space before them
        char c = s[j];
        if (!(is_alpha(c) || c == '_' || c == ':')) return std::nullopt;
        while (j < s.size() &&
               (is_alnum_ascii(s[j]) || s[j] == '_' || s[j] == '.' || s[j] == ':' || s[j] == '-'))
            ++j;
        i = j;
        std::size_t k = skip_ws(s, j);
        if (k < s.size() && s[k] == '=') {
            k = skip_ws(s, k + 1);
            if (k >= s.size()) return std::nullopt;
            if (s[k] == '"' || s[k] == '\'') {
                std::size_t close = s.find(s[k], k + 1);
                if (close == std::string_view::npos) return std::nullopt;
                i = close + 1;
            } else {
                std::size_t m = k;
                while (m < s.size() && !is_ws(s[m]) && !in_set(s[m], "\"'=<>`")) ++m;
                if (m == k) return std::nullopt;
                i = m;
            }
        }
    }
}

std::optional<std::size_t> scan_close_tag(std::string_view s, std::size_t pos) {
    std::size_t i = pos + 2;
    if (i >= s.size() || !is_alpha(s[i])) return std::nullopt;
    while (i < s.size() && (is_alnum_ascii(s[i]) || s[i] == '-')) ++i;
    i = skip_ws(s, i);
    if (i < s.size() && s[i] == '>') return i + 1;
    return std::nullopt;
}

class Parser {
  public:
    Parser(std::string_view s, const RefMap& refs, const Options& o, std::size_t& budget)
        : s_(s),
          refs_(refs),
          o_(o),
          budget_(budget),
          backticks_(s, '`', false),
          dollars_(s, '$', true) {}

    Tree run() {
        while (pos_ < s_.size()) step();
        process_emphasis(-1);
        return std::move(tree_);
    }

  private:
    static constexpr int kRoot = 0;

    bool special(char c) const {
        switch (c) {
            case '\n':
            case '\\':
            case '`':
            case '&':
            case '<':
            case '*':
            case '_':
            case '[':
            case ']':
            case '!':
                return true;
            case '~':
                return o_.strikethrough;
            case '$':
                return o_.math;
            default:
                return false;
        }
    }

    void add_text(std::string_view text, bool literal = false) {
        if (text.empty()) return;
        int last = tree_.nodes[kRoot].last;
        if (last != -1 && tree_.nodes[last].kind == Kind::Text && !tree_.nodes[last].fixed &&
            tree_.nodes[last].literal == literal) {
            tree_.nodes[last].text.append(text);
            return;
        }
        tree_.append(kRoot, tree_.make(Kind::Text, std::string(text), literal));
    }
    int add_node(Kind k, std::string text = {}) {
        int n = tree_.make(k, std::move(text));
        tree_.append(kRoot, n);
        return n;
    }

    void step() {
        std::size_t start = pos_;
        while (pos_ < s_.size() && !special(s_[pos_])) ++pos_;
        if (pos_ > start) {
            std::string_view chunk = s_.substr(start, pos_ - start);
            if (pos_ < s_.size() && s_[pos_] == '\n') {
                std::size_t keep = chunk.size();
                while (keep > 0 && chunk[keep - 1] == ' ') --keep;
                hard_break_pending_ = chunk.size() - keep >= 2;
                chunk = chunk.substr(0, keep);
            }
            add_text(chunk);
            return;
        }
        char c = s_[pos_];
        switch (c) {
            case '\n':
                newline();
                break;
            case '\\':
                backslash();
                break;
            case '`':
                code_span();
                break;
            case '&':
                entity();
                break;
            case '<':
                angle();
                break;
            case '*':
            case '_':
            case '~':
                delimiter_run(c);
                break;
            case '$':
                math();
                break;
            case '[':
                open_bracket(false);
                break;
            case '!':
                if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '[') {
                    open_bracket(true);
                } else {
                    add_text("!");
                    ++pos_;
                }
                break;
            case ']':
                close_bracket();
                break;
            default:
                add_text(s_.substr(pos_, 1));
                ++pos_;
                break;
        }
    }

    void newline() {
        // Spaces before the line end were cut off with the text before; a text
        // of spaces only (after a delimiter, say) is looked at here.
        bool hard = hard_break_pending_;
        hard_break_pending_ = false;
        add_node(hard ? Kind::HardBreak : Kind::SoftBreak);
        ++pos_;
        while (pos_ < s_.size() && is_line_space(s_[pos_])) ++pos_;
    }

    void backslash() {
        if (pos_ + 1 < s_.size()) {
            char n = s_[pos_ + 1];
            if (n == '\n') {
                add_node(Kind::HardBreak);
                pos_ += 2;
                while (pos_ < s_.size() && is_line_space(s_[pos_])) ++pos_;
                return;
            }
            if (is_ascii_punct(static_cast<unsigned char>(n))) {
                add_text(s_.substr(pos_ + 1, 1), true);
                pos_ += 2;
                return;
            }
        }
        add_text("\\");
        ++pos_;
    }

    void code_span() {
        std::size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] == '`') ++pos_;
        std::size_t n = pos_ - start;
        auto close = backticks_.next_run(pos_, n);
        if (!close) {
            add_text(s_.substr(start, n), true);
            return;
        }
        std::string code(s_.substr(pos_, *close - pos_));
        for (char& ch : code)
            if (ch == '\n') ch = ' ';
        if (code.size() >= 2 && code.front() == ' ' && code.back() == ' ' &&
            code.find_first_not_of(' ') != std::string::npos)
            code = code.substr(1, code.size() - 2);
        add_node(Kind::Code, std::move(code));
        pos_ = *close + n;
    }

    void math() {
        std::size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] == '$') ++pos_;
        if (pos_ - start == 1) {
            if (auto close = dollars_.next_run(pos_, 1)) {
                add_node(Kind::Math, std::string(s_.substr(pos_, *close - pos_)));
                pos_ = *close + 1;
                return;
            }
        }
        add_text(s_.substr(start, pos_ - start));
    }

    void entity() {
        std::string text;
        if (std::size_t n = match_entity(s_, pos_, text)) {
            add_text(text, true);
            pos_ += n;
        } else {
            add_text("&");
            ++pos_;
        }
    }

    void angle() {
        if (scan_autolink()) return;
        if (auto end = scan_html()) {
            add_node(Kind::Html, std::string(s_.substr(pos_, *end - pos_)));
            pos_ = *end;
            return;
        }
        add_text("<");
        ++pos_;
    }

    bool scan_autolink() {
        std::size_t i = pos_ + 1;
        // <scheme:...>
        std::size_t j = i;
        if (j < s_.size() && is_alpha(s_[j])) {
            ++j;
            while (j < s_.size() && j - i < 32 &&
                   (is_alnum_ascii(s_[j]) || s_[j] == '+' || s_[j] == '.' || s_[j] == '-'))
                ++j;
            if (j - i >= 2 && j < s_.size() && s_[j] == ':') {
                std::size_t k = j + 1;
                while (k < s_.size() && s_[k] != '>' && s_[k] != '<' &&
                       static_cast<unsigned char>(s_[k]) > 0x20)
                    ++k;
                if (k < s_.size() && s_[k] == '>') {
                    add_autolink(std::string(s_.substr(i, k - i)),
                                 std::string(s_.substr(i, k - i)));
                    pos_ = k + 1;
                    return true;
                }
            }
        }
        // <user@host>
        j = i;
        while (j < s_.size() && (is_alnum_ascii(s_[j]) || in_set(s_[j], ".!#$%&'*+/=?^_`{|}~-")))
            ++j;
        if (j == i || j >= s_.size() || s_[j] != '@') return false;
        std::size_t k = j + 1;
        for (;;) {
            std::size_t label = k;
            while (k < s_.size() && k - label < 63 && (is_alnum_ascii(s_[k]) || s_[k] == '-')) ++k;
            if (k == label || !is_alnum_ascii(s_[label]) || !is_alnum_ascii(s_[k - 1]))
                return false;
            if (k < s_.size() && s_[k] == '.') {
                ++k;
                continue;
            }
            break;
        }
        if (k >= s_.size() || s_[k] != '>') return false;
        std::string address(s_.substr(i, k - i));
        add_autolink("mailto:" + address, address);
        pos_ = k + 1;
        return true;
    }

    void add_autolink(std::string destination, std::string text) {
        int link = add_node(Kind::Link);
        tree_.nodes[link].link = static_cast<int>(tree_.links.size());
        tree_.links.push_back(Target{std::move(destination), {}});
        tree_.append(link, tree_.make(Kind::Text, std::move(text), true));
    }

    std::optional<std::size_t> scan_html() {
        std::size_t i = pos_ + 1;
        if (i >= s_.size()) return std::nullopt;
        char c = s_[i];
        if (is_alpha(c)) return scan_open_tag(s_, pos_);
        if (c == '/') return scan_close_tag(s_, pos_);
        if (c == '?') return find_after("?>", i + 1, no_pi_);
        if (c != '!') return std::nullopt;
        if (s_.substr(i + 1, 2) == "--") {
            std::size_t k = i + 3;
            if (k < s_.size() && s_[k] == '>') return k + 1;  // <!-->
            if (s_.substr(k, 2) == "->") return k + 2;        // <!--->
            return find_after("-->", k, no_comment_);
        }
        if (s_.substr(i + 1, 7) == "[CDATA[") return find_after("]]>", i + 8, no_cdata_);
        if (i + 1 < s_.size() && is_alpha(s_[i + 1])) return find_after(">", i + 2, no_decl_);
        return std::nullopt;
    }

    // Once a closer is missing from some point on, it is missing from every
    // later point too, so each kind is searched for in vain at most once.
    std::optional<std::size_t> find_after(std::string_view closer, std::size_t from, bool& none) {
        if (none) return std::nullopt;
        std::size_t at = s_.find(closer, from);
        if (at == std::string_view::npos) {
            none = true;
            return std::nullopt;
        }
        return at + closer.size();
    }

    void delimiter_run(char c) {
        std::size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] == c) ++pos_;
        int n = static_cast<int>(pos_ - start);
        if (c == '~' && n != 2) {
            add_text(s_.substr(start, pos_ - start));
            return;
        }
        char32_t before = decode_before(s_, start);
        char32_t after = decode_at(s_, pos_);
        bool before_space = before == kEdge || is_space(before);
        bool after_space = after == kEdge || is_space(after);
        bool left = !after_space && (!is_punct(after) || before_space || is_punct(before));
        bool right = !before_space && (!is_punct(before) || after_space || is_punct(after));
        bool can_open = left, can_close = right;
        if (c == '_') {
            can_open = left && (!right || is_punct(before));
            can_close = right && (!left || is_punct(after));
        }
        if (o_.no_intra_emphasis && c != '~') {
            can_open = can_open && (before_space || is_punct(before));
            can_close = can_close && (after_space || is_punct(after));
        }
        int node = add_node(Kind::Text);
        tree_.nodes[node].text.assign(s_.substr(start, pos_ - start));
        if (!can_open && !can_close) {
            // Plain text after all; let following text merge into it.
            return;
        }
        Delim d{node, c, n, n, can_open, can_close, last_delim_, -1};
        delims_.push_back(d);
        int idx = static_cast<int>(delims_.size() - 1);
        if (last_delim_ != -1) delims_[last_delim_].next = idx;
        last_delim_ = idx;
        tree_.nodes[node].fixed = true;
    }

    void open_bracket(bool image) {
        int node = add_node(Kind::Text, image ? "![" : "[");
        tree_.nodes[node].fixed = true;
        if (!brackets_.empty()) brackets_.back().bracket_after = true;
        pos_ += image ? 2 : 1;
        brackets_.push_back(Bracket{node, last_delim_, pos_, image, false});
    }

    bool bracket_active(std::size_t idx) const {
        return brackets_[idx].image || idx >= link_floor_;
    }

    void pop_bracket() {
        brackets_.pop_back();
        if (link_floor_ > brackets_.size()) link_floor_ = brackets_.size();
    }

    void close_bracket() {
        std::size_t close = pos_;
        ++pos_;
        if (brackets_.empty()) {
            add_text("]");
            return;
        }
        std::size_t top = brackets_.size() - 1;
        if (!bracket_active(top)) {
            pop_bracket();
            add_text("]");
            return;
        }
        Bracket b = brackets_[top];
        std::string destination, title;
        bool matched = false;
        std::size_t after = pos_;
        if (auto end = inline_link(pos_, &destination, &title)) {
            matched = true;
            after = *end;
        } else {
            std::string_view label;
            std::size_t label_end = pos_;
            bool full = false;
            if (auto e = parse_link_label(s_, pos_, &label)) {
                label_end = *e;
                full = true;
            } else if (s_.substr(pos_, 2) == "[]") {
                label_end = pos_ + 2;  // collapsed: the link text is the label
            }
            bool have_label = full;
            if (!full && !b.bracket_after && close - b.start <= kMaxLabel) {
                label = s_.substr(b.start, close - b.start);
                have_label = true;
            }
            if (have_label) {
                auto it = refs_.find(normalize_label(label));
                std::size_t cost =
                    it == refs_.end() ? 0 : it->second.destination.size() + it->second.title.size();
                if (it != refs_.end() && cost <= budget_) {
                    budget_ -= cost;
                    matched = true;
                    destination = it->second.destination;
                    title = it->second.title;
                    after = label_end;
                }
            }
        }
        if (!matched) {
            pop_bracket();
            add_text("]");
            return;
        }
        pos_ = after;
        int link = tree_.make(b.image ? Kind::Image : Kind::Link);
        tree_.nodes[link].link = static_cast<int>(tree_.links.size());
        tree_.links.push_back(Target{std::move(destination), std::move(title)});
        tree_.insert_after(b.node, link);
        tree_.adopt(link, link, -1);
        tree_.unlink(b.node);
        process_emphasis(b.delim_before);
        pop_bracket();
        if (!b.image) link_floor_ = brackets_.size();
    }

    // "(destination "title")" after the closing bracket.
    std::optional<std::size_t> inline_link(std::size_t i, std::string* destination,
                                           std::string* title) {
        if (i >= s_.size() || s_[i] != '(') return std::nullopt;
        i = skip_ws(s_, i + 1);
        std::string_view dest, ttl;
        if (i < s_.size() && s_[i] != ')') {
            auto e = parse_link_destination(s_, i, &dest);
            if (!e) return std::nullopt;
            std::size_t j = skip_ws(s_, *e);
            if (j > *e && j < s_.size() && (s_[j] == '"' || s_[j] == '\'' || s_[j] == '(')) {
                auto t = parse_link_title(s_, j, &ttl);
                if (!t) return std::nullopt;
                j = skip_ws(s_, *t);
            }
            i = j;
        }
        if (i >= s_.size() || s_[i] != ')') return std::nullopt;
        *destination = unescape(dest);
        *title = unescape(ttl);
        return i + 1;
    }

    void remove_delim(int d) {
        Delim& x = delims_[d];
        if (x.prev != -1) delims_[x.prev].next = x.next;
        if (x.next != -1) delims_[x.next].prev = x.prev;
        if (d == last_delim_) last_delim_ = x.prev;
        x.prev = x.next = -1;
    }

    // Matches emphasis delimiters above `bottom` (a delimiter index, or -1 for
    // all), as CommonMark's reference algorithm does. openers_bottom keeps each
    // search from going over ground already searched in vain, which keeps the
    // whole pass linear.
    void process_emphasis(int bottom) {
        // Indexed by delimiter character, whether the closer can also open, and
        // the closer's run length modulo 3.
        std::array<int, 3 * 2 * 3> openers_bottom;
        openers_bottom.fill(bottom);
        auto slot = [](const Delim& d) {
            int ch = d.ch == '*' ? 0 : d.ch == '_' ? 1 : 2;
            return ch * 6 + (d.can_open ? 3 : 0) + d.orig % 3;
        };
        int closer = bottom == -1 ? first_delim() : delims_[bottom].next;
        while (closer != -1) {
            Delim& c = delims_[closer];
            if (!c.can_close) {
                closer = c.next;
                continue;
            }
            int s = slot(c);
            int opener = c.prev;
            bool found = false;
            // Delimiter indices grow with position, so "below" is a comparison
            // that stays right when delimiters in between have been removed.
            while (opener > bottom && opener > openers_bottom[s]) {
                const Delim& op = delims_[opener];
                if (op.can_open && op.ch == c.ch) {
                    bool odd = c.ch != '~' && (c.can_open || op.can_close) && c.orig % 3 != 0 &&
                               (op.orig + c.orig) % 3 == 0;
                    if (!odd) {
                        found = true;
                        break;
                    }
                }
                opener = op.prev;
            }
            if (!found) {
                openers_bottom[s] = c.prev;
                int next = c.next;
                if (!c.can_open) remove_delim(closer);
                closer = next;
                continue;
            }
            closer = match(opener, closer);
        }
        int d = bottom == -1 ? first_delim() : delims_[bottom].next;
        while (d != -1) {
            int next = delims_[d].next;
            remove_delim(d);
            d = next;
        }
        if (bottom == -1) last_delim_ = -1;
    }

    int first_delim() const {
        int d = last_delim_;
        if (d == -1) return -1;
        // The list is only ever walked from the back when looking for its
        // head, which happens once per top-level pass.
        while (delims_[d].prev != -1) d = delims_[d].prev;
        return d;
    }

    // Wraps what lies between the opener and the closer; returns the closer
    // to carry on with.
    int match(int opener, int closer) {
        Delim& op = delims_[opener];
        Delim& cl = delims_[closer];
        int use = (cl.ch == '~') ? 2 : (cl.count >= 2 && op.count >= 2) ? 2 : 1;
        op.count -= use;
        cl.count -= use;
        Node& on = tree_.nodes[op.node];
        on.text.resize(static_cast<std::size_t>(op.count));
        Node& cn = tree_.nodes[cl.node];
        // A run is one character repeated: dropping from the back is the same
        // as from the front, and does not move the rest (a run can be long).
        cn.text.resize(static_cast<std::size_t>(cl.count));
        Kind kind = cl.ch == '~' ? Kind::Del : use == 2 ? Kind::Strong : Kind::Emph;
        int wrap = tree_.make(kind);
        tree_.insert_after(op.node, wrap);
        tree_.adopt(wrap, wrap, cl.node);
        // Delimiters in between can no longer match anything.
        int d = op.next;
        while (d != -1 && d != closer) {
            int next = delims_[d].next;
            remove_delim(d);
            d = next;
        }
        if (delims_[opener].count == 0) {
            tree_.unlink(delims_[opener].node);
            remove_delim(opener);
        }
        if (delims_[closer].count == 0) {
            int next = delims_[closer].next;
            tree_.unlink(delims_[closer].node);
            remove_delim(closer);
            return next;
        }
        return closer;
    }

    std::string_view s_;
    const RefMap& refs_;
    const Options& o_;
    std::size_t& budget_;  // what reference links may still copy
    Tree tree_;
    std::vector<Delim> delims_;
    std::vector<Bracket> brackets_;
    std::size_t link_floor_ = 0;  // links below this bracket depth are disabled
    int last_delim_ = -1;
    std::size_t pos_ = 0;
    bool hard_break_pending_ = false;
    bool no_pi_ = false, no_comment_ = false, no_cdata_ = false, no_decl_ = false;
    RunIndex backticks_;
    RunIndex dollars_;
};

// Calls `visit(n, entering)` for every node below the root in document order,
// containers twice (entering and leaving), leaves once.
template <typename F>
void walk(Tree& t, F&& visit) {
    int n = t.nodes[0].first;
    while (n != -1) {
        bool container = is_container(t.nodes[n].kind);
        visit(n, true);
        if (container && t.nodes[n].first != -1) {
            n = t.nodes[n].first;
            continue;
        }
        for (;;) {
            if (is_container(t.nodes[n].kind)) visit(n, false);
            if (t.nodes[n].next != -1) {
                n = t.nodes[n].next;
                break;
            }
            n = t.nodes[n].parent;
            if (n == 0) {
                n = -1;
                break;
            }
        }
    }
}

// Adjacent texts become one, so that quotes and addresses see their whole word.
void merge_texts(Tree& t) {
    for (std::size_t n = 0; n < t.nodes.size(); ++n) {
        if (!is_container(t.nodes[n].kind) || t.nodes[n].first == -1) continue;
        int c = t.nodes[n].first;
        while (c != -1) {
            int next = t.nodes[c].next;
            if (t.nodes[c].kind == Kind::Text && t.nodes[c].text.empty() && c != -1) {
                t.unlink(c);
            } else if (next != -1 && t.nodes[c].kind == Kind::Text &&
                       t.nodes[next].kind == Kind::Text &&
                       t.nodes[c].literal == t.nodes[next].literal) {
                t.nodes[c].text += t.nodes[next].text;
                t.unlink(next);
                continue;
            }
            c = next;
        }
    }
}

constexpr std::string_view kSchemes[] = {"http://", "https://", "ftp://", "file://", "mailto:"};

std::size_t scheme_at(std::string_view s, std::size_t i) {
    for (auto scheme : kSchemes)
        if (starts_with_nocase(s, i, scheme)) return scheme.size();
    return 0;
}

// The end of a bare address starting at `i` with a scheme of length `scheme`,
// with trailing punctuation and unbalanced closing parentheses left outside.
std::size_t address_end(std::string_view s, std::size_t i, std::size_t scheme) {
    std::size_t end = i + scheme;
    while (end < s.size() && !is_ws(s[end]) && s[end] != '<') ++end;
    std::size_t open = 0, close = 0;
    for (std::size_t k = i + scheme; k < end; ++k) {
        if (s[k] == '(') ++open;
        if (s[k] == ')') ++close;
    }
    while (end > i + scheme) {
        char c = s[end - 1];
        if (in_set(c, "?!.,:*_~'\"")) {
            --end;
        } else if (c == ')' && close > open) {
            --end;
            --close;
        } else if (c == ';') {
            // "&amp;" style endings are taken for entities, not part of the address.
            std::size_t k = end - 1;
            while (k > i + scheme && is_alnum_ascii(s[k - 1])) --k;
            if (k > i + scheme && s[k - 1] == '&' && k < end - 1) {
                end = k - 1;
            } else {
                break;
            }
        } else {
            break;
        }
    }
    return end;
}

bool address_may_start_after(char c) {
    return is_ws(c) || c == '*' || c == '_' || c == '~' || c == '(';
}

void autolink_text(Tree& t, int node) {
    // One scan over the text; the text is cut into text, link, text... only
    // at the end, so a text with many addresses is still copied once.
    const std::string s = t.nodes[node].text;
    std::vector<std::pair<std::size_t, std::size_t>> found;
    int prev = t.nodes[node].prev;
    bool start_ok = prev == -1 || t.nodes[prev].kind != Kind::Text || t.nodes[prev].text.empty() ||
                    address_may_start_after(t.nodes[prev].text.back());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = lower(s[i]);
        if (c != 'h' && c != 'f' && c != 'm') continue;
        if (i > 0 ? !address_may_start_after(s[i - 1]) : !start_ok) continue;
        std::size_t scheme = scheme_at(s, i);
        if (scheme == 0) continue;
        std::size_t end = address_end(s, i, scheme);
        if (end == i + scheme) continue;
        found.emplace_back(i, end);
        i = end - 1;
    }
    if (found.empty()) return;
    int at = node;
    std::size_t done = found.front().first;
    for (std::size_t k = 0; k < found.size(); ++k) {
        auto [from, to] = found[k];
        if (from > done) {
            int text = t.make(Kind::Text, s.substr(done, from - done));
            t.insert_after(at, text);
            at = text;
        }
        int link = t.make(Kind::Link);
        t.nodes[link].link = static_cast<int>(t.links.size());
        t.links.push_back(Target{s.substr(from, to - from), {}});
        t.insert_after(at, link);
        t.append(link, t.make(Kind::Text, s.substr(from, to - from), true));
        at = link;
        done = to;
    }
    if (done < s.size()) t.insert_after(at, t.make(Kind::Text, s.substr(done)));
    t.nodes[node].text.resize(found.front().first);
}

void autolink_addresses(Tree& t) {
    std::vector<int> texts;
    int in_link = 0;
    walk(t, [&](int n, bool entering) {
        Kind k = t.nodes[n].kind;
        if (k == Kind::Link || k == Kind::Image) in_link += entering ? 1 : -1;
        if (k == Kind::Text && !t.nodes[n].literal && in_link == 0) texts.push_back(n);
    });
    for (int n : texts) autolink_text(t, n);
}

char32_t first_char(const Node& n) {
    switch (n.kind) {
        case Kind::SoftBreak:
        case Kind::HardBreak:
            return '\n';
        default:
            return n.text.empty() ? kEdge : decode_at(n.text, 0);
    }
}
char32_t last_char(const Node& n) {
    switch (n.kind) {
        case Kind::SoftBreak:
        case Kind::HardBreak:
            return '\n';
        default:
            return n.text.empty() ? kEdge : decode_before(n.text, n.text.size());
    }
}

// Gives each text the characters that stand next to it in the output.
void set_neighbours(Tree& t) {
    std::vector<int> leaves;
    walk(t, [&](int n, bool) {
        if (!is_container(t.nodes[n].kind) &&
            !(t.nodes[n].kind == Kind::Text && t.nodes[n].text.empty()))
            leaves.push_back(n);
    });
    for (std::size_t k = 0; k < leaves.size(); ++k) {
        Node& n = t.nodes[leaves[k]];
        if (n.kind != Kind::Text) continue;
        n.before = k > 0 ? last_char(t.nodes[leaves[k - 1]]) : kEdge;
        n.after = k + 1 < leaves.size() ? first_char(t.nodes[leaves[k + 1]]) : kEdge;
    }
}

void render(Tree& t, const Options& o, std::string& out) {
    const bool smart = o.smart || o.smart_dashes || o.smart_fractions;
    int alt_depth = 0;  // inside an image description only text is written
    auto text = [&](const Node& n) {
        if (smart && !n.literal) {
            smart_text(n.text, n.before, n.after, o, out);
        } else {
            escape_html(n.text, out);
        }
    };
    walk(t, [&](int id, bool entering) {
        const Node& n = t.nodes[id];
        switch (n.kind) {
            case Kind::Text:
                text(n);
                break;
            case Kind::SoftBreak:
                out += alt_depth ? " " : "\n";
                break;
            case Kind::HardBreak:
                if (alt_depth) {
                    out += ' ';
                } else {
                    out += o.xhtml ? "<br />\n" : "<br>\n";
                }
                break;
            case Kind::Code:
                if (!alt_depth) out += "<code>";
                escape_html(n.text, out);
                if (!alt_depth) out += "</code>";
                break;
            case Kind::Html:
                if (alt_depth)
                    escape_html(n.text, out);
                else
                    out += n.text;
                break;
            case Kind::Math:
                if (!alt_depth) out += "<span class=\"math inline\">\\(";
                escape_html(n.text, out);
                if (!alt_depth) out += "\\)</span>";
                break;
            case Kind::Emph:
            case Kind::Strong:
            case Kind::Del: {
                if (alt_depth) break;
                const char* tag = n.kind == Kind::Emph     ? "em"
                                  : n.kind == Kind::Strong ? "strong"
                                                           : "del";
                out += entering ? "<" : "</";
                out += tag;
                out += '>';
                break;
            }
            case Kind::Link: {
                if (alt_depth) break;
                if (!entering) {
                    out += "</a>";
                    break;
                }
                const Target& target = t.links[static_cast<std::size_t>(n.link)];
                out += "<a href=\"";
                escape_href(target.destination, out);
                out += '"';
                if (!target.title.empty()) {
                    out += " title=\"";
                    escape_html(target.title, out);
                    out += '"';
                }
                out += '>';
                break;
            }
            case Kind::Image: {
                const Target& target = t.links[static_cast<std::size_t>(n.link)];
                if (entering) {
                    if (alt_depth++ == 0) {
                        out += "<img src=\"";
                        escape_href(target.destination, out);
                        out += "\" alt=\"";
                    }
                    break;
                }
                if (--alt_depth == 0) {
                    out += '"';
                    if (!target.title.empty()) {
                        out += " title=\"";
                        escape_html(target.title, out);
                        out += '"';
                    }
                    out += o.xhtml ? " />" : ">";
                }
                break;
            }
            case Kind::Root:
                break;
        }
    });
}

}  // namespace

std::string normalize_label(std::string_view label) {
    std::string collapsed;
    collapsed.reserve(label.size());
    bool space = false;
    for (char c : label) {
        if (is_ws(c)) {
            space = true;
            continue;
        }
        if (space && !collapsed.empty()) collapsed += ' ';
        space = false;
        collapsed += c;
    }
    utf8proc_uint8_t* folded = nullptr;
    auto n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(collapsed.data()),
                     static_cast<utf8proc_ssize_t>(collapsed.size()), &folded, UTF8PROC_CASEFOLD);
    if (n < 0) {
        // Not valid UTF-8: fold ASCII only.
        for (char& c : collapsed) c = lower(c);
        return collapsed;
    }
    std::string result(reinterpret_cast<const char*>(folded), static_cast<std::size_t>(n));
    std::free(folded);
    return result;
}

std::optional<std::size_t> parse_link_label(std::string_view s, std::size_t pos,
                                            std::string_view* label) {
    if (pos >= s.size() || s[pos] != '[') return std::nullopt;
    std::size_t i = pos + 1;
    bool blank = true;
    while (i < s.size() && i - pos - 1 <= kMaxLabel) {
        char c = s[i];
        if (c == '[') return std::nullopt;
        if (c == ']') {
            if (blank) return std::nullopt;
            if (label) *label = s.substr(pos + 1, i - pos - 1);
            return i + 1;
        }
        if (!is_ws(c)) blank = false;
        if (c == '\\' && i + 1 < s.size() && is_ascii_punct(static_cast<unsigned char>(s[i + 1])))
            ++i;
        ++i;
    }
    return std::nullopt;
}

std::optional<std::size_t> parse_link_destination(std::string_view s, std::size_t pos,
                                                  std::string_view* dest) {
    if (pos >= s.size()) return std::nullopt;
    if (s[pos] == '<') {
        for (std::size_t i = pos + 1; i < s.size(); ++i) {
            char c = s[i];
            if (c == '>') {
                if (dest) *dest = s.substr(pos + 1, i - pos - 1);
                return i + 1;
            }
            if (c == '<' || c == '\n' || c == '\r') return std::nullopt;
            if (c == '\\' && i + 1 < s.size() &&
                is_ascii_punct(static_cast<unsigned char>(s[i + 1])))
                ++i;
        }
        return std::nullopt;
    }
    int depth = 0;
    std::size_t i = pos;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c <= 0x20 || c == 0x7f) break;
        if (c == '\\' && i + 1 < s.size() && is_ascii_punct(static_cast<unsigned char>(s[i + 1]))) {
            i += 2;
            continue;
        }
        if (c == '(') {
            if (++depth > kMaxDestParens) return std::nullopt;
        } else if (c == ')') {
            if (depth == 0) break;
            --depth;
        }
        ++i;
    }
    if (i == pos || depth != 0) return std::nullopt;
    if (dest) *dest = s.substr(pos, i - pos);
    return i;
}

std::optional<std::size_t> parse_link_title(std::string_view s, std::size_t pos,
                                            std::string_view* title) {
    if (pos >= s.size()) return std::nullopt;
    char open = s[pos];
    char close = open == '(' ? ')' : open;
    if (open != '"' && open != '\'' && open != '(') return std::nullopt;
    for (std::size_t i = pos + 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == close) {
            if (title) *title = s.substr(pos + 1, i - pos - 1);
            return i + 1;
        }
        if (open == '(' && c == '(') return std::nullopt;
        if (c == '\\' && i + 1 < s.size() && is_ascii_punct(static_cast<unsigned char>(s[i + 1])))
            ++i;
    }
    return std::nullopt;
}

std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char c = s[i];
        if (c == '\\' && i + 1 < s.size() && is_ascii_punct(static_cast<unsigned char>(s[i + 1]))) {
            out += s[i + 1];
            i += 2;
        } else if (c == '&') {
            std::size_t n = match_entity(s, i, out);
            if (n == 0) {
                out += '&';
                n = 1;
            }
            i += n;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

void escape_html(std::string_view s, std::string& out) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char* rep = nullptr;
        switch (s[i]) {
            case '&':
                rep = "&amp;";
                break;
            case '<':
                rep = "&lt;";
                break;
            case '>':
                rep = "&gt;";
                break;
            case '"':
                rep = "&quot;";
                break;
            default:
                continue;
        }
        out.append(s.substr(start, i - start));
        out += rep;
        start = i + 1;
    }
    out.append(s.substr(start));
}

void escape_href(std::string_view s, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '&') {
            out += "&amp;";
        } else if (c == '\'') {
            out += "&#x27;";
        } else if (is_alnum_ascii(ch) || in_set(ch, "-_.+!*(),%#@?=;:/$~")) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
}

void render_inlines(std::string_view text, const RefMap& refs, const Options& options,
                    std::string& out, std::size_t* reference_budget) {
    std::size_t own_budget = reference_budget_for(text.size());
    Tree tree =
        Parser(text, refs, options, reference_budget ? *reference_budget : own_budget).run();
    merge_texts(tree);
    if (options.autolink) autolink_addresses(tree);
    if (options.smart || options.smart_dashes || options.smart_fractions) set_neighbours(tree);
    render(tree, options, out);
}

}  // namespace markdown::detail
