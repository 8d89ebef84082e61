// The private tmux server of the end-to-end tests.
#include "tmux.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support.h"

namespace e2e {

Tmux::Tmux(int width, int height, const std::string& home) {
    // The process id keeps test programs running side by side on separate sockets, and the counter
    // does the same for several instances within one process.
    static std::atomic<int> serial{0};
    std::filesystem::create_directories(home);
    socket_ = "fenwo-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    const char* path = std::getenv("PATH");
    // Every tmux call runs with this map; TMUX_TMPDIR decides where the socket lies, so a call
    // without it would not find this server.
    env_ = {
        {"PATH", path ? path : "/usr/bin:/bin"},
        {"HOME", home},
        {"TERM", "xterm-256color"},
        {"TMUX_TMPDIR", home},
    };
    tmux({"new-session", "-d", "-x", std::to_string(width), "-y", std::to_string(height), "-s",
          "e2e", "env PS1='$ ' ENV= /bin/sh"});
    // Returns only once the prompt is drawn, so that a test's first keys reach a shell that is
    // ready.
    EXPECT_TRUE(wait_for([](const std::string& s) { return s.starts_with("$"); }));
}

Tmux::~Tmux() {
    tmux({"kill-server"});
}

std::string Tmux::tmux(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"tmux", "-L", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::Result r = testsupport::run(argv, env_);
    // `args` must not be empty, as its first word is read here. A failing kill-server is let pass,
    // so teardown adds no failure of its own.
    if (r.status != 0 && args.front() != "kill-server")
        ADD_FAILURE() << "tmux " << args.front() << ": status " << r.status << ": " << r.err;
    return r.out;
}

void Tmux::keys(const std::vector<std::string>& names) {
    std::vector<std::string> args{"send-keys", "-t", "e2e"};
    args.insert(args.end(), names.begin(), names.end());
    tmux(args);
}

void Tmux::hang_up() {
    tmux({"respawn-pane", "-k", "-t", "e2e", "/bin/sh"});
}

void Tmux::literal(const std::string& text) {
    // Without -l, a text such as "Enter" would be taken as the key of that name.
    tmux({"send-keys", "-t", "e2e", "-l", text});
}

std::string Tmux::screen(bool styles) {
    if (styles) return tmux({"capture-pane", "-p", "-e", "-t", "e2e"});
    return tmux({"capture-pane", "-p", "-t", "e2e"});
}

bool Tmux::cursor_shown() {
    return tmux({"display-message", "-p", "-t", "e2e", "#{cursor_flag}"}) == "1\n";
}

bool Tmux::wait_for(const std::function<bool(const std::string&)>& ready, bool styles,
                    std::chrono::milliseconds timeout) {
    // `last` is assigned before `ready` judges it, so after a timeout it holds the contents that
    // were turned down.
    return eventually([&] { return ready(last = screen(styles)); }, timeout);
}

bool Tmux::wait_for_text(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_for([&](const std::string& s) { return s.find(text) != std::string::npos; }, false,
                    timeout);
}

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Tested before the deadline, so even a zero timeout gives `ready` one call.
        if (ready()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<std::string> lines(const std::string& screen) {
    std::vector<std::string> out;
    std::istringstream in(screen);
    // "a\n\nb\n" gives "a", "" and "b": inner blank lines count, the final newline adds none.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace e2e
