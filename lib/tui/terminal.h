// tui
// The operating-system side of the runtime: raw mode, the window size and the
// signals the loop listens to. Each is save / change / restore, undone by its
// destructor; a signal that ends the process abruptly still restores the
// terminal from its handler.
#pragma once

#include <csignal>
#include <optional>
#include <string>
#include <utility>

#include <termios.h>

#include "posix/posix.h"

namespace tui {

// Raw mode on a terminal: the original settings are kept and put back
// exactly, by restore(), by the destructor, or by a handler of a signal that
// ends the process (see SignalWatch).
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

// Puts back the input mode of the terminal that RawMode changed, for a
// process about to end without unwinding. Async-signal-safe.
void restore_mode_for_exit();

// Columns and rows of the terminal on `fd`, when it is one that knows them.
std::optional<std::pair<int, int>> window_size(int fd);

// Catches the signals the loop cares about while it lives; the previous
// handlers come back on destruction. One at a time per process.
//  - SIGINT, SIGTERM, SIGHUP and SIGWINCH: each arrival writes the signal's
//    number as one byte to a pipe the loop reads (during a step marked
//    Abandonable the loop's reader then ends the process). A second of the
//    first three while the loop has not yet ended (a step that blocks holds
//    the first one in the queue) ends the process at once: the terminal is
//    restored (mode, cursor, last line), registered files are removed, and
//    the signal's own action follows.
//  - SIGQUIT and the crash signals (SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL,
//    SIGTRAP, SIGSYS): the terminal's mode and cursor are restored, then the
//    previous handler (the default action, usually) takes the signal.
//  - SIGPIPE is ignored, so output to a closed pipe cannot kill the process
//    with the terminal still in raw mode.
class SignalWatch {
  public:
    SignalWatch() = default;
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // `out`: where the cursor is shown again when a signal ends the process.
    std::optional<std::string> start(int out);
    int fd() const { return pipe_.read.get(); }

  private:
    posix::Pipe pipe_;
    bool started_ = false;
};

}  // namespace tui
