// net: TCP connections and waits on sockets, each within a time limit; the
// ground that the SSH client and libgit2's plain sockets stand on.
#pragma once

#include <poll.h>

#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "posix/posix.h"

namespace net {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// Resolves `host` and connects to `port` (decimal text), both within
// `limit`; each address in turn. Name resolution has no limit of its own, so
// it runs in a thread that is left behind when the limit passes. The socket
// is non-blocking and close-on-exec, with TCP_NODELAY set. A failure is one
// line for a person ("cannot connect to HOST port PORT: Connection refused").
std::expected<posix::UniqueFd, std::string> dial(std::string_view host, std::string_view port,
                                                 Milliseconds limit);

// A new socket, non-blocking and close-on-exec; invalid with errno set on
// failure.
posix::UniqueFd open_socket(int family, int type, int protocol);

// Milliseconds until `deadline`, rounded up so that a wait never ends just
// before it; 0 once it has passed.
int ms_until(Clock::time_point deadline);

// Polls `fds` until one of them has an event (`ready`, their revents set) or
// `deadline` passes (`timeout`); a signal does not end the wait. `failed`
// leaves the cause in errno.
enum class Polled { ready, timeout, failed };
Polled poll_until(std::span<pollfd> fds, Clock::time_point deadline);

// While one lives, every poll_until of the thread that made it also ends as
// a timeout does once `fd` turns readable: how a connection made ahead of
// need is given up at once. Name resolution does not poll, and keeps its
// own limit.
class StopWaits {
  public:
    explicit StopWaits(int fd);
    ~StopWaits();
    StopWaits(const StopWaits&) = delete;
    StopWaits& operator=(const StopWaits&) = delete;

  private:
    int previous_;
};

// A limit as a message gives it: "10 s", or "250 ms" when not whole seconds.
std::string limit_text(Milliseconds limit);

}  // namespace net
