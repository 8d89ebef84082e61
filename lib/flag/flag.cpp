// The option set: definition, parsing and the default listing.
#include "flag/flag.h"

#include "quote/quote.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace flag {

// A help request has an empty message, so the listing comes alone, without a blank first line.
std::string ParseError::text() const {
    return message.empty() ? listing : message + "\n" + listing;
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

// emplace leaves an existing entry as it was and reports false, so a second definition aborts
// before the caller has written to its target.
void FlagSet::define(std::string_view name, Option opt) {
    if (!options_.emplace(std::string(name), std::move(opt)).second) {
        std::fprintf(stderr, "flag redefined: %.*s\n", int(name.size()), name.data());
        std::abort();
    }
}

// The default is also stored as text, because the listing may be built after parse() has changed
// the target.
void FlagSet::bool_var(bool* target, std::string_view name, bool value, std::string_view usage) {
    define(name, Option{target, std::string(usage), value ? "true" : "false"});
    *target = value;
}

void FlagSet::string_var(std::string* target, std::string_view name, std::string_view value,
                         std::string_view usage) {
    define(name, Option{target, std::string(usage), std::string(value)});
    *target = std::string(value);
}

ParseError FlagSet::fail(std::string message) const {
    return ParseError{std::move(message), usage(), 2};
}

// Here i is the index of the next argument not yet consumed. Targets are written as the options
// are met, so a repeated option keeps its last value, and a failure leaves the earlier options
// already set.
std::expected<std::vector<std::string>, ParseError> FlagSet::parse(
    const std::vector<std::string>& args) {
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;  // a word, or a lone "-"
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {  // "--" ends the options and is consumed
                ++i;
                break;
            }
        }
        // The view points into args, not into a copy, so it stays valid when i moves on.
        std::string_view name = std::string_view(arg).substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return std::unexpected(fail("bad flag syntax: " + arg));
        // Stepping past the option now leaves i at the argument that a string option may take as
        // its value.
        ++i;

        std::string_view value;
        bool has_value = false;
        // Only the first '=' splits: "-o=a=b" gives the name "o" and the value "a=b". With "-o="
        // the value is empty but present, so a string option becomes empty instead of taking the
        // next argument.
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }

        auto it = options_.find(name);
        if (it == options_.end()) {
            // Asking for help is not an error, unless the program took the name.
            if (name == "help" || name == "h") return std::unexpected(ParseError{"", usage(), 0});
            return std::unexpected(fail("flag provided but not defined: -" + std::string(name)));
        }

        Option& opt = it->second;
        if (auto* b = std::get_if<bool*>(&opt.target)) {
            // A bare boolean leaves the next argument alone: "-v false" sets v to true, and
            // "false" then ends the options.
            if (!has_value) {
                **b = true;
                continue;
            }
            auto parsed = parse_bool(value);
            if (!parsed)
                return std::unexpected(fail("invalid boolean value " + quote::text(value) +
                                            " for -" + std::string(name) + ": parse error"));
            **b = *parsed;
            continue;
        }
        if (!has_value) {
            if (i == args.size())
                return std::unexpected(fail("flag needs an argument: -" + std::string(name)));
            // The next argument is taken whatever it looks like, even "--" or "-x".
            value = args[i++];
        }
        *std::get<std::string*>(opt.target) = std::string(value);
    }
    return std::vector<std::string>(args.begin() + std::ptrdiff_t(i), args.end());
}

std::string FlagSet::usage() const {
    return "Usage of " + program_ + ":\n" + defaults();
}

std::string FlagSet::defaults() const {
    std::string out;
    for (const auto& [name, opt] : options_) {
        std::string entry = "  -" + name;
        // The length test below sees "  -v" as 4 characters and keeps the usage on that line; "
        // -o string" has 11 and moves it to the next.
        const bool is_bool = std::holds_alternative<bool*>(opt.target);
        if (!is_bool) entry += " string";
        // A one-letter boolean keeps its usage on the same line; the four
        // blanks before the tab align with both 4- and 8-column tab stops.
        entry += entry.size() <= 4 ? "\t" : "\n    \t";
        for (char c : opt.usage) entry += c == '\n' ? std::string("\n    \t") : std::string(1, c);
        // Defaults of false and the empty string are left out of the listing.
        if (is_bool && opt.default_value == "true") entry += " (default true)";
        if (!is_bool && !opt.default_value.empty())
            entry += " (default " + quote::text(opt.default_value) + ")";
        out += entry + "\n";
    }
    return out;
}

std::optional<bool> parse_bool(std::string_view text) {
    static constexpr std::array<std::string_view, 6> kTrue = {"1",    "t",    "T",
                                                              "true", "TRUE", "True"};
    static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                               "false", "FALSE", "False"};
    for (auto t : kTrue)
        if (text == t) return true;
    for (auto f : kFalse)
        if (text == f) return false;
    // Other spellings such as "tRUE", and the empty value of "-v=", end here; parse() reports them
    // as invalid and leaves the target unchanged.
    return std::nullopt;
}

}  // namespace flag
