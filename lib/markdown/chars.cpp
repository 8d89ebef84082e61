// Character classes, with an ASCII fast path in front of utf8proc.
#include "markdown/chars.h"

#include <utf8proc.h>

namespace markdown::detail {

// decode_at comes here for a byte of 0x80 or above, and for a position at or past the end. That
// second case returns kEdge with a length of 0, so a loop advancing by the length must check for
// the end itself.
char32_t decode_multibyte(std::string_view s, std::size_t pos, std::size_t* len) {
    std::size_t used = 0;
    char32_t c = kEdge;
    if (pos < s.size()) {
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                                  static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
        if (n > 0) {
            used = static_cast<std::size_t>(n);
            c = static_cast<char32_t>(cp);
        } else {
            used = 1;
            c = 0xFFFD;
        }
    }
    if (len) *len = used;
    return c;
}

char32_t decode_before(std::string_view s, std::size_t pos) {
    if (pos == 0) return kEdge;
    if (static_cast<unsigned char>(s[pos - 1]) < 0x80)
        return static_cast<unsigned char>(s[pos - 1]);
    // Step back over at most three continuation bytes to the lead byte.
    std::size_t start = pos - 1;
    while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
        --start;
    std::size_t len = 0;
    char32_t c = decode_at(s, start, &len);
    // The character must end exactly at `pos`. For the bytes C3 A9 A9 with `pos` 3, the walk back
    // stops at C3, which decodes to two bytes, so the stray third byte yields U+FFFD.
    return start + len == pos ? c : 0xFFFD;
}

void append_utf8(char32_t c, std::string& out) {
    // Four bytes hold the longest UTF-8 sequence. For a value above 0x10FFFF the encoder returns 0
    // and nothing is appended.
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool is_space_multibyte(char32_t c) {
    // Line and paragraph separators (Zl, Zp) and controls such as U+0085 do not count.
    return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ZS;
}

bool is_punct_multibyte(char32_t c) {
    // Symbols count too: in "a*€5*" the euro sign (Sc) keeps the first run from opening emphasis.
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_PC:
        case UTF8PROC_CATEGORY_PD:
        case UTF8PROC_CATEGORY_PS:
        case UTF8PROC_CATEGORY_PE:
        case UTF8PROC_CATEGORY_PI:
        case UTF8PROC_CATEGORY_PF:
        case UTF8PROC_CATEGORY_PO:
        case UTF8PROC_CATEGORY_SM:
        case UTF8PROC_CATEGORY_SC:
        case UTF8PROC_CATEGORY_SK:
        case UTF8PROC_CATEGORY_SO:
            return true;
        default:
            return false;
    }
}

bool is_alnum_multibyte(char32_t c) {
    // Combining marks are left out, so a lone U+0301 is not alphanumeric, while "½" (No) is.
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

}  // namespace markdown::detail
