// Waiting on sockets within a deadline.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

#include "net/net.h"

namespace net {

int ms_until(Clock::time_point deadline) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<Milliseconds>(left).count();
    // poll takes its timeout as an int, and a negative one would wait without end, so a count too
    // large is held at INT_MAX rather than narrowed.
    return ms > INT_MAX ? INT_MAX : int(ms);
}

namespace {
// The descriptor of this thread's StopWaits; -1 without one.
thread_local int t_stop = -1;

Polled poll_once(pollfd* fds, std::size_t count, Clock::time_point deadline) {
    for (;;) {
        // The time left is worked out again on each pass, so a wait that signals interrupt still
        // ends at the deadline.
        int n = ::poll(fds, nfds_t(count), ms_until(deadline));
        if (n > 0) return Polled::ready;
        if (n == 0) return Polled::timeout;
        if (errno != EINTR) return Polled::failed;
    }
}
}  // namespace

Polled poll_until(std::span<pollfd> fds, Clock::time_point deadline) {
    if (t_stop < 0) return poll_once(fds.data(), fds.size(), deadline);
    std::vector<pollfd> all(fds.begin(), fds.end());
    all.push_back({t_stop, POLLIN, 0});
    Polled polled = poll_once(all.data(), all.size(), deadline);
    // The stop descriptor wins even when sockets are ready too; the caller's revents are then left
    // as they were.
    if (all.back().revents != 0) return Polled::timeout;
    std::copy_n(all.begin(), fds.size(), fds.begin());
    return polled;
}

// The descriptor set before is kept and put back, so these objects may nest, provided they end in
// reverse order on the thread that made them.
StopWaits::StopWaits(int fd) : previous_(std::exchange(t_stop, fd)) {}
StopWaits::~StopWaits() { t_stop = previous_; }

std::string limit_text(Milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

}  // namespace net
