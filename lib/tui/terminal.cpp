// tui
// Raw mode, window size, signals and the small fd helpers behind them.
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "tui/terminal.h"

namespace tui {

namespace {

std::string errno_text() {
    return std::strerror(errno);
}

// The write end of the running SignalWatch's pipe; -1 when none runs.
std::atomic<int> g_signal_fd{-1};

void on_signal(int sig) {
    int saved = errno;
    int fd = g_signal_fd.load();
    if (fd >= 0) {
        auto byte = static_cast<unsigned char>(sig);
        [[maybe_unused]] auto n = ::write(fd, &byte, 1);
    }
    errno = saved;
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
    // TCSADRAIN keeps keys typed ahead of the start.
    if (::tcsetattr(fd, TCSADRAIN, &t) != 0)
        return "unable to set the terminal's mode: " + errno_text();
    fd_ = fd;
    return std::nullopt;
}

void RawMode::restore() {
    if (fd_ < 0) return;
    ::tcsetattr(fd_, TCSADRAIN, &saved_);
    fd_ = -1;
}

std::optional<std::pair<int, int>> window_size(int fd) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
    return std::pair<int, int>(ws.ws_col, ws.ws_row);
}

std::optional<std::string> SignalWatch::start() {
    auto p = posix::make_pipe(true);
    if (!p) return "unable to watch signals: " + errno_text();
    pipe_ = std::move(*p);
    int expected = -1;
    if (!g_signal_fd.compare_exchange_strong(expected, pipe_.write.get())) {
        return std::string("unable to watch signals: another loop is running");
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int i = 0; i < 4; ++i) ::sigaction(kWatchedSignals[i], &sa, &saved_[i]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &saved_pipe_);
    started_ = true;
    return std::nullopt;
}

SignalWatch::~SignalWatch() {
    if (!started_) return;
    for (int i = 0; i < 4; ++i) ::sigaction(kWatchedSignals[i], &saved_[i], nullptr);
    ::sigaction(SIGPIPE, &saved_pipe_, nullptr);
    g_signal_fd.store(-1);
}

}  // namespace tui
