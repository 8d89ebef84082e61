// Inputs built to make a naive inline parser recurse, backtrack or copy
// without end. The hostile tests convert each at a megabyte and check what
// comes out; the Markdown benchmark times each and weighs its memory.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace hostile {

// Builds large inputs by repeating short pieces of Markdown and keeps them in one table, each
// beside the text its rendering must begin and end with. A row holds a function and not a finished
// string, so the input exists only while a caller asks for it and can be made at different sizes.
// The tests walk the table through shapes(), call make with a size and compare the ends of the
// output. Most rows rest on repeat(), which appends whole units until the size is reached: 7-byte
// "[a](/u)" with a total of 10 gives 14 bytes. The unit must not be empty, or the string would
// never grow and the loop never end.
inline std::string repeat(std::string_view unit, std::size_t total) {
    std::string s;
    // The last unit can overshoot total by at most one byte less than its own length, so this room
    // spares the loop any reallocation.
    s.reserve(total + unit.size());
    while (s.size() < total) s += unit;
    return s;
}

// The ends are compared after the test has stripped trailing blanks and newlines from the input,
// with "r" defined as a reference to /r and, for CommonMark, XHTML output on.
struct Shape {
    // Becomes the test's name, so it must be unique and hold only letters, digits and underscores.
    const char* name;
    std::function<std::string(std::size_t)> make;  // about that many bytes
    // An empty string matches any output, which leaves only the checks on emptiness and size.
    const char* prefix;                            // the CommonMark output begins with this...
    const char* suffix;                            // ...and ends with this
    // The ends are compared only in the run whose smart option equals this flag.
    bool page = false;  // prefix and suffix are those of the page's options instead
};

// Built on the first call and kept until the program ends, so the reference stays valid.
inline const std::vector<Shape>& shapes() {
    // Rows that halve the size need not balance. At 1,000,000 bytes, nested_images has 250,000
    // "![" but 100,000 "](/u)", so 150,000 openers stay text and the output still begins with
    // "![![". Rows without a fifth value leave page false.
    static const std::vector<Shape> kShapes = {
        {"open_brackets", [](std::size_t n) { return repeat("[", n); }, "[[[[", "[[[["},
        {"close_brackets", [](std::size_t n) { return repeat("]", n); }, "]]]]", "]]]]"},
        {"open_images", [](std::size_t n) { return repeat("![", n); }, "![![", "![!["},
        {"brackets_then_links",
         [](std::size_t n) { return repeat("[", n / 2) + repeat("[a](/u)", n / 2); }, "[[[[",
         "<a href=\"/u\">a</a>"},
        {"nested_links",
         [](std::size_t n) { return repeat("[", n / 2) + "a" + repeat("](/u)", n / 2); }, "[[[[",
         "](/u)"},
        {"nested_images",
         [](std::size_t n) { return repeat("![", n / 2) + "a" + repeat("](/u)", n / 2); }, "![![",
         "alt=\"a\" />"},
        {"stars", [](std::size_t n) { return repeat("*", n); }, "****", "****"},
        {"unclosed_openers", [](std::size_t n) { return repeat("*a _b ", n); }, "*a _b", "*a _b"},
        {"unclosed_closers", [](std::size_t n) { return repeat("a* b_ ", n); }, "a* b_", "a* b_"},
        {"closers_of_another_kind",
         [](std::size_t n) { return repeat("*a ", n / 2) + repeat("b_ ", n / 2); }, "*a *a",
         "b_ b_"},
        {"nested_emphasis",
         [](std::size_t n) { return repeat("*a ", n / 2) + "b" + repeat(" a*", n / 2); },
         "<em>a <em>a", "</em> a</em>"},
        {"nested_strong",
         [](std::size_t n) { return repeat("**", n / 2) + "b" + repeat("**", n / 2); },
         "<strong><strong>", "</strong></strong>"},
        {"rule_of_three_runs", [](std::size_t n) { return repeat("a**b*", n); }, "a", "b*"},
        {"underscore_words", [](std::size_t n) { return repeat("_a_b ", n); }, "", ""},
        {"backtick_runs",
         [](std::size_t n) {
             std::string s;
             // Runs grow from 2 backticks to 2000, then one of 1, and start again at 2. A code
             // span closes only at a run of equal length, so while no length recurs all of it
             // stays text. A million bytes takes 1412 runs, the longest 1413; lengths recur only
             // past 2,003,000 bytes, where the expected beginning would no longer hold.
             for (std::size_t k = 1; s.size() < n; ++k) s += std::string(k % 2000 + 1, '`') + "a";
             return s;
         },
         "``", "a"},
        {"backtick_pairs", [](std::size_t n) { return repeat("`a` ", n); },
         "<code>a</code> <code>a</code>", "<code>a</code>"},
        {"less_than", [](std::size_t n) { return repeat("<", n); }, "&lt;&lt;", "&lt;&lt;"},
        {"open_tags", [](std::size_t n) { return repeat("<a b=\"c\" ", n); },
         "&lt;a b=&quot;c&quot;", ""},
        {"unclosed_attribute", [](std::size_t n) { return repeat("<a b='", n); }, "&lt;a b=", ""},
        {"comments", [](std::size_t n) { return repeat("<!--", n); }, "&lt;!--", "&lt;!--"},
        {"instructions", [](std::size_t n) { return repeat("<?", n); }, "&lt;?", "&lt;?"},
        {"declarations", [](std::size_t n) { return repeat("<!a", n); }, "&lt;!a", "&lt;!a"},
        {"cdata", [](std::size_t n) { return repeat("<![CDATA[", n); }, "&lt;![CDATA[",
         "&lt;![CDATA["},
        {"autolink_openers", [](std::size_t n) { return repeat("<http:a", n); }, "&lt;http:a",
         "&lt;http:a"},
        {"entity_like", [](std::size_t n) { return repeat("&a", n); }, "&amp;a", "&amp;a"},
        {"long_entity_name", [](std::size_t n) { return "&" + repeat("a", n) + ";"; }, "&amp;aaa",
         "aaa;"},
        {"numeric_entity_like", [](std::size_t n) { return repeat("&#9", n); }, "&amp;#9",
         "&amp;#9"},
        {"link_openings", [](std::size_t n) { return repeat("[a](", n); }, "[a](", "[a]("},
        {"link_destinations", [](std::size_t n) { return repeat("[a](b", n); }, "[a](b", "[a](b"},
        {"pointy_destinations", [](std::size_t n) { return repeat("[a](<b", n); }, "[a](&lt;b",
         "[a](&lt;b"},
        {"link_titles", [](std::size_t n) { return repeat("[a](b \"", n); }, "[a](b &quot;",
         "[a](b &quot;"},
        {"destination_parens", [](std::size_t n) { return "[a](" + repeat("(", n); }, "[a](((",
         "((("},
        {"reference_links", [](std::size_t n) { return repeat("[r][r]", n); },
         "<a href=\"/r\">r</a>", "<a href=\"/r\">r</a>"},
        {"missing_references", [](std::size_t n) { return repeat("[x][y]", n); }, "[x][y]",
         "[x][y]"},
        {"long_label", [](std::size_t n) { return "[" + repeat("a", n) + "]"; }, "[aaa", "aaa]"},
        {"dollars", [](std::size_t n) { return repeat("$", n); }, "$$$", "$$$"},
        {"single_dollars", [](std::size_t n) { return repeat("$a", n); },
         "<span class=\"math inline\">\\(a\\)</span>a", "", true},
        {"tildes", [](std::size_t n) { return repeat("~~a~~ ", n); }, "<del>a</del> <del>a</del>",
         "<del>a</del>", true},
        {"bare_addresses", [](std::size_t n) { return repeat("http://a.b/ ", n); },
         "<a href=\"http://a.b/\">", "</a>", true},
        {"address_parens", [](std::size_t n) { return "http://a/" + repeat(")", n); },
         "<a href=\"http://a/\">http://a/</a>", ")))", true},
        {"quotes", [](std::size_t n) { return repeat("\"'", n); }, "&ldquo;&rsquo;&rdquo;",
         "&rdquo;&rsquo;", true},
        {"line_breaks", [](std::size_t n) { return repeat("a  \n", n); }, "a<br />\na<br />\n",
         "a"},
        {"escapes", [](std::size_t n) { return repeat("\\", n); }, "\\\\", "\\\\"},
    };
    return kShapes;
}

}  // namespace hostile
