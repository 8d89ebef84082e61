// UTF-8 decoding and encoding, shared by the layers that take text apart
// character by character. Ill-formed input never fails: it decodes to U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
    char32_t cp;         // the character, or U+FFFD for an ill-formed start
    std::size_t length;  // bytes taken; 0 for a valid start cut off by the end
    bool valid;
};

// The character at the start of a non-empty `s`. An ill-formed start counts
// as one U+FFFD over its maximal ill-formed prefix (one byte, or a valid
// beginning that a wrong byte breaks off), so decoding resumes at the byte
// that broke it. Overlong forms, surrogates and values past U+10FFFF are
// ill-formed.
Decoded decode(std::string_view s);

// Every character of `s`; a start cut off at the end is one U+FFFD.
std::u32string decode_all(std::string_view s);

void append(std::string& out, char32_t cp);
std::string encode(std::u32string_view s);

}  // namespace utf8
