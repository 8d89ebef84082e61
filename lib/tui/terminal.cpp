// tui
// Raw mode, window size and signals.
#include "tui/terminal.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <sys/ioctl.h>
#include <unistd.h>

namespace tui {

namespace {

std::string errno_text() {
    return std::strerror(errno);
}

// What a signal handler needs to put the terminal back, kept where it can be
// read without locks: the raw-mode terminal and its saved settings, and the
// output the frames go to.
std::atomic<int> g_raw_fd{-1};
termios g_raw_saved{};
std::atomic<int> g_out_fd{-1};

// The write end of the running SignalWatch's pipe; -1 when none runs.
std::atomic<int> g_signal_fd{-1};
// Quit signals received while the watch runs.
std::atomic<int> g_quits{0};

constexpr int kQuitSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kFatalSignals[] = {SIGQUIT, SIGABRT, SIGSEGV, SIGBUS,
                                 SIGFPE,  SIGILL,  SIGTRAP, SIGSYS};

struct Saved {
    int sig;
    struct sigaction action;
};
// The handlers in place before the watch started: quit signals and SIGWINCH,
// the fatal ones, and SIGPIPE.
Saved g_saved[std::size(kQuitSignals) + 1 + std::size(kFatalSignals) + 1];
std::size_t g_saved_count = 0;

void write_raw(int fd, const char* bytes) {
    if (fd >= 0) posix::write_all(fd, bytes);
}

// Async-signal-safe: tcsetattr, write and unlink only.
void restore_terminal(bool erase_last_line) {
    int fd = g_raw_fd.exchange(-1);
    if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_raw_saved);
    // Column 0 and erase the line (EL 2), as the loop's own end does; then show
    // the cursor (DECTCEM set).
    write_raw(g_out_fd.load(), erase_last_line ? "\r\x1b[2K\x1b[?25h" : "\x1b[?25h");
}

// Hands `sig` to the handler that was there before the watch, now, and so
// ends the process when that is the default action.
void pass_on(int sig) {
    for (std::size_t i = 0; i < g_saved_count; ++i)
        if (g_saved[i].sig == sig) ::sigaction(sig, &g_saved[i].action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
}

void on_signal(int sig) {
    int saved = errno;
    bool quit = sig != SIGWINCH;
    if (quit && g_quits.fetch_add(1) >= 1) {
        // The loop has not got to the first one: it is stuck in a step.
        posix::remove_files_on_abrupt_exit();
        restore_terminal(true);
        pass_on(sig);
        // A handler that ignores the signal takes us here: the loop goes on.
    }
    int fd = g_signal_fd.load();
    if (fd >= 0) {
        auto byte = static_cast<unsigned char>(sig);
        [[maybe_unused]] auto n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

void on_fatal_signal(int sig) {
    restore_terminal(false);
    pass_on(sig);
}

void install(int sig, void (*handler)(int), int flags) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    g_saved[g_saved_count].sig = sig;
    ::sigaction(sig, &sa, &g_saved[g_saved_count].action);
    ++g_saved_count;
}

}  // namespace

std::optional<std::string> RawMode::enter(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return "unable to read the terminal's mode: " + errno_text();
    saved_ = t;
    // No echo, no line editing, no signals from keys (ctrl+c is a key), no
    // translation of CR or flow control, 8-bit bytes, one byte at a time.
    t.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    // Known to the signal handlers before the mode changes.
    g_raw_saved = saved_;
    g_raw_fd.store(fd);
    // TCSADRAIN keeps keys typed ahead of the start.
    if (::tcsetattr(fd, TCSADRAIN, &t) != 0) {
        g_raw_fd.store(-1);
        return "unable to set the terminal's mode: " + errno_text();
    }
    fd_ = fd;
    return std::nullopt;
}

void RawMode::restore() {
    if (fd_ < 0) return;
    g_raw_fd.store(-1);
    ::tcsetattr(fd_, TCSADRAIN, &saved_);
    fd_ = -1;
}

void restore_mode_for_exit() {
    int fd = g_raw_fd.exchange(-1);
    // TCSADRAIN: after the last frame's bytes.
    if (fd >= 0) ::tcsetattr(fd, TCSADRAIN, &g_raw_saved);
}

std::optional<std::pair<int, int>> window_size(int fd) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
    return std::pair<int, int>(ws.ws_col, ws.ws_row);
}

std::optional<std::string> SignalWatch::start(int out) {
    auto p = posix::make_pipe(true);
    if (!p) return "unable to watch signals: " + errno_text();
    pipe_ = std::move(*p);
    int expected = -1;
    if (!g_signal_fd.compare_exchange_strong(expected, pipe_.write.get()))
        return std::string("unable to watch signals: another loop is running");
    g_quits.store(0);
    g_out_fd.store(out);
    g_saved_count = 0;
    for (int sig : kQuitSignals) install(sig, on_signal, SA_RESTART);
    install(SIGWINCH, on_signal, SA_RESTART);
    for (int sig : kFatalSignals) install(sig, on_fatal_signal, SA_RESETHAND);
    install(SIGPIPE, SIG_IGN, 0);
    started_ = true;
    return std::nullopt;
}

SignalWatch::~SignalWatch() {
    if (!started_) return;
    for (std::size_t i = g_saved_count; i-- > 0;)
        ::sigaction(g_saved[i].sig, &g_saved[i].action, nullptr);
    g_saved_count = 0;
    g_out_fd.store(-1);
    g_signal_fd.store(-1);
}

}  // namespace tui
