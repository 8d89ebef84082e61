// The session: dialling, libssh set up over our socket, the handshake, and
// the non-blocking driving that every step after it goes through.
#include <libssh/callbacks.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <mutex>
#include <system_error>
#include <utility>

#include "ssh/internal.h"

namespace ssh {

namespace {

void init_libssh() {
    static std::once_flag once;
    std::call_once(once, [] {
        ssh_init();
        // libssh would otherwise print its warnings onto the user's terminal.
        ssh_set_log_callback([](int, const char*, const char*, void*) {});
    });
}

// The known_hosts files of the settings that exist; a failure when none does.
std::expected<knownhosts::List, Error> read_known_hosts(const Settings& settings) {
    knownhosts::List hosts;
    bool any_file = false;
    for (const auto& path : settings.known_hosts_files) any_file = hosts.add_file(path) || any_file;
    if (!any_file)
        return std::unexpected(fail(Failure::host_key, "none of the known_hosts files exists"));
    return hosts;
}

// No configuration file: the caller has applied what it wants. libssh's own
// known_hosts files are never consulted. No host name either: with the
// socket given it needs none, and reads a user out of "user@host".
std::optional<Error> set_options(ssh_session s, const Settings& settings, socket_t sock,
                                 const std::string& host_key_algorithms) {
    bool no = false;
    int yes = 1;
    // Only a backstop: the session is driven without blocking (see drive).
    long seconds = long(settings.inactivity_limit.count() / 1000);
    long usec = long(settings.inactivity_limit.count() % 1000) * 1000;
    const bool options_set =
        ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_USER, settings.user.c_str()) == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_FD, &sock) == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &seconds) == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec) == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, host_key_algorithms.c_str()) == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_NODELAY, &yes) == SSH_OK;
    if (!options_set)
        return fail(Failure::handshake, "cannot set up the SSH session: " + session_error(s));
    return std::nullopt;
}

// The handshake, the host key's check and the login, on a session set up.
std::optional<Error> handshake_and_log_in(ssh_session s, const Settings& settings,
                                          const knownhosts::List& hosts, const std::string& name,
                                          int agent_fd) {
    auto rc = drive(s, settings.inactivity_limit, Failure::handshake, "SSH handshake",
                    [&] { return ssh_connect(s); });
    if (!rc) return rc.error();
    if (*rc != SSH_OK)
        return fail(Failure::handshake,
                    "SSH handshake with " + settings.host + " failed: " + session_error(s));
    if (auto e = check_host_key(s, hosts, name)) {
        // Not a byte more to a server we cannot trust, not even a goodbye.
        ssh_silent_disconnect(s);
        return e;
    }
    if (auto e = authenticate(s, settings, agent_fd)) {
        ssh_silent_disconnect(s);
        return e;
    }
    return std::nullopt;
}

}  // namespace

std::string session_error(ssh_session s) {
    const char* text = ssh_get_error(s);
    return text && *text ? text : "unknown error";
}

Ready wait_socket(ssh_session s, Clock::time_point deadline) {
    socket_t fd = ssh_get_fd(s);
    if (fd == SSH_INVALID_SOCKET || (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)))
        return Ready::closed;
#ifdef TCP_QUICKACK
    // Acknowledges what comes in at once. sshd turns Nagle's algorithm off
    // only once a command runs, so its answer to our channel request, which
    // follows the host keys it sends unasked after the login, waits for our
    // acknowledgement of those; Linux would hold that back 40 ms while we
    // have nothing to send. The kernel leaves this mode by itself, so it is
    // asked for before every wait.
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
    short events = POLLIN;
    if (ssh_get_status(s) & SSH_WRITE_PENDING) events |= POLLOUT;
    pollfd p{fd, events, 0};
    // A failed poll counts as ready: libssh's next step meets the error.
    if (net::poll_until(std::span(&p, 1), deadline) == net::Polled::timeout) return Ready::timeout;
    return (p.revents & POLLOUT) ? Ready::sent : Ready::arrived;
}

std::optional<Error> flush(ssh_session s, Milliseconds limit) {
    auto rc = drive(s, limit, Failure::closed, "sending", [&] { return ssh_blocking_flush(s, 0); });
    if (!rc) return rc.error();
    if (*rc == SSH_ERROR) return fail(Failure::io, "sending failed: " + session_error(s));
    return std::nullopt;
}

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
    auto hosts = read_known_hosts(settings);
    if (!hosts) return std::unexpected(hosts.error());

    auto fd = net::dial(settings.host, settings.port, settings.dial_limit);
    if (!fd) return std::unexpected(fail(Failure::dial, std::move(fd.error())));
    std::string name = settings.known_hosts_name;
    if (name.empty()) name = knownhosts::lookup_name(settings.host, std::stoi(settings.port));

    init_libssh();
    auto state = std::make_unique<State>();
    state->socket = std::move(*fd);
    state->inactivity = settings.inactivity_limit;
    state->write_ahead = settings.write_ahead;
    state->session.reset(ssh_new());
    ssh_session s = state->session.get();
    if (!s) return std::unexpected(fail(Failure::handshake, "cannot start an SSH session"));

    if (auto e = set_options(s, settings, state->socket.get(),
                             host_key_algorithms(hosts->key_types(name))))
        return std::unexpected(*e);
    // libssh talks to the agent over our connection, closed with the session.
    const int agent_fd = agent.get();
    if (agent) {
        if (ssh_set_agent_socket(s, agent_fd) != SSH_OK)
            return std::unexpected(
                fail(Failure::agent, "cannot use the SSH agent: " + session_error(s)));
        (void)agent.release();
    }
    ssh_set_blocking(s, 0);

    if (auto e = handshake_and_log_in(s, settings, *hosts, name, agent_fd))
        return std::unexpected(*e);
    return Session(std::move(state));
}

Connecting::Connecting(Settings settings) : settings_(std::move(settings)) {
    stop_ = posix::make_pipe();
    try {
        thread_ = std::thread([this] {
            std::optional<net::StopWaits> stop;
            if (stop_) stop.emplace(stop_->read.get());
            made_ = Session::connect(settings_);
        });
    } catch (const std::system_error&) {
        // No thread to be had: connected when taken.
    }
}

Connecting::~Connecting() {
    if (!thread_.joinable()) return;
    if (stop_) (void)posix::write_all(stop_->write.get(), "x");
    thread_.join();
}

std::expected<Session, Error> Connecting::take() {
    if (taken_) return std::unexpected(fail(Failure::closed, "the connection was already taken"));
    taken_ = true;
    if (thread_.joinable())
        thread_.join();
    else
        made_ = Session::connect(settings_);
    return std::move(*made_);
}

}  // namespace ssh
