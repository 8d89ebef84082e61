// tui
// The event loop: one queue of events fed by the key reader, the signal
// watcher and the command tasks, handled one at a time on the caller's
// thread, while a ticker draws the newest frame at most 60 times a second.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "tui/commands.h"
#include "tui/keys.h"
#include "tui/renderer.h"
#include "tui/terminal.h"
#include "tui/tui.h"

namespace tui::detail {

namespace {

constexpr auto kFrameInterval = std::chrono::microseconds(1'000'000 / 60);
// How long an ESC waits for the rest of a sequence before it counts as the
// Esc key on its own.
constexpr int kEscWaitMs = 40;

// The window size as the loop measured it; it also sets the cutting width.
// Update sees it as an ordinary WindowSizeMsg.
struct TerminalSizeMsg : WindowSizeMsg {
    using WindowSizeMsg::WindowSizeMsg;
};

// Shared by the loop and every task it started. Tasks may outlive the loop
// (a blink timer, a slow clipboard read): once closed, their events are dropped.
class EventQueue {
  public:
    void push(MsgPtr msg) {
        std::lock_guard lock(mu_);
        if (closed_) return;
        events_.push_back(std::move(msg));
        ready_.notify_one();
    }
    MsgPtr pop() {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return !events_.empty(); });
        MsgPtr msg = std::move(events_.front());
        events_.pop_front();
        return msg;
    }
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        events_.clear();
    }

  private:
    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<MsgPtr> events_;
    bool closed_ = false;
};

void start_task(const std::shared_ptr<EventQueue>& queue, const Cmd& cmd) {
    if (!cmd) return;
    if (const auto* b = cmd.target<BatchCmd>()) {
        for (const auto& c : b->cmds) start_task(queue, c);
        return;
    }
    // Detached: the loop never waits for a command at its end.
    std::thread([queue, cmd] {
        MsgPtr msg;
        try {
            msg = cmd();
        } catch (const std::exception& e) {
            msg = std::make_shared<const CommandFailedMsg>(std::string("command failed: ") +
                                                           e.what());
        } catch (...) {
            msg = std::make_shared<const CommandFailedMsg>("command failed");
        }
        if (msg) queue->push(std::move(msg));
    }).detach();
}

struct Terminal {
    int in = -1;
    int out = -1;
    bool in_tty = false;
    bool out_tty = false;
    posix::UniqueFd owned;  // /dev/tty, when the loop opened it
};

std::optional<std::string> open_terminal(const RunOptions& options, Terminal& t) {
    t.out = options.output_fd >= 0 ? options.output_fd : STDOUT_FILENO;
    t.out_tty = ::isatty(t.out) == 1;
    if (options.input_fd >= 0) {
        t.in = options.input_fd;
        t.in_tty = ::isatty(t.in) == 1;
        return std::nullopt;
    }
    if (::isatty(STDIN_FILENO) == 1) {
        t.in = STDIN_FILENO;
        t.in_tty = true;
        return std::nullopt;
    }
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::string("unable to open the terminal: ") + std::strerror(errno);
    t.owned = posix::UniqueFd(fd);
    t.in = fd;
    t.in_tty = true;
    return std::nullopt;
}

// The newest frame and the renderer, shared by the loop and the ticker.
struct Screen {
    std::mutex mu;
    Renderer renderer;
    std::string newest;
    int out = -1;

    // Only one thread draws at a time (the ticker, or the loop before and
    // after it), so the bytes can be written outside the lock.
    void draw() {
        std::string bytes;
        {
            std::lock_guard lock(mu);
            bytes = renderer.draw(newest);
        }
        posix::write_all(out, bytes);
    }
};

void push_size(EventQueue& queue, Screen& screen, int fd) {
    if (auto size = window_size(fd)) {
        {
            std::lock_guard lock(screen.mu);
            screen.renderer.resize(size->first, size->second);
        }
        queue.push(std::make_shared<const TerminalSizeMsg>(size->first, size->second));
    }
}

// Reads keys and signals until woken through `wake`.
void watch_input(const Terminal& term, int signal_fd, int wake_fd,
                 std::shared_ptr<EventQueue> queue, Screen& screen) {
    KeyDecoder decoder;
    bool input_open = true;
    auto push_keys = [&](std::vector<Key> keys) {
        for (auto& k : keys) queue->push(std::make_shared<const KeyMsg>(std::move(k)));
    };
    while (true) {
        pollfd fds[3] = {
            {wake_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}, {input_open ? term.in : -1, POLLIN, 0}};
        int n = ::poll(fds, 3, decoder.pending() ? kEscWaitMs : -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (n == 0) {
            push_keys(decoder.flush());
            continue;
        }
        if (fds[0].revents != 0) return;
        if (fds[1].revents & POLLIN) {
            unsigned char sigs[64];
            ssize_t got = ::read(signal_fd, sigs, sizeof sigs);
            for (ssize_t i = 0; i < got; ++i) {
                if (sigs[i] == SIGWINCH) {
                    if (term.out_tty) push_size(*queue, screen, term.out);
                } else {
                    queue->push(std::make_shared<const QuitMsg>());
                }
            }
        }
        if (fds[2].revents != 0) {
            char buf[4096];
            ssize_t got = ::read(term.in, buf, sizeof buf);
            if (got > 0) {
                push_keys(decoder.feed(std::string_view(buf, static_cast<std::size_t>(got))));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                // End of input. A terminal that hangs up never comes back, so
                // the loop ends; a pipe that ends just has no more keys.
                input_open = false;
                push_keys(decoder.flush());
                if (term.in_tty) queue->push(std::make_shared<const QuitMsg>());
            }
        }
    }
}

// The key reader and the ticker; stopped and joined on every way out.
class Workers {
  public:
    explicit Workers(posix::Pipe wake) : wake_(std::move(wake)) {}
    ~Workers() { stop(); }

    void start(const Terminal& term, int signal_fd, std::shared_ptr<EventQueue> queue,
               Screen& screen) {
        input_ = std::thread(watch_input, std::cref(term), signal_fd, wake_.read.get(),
                             std::move(queue), std::ref(screen));
        ticker_ = std::thread([this, &screen] {
            auto next = std::chrono::steady_clock::now();
            while (true) {
                // A ticker that fell behind (a slow terminal) skips the missed ticks.
                next = std::max(next + kFrameInterval, std::chrono::steady_clock::now());
                {
                    std::unique_lock lock(mu_);
                    if (stop_cv_.wait_until(lock, next, [&] { return stopping_; })) return;
                }
                screen.draw();
            }
        });
    }

    void stop() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        stop_cv_.notify_all();
        char byte = 0;
        [[maybe_unused]] auto n = ::write(wake_.write.get(), &byte, 1);
        if (ticker_.joinable()) ticker_.join();
        if (input_.joinable()) input_.join();
    }

  private:
    posix::Pipe wake_;
    std::thread input_;
    std::thread ticker_;
    std::mutex mu_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
};

// Puts the cursor back when the loop leaves without its proper end.
struct CursorGuard {
    int fd;
    bool armed = true;
    ~CursorGuard() {
        // Column 0, erase the line (EL 2), show the cursor (DECTCEM set).
        if (armed) posix::write_all(fd, "\r\x1b[2K\x1b[?25h");
    }
};

struct QueueCloser {
    std::shared_ptr<EventQueue> queue;
    ~QueueCloser() { queue->close(); }
};

}  // namespace

std::optional<std::string> run_program(Program& program, const RunOptions& options) {
    Terminal term;
    if (auto failure = open_terminal(options, term)) return failure;
    SignalWatch signals;
    if (auto failure = signals.start()) return failure;
    RawMode raw;
    if (term.in_tty) {
        if (auto failure = raw.enter(term.in)) return failure;
    }
    auto wake = posix::make_pipe(true);
    if (!wake) return std::string("unable to start the event loop: ") + std::strerror(errno);

    auto queue = std::make_shared<EventQueue>();
    QueueCloser closer{queue};
    Screen screen;
    screen.out = term.out;
    posix::write_all(term.out, kHideCursor);
    CursorGuard cursor{term.out};
    Workers workers(std::move(*wake));
    try {
        Cmd init = program.init();
        if (term.out_tty) push_size(*queue, screen, term.out);
        screen.newest = program.view();
        screen.draw();
        start_task(queue, init);
        workers.start(term, signals.fd(), queue, screen);

        while (true) {
            MsgPtr msg = queue->pop();
            if (dynamic_cast<const QuitMsg*>(msg.get())) break;
            if (const auto* b = dynamic_cast<const BatchMsg*>(msg.get())) {
                for (const auto& c : b->cmds) start_task(queue, c);
                continue;
            }
            Cmd cmd = program.update(msg);
            std::string frame = program.view();
            {
                std::lock_guard lock(screen.mu);
                screen.newest = std::move(frame);
            }
            start_task(queue, cmd);
        }

        workers.stop();
        std::string frame = program.view();
        posix::write_all(term.out, screen.renderer.finish(frame));
        cursor.armed = false;
    } catch (const std::exception& e) {
        return std::string("the event loop failed: ") + e.what();
    } catch (...) {
        return std::string("the event loop failed");
    }
    return std::nullopt;
}

}  // namespace tui::detail
