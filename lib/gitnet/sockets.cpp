// The standard stream that libgit2 builds its HTTP, HTTPS and git:// clients
// on (git2/sys/stream.h), replaced by a non-blocking socket with limits.
#include <git2.h>
#include <git2/sys/stream.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "gitnet/gitnet.h"
#include "net/net.h"
#include "posix/posix.h"

namespace gitnet {

namespace {

// libgit2's registration carries no payload: the limits of the push under
// way, and the last failure of its sockets.
Limits current_limits{};
std::optional<Peer> only_peer;
std::optional<std::string> last_failure;

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;  // a closed peer is an error, not SIGPIPE
#else
constexpr int kSendFlags = 0;
#endif

struct Stream {
    std::string host;
    std::string port;
    Limits limits;
    posix::UniqueFd fd;
};

// What libgit2 holds: its stream record first, so that its pointer leads back
// to ours.
struct Handle {
    git_stream parent;
    Stream* stream;
};
static_assert(std::is_standard_layout_v<Handle>);

Stream* self(git_stream* s) {
    return reinterpret_cast<Handle*>(s)->stream;
}

int fail(const std::string& text) {
    last_failure = text;
    git_error_set_str(GIT_ERROR_NET, text.c_str());
    return -1;
}

// "HOST sent no data for 60 seconds, giving up" (or "took no data").
std::string idle_text(const std::string& host, bool for_write, std::chrono::milliseconds limit) {
    long long ms = limit.count();
    std::string amount = ms % 1000
                             ? std::to_string(ms) + " milliseconds"
                             : std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
    return host + (for_write ? " took no data for " : " sent no data for ") + amount +
           ", giving up";
}

// Waits for the socket; -1 with the error set when it does not get ready.
// Errors and hang-ups show in the read or write after.
int await(Stream* s, bool for_write) {
    pollfd p{s->fd.get(), short(for_write ? POLLOUT : POLLIN), 0};
    switch (net::poll_until(std::span(&p, 1), net::Clock::now() + s->limits.idle)) {
        case net::Polled::ready:
            return 0;
        case net::Polled::timeout:
            return fail(idle_text(s->host, for_write, s->limits.idle));
        case net::Polled::failed:
            break;
    }
    return fail(std::string("waiting for ") + s->host + ": " + std::strerror(errno));
}

bool same_host(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

int stream_connect(git_stream* gs) {
    Stream* s = self(gs);
    if (only_peer && !(same_host(s->host, only_peer->host) && s->port == only_peer->port))
        return fail("the remote redirects to " + s->host + " port " + s->port +
                    "; the credentials go only to " + only_peer->host + " port " + only_peer->port);
    auto fd = net::dial(s->host, s->port, s->limits.connect);
    if (!fd) return fail(fd.error());
    s->fd = std::move(*fd);
    return 0;
}

ssize_t stream_read(git_stream* gs, void* data, size_t len) {
    Stream* s = self(gs);
    for (;;) {
        ssize_t n = ::recv(s->fd.get(), data, len, 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return fail("reading from " + s->host + ": " + std::strerror(errno));
        if (await(s, false) < 0) return -1;
    }
}

ssize_t stream_write(git_stream* gs, const char* data, size_t len, int) {
    Stream* s = self(gs);
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::send(s->fd.get(), data + done, len - done, kSendFlags);
        if (n >= 0) {
            done += size_t(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return fail("writing to " + s->host + ": " + std::strerror(errno));
        if (await(s, true) < 0) return -1;
    }
    return ssize_t(len);
}

int stream_close(git_stream* gs) {
    self(gs)->fd.reset();
    return 0;
}

void stream_free(git_stream* gs) {
    delete self(gs);
    delete reinterpret_cast<Handle*>(gs);
}

int stream_init(git_stream** out, const char* host, const char* port) {
    auto* h = new Handle{};
    h->parent.version = GIT_STREAM_VERSION;
    h->parent.connect = stream_connect;
    h->parent.read = stream_read;
    h->parent.write = stream_write;
    h->parent.close = stream_close;
    h->parent.free = stream_free;
    h->stream = new Stream{host, port, current_limits, {}};
    *out = &h->parent;
    return 0;
}

}  // namespace

std::expected<TimedSockets, std::string> TimedSockets::install(Limits limits,
                                                               std::optional<Peer> only_to) {
    current_limits = limits;
    only_peer = std::move(only_to);
    last_failure.reset();
    git_stream_registration registration{GIT_STREAM_VERSION, stream_init, nullptr};
    if (git_stream_register(GIT_STREAM_STANDARD, &registration) != 0) {
        const git_error* e = git_error_last();
        return std::unexpected(e && e->message ? e->message : "cannot register the socket stream");
    }
    TimedSockets t;
    t.active_ = true;
    return t;
}

const std::optional<std::string>& TimedSockets::failure() const {
    return last_failure;
}

TimedSockets::~TimedSockets() {
    if (active_) git_stream_register(GIT_STREAM_STANDARD, nullptr);
}

}  // namespace gitnet
