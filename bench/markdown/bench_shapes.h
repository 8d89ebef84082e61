// The hostile inputs both Markdown benchmarks run: the inline ones of the
// hostile tests and a few of the block phase's own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "hostile_shapes.h"

namespace bench {

struct Shape {
    std::string name;
    std::function<std::string(size_t)> make;  // an input of about that many bytes
    bool cmark_too = false;                   // cmark is linear on it: time it beside ours
};

// The position in this list is a shape's identity between processes: peak_per_byte passes the
// index to a child, which calls this again. The order and the inputs must therefore be the same on
// every call.
inline std::vector<Shape> shapes() {
    using hostile::repeat;
    std::vector<Shape> all = {
        {"nested >", [](size_t n) { return repeat("> ", n - 1) + "a"; }, true},
        {"list markers on a line", [](size_t n) { return repeat("- ", n - 1) + "a"; }, true},
        {"nested list lines",
         [](size_t n) {
             std::string s;
             // Each line is two spaces deeper than the last, up to 998, and then the depth starts
             // again at 0. A full cycle takes 251,500 bytes, so 100,000 bytes reach only depth
             // 314, while 1,000,000 go round several times.
             for (size_t depth = 0; s.size() < n; ++depth)
                 s += std::string(2 * (depth % 500), ' ') + "- a\n";
             s.resize(n);
             return s;
         },
         true},
        {"lines ending in CR", [](size_t n) { return repeat("a\r", n); }, true},
        {"NUL bytes", [](size_t n) { return repeat(std::string_view("a\0b \0\0 c\n", 9), n); },
         true},
        {"link reference definitions",
         [](size_t n) {
             std::string defs, uses;
             // Both strings count towards `n`, and each label is defined once and used once, so
             // the number of definitions grows with the input.
             for (size_t i = 0; defs.size() + uses.size() < n; ++i) {
                 defs += "[ref" + std::to_string(i) + "]: /url" + std::to_string(i) + " \"t\"\n";
                 uses += "[ref" + std::to_string(i) + "] ";
             }
             return defs + "\n" + uses;
         },
         true},
        {"huge table",
         [](size_t n) {
             std::string s = "| a | b | c |\n|---|:-:|--:|\n";
             // The two header lines take 28 bytes, so `n` must be at least that or the unsigned
             // subtraction wraps.
             return s + repeat("| x | *y* | `z` |\n", n - s.size());
         }},
        {"unclosed openers mixed",
         [](size_t n) { return repeat("*a **b _c ~~d [a ![b <c \"a 'b $a ", n); }},
    };
    for (const hostile::Shape& h : hostile::shapes()) all.push_back({h.name, h.make});
    // Runs after the hostile shapes are appended, since they arrive with the flag false. A name
    // that matches no shape is passed over silently.
    for (const char* name : {"backtick_runs", "backtick_pairs", "line_breaks", "escapes",
                             "less_than", "entity_like", "close_brackets"})
        for (Shape& s : all)
            if (s.name == name) s.cmark_too = true;
    return all;
}

}  // namespace bench
