// What the files of the SSH client share: the handles, the driving of a
// non-blocking session, and the steps of a connect.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libssh/libssh.h>

#include "knownhosts/knownhosts.h"
#include "net/net.h"
#include "posix/posix.h"
#include "ssh/ssh.h"

namespace ssh {

using net::Clock;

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

inline Error fail(Failure kind, std::string text) {
    return Error{kind, std::move(text)};
}

// libssh's last error on the session, never empty.
std::string session_error(ssh_session s);

// `sent`: the socket could take bytes that libssh held back, so the next
// step sends some. `arrived`: something came in, which may be no more than a
// keepalive.
enum class Ready { arrived, sent, timeout, closed };

// Waits until the socket has something for libssh to read, or can take what
// libssh holds back. libssh closes the socket itself when the server
// disconnects, so it is asked for the socket each time.
Ready wait_socket(ssh_session s, Clock::time_point deadline);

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

// Sends what libssh still holds.
std::optional<Error> flush(ssh_session s, Milliseconds limit);

// Host-key algorithms with the types listed for the host first, so that a
// server with several host keys shows one the known_hosts files hold.
std::string host_key_algorithms(const std::vector<std::string>& listed_types);
// Nothing when `hosts` hold the server's key under `name`; else why not.
std::optional<Error> check_host_key(ssh_session s, const knownhosts::List& hosts,
                                    const std::string& name);

// A blocking connection to the SSH agent's socket, as libssh's agent client
// wants it. An agent whose queue of connections is full is waited for, within
// `limit`.
std::expected<posix::UniqueFd, Error> connect_agent(std::string_view socket_path,
                                                    Milliseconds limit);
// "none", then, with agent authentication on, the agent's keys.
// `agent_fd`: the connection to the agent that libssh was given.
std::optional<Error> authenticate(ssh_session s, const Settings& settings, int agent_fd);

struct Session::State {
    // Declared first so that it is closed last, once libssh is done with it.
    posix::UniqueFd socket;
    SessionPtr session;
    Milliseconds inactivity{};
    std::size_t write_ahead = 0;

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

}  // namespace ssh
