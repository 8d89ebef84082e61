// Invariants of a conversion, kept simple enough to be obviously right.
#include "invariants.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz {
namespace {

// Walks one sequence at a time and decodes each, so overlong forms, surrogates and values past
// 0x10FFFF fail along with broken bytes. Empty text passes.
bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length; a continuation byte in this place (0x80 to 0xBF) gets 0
        // and is refused.
        std::size_t n = c < 0x80         ? 1
                        : (c >> 5) == 6  ? 2
                        : (c >> 4) == 14 ? 3
                        : (c >> 3) == 30 ? 4
                                         : 0;
        if (n == 0 || i + n > s.size()) return false;
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Indexed by length: C0 80 has n = 2 and decodes to 0, below 0x80, so it is refused as
        // overlong.
        const char32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

bool is_void(std::string_view name) {
    return name == "br" || name == "hr" || name == "img" || name == "input" || name == "col";
}

// Every '<' of the output starts one of our tags; non-void tags nest.
const char* check_tags(std::string_view html) {
    // Names of the elements still open, innermost last; a closing tag must match the last one.
    std::vector<std::string> open;
    for (std::size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i + 1)) {
        std::size_t end = html.find('>', i);
        if (end == std::string_view::npos) return "'<' without '>' in the output";
        std::string_view tag = html.substr(i + 1, end - i - 1);
        bool closing = !tag.empty() && tag[0] == '/';
        if (closing) tag.remove_prefix(1);
        std::size_t name_end = 0;
        // Digits count, so h1 and h2 stay distinct; the name stops at a space or slash, as in "br
        // /".
        while (name_end < tag.size() && (std::isalnum(static_cast<unsigned char>(tag[name_end]))))
            ++name_end;
        std::string name(tag.substr(0, name_end));
        if (name.empty()) return "a '<' that starts no tag in the output";
        if (is_void(name)) continue;
        if (!closing) {
            open.push_back(name);
        } else {
            if (open.empty() || open.back() != name) return "tags that do not nest";
            open.pop_back();
        }
    }
    if (!open.empty()) return "a tag left open";
    return nullptr;
}

}  // namespace

// Takes the bytes it uses off the front of data, so the caller converts only what is left. A first
// byte below 0x60 picks commonmark, one below 0xC0 picks page, and the rest set each flag by a
// bit.
markdown::Options pick_options(std::string_view& data) {
    if (data.empty()) return markdown::Options::commonmark();
    unsigned char mode = static_cast<unsigned char>(data[0]);
    data.remove_prefix(1);
    if (mode < 0x60) return markdown::Options::commonmark();
    if (mode < 0xC0) return markdown::Options::page();
    // With a second byte, C5 03 gives 0xC503, whose low twelve bits turn on no_intra_emphasis,
    // tables, smart and smart_dashes. Without one, the last four flags stay off.
    unsigned bits = mode;
    if (!data.empty()) {
        bits = (bits << 8) | static_cast<unsigned char>(data[0]);
        data.remove_prefix(1);
    }
    markdown::Options o;
    bool markdown::Options::*flags[] = {
        &markdown::Options::no_intra_emphasis,
        &markdown::Options::tables,
        &markdown::Options::fenced_code,
        &markdown::Options::autolink,
        &markdown::Options::strikethrough,
        &markdown::Options::heading_ids,
        &markdown::Options::definition_lists,
        &markdown::Options::math,
        &markdown::Options::smart,
        &markdown::Options::smart_fractions,
        &markdown::Options::smart_dashes,
        &markdown::Options::xhtml,
    };
    for (auto flag : flags) {
        o.*flag = bits & 1;
        bits >>= 1;
    }
    return o;
}

// Returns the first broken rule, or null when all hold. The constant in the size limit leaves room
// for short inputs: 1,000 bytes may yield 1,064,000.
const char* violation(std::string_view input, std::string_view html) {
    // Entities and escaping multiply by a small factor; references copy at
    // most a budget of the input's size (or 100000 bytes) per document.
    if (html.size() > 64 * input.size() + 1'000'000) return "output out of proportion to the input";
    if (valid_utf8(input) && !valid_utf8(html)) return "invalid UTF-8 from valid UTF-8";
    // An input with its own '<' may carry raw HTML into the output, where tags need not nest.
    if (input.find('<') == std::string_view::npos) return check_tags(html);
    return nullptr;
}

void check(std::string_view input, std::string_view html) {
    if (const char* what = violation(input, html)) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        // Aborting is what makes libFuzzer report the input as a crash.
        std::abort();
    }
}

}  // namespace fuzz
