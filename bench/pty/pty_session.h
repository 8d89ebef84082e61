// What the terminal benchmarks share: a fake user with a fresh home (the
// user database from libnss-wrapper), and a program running on the slave
// side of an 80x24 pseudo-terminal whose output is collected.
#pragma once

#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace benchpty {

using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Ends the benchmark with `what` on standard error.
[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// Runs `script` with the shell; its failure ends the benchmark.
inline void sh(const std::string& script) {
    if (std::system(script.c_str()) != 0) fail("failed: " + script);
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// Runs `body` in a forked child and returns what it returned. A benchmark's
// set-up and in-process pieces run this way, so that this process stays
// small: a program it starts inherits its resident set's high-water mark,
// which would show as that program's peak memory.
inline std::string in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out = body();
        ssize_t n = write(fds[1], out.data(), out.size());
        _exit(n == ssize_t(out.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "a benchmark step failed\n");
        std::exit(1);
    }
    return out;
}

// The text of terminal output without its escape sequences.
inline std::string strip_escapes(const std::string& s) {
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

// A user "ann" whose home is a fresh temporary directory, removed at the end.
struct Home {
    std::filesystem::path dir;
    std::vector<std::string> env;

    explicit Home(const std::string& nss_wrapper_library) {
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
            "LD_PRELOAD=" + nss_wrapper_library,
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
    std::filesystem::path journal() const { return dir / "home" / ".fenwo"; }
};

// A program running on the slave side of a fresh 80x24 pseudo-terminal.
struct Session {
    pid_t pid = -1;
    int master = -1;
    Clock::time_point started;
    std::string output;

    Session(const std::string& program, const std::vector<std::string>& env,
            const std::string& arg = "")
        : Session(std::vector<std::string>{program}, env, arg) {}

    // `command` is the program followed by its arguments; `arg`, when not
    // empty, one more.
    Session(std::vector<std::string> command, const std::vector<std::string>& env,
            const std::string& arg = "") {
        if (!arg.empty()) command.push_back(arg);
        std::vector<char*> envp;
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (auto& a : command) argv.push_back(a.data());
        argv.push_back(nullptr);
        winsize ws{24, 80, 0, 0};
        started = Clock::now();
        pid = forkpty(&master, nullptr, nullptr, &ws);
        if (pid < 0) {
            std::perror("forkpty");
            std::exit(1);
        }
        if (pid == 0) {
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }

    // Reads until `done` holds for the output read since `from`; false at
    // the end of the output or after `patience`.
    template <class Pred>
    bool read_until(std::size_t from, Pred done,
                    std::chrono::milliseconds patience = std::chrono::seconds(5)) {
        auto deadline = Clock::now() + patience;
        while (!done(std::string_view(output).substr(from))) {
            int left =
                int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                        .count());
            if (left <= 0) return false;
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) continue;
            char buf[65536];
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

    // Reads to the end and waits for the program; its exit status. The
    // program's peak memory (resident set's high-water mark) is in peak_kb.
    int finish() {
        char buf[65536];
        while (read(master, buf, sizeof buf) > 0) {
        }
        int status = 0;
        rusage use{};
        wait4(pid, &status, 0, &use);
        peak_kb = use.ru_maxrss;
        close(master);
        return status;
    }
    long peak_kb = 0;
};

}  // namespace benchpty
