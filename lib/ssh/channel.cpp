// Exec channels: one command's standard input, output and error, and its
// exit status.
#include <libssh/callbacks.h>

#include <algorithm>
#include <cstdint>

#include "ssh/internal.h"

namespace ssh {

struct Channel::State {
    ssh_session session = nullptr;
    Milliseconds inactivity{};
    std::size_t write_ahead = 0;
    ssh_channel_callbacks_struct callbacks{};
    ChannelPtr channel;
    std::optional<int> exit_status;
    std::string error_output;
    // Standard output taken from libssh and not yet handed out: libssh's
    // buffer is emptied at each take (see Channel::read).
    std::string output;
    std::size_t output_at = 0;
    // Writing. The largest window the server has granted: what it holds of
    // ours, unread or unacknowledged, is that less the window left. The
    // window after our last write: when it has grown, an adjustment came.
    // Held back by the pacing since when, and whether it gave way, until
    // the next adjustment.
    std::size_t window_max = 0;
    std::size_t seen_window = 0;
    static constexpr Clock::time_point kNotPaced = Clock::time_point::min();
    Clock::time_point paced_since = kNotPaced;
    bool given_way = false;

    ~State() {
        // libssh keeps a freed channel until the server's close arrives, and
        // would still call back into this object meanwhile.
        if (channel) ssh_remove_channel_callbacks(channel.get(), &callbacks);
    }
};

std::expected<Channel, Error> Session::exec(std::string_view command) {
    return start(Started::command, command);
}

std::expected<Channel, Error> Session::subsystem(std::string_view name) {
    return start(Started::subsystem, name);
}

std::expected<Channel, Error> Session::start(Started kind, std::string_view what) {
    ssh_session s = state_->session.get();
    const Milliseconds limit = state_->inactivity;
    auto st = std::make_unique<Channel::State>();
    st->session = s;
    st->inactivity = limit;
    st->write_ahead = state_->write_ahead;
    st->channel.reset(ssh_channel_new(s));
    if (!st->channel)
        return std::unexpected(
            fail(Failure::channel, "cannot open a session channel: " + session_error(s)));
    auto rc = drive(s, limit, Failure::channel, "opening a session channel",
                    [&] { return ssh_channel_open_session(st->channel.get()); });
    if (!rc) return std::unexpected(rc.error());
    if (*rc != SSH_OK)
        return std::unexpected(
            fail(Failure::channel, "cannot open a session channel: " + session_error(s)));
    ssh_callbacks_init(&st->callbacks);
    st->callbacks.userdata = st.get();
    st->callbacks.channel_exit_status_function = [](ssh_session, ssh_channel, int status,
                                                    void* userdata) {
        static_cast<Channel::State*>(userdata)->exit_status = status;
    };
    ssh_set_channel_callbacks(st->channel.get(), &st->callbacks);
    const std::string line(what);
    const bool command = kind == Started::command;
    rc = drive(s, limit, Failure::exec, command ? "starting the command" : "starting the subsystem",
               [&] {
                   return command ? ssh_channel_request_exec(st->channel.get(), line.c_str())
                                  : ssh_channel_request_subsystem(st->channel.get(), line.c_str());
               });
    if (!rc) return std::unexpected(rc.error());
    if (*rc != SSH_OK)
        return std::unexpected(fail(Failure::exec, std::string("the server did not start the ") +
                                                       (command ? "command: " : "subsystem: ") +
                                                       session_error(s)));
    return Channel(std::move(st));
}

namespace {

// Standard error kept per channel: enough for any message, bounded against
// a command that writes without end.
constexpr std::size_t kErrorOutputMax = 64 * 1024;
// Writing keeps at most the session's write_ahead at the server, unless the
// server stays silent this long meanwhile: a server may open its window again
// only once much of it is used.
constexpr Milliseconds kPacingGivesWay{5};
// Per call of ssh_channel_write: two packets, between which the server's
// adjustments are taken in.
constexpr std::size_t kWriteMax = 64 * 1024;
// Standard output that libssh may hold unread while standard error is
// drained (see collect_error_output).
constexpr std::size_t kOutputBacklogMax = 1024 * 1024;

// Moves whatever standard error has arrived into the channel's record.
// libssh opens the window again after every read, whatever it still holds
// unread, and both streams share the window: draining standard error while
// standard output piles up would let the server fill libssh's buffer until
// it breaks. So standard error waits while the output is backed up, and the
// window stays shut until the output is read.
void collect_error_output(Channel::State& st) {
    char buf[4096];
    for (;;) {
        if (ssh_channel_poll(st.channel.get(), 0) > int(kOutputBacklogMax)) return;
        int available = ssh_channel_poll(st.channel.get(), 1);
        if (available <= 0) return;
        int n = ssh_channel_read_nonblocking(st.channel.get(), buf, sizeof buf, 1);
        if (n <= 0) return;
        st.error_output.append(buf, std::size_t(n));
        if (st.error_output.size() > kErrorOutputMax)
            st.error_output.erase(0, st.error_output.size() - kErrorOutputMax);
    }
}

Error closed_or_failed(Channel::State& st, const char* what) {
    if (!st.channel) return fail(Failure::closed, std::string(what) + ": the channel is closed");
    // A channel the server has closed may still count as open in libssh,
    // with the end of its output in; but not while unread standard error
    // stands before that end.
    collect_error_output(st);
    if (ssh_channel_is_closed(st.channel.get()) || ssh_channel_is_eof(st.channel.get()) ||
        ssh_get_fd(st.session) == SSH_INVALID_SOCKET)
        return fail(Failure::closed, std::string(what) + ": the channel is closed");
    return fail(Failure::io, std::string(what) + ": " + session_error(st.session));
}

}  // namespace

Channel::Channel(std::unique_ptr<State> state) : state_(std::move(state)) {}
Channel::Channel(Channel&&) noexcept = default;
Channel& Channel::operator=(Channel&&) noexcept = default;
Channel::~Channel() {
    close();
}

std::optional<Error> Channel::write(std::string_view bytes) {
    State& st = *state_;
    const char* what = "cannot write to the command";
    if (!st.channel) return closed_or_failed(st, what);
    ssh_channel ch = st.channel.get();
    auto deadline = Clock::now() + st.inactivity;
    while (!bytes.empty()) {
        // Takes in the server's adjustments (and standard error), without
        // waiting.
        collect_error_output(st);
        const std::size_t window = ssh_channel_window_size(ch);
        if (window > st.seen_window) {
            st.paced_since = State::kNotPaced;
            st.given_way = false;
        }
        st.seen_window = window;
        st.window_max = std::max(st.window_max, window);
        const std::size_t held = st.window_max - window;
        // With no window at all, libssh takes in what has arrived and
        // writes nothing.
        std::size_t most = std::min(bytes.size(), kWriteMax);
        auto wait_until = deadline;
        if (!st.given_way && window > 0 && held + std::min(most, window) > st.write_ahead) {
            const auto now = Clock::now();
            if (held < st.write_ahead) {
                most = st.write_ahead - held;
            } else if (st.paced_since == State::kNotPaced ||
                       now - st.paced_since < kPacingGivesWay) {
                if (st.paced_since == State::kNotPaced) st.paced_since = now;
                most = 0;
                wait_until = std::min(deadline, st.paced_since + kPacingGivesWay);
            } else {
                st.given_way = true;
            }
        }
        if (most > 0) {
            int n = ssh_channel_write(ch, bytes.data(), std::uint32_t(most));
            if (n < 0 || ssh_channel_is_closed(ch)) return closed_or_failed(st, what);
            if (n > 0) {
                bytes.remove_prefix(std::size_t(n));
                st.seen_window = ssh_channel_window_size(ch);
                deadline = Clock::now() + st.inactivity;
                continue;
            }
        }
        switch (wait_socket(st.session, wait_until)) {
            case Ready::sent:
                deadline = Clock::now() + st.inactivity;
                break;
            case Ready::arrived:
            case Ready::timeout:
                break;
            case Ready::closed:
                return closed_or_failed(st, what);
        }
        // What arrives meanwhile (standard output that nobody reads, a
        // keepalive) is no progress.
        if (Clock::now() >= deadline)
            return fail(Failure::timeout, std::string(what) + ": the server did not respond for " +
                                              net::limit_text(st.inactivity));
    }
    return flush(st.session, st.inactivity);
}

std::expected<std::size_t, Error> Channel::read(std::span<char> buffer,
                                                std::optional<Milliseconds> limit) {
    State& st = *state_;
    const char* what = "cannot read from the command";
    if (!st.channel) return std::unexpected(closed_or_failed(st, what));
    if (buffer.empty()) return 0;
    const Milliseconds wait = limit.value_or(st.inactivity);
    const auto deadline = Clock::now() + wait;
    // A small read takes all that libssh holds: each read opens the window
    // again, so taking less would let the server add more than is taken.
    auto hand_out = [&] {
        std::size_t n = std::min(buffer.size(), st.output.size() - st.output_at);
        std::copy_n(st.output.data() + st.output_at, n, buffer.data());
        st.output_at += n;
        return n;
    };
    if (st.output_at < st.output.size()) return hand_out();
    for (;;) {
        collect_error_output(st);
        int available = ssh_channel_poll(st.channel.get(), 0);
        if (available == SSH_EOF) return 0;
        if (available == SSH_ERROR) return std::unexpected(closed_or_failed(st, what));
        if (available > 0) {
            st.output.resize(std::size_t(available));
            st.output_at = 0;
            int n = ssh_channel_read_nonblocking(st.channel.get(), st.output.data(),
                                                 std::uint32_t(available), 0);
            st.output.resize(n > 0 ? std::size_t(n) : 0);
            if (n == SSH_ERROR) return std::unexpected(closed_or_failed(st, what));
            if (n > 0) return hand_out();
            if (n == SSH_EOF) return 0;
        }
        switch (wait_socket(st.session, deadline)) {
            case Ready::arrived:
            case Ready::sent:
                break;
            case Ready::timeout:
                return std::unexpected(fail(Failure::timeout, "no output from the command within " +
                                                                  net::limit_text(wait)));
            case Ready::closed:
                return std::unexpected(closed_or_failed(st, what));
        }
    }
}

std::optional<Error> Channel::send_eof() {
    State& st = *state_;
    const char* what = "cannot close the command's input";
    if (!st.channel) return closed_or_failed(st, what);
    if (ssh_channel_send_eof(st.channel.get()) == SSH_ERROR) return closed_or_failed(st, what);
    return flush(st.session, st.inactivity);
}

std::optional<int> Channel::exit_status(std::optional<Milliseconds> wait) const {
    State& st = *state_;
    if (!wait)
        wait = st.channel && ssh_channel_is_eof(st.channel.get()) ? st.inactivity : Milliseconds{0};
    const auto deadline = Clock::now() + *wait;
    while (st.channel) {
        collect_error_output(st);
        // Takes in what has arrived without waiting (the session does not
        // block), the exit status among it; reads of a channel at its end of
        // file no longer do.
        (void)ssh_channel_get_exit_status(st.channel.get());
        if (st.exit_status || ssh_channel_is_closed(st.channel.get()) ||
            net::ms_until(deadline) == 0)
            break;
        if (Ready r = wait_socket(st.session, deadline); r == Ready::timeout || r == Ready::closed)
            break;
    }
    return st.exit_status;
}

const std::string& Channel::error_output() const {
    if (state_->channel) collect_error_output(*state_);
    return state_->error_output;
}

void Channel::close() {
    if (!state_ || !state_->channel) return;
    State& st = *state_;
    collect_error_output(st);
    if (ssh_get_fd(st.session) != SSH_INVALID_SOCKET) {
        ssh_channel_close(st.channel.get());
        (void)flush(st.session, st.inactivity);
    }
    ssh_remove_channel_callbacks(st.channel.get(), &st.callbacks);
    st.channel.reset();
}

}  // namespace ssh
