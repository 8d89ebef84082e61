// Reading every note back and rendering the page, as a process of its own,
// beside git log reading the same journal in the same run: wall time and
// peak memory (the resident set's high-water mark) of each.
//
//   bench_read [notes...]     (default 100000 1000000)
//
// The journal is made with git fast-import and then packed as recording packs
// it (one pack here, where a recorded journal has one per 8,192 notes or so).
// Not like for like: fenwo also converts every note from Markdown and builds
// the page, in the same process; git log only lists the dates and texts.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "journal.h"
#include "journal_maker.h"
#include "page.h"
#include "pty_session.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
extern char** environ;

namespace {

using benchpty::fail;

constexpr int kRuns = 3;

struct Run {
    double ms;
    double peak_mb;
};

// Runs argv with its output to /dev/null (or `out`): wall time and peak memory.
Run measure(const std::vector<std::string>& args, const std::string& out = "/dev/null") {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto t0 = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) fail(args[0]);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    rusage use{};
    wait4(pid, &status, 0, &use);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(args[0] + " failed");
    return {ms, double(use.ru_maxrss) / 1024};
}

Run best_of(const std::vector<std::string>& args) {
    std::vector<Run> runs;
    for (int i = 0; i < kRuns; ++i) runs.push_back(measure(args));
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.ms < b.ms; });
    return runs[runs.size() / 2];
}

// The child: getMessages and generateHtml on the journal at `dir`, as the
// publishing stage calls them; prints the text and page sizes.
int read_child(const std::string& dir) {
    model m;
    m.username = "ann";
    m.gitDir = dir;
    auto [notes, err] = getMessages(m);
    if (err) fail(err->text);
    size_t text = 0;
    for (const auto& n : notes) text += n.Message.size();
    m.gitMessages = std::move(notes);
    auto page = generateHtml(m);
    if (!page) fail(page.error().text);
    std::printf("%zu %zu %zu\n", m.gitMessages.size(), text, page->size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--child") return read_child(argv[2]);
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {100000, 1000000};
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    const fs::path root =
        fs::temp_directory_path() / ("fenwo-bench-read-" + std::to_string(getpid()));
    fs::create_directories(root);
    const std::string self = fs::canonical("/proc/self/exe").string();

    std::printf("reading every note, as a process (median of %d)\n", kRuns);
    std::printf("  fenwo: getMessages + generateHtml (Markdown of every note, the whole page)\n");
    std::printf("  peer:  git log --date=short --format=%%ad%%n%%n%%B (lists the notes only)\n\n");
    std::printf("%9s %9s %9s | %10s %9s | %10s %9s | %7s %7s\n", "notes", "text MB", "page MB",
                "fenwo ms", "peak MB", "git ms", "peak MB", "time", "memory");
    for (int n : sizes) {
        const fs::path dir = root / ("j" + std::to_string(n)) / ".fenwo";
        benchpty::in_child([&] {
            benchjournal::make_journal(dir.parent_path(), n, benchjournal::Objects::journal);
            return std::string();
        });
        const fs::path sizes_file = root / "sizes";
        measure({self, "--child", dir.string()}, sizes_file.string());
        size_t count = 0, text = 0, page = 0;
        if (FILE* f = std::fopen(sizes_file.c_str(), "r")) {
            if (std::fscanf(f, "%zu %zu %zu", &count, &text, &page) != 3) count = 0;
            std::fclose(f);
        }
        if (count != size_t(n))
            fail("read " + std::to_string(count) + " notes of " + std::to_string(n));
        Run ours = best_of({self, "--child", dir.string()});
        Run git = best_of({"git", "-C", dir.string(), "log", "--date=short", "--format=%ad%n%n%B"});
        std::printf("%9d %9.1f %9.1f | %10.0f %9.0f | %10.0f %9.0f | %6.2fx %6.2fx\n", n,
                    double(text) / 1e6, double(page) / 1e6, ours.ms, ours.peak_mb, git.ms,
                    git.peak_mb, ours.ms / git.ms, ours.peak_mb / git.peak_mb);
        std::printf("%9s peak / (2 x text + page): %.2f\n", "",
                    ours.peak_mb * 1024 * 1024 / double(2 * text + page));
        fs::remove_all(dir);
    }
    fs::remove_all(root);
    return 0;
}
