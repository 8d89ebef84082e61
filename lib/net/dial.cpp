// Dialling: the name resolved in a thread of its own, then a non-blocking
// connect to each address in turn, all within one limit.
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "net/net.h"

namespace net {

namespace {

// The outcome of getaddrinfo, shared with the thread that runs it: the
// thread may outlive the dial that gave up waiting for it.
struct Resolution {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int status = 0;
    int system_errno = 0;  // for EAI_SYSTEM, from the thread that saw it
    addrinfo* addresses = nullptr;
    ~Resolution() {
        if (addresses) ::freeaddrinfo(addresses);
    }
};

// One look-up at a time in the process: not every NSS module is safe to call
// from two threads at once (libnss-wrapper's hosts file is not), and the
// upload's connection and the push's are made side by side.
std::mutex look_up;

std::expected<std::shared_ptr<Resolution>, std::string> resolve(const std::string& host,
                                                                const std::string& port,
                                                                Clock::time_point deadline) {
    auto r = std::make_shared<Resolution>();
    try {
        std::thread([r, host, port] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = AI_NUMERICSERV;
            addrinfo* addresses = nullptr;
            int status = 0, system_errno = 0;
            {
                std::lock_guard one_at_a_time(look_up);
                status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses);
                system_errno = errno;
            }
            std::lock_guard lock(r->mutex);
            r->status = status;
            r->system_errno = system_errno;
            r->addresses = addresses;
            r->done = true;
            r->finished.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected("cannot resolve " + host + ": " + e.what());
    }
    std::unique_lock lock(r->mutex);
    if (!r->finished.wait_until(lock, deadline, [&] { return r->done; }))
        return std::unexpected("resolving " + host + " timed out");
    if (r->status != 0) {
        std::string why =
            r->status == EAI_SYSTEM ? std::strerror(r->system_errno) : ::gai_strerror(r->status);
        return std::unexpected("cannot resolve " + host + ": " + why);
    }
    return r;
}

// One non-blocking connect, waited for until `deadline`: the socket, or
// nothing with `error` set (ETIMEDOUT when the deadline passed).
posix::UniqueFd connect_one(const addrinfo& a, Clock::time_point deadline, int& error) {
    posix::UniqueFd fd = open_socket(a.ai_family, a.ai_socktype, a.ai_protocol);
    if (!fd) {
        error = errno;
        return fd;
    }
    if (::connect(fd.get(), a.ai_addr, a.ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS && errno != EINTR) {
        error = errno;
        return {};
    }
    pollfd p{fd.get(), POLLOUT, 0};
    switch (poll_until(std::span(&p, 1), deadline)) {
        case Polled::ready:
            break;
        case Polled::timeout:
            error = ETIMEDOUT;
            return {};
        case Polled::failed:
            error = errno;
            return {};
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    if (so_error != 0) {
        error = so_error;
        return {};
    }
    return fd;
}

bool valid_port(std::string_view port) {
    if (port.empty() || port.size() > 5) return false;
    int value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value > 0 && value <= 65535;
}

}  // namespace

posix::UniqueFd open_socket(int family, int type, int protocol) {
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
    // Atomic: a command started by another thread meanwhile inherits nothing.
    return posix::UniqueFd(::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
#else
    posix::UniqueFd fd(::socket(family, type, protocol));
    if (fd && (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0 ||
               ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0))
        fd.reset();
    return fd;
#endif
}

std::expected<posix::UniqueFd, std::string> dial(std::string_view host_view,
                                                 std::string_view port_view, Milliseconds limit) {
    std::string host(host_view), port(port_view);
    std::string where = host + " port " + port;
    if (!valid_port(port))
        return std::unexpected("cannot connect to " + host + ": port \"" + port +
                               "\" is not a port number");
    auto deadline = Clock::now() + limit;
    auto r = resolve(host, port, deadline);
    if (!r) return std::unexpected(r.error());
    int error = ENOENT;
    for (const addrinfo* a = (*r)->addresses; a; a = a->ai_next) {
        posix::UniqueFd fd = connect_one(*a, deadline, error);
        if (fd) {
            // Small packets that wait for an answer (an SSH key exchange, a
            // channel request, a file's header) held back for the peer's
            // delayed acknowledgement would each cost 40 ms.
            int one = 1;
            (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        if (error == ETIMEDOUT && ms_until(deadline) == 0) break;
    }
    if (error == ETIMEDOUT)
        return std::unexpected("connecting to " + where + " timed out after " + limit_text(limit));
    return std::unexpected("cannot connect to " + where + ": " + std::strerror(error));
}

}  // namespace net
