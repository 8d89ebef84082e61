// Markdown conversion speed: 10,000 status notes, one document each, through
// our converter and, on the same notes in the same run, through cmark-gfm and
// md4c; the same notes once more as one long document; then our converter
// alone on pathological inputs of growing size, so that anything worse than
// linear shows as a rising cost per byte.
//
//   bench_markdown [repetitions]      (default 9; the median run is reported)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "markdown/markdown.h"

#ifdef HAVE_CMARK_GFM
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#endif
#ifdef HAVE_MD4C
#include <md4c-html.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// splitmix64: the same notes on every machine and every run.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }
    template <size_t N>
    const char* pick(const char* const (&items)[N]) { return items[below(N)]; }

private:
    uint64_t state_;
};

const char* const kSubjects[] = {"I", "We", "The team", "My cat", "Everyone here", "Tarnwick"};
const char* const kVerbs[] = {"am reading", "are fixing", "is drinking", "is hacking on", "finished",
                              "started", "keeps thinking about", "is writing"};
const char* const kObjects[] = {"a nice book",     "the build",         "green tea",      "the parser",
                                "a long letter",   "the garden fence",  "old photos",     "the bike",
                                "a new recipe",    "the release notes", "some poems",     "the backlog"};
const char* const kTails[] = {"today", "again", "slowly", "with friends", "before lunch",
                              "in the park", "all evening", "for fun"};
const char* const kWords[] = {"tea", "code", "rain", "music", "bread", "notes", "trains", "plans",
                              "ideas", "coffee", "sun", "books", "cats", "tests", "paper"};
const char* const kUrls[] = {"https://example.org/", "https://example.com/blog/2023/11/notes.html",
                             "http://tiksa.example.net/status", "https://docs.example.org/guide#intro",
                             "ftp://files.example.org/pub/readme.txt"};
const char* const kCode[] = {"make test", "git push", "ls -la", "std::vector<int>", "x += 1",
                             "cmake --build", "a && b"};

std::string sentence(Rng& r) {
    std::string s = r.pick(kSubjects);
    s += ' ';
    s += r.pick(kVerbs);
    s += ' ';
    s += r.pick(kObjects);
    if (r.below(2)) {
        s += ' ';
        s += r.pick(kTails);
    }
    s += r.below(5) ? "." : "...";
    return s;
}

std::string note(Rng& r) {
    std::string n;
    switch (r.below(20)) {
        case 0:
        case 1:
        case 2:
        case 3:  // plain sentences
            n = sentence(r);
            for (size_t i = r.below(3); i > 0; --i) n += ' ' + sentence(r);
            break;
        case 4:
        case 5:  // emphasis
            n = sentence(r) + " It is *really* " + r.pick(kWords) + " and **very** " + r.pick(kWords) +
                ", _not_ ~~" + r.pick(kWords) + "~~.";
            break;
        case 6:
        case 7:  // links, inline and bare
            n = "Reading [" + std::string(r.pick(kObjects)) + "](" + r.pick(kUrls) + " \"a title\") and " +
                r.pick(kUrls) + ", also <" + r.pick(kUrls) + ">.";
            break;
        case 8:
        case 9:  // code spans
            n = "Ran `" + std::string(r.pick(kCode)) + "` then `" + r.pick(kCode) + "`; " + sentence(r);
            break;
        case 10:
        case 11: {  // lists
            n = sentence(r) + "\n\n";
            const bool ordered = r.below(2);
            for (size_t i = 0, k = 2 + r.below(4); i < k; ++i)
                n += (ordered ? std::to_string(i + 1) + ". " : std::string("- ")) + r.pick(kWords) + ' ' +
                     r.pick(kTails) + '\n';
            break;
        }
        case 12:  // quotes
            n = "> " + sentence(r) + "\n> " + sentence(r) + "\n\n" + sentence(r);
            break;
        case 13:  // a small table, now and then
            if (r.below(3) == 0) {
                n = "| what | how many |\n|:---|---:|\n";
                for (size_t i = 0, k = 2 + r.below(3); i < k; ++i)
                    n += "| " + std::string(r.pick(kWords)) + " | " + std::to_string(r.below(100)) + " |\n";
            } else {
                n = sentence(r);
            }
            break;
        case 14:
        case 15:
        case 16:  // smart punctuation
            n = "I'm " + std::string(r.pick(kTails)) + " -- it's \"" + r.pick(kWords) + "\" time... " +
                "Half done (1/2), 'quoted' --- (c) 2023, don't we've.";
            break;
        case 17:  // a heading with an id
            n = "# Plans for " + std::string(r.pick(kWords)) + " {#plans}\n\n" + sentence(r);
            break;
        case 18:  // inline HTML, math, an escape
            n = "<b>" + std::string(r.pick(kWords)) + "</b> costs $x + 1$ and \\*stars\\* " + sentence(r);
            break;
        default:  // a fenced code block
            n = sentence(r) + "\n\n```sh\n" + r.pick(kCode) + "\n" + r.pick(kCode) + "\n```";
            break;
    }
    return n;
}

std::vector<std::string> make_notes(size_t count) {
    Rng r(20231204);
    std::vector<std::string> notes;
    notes.reserve(count);
    for (size_t i = 0; i < count; ++i) notes.push_back(note(r));
    return notes;
}

using Converter = std::function<size_t(std::string_view)>;  // returns the output's length

size_t ours(std::string_view text) { return markdown::to_html(text, markdown::Options::page()).size(); }

#ifdef HAVE_CMARK_GFM
struct ParserFree {
    void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
    void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct CharFree {
    void operator()(char* s) const { std::free(s); }
};

// A parser of its own per note, as our converter sets up afresh per note.
// Raw HTML is written, as ours writes it.
size_t cmark_gfm(std::string_view text) {
    const int options = CMARK_OPT_SMART | CMARK_OPT_UNSAFE;
    std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(options));
    for (const char* name : {"table", "strikethrough", "autolink"})
        cmark_parser_attach_syntax_extension(parser.get(), cmark_find_syntax_extension(name));
    cmark_parser_feed(parser.get(), text.data(), text.size());
    std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
    std::unique_ptr<char, CharFree> html(
        cmark_render_html(doc.get(), options, cmark_parser_get_syntax_extensions(parser.get())));
    return std::char_traits<char>::length(html.get());
}
#endif

#ifdef HAVE_MD4C
size_t md4c(std::string_view text) {
    std::string out;
    md_html(
        text.data(), static_cast<MD_SIZE>(text.size()),
        [](const MD_CHAR* s, MD_SIZE n, void* user) { static_cast<std::string*>(user)->append(s, n); },
        &out, MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_PERMISSIVEAUTOLINKS | MD_FLAG_LATEXMATHSPANS, 0);
    return out.size();
}
#endif

// Median wall time of `reps` runs of `body`, after one run that is not timed.
template <typename Body>
double median_seconds(int reps, Body&& body) {
    body();
    std::vector<double> times;
    for (int i = 0; i < reps; ++i) {
        auto start = Clock::now();
        body();
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Keeps the optimiser from dropping a conversion whose result is unused.
volatile size_t g_sink;

double notes_mb_per_s(const std::vector<std::string>& notes, size_t bytes, const Converter& convert, int reps,
                      size_t& out_bytes) {
    double s = median_seconds(reps, [&] {
        size_t out = 0;
        for (const std::string& n : notes) out += convert(n);
        out_bytes = out;
        g_sink = out;
    });
    return static_cast<double>(bytes) / 1e6 / s;
}

struct Shape {
    const char* name;
    std::function<std::string(size_t)> make;  // an input of about that many bytes
};

std::string repeat(std::string_view unit, size_t size) {
    std::string s;
    s.reserve(size + unit.size());
    while (s.size() < size) s += unit;
    s.resize(size);
    return s;
}

std::vector<Shape> shapes() {
    return {
        {"nested [", [](size_t n) { return repeat("[", n); }},
        {"nested [a](", [](size_t n) { return repeat("[a](", n); }},
        {"nested *", [](size_t n) { return repeat("*a ", n / 2) + repeat("a* ", n - n / 2); }},
        {"nested _", [](size_t n) { return repeat("_a ", n / 2) + repeat("a_ ", n - n / 2); }},
        {"nested >", [](size_t n) { return repeat("> ", n - 1) + "a"; }},
        {"list markers on a line", [](size_t n) { return repeat("- ", n - 1) + "a"; }},
        {"nested list lines",
         [](size_t n) {
             std::string s;
             for (size_t depth = 0; s.size() < n; ++depth)
                 s += std::string(2 * (depth % 500), ' ') + "- a\n";
             s.resize(n);
             return s;
         }},
        {"unclosed * ** _ ~~", [](size_t n) { return repeat("*a **b _c ~~d ", n); }},
        {"unclosed [ ![ <", [](size_t n) { return repeat("[a ![b <c ", n); }},
        {"unclosed \" and '", [](size_t n) { return repeat("\"a 'b ", n); }},
        {"unclosed $", [](size_t n) { return repeat("$a ", n); }},
        {"backtick runs",
         [](size_t n) {
             std::string s;
             for (size_t k = 1; s.size() < n; ++k) s += std::string(k % 2000, '`') + "a";
             s.resize(n);
             return s;
         }},
        {"link reference definitions",
         [](size_t n) {
             std::string defs, uses;
             for (size_t i = 0; defs.size() + uses.size() < n; ++i) {
                 defs += "[ref" + std::to_string(i) + "]: /url" + std::to_string(i) + " \"t\"\n";
                 uses += "[ref" + std::to_string(i) + "] ";
             }
             return defs + "\n" + uses;
         }},
        {"huge table",
         [](size_t n) {
             std::string s = "| a | b | c |\n|---|:-:|--:|\n";
             return s + repeat("| x | *y* | `z` |\n", n - s.size());
         }},
    };
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;

    const std::vector<std::string> notes = make_notes(10000);
    size_t bytes = 0;
    for (const std::string& n : notes) bytes += n.size();
    std::printf("notes: %zu documents, %zu bytes (%.1f bytes each), median of %d runs\n\n", notes.size(), bytes,
                static_cast<double>(bytes) / static_cast<double>(notes.size()), reps);

    struct Peer {
        const char* name;
        Converter convert;
    };
    std::vector<Peer> peers = {{"ours", ours}};
#ifdef HAVE_CMARK_GFM
    cmark_gfm_core_extensions_ensure_registered();
    peers.push_back({"cmark-gfm", cmark_gfm});
#endif
#ifdef HAVE_MD4C
    peers.push_back({"md4c", md4c});
#endif

    std::printf("%-10s %10s %12s\n", "converter", "MB/s", "output bytes");
    std::vector<double> speed;
    for (const Peer& p : peers) {
        size_t out = 0;
        speed.push_back(notes_mb_per_s(notes, bytes, p.convert, reps, out));
        std::printf("%-10s %10.1f %12zu\n", p.name, speed.back(), out);
    }
    std::printf("\n");
    for (size_t i = 1; i < peers.size(); ++i)
        std::printf("ours/%s speed: %.2f\n", peers[i].name, speed[0] / speed[i]);
#ifndef HAVE_CMARK_GFM
    std::printf("cmark-gfm: not found at build time, skipped\n");
#endif
#ifndef HAVE_MD4C
    std::printf("md4c: not found at build time, skipped\n");
#endif
    std::printf("(targets: ours/cmark-gfm above 1, ours/md4c at least 0.5)\n\n");

    // The same notes as one long document: the set-up cost per document drops
    // out and the raw conversion speed is left.
    std::string joined;
    for (const std::string& n : notes) joined += n + "\n\n";
    const std::vector<std::string> one_document = {joined};
    std::printf("the same notes joined into one document of %zu bytes\n", joined.size());
    std::printf("%-10s %10s %12s\n", "converter", "MB/s", "output bytes");
    std::vector<double> joined_speed;
    for (const Peer& p : peers) {
        size_t out = 0;
        joined_speed.push_back(notes_mb_per_s(one_document, joined.size(), p.convert, reps, out));
        std::printf("%-10s %10.1f %12zu\n", p.name, joined_speed.back(), out);
    }
    std::printf("\n");
    for (size_t i = 1; i < peers.size(); ++i)
        std::printf("ours/%s speed: %.2f\n", peers[i].name, joined_speed[0] / joined_speed[i]);
    std::printf("\n");

    const size_t sizes[] = {10'000, 100'000, 1'000'000};
    std::printf("pathological inputs, ours, ns per byte\n");
    std::printf("%-28s %10s %10s %10s %10s\n", "shape", "10k", "100k", "1M", "1M/10k");
    for (const Shape& shape : shapes()) {
        double per_byte[3] = {0, 0, 0};
        bool skipped = false;
        for (int i = 0; i < 3; ++i) {
            // Something quadratic would take minutes at 1M; its 100k figure
            // already shows it.
            if (i == 2 && per_byte[1] > 20 * per_byte[0]) {
                skipped = true;
                break;
            }
            const std::string input = shape.make(sizes[i]);
            const int runs = i == 2 ? std::max(1, reps / 3) : reps;
            double s = median_seconds(runs, [&] { g_sink = ours(input); });
            per_byte[i] = s * 1e9 / static_cast<double>(input.size());
        }
        if (skipped)
            std::printf("%-28s %10.2f %10.2f %10s %10s\n", shape.name, per_byte[0], per_byte[1], "skipped",
                        "superlinear");
        else
            std::printf("%-28s %10.2f %10.2f %10.2f %10.2f\n", shape.name, per_byte[0], per_byte[1], per_byte[2],
                        per_byte[2] / per_byte[0]);
        std::fflush(stdout);
    }
    return 0;
}
