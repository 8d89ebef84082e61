// Waiting on a socket within a limit, and how a limit that ran out is told.
#pragma once

#include <chrono>
#include <string>

namespace gitnet {

// Waits at most `limit` until `fd` can be read (`for_write` false) or
// written; `failed` leaves the cause in errno.
enum class Ready { yes, timed_out, failed };
Ready wait_for(int fd, bool for_write, std::chrono::milliseconds limit);

// "HOST sent no data for 60 seconds, giving up" (or "took no data").
std::string idle_text(const std::string& host, bool for_write, std::chrono::milliseconds limit);

}  // namespace gitnet
