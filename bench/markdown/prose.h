// Generated prose for the Markdown benchmarks: about as many bytes as asked
// of an article with headings, paragraphs, lists, quotes and code, the same
// on every machine and every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

// splitmix64: the same inputs on every machine and every run.
class Rng {
  public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    // Each call moves the state on by a fixed odd step and mixes a copy of it, so the text depends
    // on the exact sequence of draws: one more or one fewer changes everything generated after it.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // n must not be zero, as it is the divisor. The result lies in 0 to n - 1.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    template <std::size_t N>
    const char* pick(const char* const (&items)[N]) {
        return items[below(N)];
    }

  private:
    std::uint64_t state_;
};

// These go unbracketed into link destinations and are split at spaces when lines are filled, so
// they hold no spaces or parentheses.
inline const char* const kUrls[] = {
    "https://example.org/", "https://example.com/blog/2023/11/notes.html",
    "http://tiksa.example.net/status", "https://docs.example.org/guide#intro",
    "ftp://files.example.org/pub/readme.txt"};
inline const char* const kCode[] = {"make test", "git push",      "ls -la", "std::vector<int>",
                                    "x += 1",    "cmake --build", "a && b"};

// Each entry starts with a lowercase ASCII letter, which the capitalising arithmetic in
// prose_sentence relies on.
inline const char* const kProseWords[] = {
    "the",     "of",      "and",     "a",       "to",       "in",       "is",       "that",
    "it",      "for",     "was",     "on",      "with",     "as",       "this",     "by",
    "from",    "at",      "but",     "not",     "or",       "which",    "we",       "one",
    "all",     "were",    "when",    "there",   "can",      "more",     "if",       "no",
    "time",    "people",  "water",   "river",   "morning",  "letter",   "garden",   "window",
    "station", "library", "kitchen", "evening", "journey",  "machine",  "program",  "version",
    "release", "server",  "weather", "market",  "village",  "mountain", "painter",  "harbour",
    "quietly", "rarely",  "always",  "perhaps", "almost",   "already",  "together", "later",
    "written", "carried", "noticed", "opened",  "decided",  "wanted",   "followed", "changed",
    "it's",    "don't",   "they're", "we've",   "couldn't", "o'clock"};

// One sentence of ordinary prose, now and then with inline markup in it.
inline std::string prose_sentence(Rng& r) {
    std::string s;
    // 8 to 21 words.
    const std::size_t words = 8 + r.below(14);
    for (std::size_t i = 0; i < words; ++i) {
        std::string w = r.pick(kProseWords);
        // Done before any markup is put round the word, while w[0] is still a letter; a code span
        // drawn below replaces the word, capital and all.
        if (i == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
        // Seven of the 60 outcomes alter the word, so about 53 in 60 stay plain.
        switch (r.below(60)) {
            case 0:
                w = "*" + w + "*";
                break;
            case 1:
                w = "**" + w + " " + r.pick(kProseWords) + "**";
                break;
            case 2:
                w = "`" + std::string(r.pick(kCode)) + "`";
                break;
            case 3:
                w = "[" + w + "](" + r.pick(kUrls) + ")";
                break;
            case 4:
                w = "\"" + w + "\"";
                break;
            case 5:
                w += ",";
                break;
            case 6:
                w += " &";
                break;
            default:
                break;
        }
        if (i > 0) s += ' ';
        s += w;
    }
    // Nine sentences in ten end in a full stop, and the second draw happens only for the rest. The
    // ending is one byte in each case, which make_prose counts on when it strips it from headings.
    s += r.below(10) ? "." : r.below(2) ? "?" : "!";
    return s;
}

// Sentences filled into lines of about 72 columns.
inline void prose_paragraph(Rng& r, const std::string& indent, std::string& out) {
    std::string line = indent;
    for (std::size_t k = 2 + r.below(6); k > 0; --k) {
        std::string s = prose_sentence(r);
        std::size_t start = 0;
        while (start < s.size()) {
            // Splitting at spaces knows nothing of markup, so a code span or a bold pair can run
            // over a line end.
            std::size_t end = s.find(' ', start);
            if (end == std::string::npos) end = s.size();
            std::string_view word(s.data() + start, end - start);
            // The joining space is not counted: a line of 66 bytes takes a word of 6 and becomes
            // 73. The first test keeps a line that holds only the indent from being written out
            // empty.
            if (line.size() > indent.size() && line.size() + word.size() > 72) {
                out += line;
                out += '\n';
                line = indent;
            }
            if (line.size() > indent.size()) line += ' ';
            line += word;
            start = end + 1;
        }
    }
    // The line carries over from sentence to sentence, so the last one is still unwritten here.
    out += line;
    out += '\n';
}

// About `size` bytes of an article: headings, paragraphs, lists, quotes and code.
inline std::string make_prose(std::size_t size) {
    // The size only decides when to stop, so within one build a shorter article is the beginning
    // of a longer one.
    Rng r(20240611);
    std::string doc;
    doc.reserve(size + 4096);
    // Checked between sections only, so the result usually runs past the size; a size of 0 gives
    // an empty string.
    while (doc.size() < size) {
        doc += r.below(4) ? "## " : "# ";
        doc += prose_sentence(r);
        // Drops the sentence's closing mark from the heading.
        doc.pop_back();
        doc += "\n\n";
        for (std::size_t blocks = 3 + r.below(8); blocks > 0; --blocks) {
            // Nine blocks in twelve are plain paragraphs.
            switch (r.below(12)) {
                case 0: {  // a list, now and then nested or ordered
                    const bool ordered = r.below(3) == 0;
                    for (std::size_t i = 0, k = 2 + r.below(5); i < k; ++i) {
                        doc += ordered ? std::to_string(i + 1) + ". " : std::string("- ");
                        doc += prose_sentence(r);
                        doc += '\n';
                        // The indent equals the width of the parent's marker, 3 for "1. " and 2
                        // for "- ", which is what nests the item. Lists stop at 6 items, so the
                        // number keeps to one digit.
                        if (r.below(5) == 0)
                            doc += (ordered ? "   - " : "  - ") + prose_sentence(r) + '\n';
                    }
                    break;
                }
                case 1:
                    prose_paragraph(r, "> ", doc);
                    break;
                case 2:
                    doc += "```\n";
                    for (std::size_t i = 0, k = 2 + r.below(8); i < k; ++i) {
                        doc += std::string(4 * r.below(3), ' ') + r.pick(kCode) + ";\n";
                    }
                    doc += "```\n";
                    break;
                default:
                    prose_paragraph(r, "", doc);
                    break;
            }
            // Without the blank line a paragraph after a quote or list would be read as its
            // continuation.
            doc += '\n';
        }
    }
    return doc;
}

}  // namespace bench
