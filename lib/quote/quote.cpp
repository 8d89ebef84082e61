// Quoting a text for a message: Go-style escapes.
#include "quote/quote.h"

#include <utf8proc.h>

#include <cstdint>

#include "utf8/utf8.h"

namespace quote {

namespace {

// Letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool printable(char32_t c) {
    // The blank belongs to the separators, outside the range tested below; other spaces, such as
    // U+00A0, do get escaped.
    if (c == U' ') return true;
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    // Relies on the order of utf8proc's categories: unassigned comes before LU, separators and
    // control, format, surrogate and private-use characters after SO.
    return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

// clang-format off
const char* short_escape(char32_t c) {
    switch (c) {
        case U'"': return "\\\"";
        case U'\\': return "\\\\";
        case U'\a': return "\\a";
        case U'\b': return "\\b";
        case U'\f': return "\\f";
        case U'\n': return "\\n";
        case U'\r': return "\\r";
        case U'\t': return "\\t";
        case U'\v': return "\\v";
        default: return nullptr;
    }
}
// clang-format on

void append_hex(std::string& out, const char* prefix, std::uint32_t v, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += prefix;
    // Highest digit first: 0x1b with two digits gives 1, then b. Digits beyond the count are
    // dropped, so the caller picks one wide enough.
    for (int d = digits - 1; d >= 0; --d) out += kHex[(v >> (4 * d)) & 0xFu];
}

}  // namespace

std::string text(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        auto [c, len, valid] = utf8::decode(text);
        if (!valid) {
            // Each byte of an ill-formed sequence is shown as it is.
            append_hex(out, "\\x", static_cast<unsigned char>(text[0]), 2);
            // Only one byte is passed over, so decoding resumes at the next, which may begin a
            // valid character.
            text.remove_prefix(1);
            continue;
        }
        const std::string_view raw = text.substr(0, len);
        text.remove_prefix(len);
        // Comes before the test for printable, which would let the double quote and the backslash
        // through bare.
        if (const char* esc = short_escape(c)) {
            out += esc;
            continue;
        }
        if (printable(c))
            out += raw;
        else if (c < 0x20 || c == 0x7F)
            append_hex(out, "\\x", c, 2);
        else if (c < 0x10000)
            append_hex(out, "\\u", c, 4);
        else
            append_hex(out, "\\U", c, 8);
    }
    return out + "\"";
}

std::string shell(std::string_view arg) {
    std::string out = "'";
    for (char c : arg) {
        // A single-quoted string cannot hold its own quote, so it is closed, an escaped quote
        // added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

}  // namespace quote
