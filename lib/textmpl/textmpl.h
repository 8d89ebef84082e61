// textmpl: a tiny text template engine. A template is text with actions in
// double braces: {{.Name}} writes the field Name of the current record, and
// {{range .List}}...{{end}} writes its body once per record of the list field
// List, with that record as the current one. Blanks may stand inside the
// braces ({{ .Name }}); a name is letters, digits and underscores and does not
// begin with a digit. Values are written as they are, never escaped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace textmpl {

struct Error {
    std::string text;  // "template: <name>:<line>: <what went wrong>"
    friend bool operator==(const Error&, const Error&) = default;
};

struct Field;
struct Value;

// Named values in the order they were set.
struct Record {
    std::vector<Field> fields;

    // Adds a field, or replaces the value of the field of that name in place.
    Record& set(std::string name, Value value);
    const Value* find(std::string_view name) const;
};

using List = std::vector<Record>;

// A field's value: text, or a list of records.
struct Value {
    std::variant<std::string, List> data;

    Value(std::string text);
    Value(const char* text);
    Value(List list);
};

struct Field {
    std::string name;
    Value value;
};

// Defined once Field is complete: building the variant instantiates List's
// members, and with them Record's.
inline Value::Value(std::string text) : data(std::move(text)) {}
inline Value::Value(const char* text) : data(std::string(text)) {}
inline Value::Value(List list) : data(std::move(list)) {}

namespace detail {
struct Node;
}

class Template {
  public:
    explicit Template(std::string name);
    ~Template();
    Template(Template&&) noexcept;
    Template& operator=(Template&&) noexcept;

    const std::string& name() const { return name_; }

    // Replaces the template's content with `text`; on a syntax error the
    // template is left empty and the error says where and what.
    std::optional<Error> parse(std::string_view text);

    // Appends the template filled with `data` to `out`. On an error `out`
    // holds what was written before it.
    std::optional<Error> execute(std::string& out, const Record& data) const;

  private:
    std::string name_;
    std::vector<detail::Node> nodes_;
};

}  // namespace textmpl
