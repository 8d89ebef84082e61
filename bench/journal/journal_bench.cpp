// Recording and reading the journal, beside the git CLI doing the same work on
// the same repository in the same run.
//
//   bench_journal [max-notes]     (default 100000)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "journal.h"
#include "journal_maker.h"

namespace fs = std::filesystem;
// Times the journal code against the git command line on two jobs: reading back journals of
// growing size, then adding one note to an existing journal. Journals come from make_journal under
// a temporary directory named by process id, which is removed at the end. The fenwo side runs
// inside this process, while each git run is a new child, so its figure includes process start.
// Both sides go through median_of, and a failure on either side ends the program.
extern char** environ;

namespace {

double seconds_of(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Sorts the timings and takes the middle one, so a few slow runs don't move the result: with 11
// runs it is index 5, the sixth smallest. Needs at least one run.
double median_of(int runs, const std::function<void()>& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) t.push_back(seconds_of(f));
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

void run_git(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> p;
    // The pointers refer into argv's strings, so they are taken only once argv has stopped
    // growing.
    for (auto& a : argv) p.push_back(a.data());
    p.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Output is discarded, so terminal speed stays out of the timing; stderr is still inherited,
    // so git's own errors show.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawnp(&pid, "git", &fa, nullptr, p.data(), environ) != 0) {
        std::perror("git");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "git failed\n");
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int max_notes = argc > 1 ? std::atoi(argv[1]) : 100000;
    fs::path root = fs::temp_directory_path() / ("fenwo-bench-" + std::to_string(getpid()));
    fs::create_directories(root);
    // Set before any git child starts, since children inherit them: the user's and system's git
    // settings then can't affect the journals or timings.
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    setenv("HOME", root.c_str(), 1);

    std::printf("reading: getMessages vs git log --date=short --format=%%ad%%x00%%B (median)\n");
    std::printf("%8s %12s %12s %8s\n", "notes", "fenwo", "git log", "ratio");
    for (int n : {1000, 10000, 100000}) {
        // Sizes ascend, so the first one too large ends the loop: a limit of 20000 leaves the 1000
        // and 10000 rows.
        if (n > max_notes) break;
        model m = benchjournal::make_journal(root / ("read" + std::to_string(n)), n,
                                             benchjournal::Objects::loose);
        int runs = n >= 100000 ? 5 : 11;
        size_t got = 0;
        double ours = median_of(runs, [&] {
            auto [notes, err] = getMessages(m);
            if (err) std::exit((std::fprintf(stderr, "%s\n", err->text.c_str()), 1));
            got = notes.size();
        });
        // A short read would make our time look better than it is, so the count must match.
        if (got != size_t(n)) return (std::fprintf(stderr, "read %zu of %d notes\n", got, n), 1);
        double theirs = median_of(runs, [&] {
            run_git({"-C", m.gitDir, "log", "--date=short", "--format=%ad%x00%B"});
        });
        std::printf("%8d %10.1fms %10.1fms %7.2fx\n", n, ours * 1e3, theirs * 1e3, ours / theirs);
    }

    const int journal_size = std::min(10000, max_notes);
    std::printf("\nrecording one note into a journal of %d notes (median of 21)\n", journal_size);
    std::printf(
        "  peer: git -c core.fsync=loose-object,reference -c gc.auto=0 commit --allow-empty, in a "
        "copy\n");
    model m =
        benchjournal::make_journal(root / "record", journal_size, benchjournal::Objects::loose);
    fs::path copy = root / "record-git";
    // Copied before either side is timed, so both start from the same history and each grows by
    // its own 21 notes.
    fs::copy(root / "record", copy, fs::copy_options::recursive);
    std::string copy_dir = (copy / ".fenwo").string();
    m.message = "Drinking a tea...";
    double ours = median_of(21, [&] {
        if (auto e = saveMessage(m)) std::exit((std::fprintf(stderr, "%s\n", e->text.c_str()), 1));
    });
    double theirs = median_of(21, [&] {
        // gc.auto=0: with thousands of loose objects git would start a gc in
        // the background, which packs the copy while the next runs time it
        // (and while it is removed at the end).
        run_git({"-C", copy_dir, "-c", "core.fsync=loose-object,reference", "-c", "gc.auto=0", "-c",
                 "user.name=ann", "-c", "user.email=ann@box", "commit", "-q", "--allow-empty", "-m",
                 "Drinking a tea..."});
    });
    std::printf("  fenwo %.2fms  git %.2fms  ratio %.2fx\n", ours * 1e3, theirs * 1e3,
                ours / theirs);

    fs::remove_all(root);
    return 0;
}
