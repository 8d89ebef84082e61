// fenwo-markdown as a whole process beside the cmark and cmark-gfm programs:
// start-up, reading standard input, converting and writing standard output,
// on the same document in the same run. Standard input is a file and
// standard output a pipe that this program drains, as in a shell pipeline;
// every program is run the same way. Ratios are throughput ratios, ours over
// the peer: above 1, ours is faster.
//
//   bench_markdown_process [repetitions [text]]
//     (default 9 repetitions, the median reported; the text, CommonMark's
//     reference text say, is taken 50 times over; without it, the markdown
//     of CommonMark's examples repeated to 10 MB)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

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

// Runs the program once with `input` as its standard input; the seconds from
// its start to its end, and the bytes it wrote in `out_bytes`. Negative when
// it could not run or did not exit with status 0.
double run_once(const Program& p, const std::string& input, std::size_t* out_bytes) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : p.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::size_t bytes = 0;
    static char buf[1 << 16];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) bytes += static_cast<std::size_t>(n);
    close(fds[0]);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return -1;
    *out_bytes = bytes;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string make_input(int argc, char** argv, std::string* name) {
    std::string doc;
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

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    std::string name;
    const std::string doc = make_input(argc, argv, &name);
    if (doc.empty()) {
        std::fprintf(stderr, "bench_markdown_process: no input\n");
        return 1;
    }
    std::string input = (std::filesystem::temp_directory_path() / "fenwo-md-bench-XXXXXX").string();
    int fd = mkstemp(input.data());
    if (fd < 0 || write(fd, doc.data(), doc.size()) != static_cast<ssize_t>(doc.size())) {
        std::perror("bench_markdown_process: temporary input");
        return 1;
    }
    close(fd);

    // CommonMark alone first, then the page's settings beside the peer
    // closest to them (cmark-gfm with its table, strikethrough and autolink
    // extensions and smart punctuation). Raw HTML is written by all, as ours
    // writes it.
    std::vector<Program> all = {{"ours --commonmark", {FENWO_MARKDOWN, "--commonmark"}}};
    if (std::string cmark = on_path("cmark"); !cmark.empty())
        all.push_back({"cmark", {cmark, "--unsafe"}});
    else
        std::printf("cmark: not on PATH, skipped\n");
    all.push_back({"ours (page)", {FENWO_MARKDOWN}});
    if (std::string gfm = on_path("cmark-gfm"); !gfm.empty())
        all.push_back(
            {"cmark-gfm",
             {gfm, "--unsafe", "--smart", "-e", "table", "-e", "strikethrough", "-e", "autolink"}});
    else
        std::printf("cmark-gfm: not on PATH, skipped\n");

    std::printf("%s: %zu bytes, standard input a file, standard output a pipe; median of %d runs\n",
                name.c_str(), doc.size(), reps);
    std::vector<std::vector<double>> times(all.size());
    std::vector<std::size_t> out(all.size());
    for (int r = -1; r < reps; ++r) {  // the first round is not timed
        for (std::size_t p = 0; p < all.size(); ++p) {
            double s = run_once(all[p], input, &out[p]);
            if (s < 0) {
                std::fprintf(stderr, "bench_markdown_process: %s failed\n", all[p].label.c_str());
                unlink(input.c_str());
                return 1;
            }
            if (r >= 0) times[p].push_back(s);
        }
    }
    unlink(input.c_str());

    std::printf("%-18s %9s %9s %13s\n", "program", "seconds", "MB/s", "output bytes");
    std::vector<double> seconds;
    for (std::size_t p = 0; p < all.size(); ++p) {
        std::sort(times[p].begin(), times[p].end());
        seconds.push_back(times[p][times[p].size() / 2]);
        std::printf("%-18s %9.4f %9.1f %13zu\n", all[p].label.c_str(), seconds[p],
                    static_cast<double>(doc.size()) / 1e6 / seconds[p], out[p]);
    }
    // Each of ours over the peer that follows it.
    for (std::size_t p = 0; p + 1 < all.size(); ++p)
        if (all[p].label.starts_with("ours") && !all[p + 1].label.starts_with("ours"))
            std::printf("%s: /%s %.2f\n", all[p].label.c_str(), all[p + 1].label.c_str(),
                        seconds[p + 1] / seconds[p]);
    return 0;
}
