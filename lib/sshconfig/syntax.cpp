#include "sshconfig/syntax.h"

#include <algorithm>

namespace sshconfig {

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

void skip_blanks(std::string_view& s) {
    auto n = s.find_first_not_of(kBlanks);
    s.remove_prefix(n == std::string_view::npos ? s.size() : n);
}

// The keyword part of a line: a word ends at a blank, a "=" or a quote. A
// quote opens a run that ends the word at its closing quote. One "=" may
// stand between the keyword and the arguments, with or without blanks around
// it. Nothing when a quote is left open: the client ignores such a line.
std::optional<std::string> next_word(std::string_view& s) {
    auto end = s.find_first_of("\"= \t\r\n");
    if (end == std::string_view::npos) {
        std::string word(s);
        s = {};
        return word;
    }
    std::string word(s.substr(0, end));
    if (s[end] == '"') {
        auto close = s.find('"', end + 1);
        if (close == std::string_view::npos) return std::nullopt;
        word += s.substr(end + 1, close - end - 1);
        s.remove_prefix(close + 1);
        skip_blanks(s);
        return word;
    }
    bool equals = s[end] == '=';
    s.remove_prefix(end + 1);
    skip_blanks(s);
    if (!equals && s.starts_with('=')) {
        s.remove_prefix(1);
        skip_blanks(s);
    }
    return word;
}

// The arguments: words separated by blanks; single or double quotes group
// (and are removed); a backslash escapes a quote, a backslash, or (outside
// quotes) a space, and stands for itself before anything else; a "#" that
// starts a word ends the line.
std::optional<std::vector<std::string>> split_args(std::string_view s) {
    std::vector<std::string> args;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] == ' ' || s[i] == '\t') {
            ++i;
            continue;
        }
        if (s[i] == '#') break;
        std::string arg;
        char quote = 0;
        for (; i < s.size(); ++i) {
            char c = s[i];
            char after = i + 1 < s.size() ? s[i + 1] : '\0';
            if (c == '\\' &&
                (after == '\'' || after == '"' || after == '\\' || (quote == 0 && after == ' '))) {
                arg += after;
                ++i;
            } else if (quote == 0 && (c == ' ' || c == '\t')) {
                break;
            } else if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
            } else if (quote != 0 && c == quote) {
                quote = 0;
            } else {
                arg += c;
            }
        }
        if (quote != 0) return std::nullopt;
        args.push_back(std::move(arg));
    }
    return args;
}

}  // namespace

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<Directive> split_line(std::string_view line) {
    auto last = line.find_last_not_of(" \t\r\n\f");
    line = line.substr(0, last == std::string_view::npos ? 0 : last + 1);
    auto keyword = next_word(line);
    if (keyword && keyword->empty()) keyword = next_word(line);
    if (!keyword || keyword->empty() || keyword->front() == '#') return std::nullopt;
    auto args = split_args(line);
    if (!args) return std::nullopt;
    return Directive{lower(*keyword), std::move(*args)};
}

bool pattern_matches(std::string_view pattern, std::string_view alias) {
    // reach[i]: the pattern read so far matches the first i characters.
    std::vector<char> reach(alias.size() + 1, 0), next(alias.size() + 1);
    reach[0] = 1;
    for (char p : pattern) {
        std::fill(next.begin(), next.end(), 0);
        for (std::size_t i = 0; i <= alias.size(); ++i) {
            if (!reach[i]) continue;
            if (p == '*') {
                std::fill(next.begin() + static_cast<std::ptrdiff_t>(i), next.end(), 1);
                break;
            }
            if (p == '?') next[i] = 1;
            if (i < alias.size() && (p == '?' || alias[i] == p)) next[i + 1] = 1;
        }
        reach.swap(next);
    }
    return reach.back() != 0;
}

}  // namespace sshconfig
