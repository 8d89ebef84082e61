// How fast the prompt is ready, and how fast it answers a key, measured in a
// pseudo-terminal as a user would see it:
//  - start-up: from fork+exec to the arrival of the first complete frame (the
//    key-help line), median of 50 runs, beside a program that prints that
//    line and nothing else;
//  - keystroke: from writing a key to the terminal until the frame showing
//    it arrives, median of 50 keys, at a typist's pace and faster.
// Usage: bench_startup [runs]
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

namespace {

using Clock = std::chrono::steady_clock;
const std::string kHelp = "enter: submit | ctrl+c: quit";

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// The text of terminal output without its escape sequences.
std::string strip_escapes(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\x1b') {
            out += s[i];
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == '[') {
            i += 2;
            while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E)) ++i;
        } else {
            ++i;
        }
    }
    return out;
}

struct Home {
    std::filesystem::path dir;
    std::vector<std::string> env;

    Home() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "fenwo-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        dir = tmpl;
        std::filesystem::create_directories(dir / "home");
        std::ofstream(dir / "passwd") << "ann:x:" << getuid() << ":" << getgid()
                                      << ":Ann:" << (dir / "home").string() << ":/bin/sh\n";
        std::ofstream(dir / "group") << "users:x:" << getgid() << ":\n";
        env = {
            "PATH=/usr/bin:/bin",
            std::string("LD_PRELOAD=") + NSS_WRAPPER_LIBRARY,
            "NSS_WRAPPER_PASSWD=" + (dir / "passwd").string(),
            "NSS_WRAPPER_GROUP=" + (dir / "group").string(),
            "NSS_WRAPPER_HOSTNAME=box",
            "HOME=" + (dir / "home").string(),
            "USER=ann",
            "TERM=xterm-256color",
            "TZ=UTC",
        };
    }
    ~Home() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// A program running on the slave side of a fresh 80x24 pseudo-terminal.
struct Session {
    pid_t pid = -1;
    int master = -1;
    Clock::time_point started;
    std::string output;

    Session(const std::string& program, const std::vector<std::string>& env,
            const std::string& arg = "") {
        std::vector<char*> envp;
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(program.c_str()),
                        arg.empty() ? nullptr : const_cast<char*>(arg.c_str()), nullptr};
        winsize ws{24, 80, 0, 0};
        started = Clock::now();
        pid = forkpty(&master, nullptr, nullptr, &ws);
        if (pid < 0) {
            std::perror("forkpty");
            std::exit(1);
        }
        if (pid == 0) {
            execve(argv[0], argv, envp.data());
            _exit(127);
        }
    }

    // Reads until `done` holds for the output read since `from`; false at
    // the end of the output or after 5 s.
    template <class Pred>
    bool read_until(std::size_t from, Pred done) {
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!done(output.substr(from))) {
            int left =
                int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                        .count());
            if (left <= 0) return false;
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) continue;
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) return false;  // EIO: the slave side is closed
            output.append(buf, std::size_t(n));
        }
        return true;
    }

    void write_key(const std::string& bytes) {
        if (write(master, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
            std::perror("write");
    }

    int finish() {
        char buf[4096];
        while (read(master, buf, sizeof buf) > 0) {
        }
        int status = 0;
        waitpid(pid, &status, 0);
        close(master);
        return status;
    }
};

bool has_help(const std::string& s) {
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
    s.read_until(0, [](const std::string&) { return false; });
    double t = ms(Clock::now() - s.started);
    s.finish();
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    Home home;

    // Interleaved, so that a change in the machine's load hits both alike.
    std::vector<double> fenwo, floor, help, floor_end;
    start_once(FENWO_BINARY, home.env, true);  // warm the page cache
    start_once(FLOOR_BINARY, home.env, false);
    for (int i = 0; i < runs; ++i) {
        fenwo.push_back(start_once(FENWO_BINARY, home.env, true));
        floor.push_back(start_once(FLOOR_BINARY, home.env, false));
        help.push_back(run_to_end(FENWO_BINARY, "-h", home.env));
        floor_end.push_back(run_to_end(FLOOR_BINARY, "", home.env));
    }
    double mf = median(fenwo), m0 = median(floor);
    std::printf("start-up to first frame, median of %d runs in an 80x24 pseudo-terminal\n", runs);
    std::printf("  fenwo              %8.3f ms\n", mf);
    std::printf("  print-a-line floor %8.3f ms\n", m0);
    std::printf("  difference         %8.3f ms (target: at most 2 ms)  ratio %.2fx\n", mf - m0,
                mf / m0);
    // Where the difference lies: `fenwo -h` loads the program with all its
    // libraries and prints, without a terminal or a prompt.
    double mh = median(help), m0e = median(floor_end);
    std::printf("from start to exit, same harness\n");
    std::printf("  fenwo -h           %8.3f ms\n", mh);
    std::printf("  print-a-line floor %8.3f ms\n", m0e);
    std::printf("  difference         %8.3f ms (loading and unloading the libraries)\n", mh - m0e);

    // Keystrokes at random moments: first at a typist's pace, where every key
    // finds the last frame older than 1/60 s and is drawn at once; then
    // faster than 60 a second, where frames are held back to that rate.
    Session s(FENWO_BINARY, home.env);
    if (!s.read_until(0, has_help)) {
        std::fprintf(stderr, "fenwo: no first frame\n");
        return 1;
    }
    std::mt19937 rng(42);
    std::string typed;
    auto keystrokes = [&](int min_us, int max_us) {
        std::uniform_int_distribution<int> gap_us(min_us, max_us);
        std::vector<double> latency;
        for (int i = 0; i < runs; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(gap_us(rng)));
            char c = char('a' + i % 26);
            typed += c;
            std::size_t from = s.output.size();
            auto t0 = Clock::now();
            s.write_key(std::string(1, c));
            const std::string want = "> " + typed;
            if (!s.read_until(from, [&](const std::string& out) {
                    return strip_escapes(out).find(want) != std::string::npos;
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
    std::printf(
        "keystroke to changed frame, %d keys 2 to 19 ms apart (frames held to 60 a second)\n",
        runs);
    keystrokes(2000, 19000);
    s.write_key("\x03");
    s.finish();
    return 0;
}
