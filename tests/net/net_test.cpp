// Dialling against listeners on 127.0.0.1 (refused, silent, full) and the
// waits on a socket within a deadline.
#include "net/net.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sshd.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using net::Clock;

// Each case makes net::dial fail in a different way: a refused connection, three port strings it
// rejects, and a name that does not resolve. The failure comes back in the result, and its text
// must begin with the host and cause.
TEST(NetDial, FailuresAreValuesWithTheirCause) {
    int port = unused_port();
    struct Case {
        std::string host, port, want;
    };
    // The last text stops after the colon because the resolver's own wording, which differs
    // between systems, may follow; starts_with below allows for that. The top-level name "invalid"
    // is reserved, so it never resolves.
    const Case cases[] = {
        {"127.0.0.1", std::to_string(port),
         "cannot connect to 127.0.0.1 port " + std::to_string(port) + ": Connection refused"},
        {"127.0.0.1", "", "cannot connect to 127.0.0.1: port \"\" is not a port number"},
        {"127.0.0.1", "22x", "cannot connect to 127.0.0.1: port \"22x\" is not a port number"},
        {"127.0.0.1", "70000", "cannot connect to 127.0.0.1: port \"70000\" is not a port number"},
        {"no-such-host.invalid", "22", "cannot resolve no-such-host.invalid: "},
    };
    for (const Case& c : cases) {
        auto fd = net::dial(c.host, c.port, 2s);
        ASSERT_FALSE(fd) << c.host;
        EXPECT_TRUE(fd.error().starts_with(c.want)) << fd.error();
    }
}

TEST(NetDial, ANameIsResolvedAndConnected) {
    // A minimal root (debootstrap) has no /etc/hosts, and nothing else that
    // names the loopback address.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo("localhost", "22", &hints, &found) != 0)
        GTEST_SKIP() << "this system cannot resolve localhost (no /etc/hosts)";
    ::freeaddrinfo(found);
    SilentServer remote;
    auto fd = net::dial("localhost", std::to_string(remote.port()), 2s);
    ASSERT_TRUE(fd) << fd.error();
    // A connect can complete before the server has accepted it, so the count gets up to 5 s to
    // leave 0.
    auto deadline = Clock::now() + 5s;
    while (remote.connections() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(remote.connections(), 1);
}

TEST(NetDial, AConnectThatIsNotAnsweredEndsAtTheLimit) {
    // A listener whose queue is full drops further connection requests
    // unanswered, as a host that has gone away would.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // The port stays 0 from the initialisation, so bind picks a free one and getsockname below
    // reads it back.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::string port = std::to_string(ntohs(addr.sin_port));
    std::vector<posix::UniqueFd> queued;
    // Nothing here calls accept, so each connection that succeeds takes up room in the queue. How
    // many fit despite the backlog of 0 is up to the kernel, hence up to eight tries; the first
    // failure must be the timeout and ends the loop.
    for (int i = 0; i < 8; ++i) {
        auto fd = net::dial("127.0.0.1", port, 200ms);
        if (!fd) {
            EXPECT_EQ(fd.error(),
                      "connecting to 127.0.0.1 port " + port + " timed out after 200 ms");
            break;
        }
        queued.push_back(std::move(*fd));
    }
    EXPECT_LT(queued.size(), 8u) << "every connection was taken";
    ::close(listener);
}

TEST(NetPoll, ReadyTimeoutAndTheDeadlineRoundedUp) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    posix::UniqueFd a(pair[0]), b(pair[1]);
    pollfd p{a.get(), POLLIN, 0};
    // The wait lasts to the deadline: each poll's time is rounded up.
    auto start = Clock::now();
    EXPECT_EQ(net::poll_until(std::span(&p, 1), start + 50ms), net::Polled::timeout);
    // poll counts in whole milliseconds: with 49.6 ms left, rounding down to 49 would return
    // before the deadline.
    EXPECT_GE(Clock::now() - start, 50ms);
    // This byte is never read, so both polls below find the socket readable.
    ASSERT_EQ(::write(b.get(), "x", 1), 1);
    EXPECT_EQ(net::poll_until(std::span(&p, 1), Clock::now() + 5s), net::Polled::ready);
    EXPECT_TRUE(p.revents & POLLIN);
    // A deadline already past still looks once.
    EXPECT_EQ(net::poll_until(std::span(&p, 1), start), net::Polled::ready);

    // The result is held at 0 because poll takes a negative timeout as a wait without end.
    EXPECT_EQ(net::ms_until(Clock::now() - 1s), 0);
    EXPECT_EQ(net::limit_text(10s), "10 s");
    EXPECT_EQ(net::limit_text(250ms), "250 ms");
}

}  // namespace
