// Markdown conversion speed and memory, beside cmark, cmark-gfm and md4c on
// the same inputs in the same run:
//   - 10,000 status notes, one document each (set-up cost per document counts);
//   - large documents: 10 MB of generated prose, the markdown of CommonMark's
//     655 examples repeated to 10 MB (or, when a file is given, that file 50
//     times over: CommonMark's reference text, say), and the notes joined
//     into one document;
//   - our converter on hostile inputs of growing size, so that anything worse
//     than linear shows as a rising cost per byte, with the peak memory one
//     conversion adds per input byte (resident set of a fresh process of
//     this program, input made before it is measured); cmark beside it on
//     the shapes it handles in linear time.
// Ratios are throughput ratios, ours over the peer: above 1, ours is faster.
//
//   bench_markdown [repetitions [large text]]  (default 9; the median run is reported)
//   bench_markdown --peak SHAPE SIZE  (the memory figure of one shape, for the above)
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "bench_shapes.h"
#include "cmark_peer.h"
#include "markdown/markdown.h"
#include "prose.h"

#ifdef HAVE_CMARK_GFM
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#endif
#ifdef HAVE_MD4C
#include <md4c-html.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using bench::kCode;
using bench::kUrls;
using bench::make_prose;
using bench::Rng;

const char* const kSubjects[] = {"I", "We", "The team", "My cat", "Everyone here", "Tarnwick"};
const char* const kVerbs[] = {"am reading", "are fixing", "is drinking",          "is hacking on",
                              "finished",   "started",    "keeps thinking about", "is writing"};
const char* const kObjects[] = {"a nice book",   "the build",         "green tea",  "the parser",
                                "a long letter", "the garden fence",  "old photos", "the bike",
                                "a new recipe",  "the release notes", "some poems", "the backlog"};
const char* const kTails[] = {"today",        "again",       "slowly",      "with friends",
                              "before lunch", "in the park", "all evening", "for fun"};
const char* const kWords[] = {"tea",   "code",   "rain",  "music", "bread",
                              "notes", "trains", "plans", "ideas", "coffee",
                              "sun",   "books",  "cats",  "tests", "paper"};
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
            n = sentence(r) + " It is *really* " + r.pick(kWords) + " and **very** " +
                r.pick(kWords) + ", _not_ ~~" + r.pick(kWords) + "~~.";
            break;
        case 6:
        case 7:  // links, inline and bare
            n = "Reading [" + std::string(r.pick(kObjects)) + "](" + r.pick(kUrls) +
                " \"a title\") and " + r.pick(kUrls) + ", also <" + r.pick(kUrls) + ">.";
            break;
        case 8:
        case 9:  // code spans
            n = "Ran `" + std::string(r.pick(kCode)) + "` then `" + r.pick(kCode) + "`; " +
                sentence(r);
            break;
        case 10:
        case 11: {  // lists
            n = sentence(r) + "\n\n";
            const bool ordered = r.below(2);
            for (size_t i = 0, k = 2 + r.below(4); i < k; ++i)
                n += (ordered ? std::to_string(i + 1) + ". " : std::string("- ")) + r.pick(kWords) +
                     ' ' + r.pick(kTails) + '\n';
            break;
        }
        case 12:  // quotes
            n = "> " + sentence(r) + "\n> " + sentence(r) + "\n\n" + sentence(r);
            break;
        case 13:  // a small table, now and then
            if (r.below(3) == 0) {
                n = "| what | how many |\n|:---|---:|\n";
                for (size_t i = 0, k = 2 + r.below(3); i < k; ++i)
                    n += "| " + std::string(r.pick(kWords)) + " | " + std::to_string(r.below(100)) +
                         " |\n";
            } else {
                n = sentence(r);
            }
            break;
        case 14:
        case 15:
        case 16:  // smart punctuation
            n = "I'm " + std::string(r.pick(kTails)) + " -- it's \"" + r.pick(kWords) +
                "\" time... " + "Half done (1/2), 'quoted' --- (c) 2023, don't we've.";
            break;
        case 17:  // a heading with an id
            n = "# Plans for " + std::string(r.pick(kWords)) + " {#plans}\n\n" + sentence(r);
            break;
        case 18:  // inline HTML, math, an escape
            n = "<b>" + std::string(r.pick(kWords)) + "</b> costs $x + 1$ and \\*stars\\* " +
                sentence(r);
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

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

using Converter = std::function<size_t(std::string_view)>;  // returns the output's length

size_t ours(std::string_view text) {
    return markdown::to_html(text, markdown::Options::page()).size();
}
size_t ours_commonmark(std::string_view text) {
    return markdown::to_html(text, markdown::Options::commonmark()).size();
}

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
        [](const MD_CHAR* s, MD_SIZE n, void* user) {
            static_cast<std::string*>(user)->append(s, n);
        },
        &out,
        MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_PERMISSIVEAUTOLINKS |
            MD_FLAG_LATEXMATHSPANS,
        0);
    return out.size();
}
#endif

struct Peer {
    const char* name;
    Converter convert;
};

// Our converter with the page's settings first, then every peer found.
std::vector<Peer> peers() {
    std::vector<Peer> all = {{"ours", ours}, {"ours --commonmark", ours_commonmark}};
#ifdef HAVE_CMARK_GFM
    cmark_gfm_core_extensions_ensure_registered();
    all.push_back({"cmark-gfm", cmark_gfm});
#endif
#ifdef HAVE_MD4C
    all.push_back({"md4c", md4c});
#endif
    if (cmark_peer::available()) all.push_back({"cmark", cmark_peer::to_html});
    return all;
}

void print_missing_peers() {
#ifndef HAVE_CMARK_GFM
    std::printf("cmark-gfm: not found at build time, skipped\n");
#endif
#ifndef HAVE_MD4C
    std::printf("md4c: not found at build time, skipped\n");
#endif
    if (!cmark_peer::available()) std::printf("cmark: library not found, skipped\n");
}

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

// Converts every document of `docs` with each peer; prints seconds, MB/s and
// the ratios of ours (both option sets) to every peer. The peers take turns
// within each repetition, so that a change in the machine's load falls on
// all of them alike; each one's median is reported.
void compare(const std::vector<Peer>& all, const std::vector<std::string>& docs, int reps) {
    size_t bytes = 0;
    for (const std::string& d : docs) bytes += d.size();
    std::vector<size_t> out(all.size());
    auto convert_all = [&](size_t p) {
        out[p] = 0;
        for (const std::string& d : docs) out[p] += all[p].convert(d);
        g_sink = out[p];
    };
    std::vector<std::vector<double>> times(all.size());
    for (size_t p = 0; p < all.size(); ++p) convert_all(p);  // not timed
    for (int r = 0; r < reps; ++r) {
        for (size_t p = 0; p < all.size(); ++p) {
            auto start = Clock::now();
            convert_all(p);
            times[p].push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
    }
    std::printf("%-18s %9s %9s %13s\n", "converter", "seconds", "MB/s", "output bytes");
    std::vector<double> speed;
    for (size_t p = 0; p < all.size(); ++p) {
        std::sort(times[p].begin(), times[p].end());
        double s = times[p][times[p].size() / 2];
        speed.push_back(static_cast<double>(bytes) / 1e6 / s);
        std::printf("%-18s %9.4f %9.1f %13zu\n", all[p].name, s, speed.back(), out[p]);
    }
    for (size_t ours_i = 0; ours_i < 2; ++ours_i) {
        std::printf("%s:", all[ours_i].name);
        for (size_t i = 2; i < all.size(); ++i)
            std::printf("  /%s %.2f", all[i].name, speed[ours_i] / speed[i]);
        std::printf("\n");
    }
    std::printf("\n");
}

long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// In a fresh process: makes the input, lets go of what making it left free,
// resets the resident high-water mark, converts once, and prints how far
// the high-water mark rose above the resident set before the conversion.
int peak_child(size_t shape, size_t size) {
    const std::string input = bench::shapes().at(shape).make(size);
    malloc_trim(0);
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5" << std::flush;
    if (!reset) return 1;  // the high-water mark cannot be reset here
    const long before = status_kb("VmRSS:");
    g_sink = ours(input);
    const long peak = status_kb("VmHWM:");
    if (before < 0 || peak < 0) return 1;
    std::printf("%ld %zu\n", (peak - before) * 1024, input.size());
    return 0;
}

// Peak bytes per input byte of one conversion of the shape, from a child
// process running peak_child; negative when it could not be measured.
double peak_per_byte(size_t shape, size_t size) {
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    int fds[2];
    if (len <= 0 || pipe(fds) != 0) return -1;
    self[len] = '\0';
    const std::string shape_arg = std::to_string(shape), size_arg = std::to_string(size);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        char peak_flag[] = "--peak";
        char* args[] = {self, peak_flag, const_cast<char*>(shape_arg.c_str()),
                        const_cast<char*>(size_arg.c_str()), nullptr};
        execv(self, args);
        _exit(127);
    }
    close(fds[1]);
    std::string reply;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        reply.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return -1;
    long bytes = 0;
    size_t input = 0;
    if (std::sscanf(reply.c_str(), "%ld %zu", &bytes, &input) != 2 || input == 0) return -1;
    return static_cast<double>(bytes) / static_cast<double>(input);
}

void pathological(int reps) {
    const size_t sizes[] = {100'000, 1'000'000};
    std::printf(
        "hostile inputs, page settings: ns per input byte, and the peak memory one conversion\n"
        "adds per input byte at 1M (output included)%s\n",
        cmark_peer::available() ? "; cmark beside ours on the shapes it handles linearly" : "");
    std::printf("%-28s %8s %8s %8s %9s %9s %9s\n", "shape", "100k", "1M", "1M/100k", "bytes/B",
                "cmark 1M", "ours/cmark");
    const std::vector<bench::Shape> all = bench::shapes();
    for (size_t index = 0; index < all.size(); ++index) {
        const bench::Shape& shape = all[index];
        double per_byte[2] = {0, 0};
        bool skipped = false;
        std::string input;
        for (int i = 0; i < 2; ++i) {
            // Something quadratic would take minutes at 1M; its 100k figure
            // already shows it.
            if (i == 1 && per_byte[0] > 2000) {
                skipped = true;
                break;
            }
            input = shape.make(sizes[i]);
            const int runs = i == 1 ? std::max(1, reps / 3) : reps;
            double s = median_seconds(runs, [&] { g_sink = ours(input); });
            per_byte[i] = s * 1e9 / static_cast<double>(input.size());
        }
        if (skipped) {
            std::printf("%-28s %8.2f %8s\n", shape.name.c_str(), per_byte[0], "skipped");
            continue;
        }
        std::printf("%-28s %8.2f %8.2f %8.2f", shape.name.c_str(), per_byte[0], per_byte[1],
                    per_byte[1] / per_byte[0]);
        if (double peak = peak_per_byte(index, sizes[1]); peak >= 0)
            std::printf(" %9.1f", peak);
        else
            std::printf(" %9s", "n/a");
        if (shape.cmark_too && cmark_peer::available()) {
            double s =
                median_seconds(std::max(1, reps / 3), [&] { g_sink = cmark_peer::to_html(input); });
            double cmark_per_byte = s * 1e9 / static_cast<double>(input.size());
            std::printf(" %9.2f %9.2f", cmark_per_byte, cmark_per_byte / per_byte[1]);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--peak")
        return peak_child(std::strtoul(argv[2], nullptr, 10), std::strtoul(argv[3], nullptr, 10));
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const std::vector<Peer> all = peers();
    if (cmark_peer::available()) std::printf("cmark %s\n", cmark_peer::version());
    print_missing_peers();

    const std::vector<std::string> notes = make_notes(10000);
    size_t bytes = 0;
    for (const std::string& n : notes) bytes += n.size();
    std::printf("notes: %zu documents, %zu bytes (%.1f bytes each), median of %d runs\n",
                notes.size(), bytes, static_cast<double>(bytes) / static_cast<double>(notes.size()),
                reps);
    compare(all, notes, reps);

    const int large_reps = std::max(1, reps / 3);
    std::string joined;
    for (const std::string& n : notes) joined += n + "\n\n";
    std::vector<std::pair<std::string, std::string>> large = {
        {"10 MB of prose", make_prose(10'000'000)}, {"the notes joined", joined}};
    if (argc > 2) {
        if (std::string text = read_file(argv[2]); !text.empty()) {
            std::string fifty;
            for (int i = 0; i < 50; ++i) fifty += text;
            large.emplace_back(std::string(argv[2]) + " 50 times", std::move(fifty));
        }
    } else if (std::ifstream in(COMMONMARK_EXAMPLES); in) {
        std::string examples;
        for (const auto& ex : nlohmann::json::parse(in))
            examples += ex["markdown"].get<std::string>() + "\n";
        std::string big;
        while (big.size() < 10'000'000) big += examples;
        large.emplace_back("CommonMark's examples to 10 MB", std::move(big));
    }
    for (const auto& [name, text] : large) {
        std::printf("%s: one document of %zu bytes, median of %d runs\n", name.c_str(), text.size(),
                    large_reps);
        compare(all, {text}, large_reps);
    }

    pathological(reps);
    return 0;
}
