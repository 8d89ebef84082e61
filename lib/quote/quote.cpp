// Quoting a text for a message: Go-style escapes.
#include "quote/quote.h"

#include <utf8proc.h>

#include <array>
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

namespace {

// What of a text a terminal is shown: its last lines, and the start of
// each. The prompt's renderer keeps only a frame's last lines and cuts each at the
// terminal's width, and a text from the other side (an SCP server's message,
// a remote's rejection) can run to megabytes: what no terminal shows is
// skipped, not converted.
constexpr std::size_t kShownLines = 256;
constexpr std::size_t kShownCharacters = 1024;

// A control character in caret notation: ^C, ^? for DEL, and ^[ followed by
// its letter for a C1 control (the ESC sequence terminals take it for).
void append_control(std::string& out, unsigned c) {
    if (c >= 0x80) {
        out += "^[";
        out += char(c - 0x40);
    } else {
        out += '^';
        out += char(c ^ 0x40);
    }
}

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

// A lone byte from 0x80 to 0x9F is a C1 control to a terminal that obeys
// 8-bit controls: bytes that are not UTF-8 go out in hex.
void append_terminal_line(std::string& out, std::string_view line, std::size_t max_characters) {
    for (std::size_t shown = 0; !line.empty() && shown < max_characters; ++shown) {
        const utf8::Decoded d = utf8::decode(line);
        const std::size_t length = d.length == 0 ? line.size() : d.length;
        if (!d.valid) {
            static constexpr char kHex[] = "0123456789abcdef";
            for (unsigned char b : line.substr(0, length)) {
                out += "\\x";
                out += kHex[b >> 4];
                out += kHex[b & 0xF];
            }
        } else if (is_control(d.cp)) {
            append_control(out, unsigned(d.cp));
        } else {
            out.append(line.substr(0, length));
        }
        line.remove_prefix(length);
    }
}

std::string terminal(std::string_view text) {
    // Where each of the last kShownLines lines starts, found at memchr's pace.
    std::array<std::size_t, kShownLines> starts{};
    std::size_t lines = 0;
    for (std::size_t at = 0; at != std::string_view::npos; ++lines) {
        starts[lines % kShownLines] = at;
        at = text.find('\n', at);
        if (at != std::string_view::npos) ++at;
    }
    if (lines > kShownLines) text.remove_prefix(starts[lines % kShownLines]);
    std::string out;
    for (;;) {
        const std::size_t feed = text.find('\n');
        append_terminal_line(out, text.substr(0, feed), kShownCharacters);
        if (feed == std::string_view::npos) return out;
        out += '\n';
        text.remove_prefix(feed + 1);
    }
}

}  // namespace quote
