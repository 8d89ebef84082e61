// Authentication: "none", then the SSH agent's keys, with every exchange
// with the agent within a limit.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "ssh/internal.h"

namespace ssh {

// Connects to an agent's Unix socket within a limit, and logs a session in, using an agent
// descriptor the caller passes. authenticate() returns as soon as the first request succeeds or
// the agent's keys are ruled out; only after that does it create an AgentWatch. The watch's thread
// and the calling thread share a deadline and a fired flag under one mutex, and the flag decides
// which error is reported. check_agent() only tests that a connection can be made.
std::expected<posix::UniqueFd, Error> connect_agent(std::string_view socket_path,
                                                    Milliseconds limit) {
    if (socket_path.empty())
        return std::unexpected(fail(Failure::agent, "no SSH agent socket is set"));
    const std::string path(socket_path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path that exactly fills the array is refused too, so the zeroed address keeps a
    // terminating NUL: an array of 108 bytes takes at most 107 characters.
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
        // Tested only after a failed attempt, so even a limit of zero gets one try.
        if (net::ms_until(deadline) == 0)
            return std::unexpected(fail(Failure::agent, "the SSH agent at " + path +
                                                            " took no connection within " +
                                                            net::limit_text(limit)));
        std::this_thread::sleep_for(Milliseconds{10});
    }
    // Clears just the one flag and keeps the others, so later reads and writes on the descriptor
    // block.
    if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)
        return std::unexpected(
            fail(Failure::agent,
                 std::string("cannot use the SSH agent's socket: ") + std::strerror(errno)));
    return fd;
}

namespace {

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
            // Setting the flag under the mutex keeps the thread from missing it between its test
            // and its wait. The join then ends the thread before the members it uses are
            // destroyed.
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }
    // The thread holds a pointer to this object, so the object must stay where it is.
    AgentWatch(const AgentWatch&) = delete;
    AgentWatch& operator=(const AgentWatch&) = delete;

    // The first call starts the thread and later calls reuse it, each with the full limit afresh.
    // The mutex is free while the call runs; held, it would keep the thread from ever acting on
    // the deadline.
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
        // Disarmed so that time spent between calls, waiting on the server, does not count against
        // the agent.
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
        // Each wait releases the mutex, and every wakeup examines the state again, so a spurious
        // one does no harm.
        while (!stop_) {
            if (!deadline_) {
                wake_.wait(lock);
            } else if (Clock::now() >= *deadline_) {
                ::shutdown(fd_, SHUT_RDWR);
                fired_ = true;
                // Without this the passed deadline would stay due and the loop would spin.
                deadline_.reset();
            } else {
                wake_.wait_until(lock, *deadline_);
            }
        }
    }

    // Borrowed: the destructor does not close it.
    const int fd_;
    const Milliseconds limit_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::optional<Clock::time_point> deadline_;
    bool fired_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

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
    // The server's list of methods arrives with its refusal of "none", so that request has to come
    // first.
    if (!(ssh_userauth_list(s, nullptr) & SSH_AUTH_METHOD_PUBLICKEY))
        return fail(Failure::auth, "the server does not accept public keys");
    AgentWatch agent(agent_fd, settings.agent_limit);
    rc = drive(
        s, limit, Failure::auth, "authentication",
        [&] { return agent.run([&] { return ssh_userauth_agent(s, nullptr); }); }, SSH_AUTH_AGAIN);
    // Tested before the result, because a socket shut down by the watch would otherwise surface as
    // a refusal or a general authentication error.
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

// Uses the default agent limit; the connection closes when the descriptor goes out of scope.
std::optional<Error> check_agent(std::string_view socket_path) {
    auto fd = connect_agent(socket_path, Settings{}.agent_limit);
    if (!fd) return fd.error();
    return std::nullopt;
}

}  // namespace ssh
