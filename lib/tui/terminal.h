// tui
// The operating-system side of the runtime: file descriptors, raw mode, the
// window size and the signals the loop listens to. Each is save / change /
// restore, undone by its destructor.
#pragma once

#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "posix/posix.h"

#include <termios.h>

namespace tui {

// Raw mode on a terminal: the original settings are kept and put back exactly.
class RawMode {
  public:
    RawMode() = default;
    ~RawMode() { restore(); }
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;

    // The failure text when the terminal's mode cannot be read or set.
    std::optional<std::string> enter(int fd);
    void restore();

  private:
    int fd_ = -1;
    termios saved_{};
};

// Columns and rows of the terminal on `fd`, when it is one that knows them.
std::optional<std::pair<int, int>> window_size(int fd);

// Catches SIGINT, SIGTERM, SIGHUP and SIGWINCH while it lives: each arrival
// writes the signal's number as one byte to a pipe the loop reads. SIGPIPE is
// ignored meanwhile, so output to a closed pipe cannot kill the process with
// the terminal still in raw mode. The previous handlers come back on
// destruction. One at a time per process.
class SignalWatch {
  public:
    SignalWatch() = default;
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    std::optional<std::string> start();
    int fd() const { return pipe_.read.get(); }

  private:
    posix::Pipe pipe_;
    bool started_ = false;
    struct sigaction saved_[4]{};
    struct sigaction saved_pipe_ {};
};

inline constexpr int kWatchedSignals[4] = {SIGINT, SIGTERM, SIGHUP, SIGWINCH};

}  // namespace tui
