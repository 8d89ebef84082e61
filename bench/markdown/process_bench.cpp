// fenwo-markdown as a whole process beside the cmark and cmark-gfm programs
// and md4c's renderer (a small program over the library, bench_md4c_html):
// start-up, reading standard input, converting and writing standard output,
// on the same document in the same run. Standard input is a file and
// standard output a pipe that this program drains, as in a shell pipeline;
// every program is run the same way, and its peak memory taken from the
// kernel's count. Ratios are throughput ratios, ours over the peer (above 1,
// ours is faster), and peak memory ratios, ours over the peer.
//
//   bench_markdown_process [repetitions [text | --prose]]
//     (default 9 repetitions, the median reported; the text, CommonMark's
//     reference text say, is taken 50 times over; --prose takes the 10 MB
//     of generated prose of the in-process benchmark; without either, the
//     markdown of CommonMark's examples repeated to 10 MB)
//   bench_markdown_process --hostile [repetitions [megabytes [shape...]]]
//     (every hostile input of the in-process benchmark, default 8 MB each,
//     through ours and md4c's renderer, CommonMark and the page's settings;
//     default 5 repetitions; named shapes only, when given)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_shapes.h"
#include "prose.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr rlim_t kCpuSeconds = 60;

struct Program {
    std::string label;
    std::vector<std::string> argv;
};

// The program's path found on PATH, or nothing.
std::string on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::filesystem::path candidate =
            std::filesystem::path(dirs.substr(start, end - start)) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return "";
}

struct Run {
    double seconds = -1;  // negative when it could not run or failed
    std::size_t out_bytes = 0;
    long peak_kib = 0;  // the process's peak resident set
};

// Runs the program once with `input` as its standard input. Forked, not
// spawned: a spawned child shares this process's memory until it execs and
// would count this process's peak as its own; a forked one starts from what
// this process holds now, which main keeps small (the "true" row shows it).
Run run_once(const Program& p, const std::string& input) {
    Run run;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return run;
    std::vector<char*> argv;
    for (const std::string& a : p.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // A program that takes minutes on an input is reported as failed.
        const struct rlimit cpu = {kCpuSeconds, kCpuSeconds};
        setrlimit(RLIMIT_CPU, &cpu);
        const int in = open(input.c_str(), O_RDONLY);
        if (in < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(fds[1], STDOUT_FILENO) < 0) _exit(127);
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    close(fds[1]);
    static char buf[1 << 16];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        run.out_bytes += static_cast<std::size_t>(n);
    close(fds[0]);
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.peak_kib = usage.ru_maxrss;
    return run;
}

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string make_input(int argc, char** argv, std::string* name) {
    std::string doc;
    if (argc > 2 && std::string_view(argv[2]) == "--prose") {
        *name = "10 MB of prose";
        return bench::make_prose(10'000'000);
    }
    if (argc > 2) {
        const std::string text = read_file(argv[2]);
        for (int i = 0; i < 50; ++i) doc += text;
        *name = std::string(argv[2]) + " 50 times";
        return doc;
    }
    std::ifstream in(COMMONMARK_EXAMPLES);
    if (!in) return doc;
    std::string examples;
    for (const auto& ex : nlohmann::json::parse(in))
        examples += ex["markdown"].get<std::string>() + "\n";
    while (doc.size() < 10'000'000) doc += examples;
    *name = "CommonMark's examples to 10 MB";
    return doc;
}

// Writes `doc` to a new temporary file and gives the string's memory back,
// so that what a forked child starts from stays small; the file's path, or
// empty.
std::string to_temporary(std::string& doc) {
    std::string path = (std::filesystem::temp_directory_path() / "fenwo-md-bench-XXXXXX").string();
    const int fd = mkstemp(path.data());
    const bool written =
        fd >= 0 && write(fd, doc.data(), doc.size()) == static_cast<ssize_t>(doc.size());
    if (fd >= 0) close(fd);
    std::string().swap(doc);
    malloc_trim(0);
    if (written) return path;
    std::perror("bench_markdown_process: temporary input");
    if (fd >= 0) unlink(path.c_str());
    return "";
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

#ifdef MD4C_HTML_PROGRAM
// Every hostile input at `megabytes`, through ours and md4c's renderer as
// whole processes, with CommonMark's settings on both sides and then the
// page's beside md4c's nearest (tables, strikethrough, permissive autolinks,
// math; no smart punctuation, heading identifiers or definition lists).
int hostile_table(int reps, double megabytes, const std::vector<std::string>& only) {
    const std::vector<Program> all = {{"ours", {FENWO_MARKDOWN, "--commonmark"}},
                                      {"md4c", {MD4C_HTML_PROGRAM}},
                                      {"ours (page)", {FENWO_MARKDOWN}},
                                      {"md4c --page", {MD4C_HTML_PROGRAM, "--page"}}};
    const auto size = static_cast<std::size_t>(megabytes * 1e6);
    std::printf(
        "hostile inputs of %zu bytes, standard input a file, standard output a pipe; median of "
        "%d runs.\nms and peak MiB of ours and md4c; speed is throughput ours/md4c (above 1 ours "
        "is faster),\npeak is ours/md4c; CommonMark's settings, then the page's beside md4c's "
        "nearest\n(md4c has no smart punctuation, heading ids or definition lists)\n",
        size, reps);
    std::printf("%-28s %8s %8s %6s %6s %6s %6s | %8s %8s %6s %6s %6s %6s\n", "shape", "ours",
                "md4c", "speed", "ours", "md4c", "peak", "page", "md4c", "speed", "ours", "md4c",
                "peak");
    std::vector<std::string> slower, heavier;
    std::size_t count = 0;
    for (const bench::Shape& shape : bench::shapes()) {
        if (!only.empty() && std::find(only.begin(), only.end(), shape.name) == only.end())
            continue;
        std::string doc = shape.make(size);
        const std::string input = to_temporary(doc);
        if (input.empty()) return 1;
        std::vector<std::vector<double>> times(all.size()), peaks(all.size());
        std::vector<bool> failed(all.size());
        for (int r = -1; r < reps; ++r) {  // the first round is not timed
            for (std::size_t p = 0; p < all.size(); ++p) {
                if (failed[p]) continue;
                const Run run = run_once(all[p], input);
                failed[p] = run.seconds < 0;
                if (r >= 0 && !failed[p]) {
                    times[p].push_back(run.seconds);
                    peaks[p].push_back(static_cast<double>(run.peak_kib) / 1024);
                }
            }
        }
        unlink(input.c_str());
        ++count;
        std::printf("%-28s", shape.name.c_str());
        for (std::size_t p = 0; p < all.size(); p += 2) {
            if (p > 0) std::printf(" |");
            if (failed[p] || failed[p + 1]) {
                std::printf(" %s failed or took over %d s of CPU%*s",
                            all[failed[p] ? p : p + 1].label.c_str(), static_cast<int>(kCpuSeconds),
                            8, "");
                continue;
            }
            const double ours = median(times[p]), peer = median(times[p + 1]);
            const double ours_peak = median(peaks[p]), peer_peak = median(peaks[p + 1]);
            const double speed = peer / ours, peak = ours_peak / peer_peak;
            std::printf(" %8.1f %8.1f %6.2f %6.1f %6.1f %6.2f", ours * 1e3, peer * 1e3, speed,
                        ours_peak, peer_peak, peak);
            const std::string what = shape.name + (p == 0 ? "" : " (page)");
            if (speed < 1) slower.push_back(what);
            if (peak > 2) heavier.push_back(what);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    auto list = [](const char* what, const std::vector<std::string>& names, std::size_t of) {
        std::printf("%s: %zu of %zu", what, names.size(), of);
        for (const std::string& n : names)
            std::printf("%s %s", &n == names.data() ? ":" : ",", n.c_str());
        std::printf("\n");
    };
    list("md4c faster", slower, 2 * count);
    list("ours over twice md4c's peak", heavier, 2 * count);
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--hostile") {
#ifdef MD4C_HTML_PROGRAM
        const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
        const double megabytes = argc > 3 ? std::atof(argv[3]) : 8;
        return hostile_table(reps, megabytes > 0 ? megabytes : 8,
                             std::vector<std::string>(argv + std::min(argc, 4), argv + argc));
#else
        std::printf("md4c: its renderer was not found at build time, nothing to compare\n");
        return 0;
#endif
    }
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    std::string name;
    std::string doc = make_input(argc, argv, &name);
    if (doc.empty()) {
        std::fprintf(stderr, "bench_markdown_process: no input\n");
        return 1;
    }
    const std::size_t doc_size = doc.size();
    const std::string input = to_temporary(doc);
    if (input.empty()) return 1;

    // CommonMark alone first, then the page's settings beside the peer
    // closest to them (cmark-gfm with its table, strikethrough and autolink
    // extensions and smart punctuation). Raw HTML is written by all, as ours
    // writes it.
    // md4c, closest to ours in speed, writes no smart punctuation and has
    // no heading identifiers or definition lists.
    std::vector<Program> all = {{"true (floor)", {"/bin/true"}},
                                {"ours --commonmark", {FENWO_MARKDOWN, "--commonmark"}}};
    if (std::string cmark = on_path("cmark"); !cmark.empty())
        all.push_back({"cmark", {cmark, "--unsafe"}});
    else
        std::printf("cmark: not on PATH, skipped\n");
#ifdef MD4C_HTML_PROGRAM
    all.push_back({"md4c", {MD4C_HTML_PROGRAM}});
#endif
    all.push_back({"ours (page)", {FENWO_MARKDOWN}});
    if (std::string gfm = on_path("cmark-gfm"); !gfm.empty())
        all.push_back(
            {"cmark-gfm",
             {gfm, "--unsafe", "--smart", "-e", "table", "-e", "strikethrough", "-e", "autolink"}});
    else
        std::printf("cmark-gfm: not on PATH, skipped\n");
#ifdef MD4C_HTML_PROGRAM
    all.push_back({"md4c --page", {MD4C_HTML_PROGRAM, "--page"}});
#else
    std::printf("md4c: its renderer was not found at build time, skipped\n");
#endif

    std::printf("%s: %zu bytes, standard input a file, standard output a pipe; median of %d runs\n",
                name.c_str(), doc_size, reps);
    std::printf(
        "ours maps the file on standard input and asks for huge pages for its blocks; the peers "
        "read standard input; md4c writes no smart punctuation, heading ids or definition lists\n");
    std::vector<std::vector<double>> times(all.size());
    std::vector<std::vector<double>> peaks(all.size());
    std::vector<std::size_t> out(all.size());
    for (int r = -1; r < reps; ++r) {  // the first round is not timed
        for (std::size_t p = 0; p < all.size(); ++p) {
            const Run run = run_once(all[p], input);
            if (run.seconds < 0) {
                std::fprintf(stderr, "bench_markdown_process: %s failed\n", all[p].label.c_str());
                unlink(input.c_str());
                return 1;
            }
            out[p] = run.out_bytes;
            if (r >= 0) {
                times[p].push_back(run.seconds);
                peaks[p].push_back(static_cast<double>(run.peak_kib) / 1024);
            }
        }
    }
    unlink(input.c_str());

    std::printf("%-18s %9s %9s %9s %13s\n", "program", "seconds", "MB/s", "peak MiB",
                "output bytes");
    std::vector<double> seconds, peak;
    for (std::size_t p = 0; p < all.size(); ++p) {
        seconds.push_back(median(times[p]));
        peak.push_back(median(peaks[p]));
        std::printf("%-18s %9.4f %9.1f %9.1f %13zu\n", all[p].label.c_str(), seconds[p],
                    static_cast<double>(doc_size) / 1e6 / seconds[p], peak[p], out[p]);
    }
    // Each peer beside the run of ours before it: throughput (above 1, ours
    // is faster) and peak memory (below 1, ours holds less).
    std::size_t ours = 0;
    for (std::size_t p = 1; p < all.size(); ++p) {
        if (all[p].label.starts_with("ours")) {
            ours = p;
            continue;
        }
        std::printf("%s beside %s: speed %.2fx, peak memory %.2fx\n", all[ours].label.c_str(),
                    all[p].label.c_str(), seconds[p] / seconds[ours], peak[ours] / peak[p]);
    }
    return 0;
}
