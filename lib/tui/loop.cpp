// tui
// The event loop: one queue of events fed by the key reader, the signal
// watcher and the command tasks, handled one at a time on the caller's
// thread, which also keeps the timers; a painter thread draws the newest
// frame, at once when the last one is at least 1/60 s old, else at that
// moment.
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

using Clock = std::chrono::steady_clock;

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
// (a slow clipboard read): once closed, their events are dropped.
class EventQueue {
  public:
    void push(MsgPtr msg) {
        std::lock_guard lock(mu_);
        if (closed_) return;
        events_.push_back(std::move(msg));
        ready_.notify_one();
    }
    void push_all(std::vector<MsgPtr>& msgs) {
        if (msgs.empty()) return;
        std::lock_guard lock(mu_);
        if (closed_) return;
        for (auto& m : msgs) events_.push_back(std::move(m));
        ready_.notify_one();
    }
    // Moves every queued event to the end of `out`, waiting for one at most
    // until `deadline` (none: no limit); nothing moves when the deadline came
    // first. The loop takes a burst of keys with one lock, not one per key.
    void take_all(std::deque<MsgPtr>& out, std::optional<Clock::time_point> deadline) {
        std::unique_lock lock(mu_);
        auto ready = [&] { return !events_.empty(); };
        if (!deadline)
            ready_.wait(lock, ready);
        else if (!ready_.wait_until(lock, *deadline, ready))
            return;
        if (out.empty())
            out.swap(events_);
        else
            for (auto& m : events_) out.push_back(std::move(m));
        events_.clear();
    }
    // Whether a key is next in line: a burst of keys is drawn once, after
    // its last key.
    bool key_is_next() {
        std::lock_guard lock(mu_);
        return !events_.empty() && dynamic_cast<const KeyMsg*>(events_.front().get());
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

// The loop's timers, touched only by the loop's thread. A handful at most
// (one per owner, such as a widget's blink), so a plain vector does.
class Timers {
  public:
    void add(TimerCmd t, Clock::time_point now) {
        Timer timer{now + t.delay, std::move(t)};
        if (timer.cmd.owner) {
            for (Timer& pending : timers_) {
                if (pending.cmd.owner == timer.cmd.owner) {
                    pending = std::move(timer);
                    return;
                }
            }
        }
        timers_.push_back(std::move(timer));
    }
    std::optional<Clock::time_point> next() const {
        std::optional<Clock::time_point> first;
        for (const Timer& t : timers_)
            if (!first || t.due < *first) first = t.due;
        return first;
    }
    // Takes the timers that are due, earliest first.
    std::vector<TimerCmd> due(Clock::time_point now) {
        std::vector<Timer> ready;
        for (auto it = timers_.begin(); it != timers_.end();) {
            if (it->due <= now) {
                ready.push_back(std::move(*it));
                it = timers_.erase(it);
            } else {
                ++it;
            }
        }
        std::stable_sort(ready.begin(), ready.end(),
                         [](const Timer& a, const Timer& b) { return a.due < b.due; });
        std::vector<TimerCmd> out;
        for (Timer& t : ready) out.push_back(std::move(t.cmd));
        return out;
    }

  private:
    struct Timer {
        Clock::time_point due;
        TimerCmd cmd;
    };
    std::vector<Timer> timers_;
};

MsgPtr run_command(const Cmd& cmd) {
    try {
        return cmd();
    } catch (const std::exception& e) {
        return std::make_shared<const CommandFailedMsg>(std::string("command failed: ") + e.what());
    } catch (...) {
        return std::make_shared<const CommandFailedMsg>("command failed");
    }
}

void start_task(const std::shared_ptr<EventQueue>& queue, Timers& timers, Cmd cmd,
                Clock::time_point now = Clock::now()) {
    if (!cmd) return;
    if (auto* b = cmd.target<BatchCmd>()) {
        for (auto& c : b->cmds) start_task(queue, timers, std::move(c), now);
        return;
    }
    if (auto* t = cmd.target<TimerCmd>()) {
        timers.add(std::move(*t), now);
        return;
    }
    if (auto* s = cmd.target<SendCmd>()) {
        queue->push(std::move(s->msg));
        return;
    }
    // Detached: the loop never waits for a command at its end.
    std::thread([queue, cmd = std::move(cmd)] {
        if (MsgPtr msg = run_command(cmd)) queue->push(std::move(msg));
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

// Draws the newest frame on its own thread, so that a frame taken before a
// step that blocks the loop (an upload, say) is on screen while it runs. A
// frame is drawn at once when the last drawing is at least kFrameInterval old,
// otherwise when it is: bursts come to at most 60 frames a second.
class Painter {
  public:
    explicit Painter(int out) : out_(out) {}
    ~Painter() { stop(); }

    // Draws `frame` right away, on the caller's thread (the first frame).
    void draw_now(std::string frame) {
        std::lock_guard lock(mu_);
        newest_ = std::move(frame);
        dirty_ = true;
        draw_locked();
    }
    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void submit(std::string frame) {
        {
            std::lock_guard lock(mu_);
            newest_ = std::move(frame);
            dirty_ = true;
        }
        wake_.notify_one();
    }
    void resize(int width, int height) {
        {
            std::lock_guard lock(mu_);
            renderer_.resize(width, height);
            dirty_ = true;
        }
        wake_.notify_one();
    }
    // Tells the thread to stop; stop() then waits for it.
    void ask_to_stop() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        wake_.notify_one();
    }
    void stop() {
        ask_to_stop();
        if (thread_.joinable()) thread_.join();
    }
    // The earliest moment the next frame can be drawn.
    Clock::time_point next_draw() {
        std::lock_guard lock(mu_);
        return last_ + kFrameInterval;
    }
    // After stop(): the bytes that end the drawing with `frame`.
    void finish(const std::string& frame) {
        std::lock_guard lock(mu_);
        std::lock_guard writing(write_mu_);
        posix::write_all(out_, renderer_.finish(frame));
    }
    // From any thread, for a process about to end while the loop is busy:
    // ends the drawing with the newest frame as finish() would, after a
    // frame being written, and nothing is drawn after it.
    void abandon() {
        std::lock_guard lock(mu_);
        stopping_ = true;
        std::lock_guard writing(write_mu_);
        posix::write_all(out_, renderer_.finish(newest_));
    }

  private:
    void run() {
        std::unique_lock lock(mu_);
        while (true) {
            wake_.wait(lock, [&] { return stopping_ || dirty_; });
            if (stopping_) return;
            auto due = last_ + kFrameInterval;
            if (Clock::now() < due && wake_.wait_until(lock, due, [&] { return stopping_; }))
                return;
            std::string bytes = render_locked();
            // Written outside the lock: a terminal that is slow to take its
            // output must not hold up the loop handing over the next frame.
            // Only this thread draws while the loop runs, but abandon() may
            // end the drawing from another: the frame rendered is written
            // first.
            std::unique_lock writing(write_mu_);
            lock.unlock();
            posix::write_all(out_, bytes);
            writing.unlock();
            lock.lock();
        }
    }
    void draw_locked() {
        std::lock_guard writing(write_mu_);
        posix::write_all(out_, render_locked());
    }
    std::string render_locked() {
        dirty_ = false;
        last_ = Clock::now();
        return renderer_.draw(newest_);
    }

    int out_;
    std::mutex mu_;
    std::mutex write_mu_;  // held while bytes go out; taken after mu_
    std::condition_variable wake_;
    Renderer renderer_;
    std::string newest_;
    bool dirty_ = false;
    bool stopping_ = false;
    Clock::time_point last_{};
    std::thread thread_;
};

// A quit signal's event; told apart from quit() for the count below.
struct SignalQuitMsg : QuitMsg {};

bool is_ctrl_c(const Key& k) {
    return k.type == Key::Type::CtrlC && !k.alt;
}

// The spans of Abandonable and what ending the process from one needs;
// shared by the loop's thread, which opens and closes spans, and the key
// reader, which ends the process.
struct Abandon {
    std::mutex mu;
    Painter* painter = nullptr;  // while a loop runs
    int spans = 0;
    int exit_status = 0;
    // ctrl+c keys and quit signals queued and not yet taken by the loop.
    int unhandled = 0;
};
Abandon g_abandon;

[[noreturn]] void leave_locked() {
    g_abandon.painter->abandon();
    posix::remove_files_on_abrupt_exit();
    restore_mode_for_exit();
    ::_exit(g_abandon.exit_status);
}

// `n` ctrl+c keys or quit signals read: within a span the process ends now,
// otherwise they wait in the queue like any event.
void note_quits(int n) {
    std::lock_guard lock(g_abandon.mu);
    if (g_abandon.spans > 0 && g_abandon.painter) leave_locked();
    g_abandon.unhandled += n;
}

// The loop takes an event out of the queue.
void note_taken(const MsgPtr& msg) {
    const auto* key = dynamic_cast<const KeyMsg*>(msg.get());
    if ((key && is_ctrl_c(key->key)) || dynamic_cast<const SignalQuitMsg*>(msg.get())) {
        std::lock_guard lock(g_abandon.mu);
        --g_abandon.unhandled;
    }
}

// Makes the loop's painter known to the spans while the loop runs.
struct AbandonRegistration {
    explicit AbandonRegistration(Painter& painter) {
        std::lock_guard lock(g_abandon.mu);
        g_abandon.painter = &painter;
        g_abandon.unhandled = 0;
    }
    ~AbandonRegistration() {
        std::lock_guard lock(g_abandon.mu);
        g_abandon.painter = nullptr;
    }
};

void push_size(EventQueue& queue, Painter& painter, int fd) {
    if (auto size = window_size(fd)) {
        painter.resize(size->first, size->second);
        queue.push(std::make_shared<const TerminalSizeMsg>(size->first, size->second));
    }
}

// Reads keys and signals until woken through `wake`.
void watch_input(const Terminal& term, int signal_fd, int wake_fd,
                 std::shared_ptr<EventQueue> queue, Painter& painter) {
    KeyDecoder decoder;
    bool input_open = true;
    std::vector<MsgPtr> batch;
    auto push_keys = [&](std::vector<Key> keys) {
        if (int quits = int(std::count_if(keys.begin(), keys.end(), is_ctrl_c))) note_quits(quits);
        batch.clear();
        for (auto& k : keys) batch.push_back(std::make_shared<const KeyMsg>(std::move(k)));
        queue->push_all(batch);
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
                    if (term.out_tty) push_size(*queue, painter, term.out);
                } else {
                    note_quits(1);
                    queue->push(std::make_shared<const SignalQuitMsg>());
                }
            }
        }
        if (fds[2].revents != 0) {
            char buf[65536];
            ssize_t got = ::read(term.in, buf, sizeof buf);
            if (got > 0) {
                push_keys(decoder.feed(std::string_view(buf, static_cast<std::size_t>(got))));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                // End of input. A terminal that hangs up never comes back, so
                // the run ends as a quit signal ends it: at once from a step
                // that may be abandoned, else once the step is over. A pipe
                // that ends just has no more keys.
                input_open = false;
                push_keys(decoder.flush());
                if (term.in_tty) {
                    note_quits(1);
                    queue->push(std::make_shared<const SignalQuitMsg>());
                }
            }
        }
    }
}

// The key reader; stopped and joined on every way out.
class InputThread {
  public:
    explicit InputThread(posix::Pipe wake) : wake_(std::move(wake)) {}
    ~InputThread() { stop(); }
    void start(const Terminal& term, int signal_fd, std::shared_ptr<EventQueue> queue,
               Painter& painter) {
        thread_ = std::thread(watch_input, std::cref(term), signal_fd, wake_.read.get(),
                              std::move(queue), std::ref(painter));
    }
    // Tells the thread to stop; stop() then waits for it.
    void ask_to_stop() {
        char byte = 0;
        [[maybe_unused]] auto n = ::write(wake_.write.get(), &byte, 1);
    }
    void stop() {
        ask_to_stop();
        if (thread_.joinable()) thread_.join();
    }

  private:
    posix::Pipe wake_;
    std::thread thread_;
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

// The loop proper, once the first frame is drawn: every event through
// Update, one at a time, and the frames paced to the painter.
class Dispatcher {
  public:
    Dispatcher(Program& program, std::shared_ptr<EventQueue> queue, Timers& timers,
               Painter& painter)
        : program_(program), queue_(std::move(queue)), timers_(timers), painter_(painter) {}

    // Handles events until the quit event.
    void run() {
        while (true) {
            const auto now = Clock::now();
            // A timer's event arrives when it is due, behind what came before.
            for (const TimerCmd& t : timers_.due(now))
                if (MsgPtr fired = run_command(t.fire)) queue_->push(std::move(fired));
            // An owed frame is taken when it is due, even amid a long burst.
            if (view_due_ && now >= *view_due_) submit_owed();
            MsgPtr msg = next();
            if (!msg) continue;
            note_taken(msg);
            const bool key = is_key(msg);
            if (!key) {
                if (dynamic_cast<const QuitMsg*>(msg.get())) return;
                if (const auto* b = dynamic_cast<const BatchMsg*>(msg.get())) {
                    for (const auto& c : b->cmds) start_task(queue_, timers_, c, now);
                    continue;
                }
                // A step may block in this Update (an upload, say): the frame
                // owed to the keys before it goes to the painter first, so
                // that the screen shows it meanwhile.
                submit_owed();
            }
            Cmd cmd = program_.update(msg);
            pace_frame(key, now);
            start_task(queue_, timers_, std::move(cmd), now);
        }
    }

  private:
    static bool is_key(const MsgPtr& m) { return dynamic_cast<const KeyMsg*>(m.get()) != nullptr; }

    // The next event taken from the queue, in order; none when the next
    // timer or the owed frame fell due first.
    MsgPtr next() {
        if (pending_.empty()) {
            auto deadline = timers_.next();
            if (view_due_ && (!deadline || *view_due_ < *deadline)) deadline = view_due_;
            queue_->take_all(pending_, deadline);
            if (pending_.empty()) return nullptr;
        }
        MsgPtr msg = std::move(pending_.front());
        pending_.pop_front();
        return msg;
    }

    void submit_owed() {
        if (!view_due_) return;
        view_due_.reset();
        painter_.submit(program_.view());
    }

    // The frame is taken after every event, at once, so that the screen
    // shows it while the next step runs; keys are the one exception. A key
    // with more keys behind it, or one that comes before the painter may draw
    // again, leaves the frame for later, so a paste costs at most 60 frames a
    // second, not one per key.
    void pace_frame(bool key, Clock::time_point now) {
        const bool key_next = pending_.empty() ? queue_->key_is_next() : is_key(pending_.front());
        if (key && key_next) {
            if (!view_due_) view_due_ = now + kFrameInterval;
        } else if (key && !view_due_ && painter_.next_draw() > now) {
            view_due_ = painter_.next_draw();
        } else if (!key || !view_due_) {
            view_due_.reset();
            painter_.submit(program_.view());
        }
    }

    Program& program_;
    std::shared_ptr<EventQueue> queue_;
    Timers& timers_;
    Painter& painter_;
    // When the frame of the latest state is owed to the painter.
    std::optional<Clock::time_point> view_due_;
    // Events taken from the queue, not yet handled.
    std::deque<MsgPtr> pending_;
};

}  // namespace

std::optional<std::string> run_program(Program& program, const RunOptions& options,
                                       const std::function<void()>& on_first_frame) {
    Terminal term;
    if (auto failure = open_terminal(options, term)) return failure;
    SignalWatch signals;
    if (auto failure = signals.start(term.out)) return failure;
    RawMode raw;
    if (term.in_tty) {
        if (auto failure = raw.enter(term.in)) return failure;
    }
    auto wake = posix::make_pipe(true);
    if (!wake) return std::string("unable to start the event loop: ") + std::strerror(errno);

    auto queue = std::make_shared<EventQueue>();
    QueueCloser closer{queue};
    Timers timers;
    posix::write_all(term.out, kHideCursor);
    CursorGuard cursor{term.out};
    Painter painter(term.out);
    AbandonRegistration abandon(painter);
    InputThread input(std::move(*wake));
    try {
        Cmd init = program.init();
        if (term.out_tty) push_size(*queue, painter, term.out);
        painter.draw_now(program.view());
        if (on_first_frame) on_first_frame();
        start_task(queue, timers, std::move(init));
        painter.start();
        input.start(term, signals.fd(), queue, painter);
        Dispatcher(program, queue, timers, painter).run();
        // Both told first, so that they end side by side.
        input.ask_to_stop();
        painter.ask_to_stop();
        input.stop();
        painter.stop();
        painter.finish(program.view());
        cursor.armed = false;
    } catch (const std::exception& e) {
        return std::string("the event loop failed: ") + e.what();
    } catch (...) {
        return std::string("the event loop failed");
    }
    return std::nullopt;
}

}  // namespace tui::detail

namespace tui {

Abandonable::Abandonable(int exit_status) {
    std::lock_guard lock(detail::g_abandon.mu);
    ++detail::g_abandon.spans;
    detail::g_abandon.exit_status = exit_status;
    if (detail::g_abandon.painter && detail::g_abandon.unhandled > 0) detail::leave_locked();
}

Abandonable::~Abandonable() {
    std::lock_guard lock(detail::g_abandon.mu);
    --detail::g_abandon.spans;
}

}  // namespace tui
