// The SSH client: dialling, the session over libssh, the host-key check,
// agent authentication and exec channels.
#include "ssh/ssh.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "knownhosts/knownhosts.h"
#include "net/net.h"

namespace ssh {

namespace {

using net::Clock;

// Standard error kept per channel: enough for any message, bounded against
// a command that writes without end.
constexpr std::size_t kErrorOutputMax = 64 * 1024;
// Standard output that libssh may hold unread while standard error is
// drained (see collect_error_output).
constexpr std::size_t kOutputBacklogMax = 1024 * 1024;

struct SessionFree {
    void operator()(ssh_session s) const { ssh_free(s); }
};
struct ChannelFree {
    void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
struct KeyFree {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};
struct CharFree {
    void operator()(char* p) const { ssh_string_free_char(p); }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelFree>;
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;
using CharPtr = std::unique_ptr<char, CharFree>;

Error fail(Failure kind, std::string text) {
    return Error{kind, std::move(text)};
}

void init_libssh() {
    static std::once_flag once;
    std::call_once(once, [] {
        ssh_init();
        // libssh would otherwise print its warnings onto the user's terminal.
        ssh_set_log_callback([](int, const char*, const char*, void*) {});
    });
}

// Host-key algorithms with the types listed for the host first, so that a
// server with several host keys shows one the known_hosts files hold.
std::string host_key_algorithms(const std::vector<std::string>& listed_types) {
    static constexpr std::pair<const char*, const char*> kByType[] = {
        {"ssh-ed25519", "ssh-ed25519"},
        {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521"},
        {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384"},
        {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
        {"ssh-rsa", "rsa-sha2-512,rsa-sha2-256"},
    };
    std::vector<std::string_view> order;
    for (const std::string& t : listed_types)
        for (const auto& [type, algorithms] : kByType)
            if (t == type) order.push_back(algorithms);
    for (const auto& [type, algorithms] : kByType)
        if (std::find(order.begin(), order.end(), algorithms) == order.end())
            order.push_back(algorithms);
    std::string out;
    for (std::string_view a : order) {
        if (!out.empty()) out += ',';
        out += a;
    }
    return out;
}

std::string session_error(ssh_session s) {
    const char* text = ssh_get_error(s);
    return text && *text ? text : "unknown error";
}

// `sent`: the socket could take bytes that libssh held back, so the next
// step sends some. `arrived`: something came in, which may be no more than a
// keepalive.
enum class Ready { arrived, sent, timeout, closed };

// Waits until the socket has something for libssh to read, or can take what
// libssh holds back. libssh closes the socket itself when the server
// disconnects, so it is asked for the socket each time.
Ready wait_socket(ssh_session s, Clock::time_point deadline) {
    socket_t fd = ssh_get_fd(s);
    if (fd == SSH_INVALID_SOCKET || (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)))
        return Ready::closed;
    short events = POLLIN;
    if (ssh_get_status(s) & SSH_WRITE_PENDING) events |= POLLOUT;
    pollfd p{fd, events, 0};
    // A failed poll counts as ready: libssh's next step meets the error.
    if (net::poll_until(std::span(&p, 1), deadline) == net::Polled::timeout) return Ready::timeout;
    return (p.revents & POLLOUT) ? Ready::sent : Ready::arrived;
}

// The session runs in non-blocking mode throughout: libssh's own waits have
// no time limit in places (a full window, a disconnect while authenticating).
// This calls `step` until it returns something other than `again`, waiting
// on the socket in between, and gives up when the step has made no progress
// for `limit` (`timeout`) or when the connection ends (`closed_kind`).
// Progress is the step's end, or bytes of ours that the socket takes; bytes
// that merely arrive are not, since a server's keepalives would otherwise
// hold a stalled exchange open for ever.
template <class Step>
std::expected<int, Error> drive(ssh_session s, Milliseconds limit, Failure closed_kind,
                                std::string_view what, Step step, int again = SSH_AGAIN) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        int rc = step();
        if (rc != again) return rc;
        switch (wait_socket(s, deadline)) {
            case Ready::sent:
                deadline = Clock::now() + limit;
                break;
            case Ready::arrived:
                break;
            case Ready::timeout:
                return std::unexpected(
                    fail(Failure::timeout, std::string(what) + ": the server did not respond for " +
                                               net::limit_text(limit)));
            case Ready::closed:
                return std::unexpected(
                    fail(closed_kind,
                         std::string(what) + ": the connection has ended: " + session_error(s)));
        }
    }
}

std::optional<Error> check_host_key(ssh_session s, const knownhosts::List& hosts,
                                    const std::string& name) {
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(s, &raw) != SSH_OK)
        return fail(Failure::host_key, "the server showed no host key");
    KeyPtr key(raw);
    char* encoded = nullptr;
    if (ssh_pki_export_pubkey_base64(key.get(), &encoded) != SSH_OK)
        return fail(Failure::host_key, "cannot read the server's host key");
    CharPtr base64(encoded);
    const char* type = ssh_key_type_to_char(ssh_key_type(key.get()));
    auto server_key = knownhosts::parse_key(type ? type : "", base64.get());
    if (!server_key) return fail(Failure::host_key, "cannot read the server's host key");
    switch (hosts.check(name, *server_key)) {
        case knownhosts::Verdict::known:
            return std::nullopt;
        case knownhosts::Verdict::revoked:
            return fail(Failure::host_key, "the host key of " + name + " is revoked");
        case knownhosts::Verdict::changed:
            return fail(Failure::host_key, "the host key of " + name + " (" + server_key->type +
                                               ") does not match the known_hosts files");
        case knownhosts::Verdict::unknown:
            break;
    }
    return fail(Failure::host_key, name + " is not in the known_hosts files");
}

// A blocking connection to the SSH agent's socket, as libssh's agent client
// wants it. An agent whose queue of connections is full is waited for, within
// `limit`.
std::expected<posix::UniqueFd, Error> connect_agent(std::string_view socket_path,
                                                    Milliseconds limit) {
    if (socket_path.empty())
        return std::unexpected(fail(Failure::agent, "no SSH agent socket is set"));
    const std::string path(socket_path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return std::unexpected(fail(Failure::agent, "the SSH agent socket path is too long"));
    std::copy(path.begin(), path.end(), addr.sun_path);
    posix::UniqueFd fd = net::open_socket(AF_UNIX, SOCK_STREAM, 0);
    if (!fd)
        return std::unexpected(fail(
            Failure::agent, std::string("cannot reach the SSH agent: ") + std::strerror(errno)));
    // Non-blocking, a local connect completes or fails at once; EAGAIN: the
    // agent is there but busy.
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN)
            return std::unexpected(fail(Failure::agent, "cannot reach the SSH agent at " + path +
                                                            ": " + std::strerror(errno)));
        if (net::ms_until(deadline) == 0)
            return std::unexpected(fail(Failure::agent, "the SSH agent at " + path +
                                                            " took no connection within " +
                                                            net::limit_text(limit)));
        std::this_thread::sleep_for(Milliseconds{10});
    }
    if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)
        return std::unexpected(
            fail(Failure::agent,
                 std::string("cannot use the SSH agent's socket: ") + std::strerror(errno)));
    return fd;
}

// libssh waits for the agent's answers without a time limit, and talks to
// it inside the calls that authenticate. Around each such call this arms a
// deadline; a call still running when it passes is waiting on the agent
// (the session itself never blocks), so the agent's socket is shut down
// under it, which ends libssh's read or write at once.
class AgentWatch {
  public:
    AgentWatch(int agent_fd, Milliseconds limit) : fd_(agent_fd), limit_(limit) {}
    ~AgentWatch() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }
    AgentWatch(const AgentWatch&) = delete;
    AgentWatch& operator=(const AgentWatch&) = delete;

    template <class Call>
    int run(Call call) {
        {
            std::lock_guard lock(mu_);
            deadline_ = Clock::now() + limit_;
            if (!thread_.joinable()) thread_ = std::thread([this] { watch(); });
        }
        wake_.notify_one();
        int rc = call();
        std::lock_guard lock(mu_);
        deadline_.reset();
        return rc;
    }
    bool fired() {
        std::lock_guard lock(mu_);
        return fired_;
    }

  private:
    void watch() {
        std::unique_lock lock(mu_);
        while (!stop_) {
            if (!deadline_) {
                wake_.wait(lock);
            } else if (Clock::now() >= *deadline_) {
                ::shutdown(fd_, SHUT_RDWR);
                fired_ = true;
                deadline_.reset();
            } else {
                wake_.wait_until(lock, *deadline_);
            }
        }
    }

    const int fd_;
    const Milliseconds limit_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::optional<Clock::time_point> deadline_;
    bool fired_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// `agent_fd`: the connection to the agent that libssh was given.
std::optional<Error> authenticate(ssh_session s, const Settings& settings, int agent_fd) {
    const Milliseconds limit = settings.inactivity_limit;
    auto rc = drive(
        s, limit, Failure::auth, "authentication", [&] { return ssh_userauth_none(s, nullptr); },
        SSH_AUTH_AGAIN);
    if (!rc) return rc.error();
    if (*rc == SSH_AUTH_SUCCESS) return std::nullopt;
    if (*rc == SSH_AUTH_ERROR)
        return fail(Failure::auth, "authentication failed: " + session_error(s));
    if (!settings.agent_auth)
        return fail(Failure::auth, "the server refused " + settings.user +
                                       " without a key, and no SSH agent is in use");
    if (!(ssh_userauth_list(s, nullptr) & SSH_AUTH_METHOD_PUBLICKEY))
        return fail(Failure::auth, "the server does not accept public keys");
    AgentWatch agent(agent_fd, settings.agent_limit);
    rc = drive(
        s, limit, Failure::auth, "authentication",
        [&] { return agent.run([&] { return ssh_userauth_agent(s, nullptr); }); }, SSH_AUTH_AGAIN);
    if (agent.fired())
        return fail(Failure::agent, "the SSH agent at " + settings.agent_socket +
                                        " did not answer within " +
                                        net::limit_text(settings.agent_limit));
    if (!rc) return rc.error();
    if (*rc == SSH_AUTH_SUCCESS) return std::nullopt;
    if (*rc == SSH_AUTH_ERROR)
        return fail(Failure::auth, "authentication failed: " + session_error(s));
    if (*rc == SSH_AUTH_PARTIAL)
        return fail(Failure::auth, "the server asks for more than a key for " + settings.user);
    return fail(Failure::auth, "the server accepted no key of the SSH agent for " + settings.user);
}

// Sends what libssh still holds.
std::optional<Error> flush(ssh_session s, Milliseconds limit) {
    auto rc = drive(s, limit, Failure::closed, "sending", [&] { return ssh_blocking_flush(s, 0); });
    if (!rc) return rc.error();
    if (*rc == SSH_ERROR) return fail(Failure::io, "sending failed: " + session_error(s));
    return std::nullopt;
}

}  // namespace

std::optional<Error> check_agent(std::string_view socket_path) {
    auto fd = connect_agent(socket_path, Settings{}.agent_limit);
    if (!fd) return fd.error();
    return std::nullopt;
}

struct Session::State {
    // Declared first so that it is closed last, once libssh is done with it.
    posix::UniqueFd socket;
    SessionPtr session;
    Milliseconds inactivity{};

    ~State() {
        if (!session) return;
        // libssh closes the socket itself when the server disconnects and in
        // ssh_silent_disconnect, but not in ssh_disconnect. Closing the
        // number again could close another file that has taken it.
        if (ssh_get_fd(session.get()) == socket.get())
            ssh_disconnect(session.get());
        else
            (void)socket.release();
        session.reset();
    }
};

struct Channel::State {
    ssh_session session = nullptr;
    Milliseconds inactivity{};
    ssh_channel_callbacks_struct callbacks{};
    ChannelPtr channel;
    std::optional<int> exit_status;
    std::string error_output;
    // Standard output taken from libssh and not yet handed out: libssh's
    // buffer is emptied at each take (see Channel::read).
    std::string output;
    std::size_t output_at = 0;

    ~State() {
        // libssh keeps a freed channel until the server's close arrives, and
        // would still call back into this object meanwhile.
        if (channel) ssh_remove_channel_callbacks(channel.get(), &callbacks);
    }
};

Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

std::expected<Session, Error> Session::connect(const Settings& settings) {
    if (settings.user.empty())
        return std::unexpected(fail(Failure::auth, "no user name to log in as"));
    posix::UniqueFd agent;
    if (settings.agent_auth) {
        auto fd = connect_agent(settings.agent_socket, settings.agent_limit);
        if (!fd) return std::unexpected(fd.error());
        agent = std::move(*fd);
    }
    knownhosts::List hosts;
    bool any_file = false;
    for (const auto& path : settings.known_hosts_files) any_file = hosts.add_file(path) || any_file;
    if (!any_file)
        return std::unexpected(fail(Failure::host_key, "none of the known_hosts files exists"));

    auto fd = net::dial(settings.host, settings.port, settings.dial_limit);
    if (!fd) return std::unexpected(fail(Failure::dial, std::move(fd.error())));
    std::string name = settings.known_hosts_name;
    if (name.empty()) name = knownhosts::lookup_name(settings.host, std::stoi(settings.port));

    init_libssh();
    auto state = std::make_unique<State>();
    state->socket = std::move(*fd);
    state->inactivity = settings.inactivity_limit;
    state->session.reset(ssh_new());
    ssh_session s = state->session.get();
    if (!s) return std::unexpected(fail(Failure::handshake, "cannot start an SSH session"));

    bool no = false;
    int yes = 1;
    socket_t sock = state->socket.get();
    // Only a backstop: the session is driven without blocking (see drive).
    long seconds = long(settings.inactivity_limit.count() / 1000);
    long usec = long(settings.inactivity_limit.count() % 1000) * 1000;
    std::string algorithms = host_key_algorithms(hosts.key_types(name));
    // No configuration file: the caller has applied what it wants. libssh's
    // own known_hosts files are never consulted. No host name either: with
    // the socket given it needs none, and reads a user out of "user@host".
    const bool options_set =
        ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_USER, settings.user.c_str()) == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_FD, &sock) == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &seconds) == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec) == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, algorithms.c_str()) == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_NODELAY, &yes) == SSH_OK;
    if (!options_set)
        return std::unexpected(
            fail(Failure::handshake, "cannot set up the SSH session: " + session_error(s)));
    // libssh talks to the agent over our connection, closed with the session.
    const int agent_fd = agent.get();
    if (agent) {
        if (ssh_set_agent_socket(s, agent_fd) != SSH_OK)
            return std::unexpected(
                fail(Failure::agent, "cannot use the SSH agent: " + session_error(s)));
        (void)agent.release();
    }
    ssh_set_blocking(s, 0);

    auto rc = drive(s, settings.inactivity_limit, Failure::handshake, "SSH handshake",
                    [&] { return ssh_connect(s); });
    if (!rc) return std::unexpected(rc.error());
    if (*rc != SSH_OK)
        return std::unexpected(fail(Failure::handshake, "SSH handshake with " + settings.host +
                                                            " failed: " + session_error(s)));
    if (auto e = check_host_key(s, hosts, name)) {
        // Not a byte more to a server we cannot trust, not even a goodbye.
        ssh_silent_disconnect(s);
        return std::unexpected(*e);
    }
    if (auto e = authenticate(s, settings, agent_fd)) {
        ssh_silent_disconnect(s);
        return std::unexpected(*e);
    }
    return Session(std::move(state));
}

std::expected<Channel, Error> Session::exec(std::string_view command) {
    ssh_session s = state_->session.get();
    const Milliseconds limit = state_->inactivity;
    auto st = std::make_unique<Channel::State>();
    st->session = s;
    st->inactivity = limit;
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
    std::string line(command);
    rc = drive(s, limit, Failure::exec, "starting the command",
               [&] { return ssh_channel_request_exec(st->channel.get(), line.c_str()); });
    if (!rc) return std::unexpected(rc.error());
    if (*rc != SSH_OK)
        return std::unexpected(
            fail(Failure::exec, "the server did not start the command: " + session_error(s)));
    return Channel(std::move(st));
}

namespace {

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
    while (!bytes.empty()) {
        auto rc = drive(st.session, st.inactivity, Failure::closed, what, [&] {
            auto chunk = std::uint32_t(std::min<std::size_t>(bytes.size(), 1 << 20));
            int n = ssh_channel_write(st.channel.get(), bytes.data(), chunk);
            if (n == 0) {
                // No window: wait, taking in what arrives meanwhile.
                collect_error_output(st);
                return ssh_channel_is_closed(st.channel.get()) ? SSH_ERROR : SSH_AGAIN;
            }
            return n;
        });
        if (!rc) return rc.error();
        if (*rc < 0) return closed_or_failed(st, what);
        bytes.remove_prefix(std::size_t(*rc));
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
