// gitnet: libgit2's network side on our own connections, with time limits.
// libgit2 itself has none: a remote that stops answering would hold a push
// for ever.
#pragma once

#include <git2/sys/transport.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ssh/ssh.h"

namespace gitnet {

struct Limits {
    // Name resolution and connecting, together.
    std::chrono::milliseconds connect;
    // The longest time without a byte moving either way.
    std::chrono::milliseconds idle;
};

// While an object of this class lives, libgit2 makes its plain TCP
// connections (smart HTTP, the git daemon protocol, and HTTPS, whose TLS runs
// over them) with net::dial within `limits.connect`, and a read or write that
// moves no byte for `limits.idle` fails the operation. One at a time: the
// registration is process-wide. Create it on the thread that runs the push.
//
// A TLS stream on top reports a failed read or write with a text of its own
// ("SSL error: ... Generic error"); failure() keeps ours.
//
// With `only_to`, a connection to any other host or port (where a redirect
// would lead) fails before it is dialled, so that nothing meant for one
// server reaches another.
struct Peer {
    std::string host;
    std::string port;
};
class TimedSockets {
  public:
    static std::expected<TimedSockets, std::string> install(Limits limits,
                                                            std::optional<Peer> only_to = {});
    // What the last failing connect, read or write said, if one failed.
    const std::optional<std::string>& failure() const;
    TimedSockets(TimedSockets&& o) noexcept : active_(std::exchange(o.active_, false)) {}
    TimedSockets(const TimedSockets&) = delete;
    TimedSockets& operator=(const TimedSockets&) = delete;
    TimedSockets& operator=(TimedSockets&&) = delete;
    ~TimedSockets();

  private:
    TimedSockets() = default;
    bool active_ = false;
};

// Where the SSH subtransport goes: the session's settings (host, port, user,
// known_hosts files, agent, limits) and the repository path on the host.
struct SshTarget {
    ssh::Settings settings;
    std::string path;
    // The connection when it was started ahead (connect_ahead); the first
    // exchange takes it over, instead of connecting.
    std::shared_ptr<ssh::Connecting> ahead;
};

// Starts connecting to the target on a thread of its own, so that the
// handshake and the login overlap other work; not for a path that the
// exchange refuses before dialling.
void connect_ahead(SshTarget& target);

// A subtransport for libgit2's smart transport (git_transport_smart) that
// carries the git exchange over lib/ssh: it connects with the target's
// settings and runs "git-receive-pack" (or "git-upload-pack") and the path,
// shell-quoted, on the host. The URL libgit2 passes along is not read. The
// first exchange takes the target's connection made ahead, if any. The
// target must outlive the transports made from the definition.
git_smart_subtransport_definition ssh_subtransport(SshTarget* target);

// The most a remote may advertise before the exchange fails: libgit2 keeps
// every reference it is told of in memory.
inline constexpr size_t kMaxAdvertisedBytes = size_t(32) << 20;
inline constexpr size_t kMaxAdvertisedRefs = 200'000;

// A subtransport that passes everything through to `inner`'s and fails a ref
// advertisement larger than the bounds above. Writes are gathered into
// writes of up to 64 KiB, passed on when full and before each read. `inner`
// must outlive the transports made from the definition.
git_smart_subtransport_definition bounded(const git_smart_subtransport_definition* inner);

// A command of a push: the remote's branch `name` from `old_id` (40 zeros
// for a branch it lacks) to `new_id`, both in hex.
struct Command {
    std::string old_id;
    std::string new_id;
    std::string name;
};

// What git-receive-pack answered to a push.
struct PushReport {
    // "ok", or the remote's reason when it did not take the pack in.
    std::string unpack = "ok";
    // The branches it refused, each with the remote's reason.
    std::vector<std::pair<std::string, std::string>> refused;
    // What its programs (hooks) said on the side band, at most 4 KiB.
    std::string said;
};

// Writes a pack in pieces through `write`, which is false once the
// connection has failed; the failure's text, if any.
using PackWriter =
    std::function<std::optional<std::string>(const std::function<bool(std::string_view)>& write)>;

// The bounded subtransport (as above) with a way for the push to speak the
// receive-pack exchange itself, once libgit2 has connected through it and
// read the remote's advertisement (git_remote_connect_ext): the commands,
// the pack from a writer of ours, and the remote's report. `inner` must
// outlive the link, and the link the transports made from its definition.
class Link {
  public:
    explicit Link(const git_smart_subtransport_definition* inner) : inner_(inner) {}
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    // The bounded subtransport, whose connections report to this link.
    git_smart_subtransport_definition definition();
    const git_smart_subtransport_definition* inner() const { return inner_; }

    // Sends `commands` and the pack `pack` writes over the connection made
    // last, and reads the report; the failure's text (libgit2's error, as
    // the stream left it, or the remote's) when the exchange fails.
    std::expected<PushReport, std::string> push(const std::vector<Command>& commands,
                                                const PackWriter& pack);

    // Set by the connection while it lives.
    void* connection = nullptr;

  private:
    const git_smart_subtransport_definition* inner_;
};

// What a remote program said (on standard error, or on the side band) as one
// line for an error text: its non-empty lines joined with "; ", control
// characters dropped (it ends up on the terminal), at most `limit` bytes.
std::string joined_lines(std::string_view text, size_t limit = 1024);

// A repository on this machine, reached by running its receiving program.
struct LocalTarget {
    // git-receive-pack, as found by find_receive_pack().
    std::string program;
    std::string path;
};

// git-receive-pack on PATH, else in `git --exec-path`; nothing when neither
// has it.
std::optional<std::string> find_receive_pack();

// A subtransport that runs the target's program with the path as its one
// argument (no shell), with git's per-repository environment variables
// removed, and speaks the exchange over its standard input and output. What
// it writes to standard error is the reason given when it ends early. The
// child is reaped when the transport closes. Push only. The target must
// outlive the transports made from the definition.
git_smart_subtransport_definition local_subtransport(const LocalTarget* target);

}  // namespace gitnet
