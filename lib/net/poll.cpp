// Waiting on sockets within a deadline.
#include <cerrno>
#include <climits>

#include "net/net.h"

namespace net {

int ms_until(Clock::time_point deadline) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<Milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : int(ms);
}

Polled poll_until(std::span<pollfd> fds, Clock::time_point deadline) {
    for (;;) {
        int n = ::poll(fds.data(), nfds_t(fds.size()), ms_until(deadline));
        if (n > 0) return Polled::ready;
        if (n == 0) return Polled::timeout;
        if (errno != EINTR) return Polled::failed;
    }
}

std::string limit_text(Milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

}  // namespace net
