// UTF-8 on top of utf8proc, which checks and encodes; the replacement rule
// for ill-formed input is ours.
#include "utf8/utf8.h"

#include <utf8proc.h>

namespace utf8 {

namespace {

// The length of the maximal ill-formed prefix at the start of `s`, or 0 when
// `s` is a valid start that ends too early.
std::size_t ill_formed_length(std::string_view s) {
    auto b = static_cast<unsigned char>(s[0]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;  // no overlong forms
        if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 1;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= s.size()) return 0;
        auto c = static_cast<unsigned char>(s[i]);
        if (c < lo || c > hi) return i;
        lo = 0x80;
        hi = 0xBF;
    }
    return 1;  // not reached: such a sequence is valid
}

}  // namespace

Decoded decode(std::string_view s) {
    if (static_cast<unsigned char>(s[0]) < 0x80) return {char32_t(s[0]), 1, true};
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                              static_cast<utf8proc_ssize_t>(s.size()), &cp);
    if (n > 0) return {char32_t(cp), std::size_t(n), true};
    return {kReplacement, ill_formed_length(s), false};
}

std::u32string decode_all(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    while (!s.empty()) {
        Decoded d = decode(s);
        out.push_back(d.cp);
        s.remove_prefix(d.length ? d.length : s.size());
    }
    return out;
}

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
        return;
    }
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), std::size_t(n));
}

std::string encode(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    // Runs of ASCII, the usual case, go over without a call per character.
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t ascii = i;
        while (ascii < s.size() && s[ascii] < 0x80) ++ascii;
        const std::size_t start = out.size();
        out.resize(start + (ascii - i));
        for (std::size_t k = i; k < ascii; ++k) out[start + (k - i)] = char(s[k]);
        i = ascii;
        if (i < s.size()) append(out, s[i++]);
    }
    return out;
}

}  // namespace utf8
