/*
 * Waits for a descriptor with poll and words the message for a wait that ran out.
 */
#include "gitnet/wait.h"

#include <poll.h>

#include <cerrno>

namespace gitnet {

Ready wait_for(int fd, bool for_write, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    // Fixed once, so that a signal interrupting poll does not start the full limit again.
    const auto deadline = Clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, short(for_write ? POLLOUT : POLLIN), 0};
        // A negative timeout would make poll wait without end, hence the floor of zero.
        int n = ::poll(&p, 1, int(std::max<long long>(left.count(), 0)));
        if (n > 0) return Ready::yes;  // errors and hang-ups show in the read or write
        if (n == 0) return Ready::timed_out;
        if (errno != EINTR) return Ready::failed;
    }
}

std::string idle_text(const std::string& host, bool for_write, std::chrono::milliseconds limit) {
    long long ms = limit.count();
    // 1500 gives "1500 milliseconds", 60000 gives "60 seconds".
    std::string amount = ms % 1000
                             ? std::to_string(ms) + " milliseconds"
                             : std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
    return host + (for_write ? " took no data for " : " sent no data for ") + amount +
           ", giving up";
}

}  // namespace gitnet
