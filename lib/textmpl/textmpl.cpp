// textmpl: parsing a template into text, field and range nodes, and filling it.
#include "textmpl/textmpl.h"

#include <algorithm>
#include <utility>

namespace textmpl {

namespace detail {

// Turns template text into a tree of nodes, then walks that tree against a record to append
// output. Parsing builds the tree in a local vector and stores it in the template once the whole
// text is accepted, so execution sees either a complete template or an empty one. A Range node
// owns its body as nested nodes, and execution recurses into that body for each list element.
// Field names are checked for form while parsing, but looked up only during execution.
struct Node {
    enum class Kind { Text, Field, Range };
    Kind kind;
    std::string text;  // the literal text, or the field's name
    int line = 0;      // where the action starts, for execution errors
    // Filled for Range nodes alone; Text and Field nodes leave it empty.
    std::vector<Node> body;
};

}  // namespace detail

using detail::Node;

Record& Record::set(std::string name, Value value) {
    auto it =
        std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == name; });
    // Replacing in place keeps the field's position and avoids a second entry that find, which
    // stops at the first match, would never reach.
    if (it != fields.end())
        it->value = std::move(value);
    else
        fields.push_back(Field{std::move(name), std::move(value)});
    return *this;
}

// The pointer refers into fields, so adding a field can invalidate it. Null means no such name.
const Value* Record::find(std::string_view name) const {
    for (const Field& f : fields)
        if (f.name == name) return &f.value;
    return nullptr;
}

Template::Template(std::string name) : name_(std::move(name)) {}
// Destructor and moves are defined here because the header only declares Node, and the vector of
// nodes needs the complete type.
Template::~Template() = default;
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;

namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_ident_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_ident(char c) {
    return is_ident_start(c) || (c >= '0' && c <= '9');
}

// The words are views into s and are never empty, which lets parse read words[0][0] unchecked. "
// range .List " gives "range" and ".List"; blanks alone give no words.
std::vector<std::string_view> split_words(std::string_view s) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        size_t start = i;
        while (i < s.size() && !is_space(s[i])) ++i;
        if (i > start) words.push_back(s.substr(start, i - start));
    }
    return words;
}

int count_lines(std::string_view s) {
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

Error make_error(const std::string& name, int line, std::string_view what) {
    return Error{"template: " + name + ":" + std::to_string(line) + ": " + std::string(what)};
}

// A field reference is a dot and one name: ".Messages". An empty string means
// the word is well formed; otherwise it is the problem.
std::string check_field(std::string_view word) {
    if (word == ".") return "missing field name after \".\"";
    // The size test comes first because word[1] is read next. ".a_1" passes; ".1a", ".a.b" and "a"
    // are rejected.
    if (word.size() < 2 || word[0] != '.' || !is_ident_start(word[1]) ||
        !std::all_of(word.begin() + 2, word.end(), is_ident))
        return "bad field name \"" + std::string(word) + "\"";
    return "";
}

}  // namespace

std::optional<Error> Template::parse(std::string_view text) {
    // Cleared before anything can fail, so each early error return leaves the template empty.
    nodes_.clear();
    std::vector<Node> root;
    // The open ranges, innermost last; each entry's body is where nodes go.
    // Only the innermost body grows, so the pointers stay valid.
    std::vector<Node*> open;
    // Looked up afresh on each call, since range and end change which body is innermost.
    auto target = [&]() -> std::vector<Node>& { return open.empty() ? root : open.back()->body; };

    int line = 1;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = text.find(kOpen, pos);
        // Without another opener the rest of the text is one literal, and the loop ends after
        // storing it.
        if (start == std::string_view::npos) start = text.size();
        if (start > pos) {
            std::string_view literal = text.substr(pos, start - pos);
            target().push_back(Node{Node::Kind::Text, std::string(literal), line, {}});
            line += count_lines(literal);
        }
        if (start == text.size()) break;

        size_t inner = start + kOpen.size();
        // The first "}}" after the opener ends the action, and newlines inside it are allowed.
        size_t end = text.find(kClose, inner);
        if (end == std::string_view::npos)
            return make_error(name_, line, "unclosed action, expected }}");
        std::string_view action = text.substr(inner, end - inner);
        const int action_line = line;
        line += count_lines(action);
        pos = end + kClose.size();

        std::vector<std::string_view> words = split_words(action);
        auto fail = [&](std::string_view what) { return make_error(name_, action_line, what); };
        // Needs i of at least 1, because the message also quotes the word before it.
        auto unexpected_after = [&](size_t i) {
            return fail("unexpected \"" + std::string(words[i]) + "\" after \"" +
                        std::string(words[i - 1]) + "\"");
        };
        if (words.empty()) return fail("empty action");
        if (words[0] == "end") {
            if (words.size() > 1) return unexpected_after(1);
            if (open.empty()) return fail("unexpected {{end}}");
            open.pop_back();
        } else if (words[0] == "range") {
            if (words.size() < 2) return fail("missing list after \"range\"");
            if (std::string problem = check_field(words[1]); !problem.empty()) return fail(problem);
            if (words.size() > 2) return unexpected_after(2);
            std::vector<Node>& nodes = target();
            nodes.push_back(
                Node{Node::Kind::Range, std::string(words[1].substr(1)), action_line, {}});
            // The pointer must be taken after the push, from the stored node. Until the matching
            // end, target() now yields this node's body.
            open.push_back(&nodes.back());
        } else if (words[0][0] == '.') {
            if (std::string problem = check_field(words[0]); !problem.empty()) return fail(problem);
            if (words.size() > 1) return unexpected_after(1);
            target().push_back(
                Node{Node::Kind::Field, std::string(words[0].substr(1)), action_line, {}});
        } else {
            return fail("unknown action \"" + std::string(words[0]) + "\"");
        }
    }
    if (!open.empty())
        return make_error(name_, line,
                          "unexpected EOF, expected {{end}} for the range on line " +
                              std::to_string(open.back()->line));
    nodes_ = std::move(root);
    return std::nullopt;
}

namespace {

// Names are looked up in dot alone, so a range body can't see fields of the enclosing record.
std::optional<Error> run(const std::string& name, const std::vector<Node>& nodes, const Record& dot,
                         std::string& out) {
    for (const Node& node : nodes) {
        if (node.kind == Node::Kind::Text) {
            out += node.text;
            continue;
        }
        const Value* value = dot.find(node.text);
        if (!value) return make_error(name, node.line, "no field " + node.text + " in record");
        if (node.kind == Node::Kind::Field) {
            const auto* text = std::get_if<std::string>(&value->data);
            if (!text)
                return make_error(name, node.line, "field " + node.text + " is a list, not text");
            out += *text;
        } else {
            const auto* list = std::get_if<List>(&value->data);
            if (!list)
                return make_error(name, node.line,
                                  "range over field " + node.text + ", which is text, not a list");
            // An empty list writes nothing and leaves the body unvisited, so an unknown field name
            // inside it goes unreported. An error in one element stops the whole run.
            for (const Record& element : *list)
                if (auto err = run(name, node.body, element, out)) return err;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<Error> Template::execute(std::string& out, const Record& data) const {
    return run(name_, nodes_, data, out);
}

}  // namespace textmpl
