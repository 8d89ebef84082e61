// The whole event loop on a pseudo-terminal: order of Init, frames and events,
// commands and batches, quit, signals, the window size, and the terminal's
// state afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "posix/posix.h"
#include "tui/tui.h"

namespace {

using namespace std::chrono_literals;
using Seen = std::vector<std::string>;

// How long a test waits for something that should happen at once before it
// gives up; only a guard against hanging, never a measure.
constexpr auto kPatience = 10s;

struct TextMsg : tui::Msg {
    std::string text;
    explicit TextMsg(std::string t) : text(std::move(t)) {}
};

std::string describe(const tui::MsgPtr& msg) {
    if (auto k = dynamic_cast<const tui::KeyMsg*>(msg.get())) return "key:" + k->key.name();
    if (auto w = dynamic_cast<const tui::WindowSizeMsg*>(msg.get())) {
        return "size:" + std::to_string(w->width) + "x" + std::to_string(w->height);
    }
    if (auto t = dynamic_cast<const TextMsg*>(msg.get())) return "msg:" + t->text;
    if (auto e = dynamic_cast<const tui::ErrorMsg*>(msg.get())) return "error:" + e->error();
    return "other";
}

// Calls of Init and View as they happen, across copies of the model.
struct Calls {
    std::mutex mu;
    Seen log;
    void add(std::string s) {
        std::lock_guard lock(mu);
        log.push_back(std::move(s));
    }
};

// A model that records every event it is given and reacts through `react`.
struct Probe {
    Seen seen;
    std::function<tui::Cmd()> init;
    std::function<tui::Cmd(const Probe&)> react;  // given the new state
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
    std::string extra_line;  // drawn below the two usual lines

    tui::Cmd Init() const {
        calls->add("init");
        return init ? init() : tui::Cmd{};
    }
    std::pair<Probe, tui::Cmd> Update(const tui::MsgPtr& msg) const {
        Probe next = *this;
        next.seen.push_back(describe(msg));
        if (next.seen.back() == "key:ctrl+c") return {next, tui::quit()};
        return {next, react ? react(next) : tui::Cmd{}};
    }
    std::string View() const {
        std::string v =
            "seen " + std::to_string(seen.size()) + "\n" + (seen.empty() ? "-" : seen.back());
        if (!extra_line.empty()) v += "\n" + extra_line;
        calls->add("view:" + v);
        return v;
    }
};

// A pseudo-terminal of 80x24; everything written to it is collected.
class Pty {
  public:
    Pty() {
        winsize ws{};
        ws.ws_col = 80;
        ws.ws_row = 24;
        if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0)
            throw std::runtime_error("openpty");
        reader_ = std::thread([this] { collect(); });
    }
    ~Pty() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    int slave() const { return slave_; }
    tui::RunOptions options() const { return {slave_, slave_}; }
    void type(const std::string& bytes) const {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void resize(int cols, int rows) const {
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(cols);
        ws.ws_row = static_cast<unsigned short>(rows);
        ::ioctl(master_, TIOCSWINSZ, &ws);
    }
    // Closes the terminal's other end, as when its window is closed.
    void hang_up() {
        stop_ = true;
        reader_.join();
        ::close(master_);
        master_ = -1;
    }
    std::string output() {
        std::lock_guard lock(mu_);
        return out_;
    }
    // The output without its CSI sequences.
    std::string plain() {
        std::string out = output(), text;
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (out[i] == '\x1b' && i + 1 < out.size() && out[i + 1] == '[') {
                i += 2;
                while (i < out.size() && !(out[i] >= 0x40 && out[i] <= 0x7E)) ++i;
                continue;
            }
            text += out[i];
        }
        return text;
    }
    // Waits until the output holds `text`, without CSI sequences unless `raw`.
    bool wait_for(const std::string& text, bool raw = false) {
        auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            if ((raw ? output() : plain()).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

  private:
    void collect() {
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) continue;
            std::lock_guard lock(mu_);
            out_.append(buf, static_cast<std::size_t>(n));
        }
    }
    int master_ = -1, slave_ = -1;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::string out_;
};

using Result = std::expected<Probe, std::string>;

// A loop running on its own thread. One that does not end fails the whole
// test binary rather than hanging it.
class Running {
  public:
    Running(Probe p, tui::RunOptions o)
        : f_(std::async(std::launch::async, [p = std::move(p), o] { return tui::run(p, o); })) {}
    ~Running() {
        if (f_.valid()) finish();
    }
    Result finish() {
        if (f_.wait_for(kPatience) != std::future_status::ready) {
            std::fprintf(stderr, "the event loop did not end\n");
            std::_Exit(1);
        }
        return f_.get();
    }

  private:
    std::future<Result> f_;
};

bool same_mode(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

termios mode_of(int fd) {
    termios t{};
    EXPECT_EQ(::tcgetattr(fd, &t), 0);
    return t;
}

TEST(Loop, InitThenFirstFrameThenEventsInOrder) {
    Pty pty;
    termios before = mode_of(pty.slave());
    Probe p;
    p.init = [] { return tui::send<TextMsg>("init"); };
    auto calls = p.calls;
    Running f(p, pty.options());

    ASSERT_TRUE(pty.wait_for("seen 2\r\nmsg:init"));  // the size, then Init's event
    termios during = mode_of(pty.slave());
    EXPECT_EQ(during.c_lflag & (ECHO | ICANON | ISIG), 0u);
    pty.type("a\xc3\xa9\x1b[1;3C\x1b\r\x03");
    auto r = f.finish();
    ASSERT_TRUE(r.has_value()) << r.error();

    EXPECT_EQ(r->seen, (Seen{"size:80x24", "msg:init", "key:a", "key:é", "key:alt+right",
                             "key:alt+enter", "key:ctrl+c"}));
    ASSERT_GE(calls->log.size(), 2u);
    EXPECT_EQ(calls->log[0], "init");
    EXPECT_EQ(calls->log[1], "view:seen 0\n-");
    EXPECT_EQ(std::count(calls->log.begin(), calls->log.end(), "init"), 1);

    EXPECT_TRUE(same_mode(mode_of(pty.slave()), before));
    ASSERT_TRUE(pty.wait_for("\x1b[?25h", true));
    std::string out = pty.output();
    EXPECT_EQ(out.rfind("\x1b[?25l", 0), 0u) << "the cursor is hidden first";
    // The end: the final frame, its last line erased, the cursor shown.
    EXPECT_NE(pty.plain().find("seen 7\r\nkey:ctrl+c"), std::string::npos);
    EXPECT_TRUE(out.ends_with("\r\x1b[2K\x1b[?25h")) << testing::PrintToString(out);
    EXPECT_EQ(out.find("\x1b[?1049h"), std::string::npos) << "no alternate screen";
}

// An ESC with nothing after it is the Esc key once the short wait is over,
// without waiting for the next key.
TEST(Loop, LoneEscArrivesOnItsOwn) {
    Pty pty;
    Running f(Probe{}, pty.options());
    ASSERT_TRUE(pty.wait_for("seen 1"));
    pty.type("\x1b");
    ASSERT_TRUE(pty.wait_for("seen 2\r\nkey:esc"));
    pty.type("\x03");
    auto r = f.finish();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->seen, (Seen{"size:80x24", "key:esc", "key:ctrl+c"}));
}

TEST(Loop, BatchRunsEachCommandAndNeverReachesUpdate) {
    Pty pty;
    Probe p;
    // The inner batch is run as an ordinary command, so it arrives as an event.
    p.init = [] {
        return tui::batch(
            {tui::send<TextMsg>("a"), tui::Cmd{}, [] {
                 return tui::batch({tui::send<TextMsg>("b"), tui::send<TextMsg>("c")})();
             }});
    };
    p.react = [](const Probe& s) { return s.seen.size() == 4 ? tui::quit() : tui::Cmd{}; };
    Running f(p, pty.options());
    auto r = f.finish();
    ASSERT_TRUE(r.has_value()) << r.error();
    Seen got = r->seen;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Seen{"msg:a", "msg:b", "msg:c", "size:80x24"}));
}

TEST(Loop, QuitEndsTheLoopWithoutReachingUpdate) {
    Pty pty;
    Probe p;
    p.init = [] { return tui::send<TextMsg>("step"); };
    p.react = [](const Probe& s) { return s.seen.back() == "msg:step" ? tui::quit() : tui::Cmd{}; };
    Running f(p, pty.options());
    auto r = f.finish();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->seen, (Seen{"size:80x24", "msg:step"}));
}

TEST(Loop, SlowCommandDoesNotDelayTheEnd) {
    Pty pty;
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto done = std::make_shared<std::atomic<bool>>(false);
    Probe p;
    p.init = [=] {
        return tui::batch({[=]() -> tui::MsgPtr {
                               released.wait();
                               done->store(true);
                               return std::make_shared<const TextMsg>("late");
                           },
                           tui::quit()});
    };
    Running f(p, pty.options());
    auto r = f.finish();  // returns while the slow command still waits
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(done->load());
    EXPECT_EQ(r->seen, Seen{"size:80x24"});
    // The late event has no loop to go to and is dropped.
    release->set_value();
    while (!done->load()) std::this_thread::sleep_for(1ms);
}

volatile std::sig_atomic_t g_previous_handler_ran = 0;
void previous_handler(int) {
    g_previous_handler_ran = 1;
}

TEST(Loop, SignalsEndTheLoopAndHandlersComeBack) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        struct sigaction mine {};
        mine.sa_handler = previous_handler;
        sigemptyset(&mine.sa_mask);
        struct sigaction old {};
        ASSERT_EQ(::sigaction(sig, &mine, &old), 0);

        Pty pty;
        termios before = mode_of(pty.slave());
        Running f(Probe{}, pty.options());
        ASSERT_TRUE(pty.wait_for("seen 1"));
        ::kill(::getpid(), sig);
        auto r = f.finish();
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->seen, Seen{"size:80x24"});
        EXPECT_TRUE(same_mode(mode_of(pty.slave()), before));
        EXPECT_EQ(g_previous_handler_ran, 0);

        struct sigaction now {};
        ::sigaction(sig, nullptr, &now);
        EXPECT_EQ(now.sa_handler, &previous_handler);
        ::sigaction(sig, &old, nullptr);
    }
}

TEST(Loop, TerminalHangUpEndsTheLoop) {
    Pty pty;
    Running f(Probe{}, pty.options());
    ASSERT_TRUE(pty.wait_for("seen 1"));
    pty.hang_up();
    auto r = f.finish();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->seen, Seen{"size:80x24"});
}

TEST(Loop, WindowSizeAtStartAndAfterResizeSetsTheCut) {
    Pty pty;
    Probe p;
    p.extra_line = std::string(90, 'x') + "END\nbottom";
    p.react = [](const Probe& s) {
        return s.seen.back() == "size:100x30" ? tui::quit() : tui::Cmd{};
    };
    Running f(p, pty.options());
    EXPECT_TRUE(pty.wait_for("size:80x24\r\n" + std::string(80, 'x') + "\r\nbottom"))
        << "cut at 80 columns";
    pty.resize(100, 30);
    ::kill(::getpid(), SIGWINCH);  // the pty is not our controlling terminal
    auto r = f.finish();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->seen, (Seen{"size:80x24", "size:100x30"}));
    EXPECT_TRUE(pty.wait_for(std::string(90, 'x') + "END\r\nbottom"));
}

TEST(Loop, ThrowingUpdateIsAFailureWithTheTerminalRestored) {
    Pty pty;
    termios before = mode_of(pty.slave());
    Probe p;
    p.react = [](const Probe& s) -> tui::Cmd {
        if (s.seen.back() == "key:x") throw std::runtime_error("boom");
        return {};
    };
    Running f(p, pty.options());
    ASSERT_TRUE(pty.wait_for("seen 1"));
    pty.type("x");
    auto r = f.finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "the event loop failed: boom");
    EXPECT_TRUE(same_mode(mode_of(pty.slave()), before));
    EXPECT_TRUE(pty.wait_for("\x1b[?25h", true));
}

TEST(Loop, ThrowingCommandBecomesAnErrorEvent) {
    Pty pty;
    Probe p;
    p.init = []() -> tui::Cmd {
        return []() -> tui::MsgPtr { throw std::runtime_error("no clipboard"); };
    };
    p.react = [](const Probe& s) { return s.seen.size() == 2 ? tui::quit() : tui::Cmd{}; };
    Running f(p, pty.options());
    auto r = f.finish();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->seen, (Seen{"size:80x24", "error:command failed: no clipboard"}));
}

TEST(Loop, KeysFromAPipeWithoutATerminal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int out = ::open("/dev/null", O_WRONLY);
    Probe p;
    p.react = [](const Probe& s) { return s.seen.back() == "key:q" ? tui::quit() : tui::Cmd{}; };
    Running f(p, {fds[0], out});
    ASSERT_EQ(::write(fds[1], "hi\x1b[Dq", 6), 6);
    auto r = f.finish();
    ASSERT_TRUE(r.has_value()) << r.error();
    // No terminal on the output: no window-size event.
    EXPECT_EQ(r->seen, (Seen{"key:h", "key:i", "key:left", "key:q"}));
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(out);
}

TEST(Loop, OutputToAClosedPipeDoesNotKillTheProcess) {
    Pty pty;
    termios before = mode_of(pty.slave());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    Probe p;
    p.react = [](const Probe& s) { return s.seen.back() == "key:q" ? tui::quit() : tui::Cmd{}; };
    Running f(p, {pty.slave(), fds[1]});
    // No frames to wait for: wait for raw mode instead.
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while ((mode_of(pty.slave()).c_lflag & ICANON) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    pty.type("q");
    auto r = f.finish();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->seen, Seen{"key:q"});
    EXPECT_TRUE(same_mode(mode_of(pty.slave()), before));
    struct sigaction now {};
    ::sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    ::close(fds[1]);
}

// Runs `child` in a new process without a controlling terminal and with
// standard input from /dev/null; returns what it wrote to the pipe it is given.
std::string in_child_without_terminal(const std::function<std::string()>& child, int& status) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(10);  // a hang ends the child, and the parent sees it
        ::setsid();
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        std::string text = child();
        [[maybe_unused]] auto n = ::write(fds[1], text.data(), text.size());
        std::_Exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, &status, 0);
    return text;
}

TEST(Loop, NoTerminalIsAFailure) {
    int status = -1;
    std::string text = in_child_without_terminal(
        [] {
            auto r = tui::run(Probe{});
            return r.has_value() ? std::string("ran") : r.error();
        },
        status);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(text.rfind("unable to open the terminal: ", 0), 0u) << text;
}

// Standard input is no terminal, so keys come from the controlling terminal.
TEST(Loop, KeysFromTheControllingTerminal) {
    int master = -1;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(10);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        Probe p;
        p.react = [](const Probe& s) {
            return s.seen.back() == "key:q" ? tui::quit() : tui::Cmd{};
        };
        auto r = tui::run(p);
        std::string text = r ? r->seen.back() : r.error();
        [[maybe_unused]] auto n = ::write(fds[1], text.data(), text.size());
        std::_Exit(0);
    }
    ::close(fds[1]);
    // Wait for the first frame, so the keys meet raw mode.
    std::string out;
    char buf[4096];
    while (out.find("seen") == std::string::npos) {
        ssize_t n = ::read(master, buf, sizeof buf);
        ASSERT_GT(n, 0);
        out.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(::write(master, "zq", 2), 2);
    // Reads the rest until the child is gone and the pty reports EIO.
    std::thread drain([master] {
        char rest[4096];
        while (::read(master, rest, sizeof rest) > 0) {
        }
    });
    std::string text;
    ssize_t n;
    char rbuf[256];
    while ((n = ::read(fds[0], rbuf, sizeof rbuf)) > 0)
        text.append(rbuf, static_cast<std::size_t>(n));
    int status = -1;
    ::waitpid(pid, &status, 0);
    drain.join();
    ::close(master);
    ::close(fds[0]);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(text, "key:q");
}

// Timers run on the loop's own thread, and a newer one with the same owner
// replaces the one pending.
TEST(Loop, TimersFireOnTheLoopThreadAndAnOwnerKeepsOnlyItsNewest) {
    Pty pty;
    static int owner;
    auto fired_on = std::make_shared<std::vector<std::thread::id>>();
    auto timer = [fired_on](std::string text, std::chrono::milliseconds delay, const void* who) {
        return tui::after(
            delay,
            [fired_on, text] {
                fired_on->push_back(std::this_thread::get_id());
                return tui::MsgPtr(std::make_shared<const TextMsg>(text));
            },
            who);
    };
    Probe p;
    p.init = [=] {
        return tui::batch({timer("replaced", 20ms, &owner), timer("newest", 40ms, &owner),
                           timer("own", 10ms, nullptr), timer("last", 80ms, nullptr)});
    };
    auto update_thread = std::make_shared<std::thread::id>();
    p.react = [update_thread](const Probe& s) {
        *update_thread = std::this_thread::get_id();
        return s.seen.back() == "msg:last" ? tui::quit() : tui::Cmd{};
    };
    Running f(p, pty.options());
    auto r = f.finish();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->seen, (Seen{"size:80x24", "msg:own", "msg:newest", "msg:last"}));
    ASSERT_EQ(fired_on->size(), 3u);
    for (auto id : *fired_on) EXPECT_EQ(id, *update_thread);
}

// A burst of keys is handled key by key, in order, and drawn no more often
// than 60 times a second, not once per key; its last state is on screen.
TEST(Loop, ABurstOfKeysIsHandledInOrderAndDrawnOnceItEnds) {
    Pty pty;
    Probe p;
    auto calls = p.calls;
    p.react = [](const Probe& s) {
        return s.seen.back() == "key:ctrl+c" ? tui::quit() : tui::Cmd{};
    };
    const auto started = std::chrono::steady_clock::now();
    Running f(p, pty.options());
    ASSERT_TRUE(pty.wait_for("seen 1"));
    std::string burst;
    for (int i = 0; i < 3000; ++i) burst += char('a' + i % 26);
    pty.type(burst);
    ASSERT_TRUE(pty.wait_for("seen 3001\r\nkey:" + std::string(1, char('a' + 2999 % 26))));
    pty.type("\x03");
    auto r = f.finish();
    const auto ran = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->seen.size(), 3002u);
    for (int i = 0; i < 3000; ++i)
        ASSERT_EQ(r->seen[std::size_t(i) + 1], "key:" + std::string(1, char('a' + i % 26)));
    std::lock_guard lock(calls->mu);
    const auto frames = std::count_if(calls->log.begin(), calls->log.end(),
                                      [](const std::string& c) { return c.starts_with("view:"); });
    // One frame per 1/60 s of the run, plus the first, the last and the
    // final one drawn after the loop.
    const auto allowed =
        3 + std::chrono::duration_cast<std::chrono::milliseconds>(ran).count() * 60 / 1000;
    EXPECT_LE(frames, allowed) << "frames beyond 60 a second in " << ran / 1ms << " ms";
    EXPECT_LT(frames, 3000) << "one frame per key";
}

// A key's frame held back by the frame rate is still on screen while the
// step that follows it blocks the loop.
TEST(Loop, TheFrameBeforeABlockingStepIsOnScreenWhileItRuns) {
    Pty pty;
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    Probe p;
    p.react = [released](const Probe& s) -> tui::Cmd {
        if (s.seen.back() == "key:x") return tui::send<TextMsg>("step");
        if (s.seen.back() == "msg:step") {
            released.wait_for(5s);
            return tui::quit();
        }
        return {};
    };
    Running f(p, pty.options());
    ASSERT_TRUE(pty.wait_for("seen 1"));
    // Two keys in one read: the second comes before the painter may draw
    // again, so its frame is owed when the step's event arrives.
    pty.type("ax");
    EXPECT_TRUE(pty.wait_for("seen 3\r\nkey:x"));
    release->set_value();
    auto r = f.finish();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->seen, (Seen{"size:80x24", "key:a", "key:x", "msg:step"}));
}

// A child process running the loop on a pseudo-terminal of its own, for the
// signals that end the process. The parent stays single-threaded.
class LoopChild {
  public:
    // `blocking_key`: a key whose Update blocks, after saying so on a pipe;
    // marked tui::Abandonable with `abandon_status` unless that is negative.
    explicit LoopChild(std::string blocking_key = "", std::string remove_on_exit = "",
                       int abandon_status = -1) {
        winsize ws{};
        ws.ws_col = 80;
        ws.ws_row = 24;
        if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0)
            throw std::runtime_error("openpty");
        before_ = stty();
        int blocked[2];
        if (::pipe(blocked) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::alarm(20);
            rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            std::optional<posix::RemoveOnAbruptExit> registered;
            if (!remove_on_exit.empty()) registered.emplace(remove_on_exit.c_str());
            Probe p;
            int say = blocked[1];
            p.react = [blocking_key, say, abandon_status](const Probe& s) -> tui::Cmd {
                if (!blocking_key.empty() && s.seen.back() == "key:" + blocking_key) {
                    [[maybe_unused]] auto n = ::write(say, "b", 1);
                    std::optional<tui::Abandonable> abandonable;
                    if (abandon_status >= 0) abandonable.emplace(abandon_status);
                    std::this_thread::sleep_for(30s);
                }
                return {};
            };
            auto r = tui::run(p, {slave_, slave_});
            std::_Exit(r ? 0 : 3);
        }
        ::close(blocked[1]);
        blocked_ = blocked[0];
    }
    ~LoopChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(master_);
        ::close(slave_);
        ::close(blocked_);
    }
    // The terminal's mode as `stty -g` prints it.
    std::string stty() {
        std::string out;
        FILE* p = ::popen(("stty -g -F " + std::string(::ptsname(master_))).c_str(), "r");
        char buf[512];
        std::size_t n;
        while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        if (p) ::pclose(p);
        return out;
    }
    const std::string& before() const { return before_; }
    void type(const std::string& bytes) {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Collects output until it holds `text`, or for `patience` when `text` is
    // empty.
    bool read_until(const std::string& text, std::chrono::milliseconds patience = kPatience) {
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (text.empty() || output.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return text.empty();
            pollfd pfd{master_, POLLIN, 0};
            if (::poll(&pfd, 1, int(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) return false;
            output.append(buf, std::size_t(n));
        }
        return true;
    }
    bool wait_blocked() {
        char b;
        return ::read(blocked_, &b, 1) == 1;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    bool running() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

    std::string output;

  private:
    int master_ = -1, slave_ = -1, blocked_ = -1;
    pid_t pid_ = -1;
    std::string before_;
};

// A step that blocks holds the first quit signal in the queue behind it; the
// second ends the process at once, with the terminal put back.
TEST(Loop, SecondQuitSignalWhileAStepBlocksEndsTheProcessWithTheTerminalRestored) {
    char tmpl[] = "/tmp/fenwo-loop-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string lock = std::string(tmpl) + "/master.lock";
    {
        FILE* f = std::fopen(lock.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    LoopChild child("x", lock);
    ASSERT_TRUE(child.read_until("seen 1"));
    ASSERT_NE(child.stty(), child.before()) << "raw mode while the loop runs";
    child.type("x");
    ASSERT_TRUE(child.wait_blocked());
    child.signal(SIGTERM);
    std::this_thread::sleep_for(100ms);  // two of one kind could merge into one
    child.signal(SIGINT);
    int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_EQ(child.stty(), child.before());
    child.read_until("", 200ms);
    EXPECT_TRUE(child.output.ends_with("\r\x1b[2K\x1b[?25h"))
        << testing::PrintToString(child.output);
    EXPECT_FALSE(std::filesystem::exists(lock)) << "the registered lock file is removed";
    std::filesystem::remove_all(tmpl);
}

// A step marked abandonable gives way to ctrl+c or a first quit signal: the
// process ends at once with the status given, the terminal put back as the
// loop's own end leaves it, registered files removed. Other keys wait, and so
// do ctrl+c and signals during a step not so marked.
TEST(Loop, AnAbandonableStepGivesWayToCtrlCOrAFirstQuitSignal) {
    struct Case {
        const char* name;
        bool abandonable;
        std::string with_step;  // typed together with the step's key
        std::string then;       // typed while the step blocks ("a" must wait)
        int sig;                // sent while the step blocks
        bool leaves;
    } cases[] = {
        {"ctrl+c", true, "", "a\x03", 0, true},
        {"ctrl+c waiting before the step", true, "\x03", "", 0, true},
        {"SIGTERM", true, "", "a", SIGTERM, true},
        {"SIGHUP", true, "", "a", SIGHUP, true},
        {"alt+ctrl+c", true, "", "a\x1b\x03", 0, false},
        {"step not abandonable", false, "", "a\x03", SIGTERM, false},
    };
    char tmpl[] = "/tmp/fenwo-loop-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string lock = std::string(tmpl) + "/master.lock";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::fclose(std::fopen(lock.c_str(), "w"));
        LoopChild child("x", lock, c.abandonable ? 7 : -1);
        ASSERT_TRUE(child.read_until("seen 1"));
        child.type("x" + c.with_step);
        ASSERT_TRUE(child.wait_blocked());
        if (!c.then.empty()) child.type(c.then);
        if (c.sig) child.signal(c.sig);
        const auto start = std::chrono::steady_clock::now();
        if (!c.leaves) {
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(child.running());
            continue;
        }
        int status = child.wait();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 7);
        EXPECT_EQ(child.stty(), child.before());
        child.read_until("", 200ms);
        // The frame on screen, from before the step, ends as the loop's end
        // would end it.
        EXPECT_TRUE(child.output.ends_with("size:80x24\x1b[K\r\x1b[2K\x1b[?25h"))
            << testing::PrintToString(child.output);
        EXPECT_FALSE(std::filesystem::exists(lock)) << "the registered lock file is removed";
    }
    std::filesystem::remove_all(tmpl);
}

// SIGQUIT and the crash signals restore the terminal's mode and cursor, then
// take their default action.
TEST(Loop, FatalSignalsRestoreTheTerminalBeforeTheDefaultAction) {
    for (int sig : {SIGQUIT, SIGABRT, SIGSEGV, SIGBUS}) {
        SCOPED_TRACE(strsignal(sig));
        LoopChild child;
        ASSERT_TRUE(child.read_until("seen 1"));
        ASSERT_NE(child.stty(), child.before());
        child.signal(sig);
        int status = child.wait();
#if defined(__SANITIZE_ADDRESS__)
        // The handler before ours is the sanitizer's, which reports a crash
        // and exits in its own way.
        if (sig == SIGSEGV || sig == SIGBUS)
            EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0))
                << status;
        else
#endif
        {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), sig);
        }
        EXPECT_EQ(child.stty(), child.before());
        child.read_until("", 200ms);
        EXPECT_TRUE(child.output.ends_with("\x1b[?25h")) << testing::PrintToString(child.output);
    }
}

}  // namespace
