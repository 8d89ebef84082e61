// A small Elm-style terminal program runner: a model's Init/Update/View driven by
// events (keys, finished commands, signals, window size), drawn inline on the
// terminal at most 60 times a second. Knows nothing of the program it runs.
#pragma once

#include <chrono>
#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tui/key.h"

namespace tui {

// Events. Every event is a Msg; a program defines its own by deriving from it.
struct Msg {
    virtual ~Msg() = default;
};
using MsgPtr = std::shared_ptr<const Msg>;

// An event that is itself an error value (offers an error text).
struct ErrorMsg : Msg {
    virtual std::string error() const = 0;
};

// A command: a deferred action run as a concurrent task beside the loop. An
// empty Cmd is "no command"; a Cmd that returns nullptr yields no event. A Cmd
// that throws yields an ErrorMsg ("command failed: ...") instead. Commands
// still running when the loop ends are not waited for; their events are dropped.
// The runtime's own commands (batch, after, send, quit) need no task: the
// loop queues their events itself.
using Cmd = std::function<MsgPtr()>;

// Runs each non-empty command as its own task; empty when all are empty.
Cmd batch(std::vector<Cmd> cmds);
// Ends the loop when its event arrives; that event never reaches Update.
Cmd quit();

// A timer: once `delay` has passed, `fire` yields the event. The loop keeps
// its timers itself, so no thread waits for them, and runs `fire` on its own
// thread: it must not block. A timer with the same non-null `owner` as one
// still pending replaces it. Run as an ordinary command, it sleeps and fires.
Cmd after(std::chrono::steady_clock::duration delay, std::function<MsgPtr()> fire,
          const void* owner = nullptr);

namespace detail {
// The callable inside a Cmd made by send() or quit(): the loop queues its
// event at once, with no task to run.
struct SendCmd {
    MsgPtr msg;
    MsgPtr operator()() const { return msg; }
};
}  // namespace detail

// Wraps an already computed event into a command.
template <class M, class... A>
Cmd send(A&&... args) {
    return detail::SendCmd{std::make_shared<const M>(std::forward<A>(args)...)};
}

struct KeyMsg : Msg {
    Key key;
    explicit KeyMsg(Key k) : key(std::move(k)) {}
};

// The terminal's columns and rows: at the start and after every resize, when
// the output is a terminal.
struct WindowSizeMsg : Msg {
    int width = 0;
    int height = 0;
    WindowSizeMsg(int w, int h) : width(w), height(h) {}
};

// What run() asks of a model: a value type, copied through the loop.
template <class M>
concept Model = std::copyable<M> && requires(const M m, const MsgPtr& msg) {
    { m.Init() } -> std::convertible_to<Cmd>;
    { m.Update(msg) } -> std::convertible_to<std::pair<M, Cmd>>;
    { m.View() } -> std::convertible_to<std::string>;
};

// Where run() reads keys and draws. -1 means the process's own: keys from
// standard input, or from the controlling terminal (/dev/tty) when standard
// input is no terminal; frames on standard output. An input that is no
// terminal is read as it is, without raw mode (for tests over pipes).
struct RunOptions {
    int input_fd = -1;
    int output_fd = -1;
};

// Marks, for its lifetime, a step that may be abandoned (one that waits on
// the network, or only reads): meanwhile the key ctrl+c (without Alt), a
// first quit signal (SIGINT, SIGTERM, SIGHUP) and a terminal whose input
// ends or fails (it hung up) end the process at once instead of waiting in
// the queue. The terminal is left as the loop's own end leaves it (the frame
// on screen drawn, its last line erased, the cursor shown, the input mode
// restored), files registered with posix::RemoveOnAbruptExit are removed,
// and the process exits with `exit_status`; events not yet handled are
// dropped. A ctrl+c or quit signal
// already waiting when the span opens ends it the same way. Made on the
// loop's thread, inside Update; outside run() it changes nothing. Never
// around a step that must not stop half-way (a write of the user's data).
class Abandonable {
  public:
    explicit Abandonable(int exit_status);
    ~Abandonable();
    Abandonable(const Abandonable&) = delete;
    Abandonable& operator=(const Abandonable&) = delete;
};

namespace detail {
// The model behind run(), with its type erased so the loop lives in a .cpp file.
class Program {
  public:
    virtual ~Program() = default;
    virtual Cmd init() = 0;
    virtual Cmd update(const MsgPtr& msg) = 0;  // keeps Update's returned state
    virtual std::string view() = 0;
};
// Runs the loop to its end; the failure text when it could not run.
std::optional<std::string> run_program(Program& program, const RunOptions& options,
                                       const std::function<void()>& on_first_frame = {});
}  // namespace detail

// Runs the event loop: Init once, the first frame, then every event through
// Update, one at a time, until the quit event, SIGINT, SIGTERM, SIGHUP or a
// terminal that hangs up.
// Returns the final state, or the failure text ("unable to open the terminal:
// ..."). The terminal is restored on every way out. `on_first_frame`, when
// given, is called on the loop's thread once the first frame is on the
// terminal, before any event: for work that must not delay that frame.
template <Model M>
std::expected<M, std::string> run(M initial, const RunOptions& options = {},
                                  const std::function<void()>& on_first_frame = {}) {
    struct Erased final : detail::Program {
        M model;
        explicit Erased(M m) : model(std::move(m)) {}
        Cmd init() override { return model.Init(); }
        Cmd update(const MsgPtr& msg) override {
            // The loop owns its state, so it hands it over rather than copy it
            // (for a model that offers an rvalue Update).
            std::pair<M, Cmd> next = std::move(model).Update(msg);
            model = std::move(next.first);
            return std::move(next.second);
        }
        std::string view() override { return model.View(); }
    };
    Erased program(std::move(initial));
    if (auto failure = detail::run_program(program, options, on_first_frame))
        return std::unexpected(std::move(*failure));
    return std::move(program.model);
}

}  // namespace tui
