// A command-line option set in the classic single-dash style: boolean and
// string options bound to variables, parsed up to the first non-option, with
// the traditional error messages and default listing.
//
//   -name, --name         a boolean is set to true by its bare name
//   -name=value           any option; a boolean takes a value only this way
//   -name value           a string option takes the next argument
//   --                    ends the options (and is consumed)
//   -  or  word           ends the options (and stays an argument)
//
// Parsing never writes anything: a failure comes back as a ParseError holding
// the text to print and the exit status that goes with it.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace flag {

struct ParseError {
    // The problem in one line, without a line break, such as
    // "flag provided but not defined: -x"; empty when help was asked for.
    std::string message;
    // "Usage of <program>:" and the default listing.
    std::string listing;
    // 2 for an option error; 0 when -help (or -h, if not defined) was given.
    int status = 2;

    // What belongs on standard error: the message line, then the listing.
    std::string text() const;
};

class FlagSet {
  public:
    // `program` is the name the listing's first line shows.
    explicit FlagSet(std::string program);

    // Defines an option and sets `*target` to `value`, its default. Names are
    // given without dashes; each name may be defined once (a second definition
    // is a programming error and aborts). `target` must outlive the set.
    void bool_var(bool* target, std::string_view name, bool value, std::string_view usage);
    void string_var(std::string* target, std::string_view name, std::string_view value,
                    std::string_view usage);

    // Parses `args` (the arguments after the program's own name). On success
    // returns the arguments left after the options.
    std::expected<std::vector<std::string>, ParseError> parse(const std::vector<std::string>& args);

    // "Usage of <program>:\n" followed by defaults().
    std::string usage() const;
    // One entry per option in name order, each ending with a line break.
    std::string defaults() const;

  private:
    struct Option {
        std::variant<bool*, std::string*> target;
        std::string usage;
        std::string default_value;  // as text: "true"/"false" or the string
    };

    void define(std::string_view name, Option opt);
    ParseError fail(std::string message) const;

    std::string program_;
    std::map<std::string, Option, std::less<>> options_;
};

// Parses a truth value: 1, t, T, TRUE, true, True are true; 0, f, F, FALSE,
// false, False are false; anything else is no truth value.
std::optional<bool> parse_bool(std::string_view text);

}  // namespace flag
