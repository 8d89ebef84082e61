// Recording and reading the journal, beside the git CLI doing the same work on
// the same repository in the same run: on journals kept packed, as recording
// keeps them, and the packing of a journal recorded before the packing (every
// object loose), beside git's own packing of a copy.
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
extern char** environ;

namespace {

// Timed on the steady clock, so a change of the system time during a run cannot skew the figure.
double seconds_of(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Every run counts, the first included, and the median keeps a slow first one from moving the
// result much. With 11 runs the sorted index is 5, the sixth smallest. `runs` must be at least 1,
// or the index would fall outside the empty vector. State that `f` changes carries over from one
// run to the next.
double median_of(int runs, const std::function<void()>& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) t.push_back(seconds_of(f));
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Looks git up on PATH and waits for it, so a time taken around this call includes starting the
// process. Any failure ends the benchmark, so a failed command is never reported as a fast one.
void run_git(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> p;
    // The pointers lead into the strings of `argv`, which must not grow or change from here until
    // the spawn. The closing null is how the child finds the end of its arguments.
    for (auto& a : argv) p.push_back(a.data());
    p.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawnp(&pid, "git", &fa, nullptr, p.data(), environ) != 0) {
        std::perror("git");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
    // A git killed by a signal has no exit status to read, so WIFEXITED is tested first.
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
    // Set before the first journal is made, because every git child inherits this environment: the
    // machine's and the user's settings then cannot change what is measured.
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    setenv("HOME", root.c_str(), 1);

    std::printf("reading: getMessages vs git log --date=short --format=%%ad%%x00%%B (median)\n");
    std::printf("%8s %12s %12s %8s\n", "notes", "fenwo", "git log", "ratio");
    // The sizes rise, so the first one above the limit ends the loop: a limit of 20000 measures
    // 1000 and 10000, and one below 1000 measures nothing here.
    for (int n : {1000, 10000, 100000}) {
        if (n > max_notes) break;
        model m = benchjournal::make_journal(root / ("read" + std::to_string(n)), n,
                                             benchjournal::Objects::journal);
        int runs = n >= 100000 ? 5 : 11;
        size_t got = 0;
        double ours = median_of(runs, [&] {
            auto [notes, err] = getMessages(m);
            // The comma expression prints the message and then yields 1, the exit status.
            if (err) std::exit((std::fprintf(stderr, "%s\n", err->text.c_str()), 1));
            got = notes.size();
        });
        // A reading that came back short would have done less work than git log, so its time is
        // not compared.
        if (got != size_t(n)) return (std::fprintf(stderr, "read %zu of %d notes\n", got, n), 1);
        double theirs = median_of(runs, [&] {
            run_git({"-C", m.gitDir, "log", "--date=short", "--format=%ad%x00%B"});
        });
        // Time over time, so below 1 ours is faster: 2 ms against 4 ms prints 0.50x.
        std::printf("%8d %10.1fms %10.1fms %7.2fx\n", n, ours * 1e3, theirs * 1e3, ours / theirs);
    }

    const int journal_size = std::min(10000, max_notes);
    std::printf("\nrecording one note into a journal of %d notes (median of 21)\n", journal_size);
    std::printf(
        "  peer: git -c core.fsync=loose-object,reference -c gc.auto=0 commit --allow-empty, in a "
        "copy\n");
    model m =
        benchjournal::make_journal(root / "record", journal_size, benchjournal::Objects::journal);
    // Copied before anything is recorded, so both sides start from the same history and the same
    // stored objects.
    fs::path copy = root / "record-git";
    fs::copy(root / "record", copy, fs::copy_options::recursive);
    std::string copy_dir = (copy / ".fenwo").string();
    m.message = "Drinking a tea...";
    // Each run really adds a note, so a journal of 10000 ends at 10021; git's copy grows by as
    // many commits.
    double ours = median_of(21, [&] {
        if (auto e = saveMessage(m)) std::exit((std::fprintf(stderr, "%s\n", e->text.c_str()), 1));
    });
    // The identity is given on the command line because the global configuration is empty, and
    // --allow-empty is needed because no file changes between commits.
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

    // Once: the first recordings into an old journal pack it.
    const int old_size = max_notes;
    std::printf("\nthe first recordings into a journal of %d notes recorded before the packing\n",
                old_size);
    std::printf(
        "  peer: git repack -d -q && git prune-packed (git gc's packing of loose objects)\n");
    model loose =
        benchjournal::make_journal(root / "loose", old_size, benchjournal::Objects::loose);
    fs::path loose_copy = root / "loose-git";
    fs::copy(root / "loose", loose_copy, fs::copy_options::recursive);
    loose.message = "Drinking a tea...";
    // Loose objects lie in directories named by two characters, so the length of the parent's name
    // tells them from files under `pack` or `info`. Each match adds 1.
    auto loose_left = [&] {
        size_t left = 0;
        for (const auto& e :
             fs::recursive_directory_iterator(fs::path(loose.gitDir) / ".git" / "objects"))
            left += e.is_regular_file() && e.path().parent_path().filename().string().size() == 2;
        return left;
    };
    auto save = [&] {
        if (auto e = saveMessage(loose))
            std::exit((std::fprintf(stderr, "%s\n", e->text.c_str()), 1));
    };
    // The recordings that pack, each timed, until the journal is as recording
    // keeps it.
    std::vector<double> packing;
    size_t left = loose_left();
    // Counting stays outside the timed call. The limit of 100 ends the loop even if the count
    // never falls below 512; a journal that starts below 512 skips it, and the report then shows 0
    // recordings.
    while (left >= 512 && packing.size() < 100) {
        packing.push_back(seconds_of(save));
        left = loose_left();
    }
    // What a recording costs once the packing is over. `left` is not counted again, so the printed
    // number is from before these 11.
    const double next = median_of(11, save);
    double first = 0;
    std::string each;
    for (double t : packing) {
        first += t;
        // The parts are cut to whole milliseconds while the sum is not: 12.9 and 3.2 ms show as
        // "12ms + 3ms", beside a total of 16ms.
        each += (each.empty() ? "" : " + ") + std::to_string(int(t * 1e3)) + "ms";
    }
    const std::string git_dir = (loose_copy / ".fenwo").string();
    // Works on the copy taken before the first recording, where the objects are still loose. Both
    // commands count as one time, set against the sum of our packing recordings.
    const double repack = seconds_of([&] {
        run_git({"-C", git_dir, "repack", "-d", "-q"});
        run_git({"-C", git_dir, "prune-packed"});
    });
    std::printf(
        "  fenwo %.0fms in %zu recordings (%s; then %.2fms a recording, %zu objects "
        "left loose)\n  git %.0fms  ratio %.2fx\n",
        first * 1e3, packing.size(), each.c_str(), next * 1e3, left, repack * 1e3, first / repack);

    fs::remove_all(root);
    return 0;
}
