// How fast the prompt is ready, and how fast it answers a key, measured in a
// pseudo-terminal as a user would see it:
//  - start-up: from fork+exec to the arrival of the first complete frame (the
//    key-help line), median of 50 runs, beside a program that prints that
//    line and nothing else;
//  - keystroke: from writing a key to the terminal until the frame showing
//    it arrives, median of 50 keys, at a typist's pace and faster;
//  - Enter to exit: from the Enter key to the end of the process, which has
//    recorded the note, beside `git commit --allow-empty` on the same journal.
// Usage: bench_startup [runs] [fenwo binary, to measure another build]
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pty_session.h"

namespace {

using namespace benchpty;
const std::string kHelp = "enter: submit | ctrl+c: quit";

bool has_help(std::string_view s) {
    return s.find(kHelp) != std::string::npos;
}

double start_once(const std::string& program, const std::vector<std::string>& env, bool quit) {
    Session s(program, env);
    if (!s.read_until(0, has_help)) {
        std::fprintf(stderr, "%s: no key-help line in its output:\n%s\n", program.c_str(),
                     s.output.c_str());
        std::exit(1);
    }
    double t = ms(Clock::now() - s.started);
    if (quit) s.write_key("\x03");  // ctrl+c
    s.finish();
    return t;
}

// Time until the program has exited (its side of the terminal is closed).
double run_to_end(const std::string& program, const std::string& arg,
                  const std::vector<std::string>& env) {
    Session s(program, env, arg);
    s.read_until(0, [](std::string_view) { return false; });
    double t = ms(Clock::now() - s.started);
    s.finish();
    return t;
}

// From Enter to the program's exit: the note is recorded in the journal, which
// has no origin, so the run then ends by itself.
double enter_to_exit(const std::string& program, const std::vector<std::string>& env) {
    Session s(program, env);
    if (!s.read_until(0, has_help)) {
        std::fprintf(stderr, "%s: no first frame\n", program.c_str());
        std::exit(1);
    }
    s.write_key("n");
    if (!s.read_until(0, [](std::string_view out) {
            return strip_escapes(std::string(out)).find("> n") != std::string::npos;
        })) {
        std::fprintf(stderr, "%s: the typed key was not drawn\n", program.c_str());
        std::exit(1);
    }
    const auto t0 = Clock::now();
    s.write_key("\r");
    s.read_until(0, [](std::string_view) { return false; });
    const double t = ms(Clock::now() - t0);
    if (s.finish() != 0) {
        std::fprintf(stderr, "%s: the run did not end with status 0:\n%s\n", program.c_str(),
                     s.output.c_str());
        std::exit(1);
    }
    return t;
}

// The peer of a recording: git's own command making the same empty commit on
// the same journal, flushing the object and the branch as a recording does,
// from its start to its exit.
double git_commit(const Home& home) {
    Session s({"/usr/bin/git", "-C", home.journal().string(), "-c", "user.name=ann", "-c",
               "user.email=ann@box", "-c", "core.fsync=loose-object,reference", "commit", "-q",
               "--allow-empty", "-m", "n"},
              home.env);
    s.read_until(0, [](std::string_view) { return false; });
    const double t = ms(Clock::now() - s.started);
    if (s.finish() != 0) {
        std::fprintf(stderr, "git commit failed:\n%s\n", s.output.c_str());
        std::exit(1);
    }
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const std::string fenwo_binary = argc > 2 ? argv[2] : FENWO_BINARY;
    Home home(NSS_WRAPPER_LIBRARY);

    // Interleaved, so that a change in the machine's load hits both alike.
    std::vector<double> fenwo, floor, help, floor_end;
    start_once(fenwo_binary, home.env, true);  // warm the page cache
    start_once(FLOOR_BINARY, home.env, false);
    for (int i = 0; i < runs; ++i) {
        fenwo.push_back(start_once(fenwo_binary, home.env, true));
        floor.push_back(start_once(FLOOR_BINARY, home.env, false));
        help.push_back(run_to_end(fenwo_binary, "-h", home.env));
        floor_end.push_back(run_to_end(FLOOR_BINARY, "", home.env));
    }
    double mf = median(fenwo), m0 = median(floor);
    std::printf("start-up to first frame, median of %d runs in an 80x24 pseudo-terminal\n", runs);
    std::printf("  fenwo              %8.3f ms\n", mf);
    std::printf("  print-a-line floor %8.3f ms\n", m0);
    std::printf("  difference         %8.3f ms (target: at most 0.3 ms)  ratio %.2fx\n", mf - m0,
                mf / m0);
    // Not like for like: before its frame fenwo looks the user up (through
    // libnss-wrapper here), reads the steps module's build identity, and
    // puts the terminal in raw mode; the floor does none of these.
    std::printf("  (fenwo also looks up the user, checks its module, sets up the terminal)\n");
    // Where the difference lies: `fenwo -h` loads the program with all its
    // libraries and prints, without a terminal or a prompt.
    double mh = median(help), m0e = median(floor_end);
    std::printf("from start to exit, same harness\n");
    std::printf("  fenwo -h           %8.3f ms\n", mh);
    std::printf("  print-a-line floor %8.3f ms\n", m0e);
    std::printf("  difference         %8.3f ms (loading and unloading the libraries)\n", mh - m0e);

    // Enter on the prompt until the process has gone, beside `git commit`
    // started afresh; the first recording creates the journal.
    std::vector<double> enter, git;
    enter_to_exit(fenwo_binary, home.env);
    for (int i = 0; i < runs; ++i) {
        enter.push_back(enter_to_exit(fenwo_binary, home.env));
        git.push_back(git_commit(home));
    }
    double me = median(enter), mg = median(git);
    std::printf("Enter to exit, recording one note into a journal without origin\n");
    std::printf("  fenwo              %8.3f ms\n", me);
    std::printf(
        "  git commit         %8.3f ms (start to exit, flushing as fenwo does; no prompt)\n", mg);
    std::printf("  ratio              %8.2fx\n", me / mg);

    // Keystrokes at random moments: first at a typist's pace, where every key
    // finds the last frame older than 1/60 s and is drawn at once; then
    // faster than 60 a second, where frames are held back to that rate.
    Session s(fenwo_binary, home.env);
    if (!s.read_until(0, has_help)) {
        std::fprintf(stderr, "fenwo: no first frame\n");
        return 1;
    }
    std::mt19937 rng(42);
    std::string typed;
    // Each series types at most 70 characters, so its line is never cut.
    auto keystrokes = [&](int min_us, int max_us) {
        std::uniform_int_distribution<int> gap_us(min_us, max_us);
        std::vector<double> latency;
        for (int i = 0; i < runs; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(gap_us(rng)));
            if (typed.size() == 70) {
                s.write_key("\x15");
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                typed.clear();
            }
            char c = char('a' + i % 26);
            typed += c;
            std::size_t from = s.output.size();
            auto t0 = Clock::now();
            s.write_key(std::string(1, c));
            const std::string want = "> " + typed;
            if (!s.read_until(from, [&](std::string_view out) {
                    return strip_escapes(std::string(out)).find(want) != std::string::npos;
                })) {
                std::fprintf(stderr, "fenwo: the frame with the key did not arrive\n");
                std::exit(1);
            }
            latency.push_back(ms(Clock::now() - t0));
        }
        std::printf("  median %8.3f ms  p90 %8.3f ms  max %8.3f ms\n", median(latency),
                    percentile(latency, 0.9), *std::max_element(latency.begin(), latency.end()));
    };
    std::printf(
        "keystroke to changed frame, %d keys 20 to 60 ms apart (target: median at most 1 ms)\n",
        runs);
    keystrokes(20000, 60000);
    // An empty line again (ctrl+u), so the next series stays within the width.
    s.write_key("\x15");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    typed.clear();
    std::printf(
        "keystroke to changed frame, %d keys 2 to 19 ms apart (frames held to 60 a second)\n",
        runs);
    keystrokes(2000, 19000);
    s.write_key("\x03");
    s.finish();
    return 0;
}
