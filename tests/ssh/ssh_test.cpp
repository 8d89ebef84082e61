// The SSH client against a real sshd and ssh-agent on 127.0.0.1: keys and
// host keys, refusals before anything is sent, exec channels and time limits.
#include "ssh/ssh.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "quote/quote.h"
#include "sshd.h"

namespace ssh {
// Drives ssh::Session and ssh::Channel through real logins and commands. A test typically adds
// keys to an SshAgent, starts an Sshd that authorizes them, and builds a Client whose settings and
// known_hosts file match that server; settings are adjusted before connect(). run_remote covers
// the case of one command on one session, while ExecTest keeps the same set-up for tests that
// handle channels themselves. Failures come back as values with a kind and a text. The kind is
// printed by using its number as an index into the table here, so the names must stay in the order
// of the enumerators.
void PrintTo(Failure f, std::ostream* os) {
    const char* names[] = {"agent",   "dial", "handshake", "host_key", "auth",
                           "channel", "exec", "timeout",   "closed",   "io"};
    *os << names[int(f)];
}
}  // namespace ssh

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using ssh::Failure;
using Clock = std::chrono::steady_clock;

// A client set up for `server`, trusting its host keys under the name it
// dials unless the test writes other known_hosts lines.
struct Client {
    TempDir dir;
    ssh::Settings settings;

    // The delegated constructor runs first and leaves an empty known_hosts and a placeholder user;
    // this body then replaces both with the server's own. Settings that depend on a real sshd
    // belong here, not there.
    Client(const Sshd& server, const SshAgent* agent) : Client(server.port(), agent) {
        write_known_hosts(server.known_hosts());
        settings.user = server.user();
    }
    // Used directly by tests that have only a port, with no login behind it. A null agent switches
    // agent authentication off; a test that wants a broken agent turns it on again and sets the
    // socket itself.
    Client(int port, const SshAgent* agent) {
        settings.host = "127.0.0.1";
        settings.port = std::to_string(port);
        settings.user = "nobody-in-particular";
        // The first path is never created, so each connect also has to get past a missing file.
        // The second is written at once, even if empty, because a connect with neither file
        // present fails for that reason alone.
        settings.known_hosts_files = {dir.path() / "missing", dir.path() / "known_hosts"};
        write_known_hosts("");
        settings.agent_auth = agent != nullptr;
        if (agent) settings.agent_socket = agent->socket();
        // Short enough that a stuck server fails a test soon; tests about time limits set their
        // own value, and their upper bounds may count on this one.
        settings.inactivity_limit = 5s;
    }
    void write_known_hosts(const std::string& text) {
        write_file(dir.path() / "known_hosts", text);
    }
    std::expected<ssh::Session, ssh::Error> connect() { return ssh::Session::connect(settings); }
};

SshdOptions authorizing(std::vector<std::string> keys, std::vector<std::string> config = {}) {
    SshdOptions o;
    o.authorized_keys = std::move(keys);
    o.config = std::move(config);
    return o;
}

// Standard output of `channel` until end of file.
std::string read_all(ssh::Channel& channel) {
    std::string out;
    char buf[16384];
    for (;;) {
        auto n = channel.read(buf);
        // A failed read is recorded as a test failure, but what arrived before it is still
        // returned, so the caller's comparison shows how far the output got.
        if (!n) {
            ADD_FAILURE() << n.error().text;
            return out;
        }
        if (*n == 0) return out;
        out.append(buf, *n);
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr long kMemoryFactor = 3;  // AddressSanitizer's shadow memory and quarantine
#else
constexpr long kMemoryFactor = 1;
#endif

// The process's peak resident memory so far.
long peak_rss_mib() {
    // Linux reports this figure in KiB. It is a high-water mark that never falls, so only the
    // growth between two calls says anything.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// `size` bytes that do not repeat within a packet.
std::string patterned(std::size_t size) {
    std::string data(size, '\0');
    // The product is formed before the shift and only the low 8 bits are kept: i = 1 gives 7919 >>
    // 5 = 247, i = 2 gives 494, stored as 238. Neighbouring bytes therefore differ, and a byte
    // lost or swapped shows in a comparison.
    for (std::size_t i = 0; i < size; ++i) data[i] = char(i * 7919 >> 5);
    return data;
}

// Runs `command` on a fresh session and returns its standard output.
std::string run_remote(Client& client, const std::string& command) {
    // Either failure is recorded and gives an empty string, so a caller that expects output fails
    // its own comparison too. The channel is declared after the session and so is destroyed before
    // it.
    auto session = client.connect();
    if (!session) {
        ADD_FAILURE() << session.error().text;
        return "";
    }
    auto channel = session->exec(command);
    if (!channel) {
        ADD_FAILURE() << channel.error().text;
        return "";
    }
    return read_all(*channel);
}

TEST(SshAuth, AgentKeysOfEachTypeLogIn) {
    // The agent is the one named in the settings, never the environment's.
    ::setenv("SSH_AUTH_SOCK", "/nonexistent/agent.sock", 1);
    // A new agent with a single key in each round means that the login can only have used that
    // type. The environment variable set above stays set for later tests in the same process.
    for (std::string type : {"ed25519", "rsa", "ecdsa"}) {
        SshAgent agent;
        std::string key = agent.add_key(type);
        Sshd server(authorizing({key}));
        Client client(server, &agent);
        EXPECT_EQ(run_remote(client, "echo in"), "in\n") << type;
        // The fingerprint sshd logs is that of the key it accepted.
        EXPECT_TRUE(server.wait_for_log("Accepted publickey for " + server.user())) << server.log();
    }
}

TEST(SshAuth, TheAgentsKeysAreTriedInOrderUntilOneIsAccepted) {
    SshAgent agent;
    agent.add_key("ed25519");
    agent.add_key("rsa");
    // The authorized key comes last, behind two that the server refuses, so the login works only
    // if a refusal moves the client on to the next key.
    std::string accepted = agent.add_key("ed25519");
    Sshd server(authorizing({accepted}));
    Client client(server, &agent);
    EXPECT_EQ(run_remote(client, "echo in"), "in\n");
}

TEST(SshAuth, WithoutAgentOnlyNoneIsTriedAndAServerThatWantsKeysRefuses) {
    SshAgent agent;
    std::string key = agent.add_key("ed25519");
    // The agent's key is authorized, so the login would work if it were offered. The client gets
    // no agent, which leaves the missing offer as the only cause of the refusal.
    Sshd server(authorizing({key}, {"AuthenticationMethods publickey"}));
    Client client(server, nullptr);
    auto session = client.connect();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, Failure::auth);
    EXPECT_TRUE(server.wait_for_log("Connection closed by authenticating user")) << server.log();
    // Checked after the closing line has been waited for; before that, the absence of a key offer
    // in the log would prove nothing.
    EXPECT_EQ(server.log().find("publickey for"), std::string::npos) << server.log();
}

TEST(SshAuth, NoKeyOfTheAgentAccepted) {
    SshAgent agent;
    agent.add_key("ed25519");
    Sshd server;
    Client client(server, &agent);
    auto session = client.connect();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, Failure::auth);
}

TEST(SshAuth, DisconnectAtMaxAuthTriesEndsTheAttempt) {
    SshAgent agent;
    agent.add_key("ed25519");  // refused: the server's one try is spent
    std::string accepted = agent.add_key("ed25519");
    // After one failed try sshd drops the connection, so the authorized second key never gets its
    // turn. The failure must still count as a refused login, not as a closed connection or a
    // timeout.
    Sshd server(authorizing({accepted}, {"MaxAuthTries 1"}));
    Client client(server, &agent);
    client.settings.inactivity_limit = 3s;
    auto session = client.connect();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, Failure::auth) << session.error().text;
    EXPECT_TRUE(server.wait_for_log("maximum authentication attempts exceeded")) << server.log();
}

TEST(SshAgentCheck, AnAgentThatCannotBeReachedFailsBeforeAnyConnection) {
    SilentServer remote;
    TempDir dir;
    write_file(dir.path() / "not-a-socket", "");
    // Four ways to be unreachable: no path at all, a path that does not exist, a plain file, and a
    // name of 200 characters, longer than a Unix socket address can hold.
    for (std::string socket : {std::string(), (dir.path() / "missing").string(),
                               (dir.path() / "not-a-socket").string(), std::string(200, 'x')}) {
        // The result is true when there is an error, so the working agent further down is expected
        // to give false.
        EXPECT_TRUE(ssh::check_agent(socket)) << socket;
        Client client(remote.port(), nullptr);
        client.settings.agent_auth = true;
        client.settings.agent_socket = socket;
        auto session = client.connect();
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().kind, Failure::agent) << session.error().text;
    }
    SshAgent agent;
    EXPECT_FALSE(ssh::check_agent(agent.socket()));
    // The count covers all four rounds: had the client dialled before looking at the agent in just
    // one of them, it would not be zero.
    EXPECT_EQ(remote.connections(), 0);
}

// An agent that stops answering ends the login at the agent's limit, not the
// server's, and the failure names the agent: one that takes the connection
// and says nothing, and one that lists its key but never signs with it.
TEST(SshAgentCheck, AnAgentThatNeverAnswersEndsTheLoginAtItsLimit) {
    EXPECT_EQ(ssh::Settings{}.agent_limit, 10s);
    TempDir dir;
    SilentServer silent(dir.path() / "agent.sock");
    SshAgent unconfirmed;
    // The key that never gets confirmed is authorized, so sshd accepts the offer and asks for a
    // signature. Only then does the login come to depend on the agent's second answer.
    Sshd server(authorizing({unconfirmed.add_key_never_confirmed("ed25519")}));
    for (const std::string& socket : {(dir.path() / "agent.sock").string(), unconfirmed.socket()}) {
        SCOPED_TRACE(socket);
        Client client(server, nullptr);
        client.settings.agent_auth = true;
        client.settings.agent_socket = socket;
        client.settings.agent_limit = 500ms;
        const auto start = Clock::now();
        auto session = client.connect();
        const auto took = Clock::now() - start;
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().kind, Failure::agent);
        EXPECT_EQ(session.error().text,
                  "the SSH agent at " + socket + " did not answer within 500 ms");
        // The lower bound shows that the whole limit was waited for. The upper bound lies below
        // the client's 5 s inactivity limit, so that limit cannot be what ended the login.
        EXPECT_GE(took, 500ms);
        EXPECT_LT(took, 3s);
    }
    // Only the first round uses this socket, and one connection means that the client did not try
    // the agent again after the limit.
    EXPECT_EQ(silent.connections(), 1);
    // The key was offered and accepted; only the signature never came.
    EXPECT_TRUE(server.wait_for_log("Postponed publickey")) << server.log();
}

TEST(SshHostKey, NoKnownHostsFileFailsBeforeAnyConnection) {
    SilentServer remote;
    Client client(remote.port(), nullptr);
    // The constructor has written an empty file; without it neither configured path exists. That
    // is a different failure from a file that exists but does not list the host.
    std::filesystem::remove(client.dir.path() / "known_hosts");
    auto session = client.connect();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, Failure::host_key);
    EXPECT_EQ(session.error().text, "none of the known_hosts files exists");
    EXPECT_EQ(remote.connections(), 0);
}

TEST(SshHostKey, UnknownChangedAndRevokedKeysEndTheConnectionBeforeLogin) {
    SshAgent agent;
    std::string key = agent.add_key("ed25519");
    Sshd server(authorizing({key}));
    TempDir keys;
    std::string stranger = make_key(keys.path(), "ed25519").public_line;
    // A public key line reads "type key comment"; cutting at the last space leaves the type and
    // key that a known_hosts entry takes after the name.
    stranger = stranger.substr(0, stranger.rfind(' '));
    const std::string name = server.known_hosts_name();
    struct Case {
        std::string known_hosts, want;
    };
    // In order: the right keys under the bare address and another name; the right name with a
    // stranger's key; valid entries outweighed by @revoked ones that match every host; and the
    // host's own keys listed only as certificate authorities, which does not vouch for a plain
    // host key.
    const Case cases[] = {
        {"127.0.0.1 " + server.host_key("ed25519") + "\nother " + server.host_key("rsa") + "\n",
         name + " is not in the known_hosts files"},
        {name + " " + stranger + "\n",
         "the host key of " + name + " (ssh-ed25519) does not match the known_hosts files"},
        {server.known_hosts() + server.known_hosts("*", "ed25519", "@revoked") +
             server.known_hosts("*", "rsa", "@revoked"),
         "the host key of " + name + " is revoked"},
        {server.known_hosts("", "", "@cert-authority"), name + " is not in the known_hosts files"},
    };
    // The cases share one server and its log keeps growing, so each case waits for one more
    // closing line than the last. The third, for instance, is done once three are there.
    int refused = 0;
    for (const Case& c : cases) {
        Client client(server, &agent);
        client.write_known_hosts(c.known_hosts);
        auto session = client.connect();
        ASSERT_FALSE(session) << c.want;
        EXPECT_EQ(session.error().kind, Failure::host_key);
        EXPECT_EQ(session.error().text, c.want);
        ++refused;
        // sshd saw the connection end before any user name reached it.
        EXPECT_TRUE(server.wait_for_log("Connection closed by 127.0.0.1", refused)) << server.log();
    }
    // Read after the last case's closing line, so the two checks below cover all the cases at
    // once.
    std::string log = server.log();
    EXPECT_EQ(log.find(server.user() + " "), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
}

TEST(SshHostKey, HashedAndPlainEntriesAreAccepted) {
    SshAgent agent;
    std::string key = agent.add_key("ed25519");
    Sshd server(authorizing({key}));
    Client client(server, &agent);
    // The entry for another port, or the bare address, must not count.
    client.write_known_hosts("127.0.0.1 " + server.host_key("ed25519") + "\n" +
                             server.known_hosts("[127.0.0.1]:1") + server.known_hosts());
    // Hashing leaves a salt and a hash in place of each name, so the client has to hash its lookup
    // name for each entry. The next check makes sure that no plain name is left to match.
    hash_known_hosts(client.dir.path() / "known_hosts");
    ASSERT_EQ(read_file(client.dir.path() / "known_hosts").find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(run_remote(client, "echo in"), "in\n");
}

TEST(SshHostKey, OnlyTheListedTypeOfAServerWithSeveralIsAskedFor) {
    SshAgent agent;
    std::string key = agent.add_key("ed25519");
    for (std::string type : {"rsa", "ed25519"}) {
        Sshd server(authorizing({key}));
        Client client(server, &agent);
        // The server has several host keys but the file lists one type. The client must ask for
        // that type in the handshake, since being shown another key would end in a refusal.
        client.write_known_hosts(server.known_hosts("", type));
        EXPECT_EQ(run_remote(client, "echo in"), "in\n") << type;
    }
}

TEST(SshHostKey, AnRsaOnlyHost) {
    SshAgent agent;
    std::string key = agent.add_key("rsa");
    SshdOptions o = authorizing({key});
    o.host_key_types = {"rsa"};
    Sshd server(o);
    Client client(server, &agent);
    EXPECT_EQ(run_remote(client, "echo in"), "in\n");
}

TEST(SshHostKey, TheLookupNameCanBeGiven) {
    SshAgent agent;
    std::string key = agent.add_key("ed25519");
    Sshd server(authorizing({key}));
    Client client(server, &agent);
    client.write_known_hosts(server.known_hosts("web.example"));
    // Without a lookup name the client looks for the address and port it dials, which the file
    // does not list. The second attempt dials the same address and differs only in the name looked
    // up.
    EXPECT_FALSE(client.connect());
    client.settings.known_hosts_name = "web.example";
    EXPECT_EQ(run_remote(client, "echo in"), "in\n");
}

// The members are built in the order written: the key comes from the agent, the server authorizes
// that key, and the client needs both server and agent. Connecting is left to each test so that it
// can change the settings first.
struct ExecTest : ::testing::Test {
    SshAgent agent;
    std::string key = agent.add_key("ed25519");
    Sshd server{authorizing({key})};
    Client client{server, &agent};
};

TEST_F(ExecTest, InputOutputErrorOutputAndExitStatus) {
    auto session = client.connect();
    ASSERT_TRUE(session) << session.error().text;
    auto channel = session->exec("cat; echo oops >&2; pwd; exit 3");
    ASSERT_TRUE(channel) << channel.error().text;
    // A write gives back an error or nothing, so false means success.
    EXPECT_FALSE(channel->write("hello\n"));
    // The explicit length keeps the leading null byte: 7 bytes here and 6 before make the 13
    // expected below.
    EXPECT_FALSE(channel->write(std::string("\0bytes\n", 7)));
    // Without this, cat would go on waiting for input, the later commands would not run, and
    // read_all would see no end of file.
    EXPECT_FALSE(channel->send_eof());
    EXPECT_EQ(read_all(*channel),
              std::string("hello\n\0bytes\n", 13) + server.home().string() + "\n");
    EXPECT_EQ(channel->error_output(), "oops\n");
    // The status may come in just after the end of the output.
    EXPECT_EQ(channel->exit_status(10s), 3);
    // Further reads stay at end of file.
    char c;
    EXPECT_EQ(channel->read({&c, 1}), 0u);
}

TEST_F(ExecTest, MegabytesBothWaysAndSeveralChannelsInTurn) {
    auto session = client.connect();
    ASSERT_TRUE(session) << session.error().text;
    const std::string data = patterned(8 << 20);
    {
        // The inner scope ends this channel before the next is opened on the same session. The
        // data is 8 << 20 bytes, so wc prints 8388608.
        auto channel = session->exec("wc -c");
        ASSERT_TRUE(channel) << channel.error().text;
        EXPECT_FALSE(channel->write(data));
        EXPECT_FALSE(channel->send_eof());
        EXPECT_EQ(read_all(*channel), std::to_string(data.size()) + "\n");
    }
    auto channel = session->exec("head -c 5000000 /dev/zero");
    ASSERT_TRUE(channel) << channel.error().text;
    EXPECT_EQ(read_all(*channel), std::string(5000000, '\0'));
    EXPECT_EQ(channel->exit_status(10s), 0);
}

// A write keeps little of its bytes at the server at a time, and gives way
// to a server that opens its window again only once it holds more: sshd
// acknowledges nothing below 96 KiB, so each pause here waits for silence.
TEST_F(ExecTest, AWriteAheadBelowTheServersStepStillGetsThrough) {
    client.settings.write_ahead = 16 * 1024;
    client.settings.inactivity_limit = 2s;
    auto session = client.connect();
    ASSERT_TRUE(session) << session.error().text;
    const std::string data = patterned(3 << 20);
    auto channel = session->exec("cat > written");
    ASSERT_TRUE(channel) << channel.error().text;
    auto err = channel->write(data);
    ASSERT_FALSE(err) << err->text;
    EXPECT_FALSE(channel->send_eof());
    EXPECT_EQ(read_all(*channel), "");
    // The status arrives once cat has ended, so the file is complete when it is read next.
    EXPECT_EQ(channel->exit_status(10s), 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(read_file(server.home() / "written") == data);
}

// A reader that takes a byte at a time from a command that floods: what the
// server sends beyond what was read waits in the channel's window, not in
// memory without bound.
TEST_F(ExecTest, SmallReadsOfAFloodHoldMemoryBounded) {
    auto session = client.connect();
    ASSERT_TRUE(session) << session.error().text;
    // About 286 MiB are produced and only 8 MiB read. The zero bytes become x so that a read which
    // reports a byte without storing one is noticed: c starts at 0.
    auto channel = session->exec("head -c 300000000 /dev/zero | tr '\\0' x");
    ASSERT_TRUE(channel) << channel.error().text;
    // Taken after login and exec, so their memory does not count towards the growth.
    const long before = peak_rss_mib();
    for (std::size_t i = 0; i < (8u << 20); ++i) {
        char c = 0;
        auto n = channel->read({&c, 1});
        ASSERT_TRUE(n) << n.error().text;
        ASSERT_EQ(*n, 1u);
        ASSERT_EQ(c, 'x');
    }
    // Holding the unread rest, some 278 MiB, would go far beyond 16 MiB, or the 48 MiB allowed
    // with AddressSanitizer.
    EXPECT_LE(peak_rss_mib() - before, 16 * kMemoryFactor);
}

TEST_F(ExecTest, ACommandThatEndsEarlyGivesItsStatusAndClosesItsInput) {
    auto session = client.connect();
    ASSERT_TRUE(session) << session.error().text;
    auto channel = session->exec("head -c 1 >/dev/null; echo 'no room' >&2; exit 4");
    ASSERT_TRUE(channel) << channel.error().text;
    // The command takes one byte and exits, so a write of 16 MiB cannot finish. It must end with
    // the channel's closing, and the status and error output must still be there afterwards.
    auto err = channel->write(std::string(16 << 20, 'x'));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind, Failure::closed) << err->text;
    EXPECT_EQ(channel->exit_status(10s), 4);
    EXPECT_EQ(channel->error_output(), "no room\n");
}

TEST_F(ExecTest, TheExitStatusCanBeWaitedForAfterTheEndOfOutput) {
    auto session = client.connect();
    ASSERT_TRUE(session) << session.error().text;
    // Both outputs are closed at once, so end of file reaches the client about 0.3 s before there
    // is a status.
    auto channel = session->exec("exec >&- 2>&-; sleep 0.3; exit 6");
    ASSERT_TRUE(channel) << channel.error().text;
    EXPECT_EQ(read_all(*channel), "");
    // A limit of zero asks without waiting, and the command is still asleep.
    EXPECT_EQ(channel->exit_status(0ms), std::nullopt);
    // After the end of the output the status is waited for.
    EXPECT_EQ(channel->exit_status(), 6);

    // A process killed by a signal has no exit code and the server reports the signal instead, so
    // even after waiting there is no status.
    auto killed = session->exec("kill -9 $$");
    ASSERT_TRUE(killed) << killed.error().text;
    EXPECT_EQ(read_all(*killed), "");
    EXPECT_EQ(killed->exit_status(10s), std::nullopt);
}

TEST_F(ExecTest, TheFirstReadHasItsOwnTimeLimit) {
    auto session = client.connect();
    ASSERT_TRUE(session) << session.error().text;
    // cat gets neither input nor end of file, so it keeps running and stays silent.
    auto channel = session->exec("exec cat >/dev/null");
    ASSERT_TRUE(channel) << channel.error().text;
    char c;
    auto start = Clock::now();
    // The limit given here takes the place of the 5 s in the settings for this read.
    auto n = channel->read({&c, 1}, 300ms);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind, Failure::timeout);
    EXPECT_EQ(n.error().text, "no output from the command within 300 ms");
    EXPECT_GE(Clock::now() - start, 300ms);
    // The command is still running, and the call must not invent a status for it.
    EXPECT_FALSE(channel->exit_status());
}

TEST_F(ExecTest, AWriteNobodyTakesEndsAtTheInactivityLimit) {
    client.settings.inactivity_limit = 1s;
    auto session = client.connect();
    ASSERT_TRUE(session) << session.error().text;
    auto channel = session->exec("exec sleep 20");
    ASSERT_TRUE(channel) << channel.error().text;
    auto start = Clock::now();
    // sleep never reads its input, so once the buffers on the way are full nothing moves any more.
    // 32 MiB is meant to be far more than they hold.
    auto err = channel->write(std::string(32 << 20, 'x'));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind, Failure::timeout) << err->text;
    EXPECT_EQ(err->text, "cannot write to the command: the server did not respond for 1 s");
    EXPECT_GE(Clock::now() - start, 1s);
}

TEST_F(ExecTest, AClosedChannelRefusesFurtherUse) {
    auto session = client.connect();
    ASSERT_TRUE(session) << session.error().text;
    auto channel = session->exec("true");
    ASSERT_TRUE(channel);
    channel->close();
    EXPECT_EQ(channel->write("x")->kind, Failure::closed);
    char c;
    EXPECT_EQ(channel->read({&c, 1}).error().kind, Failure::closed);
    // Channels closed while their command's status is on its way; the
    // session goes on and takes that status in for a channel long gone.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(session->exec("exit 3"));
    // The pause gives the late messages of the five closed channels time to arrive while this one
    // is waiting for its output.
    auto next = session->exec("sleep 0.2; echo again");
    ASSERT_TRUE(next);
    EXPECT_EQ(read_all(*next), "again\n");
}

// What the push and the upload run on the server: git-receive-pack and the
// scp sink, started in the login user's home.
TEST_F(ExecTest, TheFixtureRunsGitReceivePackAndScpInItsHome) {
    sh("git init -q --bare " + (server.home() / "journal.git").string());
    std::filesystem::create_directory(server.home() / "www");
    auto session = client.connect();
    ASSERT_TRUE(session) << session.error().text;

    auto git = session->exec("git-receive-pack " + quote::shell("journal.git"));
    ASSERT_TRUE(git) << git.error().text;
    std::string advertisement;
    // git-receive-pack ends its advertisement with the flush packet "0000" and then waits for
    // commands. There is no end of file yet, so read_all would not return here.
    while (!advertisement.ends_with("0000")) {
        char buf[4096];
        auto n = git->read(buf);
        // End of file before the flush packet has to fail as well, or the loop would never finish.
        ASSERT_TRUE(n && *n > 0) << advertisement;
        advertisement.append(buf, *n);
    }
    // An empty repository advertises capabilities under the null id.
    EXPECT_TRUE(advertisement.find(std::string(40, '0') + " capabilities^{}") != std::string::npos)
        << advertisement;
    // A flush packet with no commands before it says that there is nothing to push.
    EXPECT_FALSE(git->write("0000"));
    git->close();

    auto scp = session->exec("scp -q -t " + quote::shell("www"));
    ASSERT_TRUE(scp) << scp.error().text;
    // The scp sink answers each step with one byte, zero for success. A failed read, a timeout or
    // end of file gives '?', which cannot be mistaken for that.
    auto status = [&] {
        char c = 'x';
        auto r = scp->read({&c, 1}, 5s);
        return r && *r == 1 ? c : '?';
    };
    EXPECT_EQ(status(), '\0');
    // The header holds the mode, the size and the name. The 3 bytes "hi\n" must match that size,
    // and the null byte sent after them marks the end of the file's data, which makes 4 bytes in
    // that write.
    EXPECT_FALSE(scp->write("C0644 3 index.html\n"));
    EXPECT_EQ(status(), '\0');
    EXPECT_FALSE(scp->write(std::string("hi\n\0", 4)));
    EXPECT_EQ(status(), '\0');
    EXPECT_FALSE(scp->send_eof());
    char c;
    // End of file shows that scp has finished its output before the file is examined.
    EXPECT_EQ(scp->read({&c, 1}), 0u);
    EXPECT_EQ(read_file(server.home() / "www" / "index.html"), "hi\n");
    EXPECT_EQ(std::filesystem::status(server.home() / "www" / "index.html").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms(0644));
}

TEST(SshdFixture, TheTestsConfigurationLinesComeFirst) {
    SshAgent agent;
    std::string key = agent.add_key("ed25519");
    // sshd keeps the first value it reads for these keywords, so lines placed ahead of the
    // fixture's own take effect. ForceCommand makes it visible, as its output replaces that of the
    // command asked for.
    Sshd server(authorizing({key}, {"ForceCommand echo forced", "PubkeyAuthentication yes"}));
    Client client(server, &agent);
    EXPECT_EQ(run_remote(client, "echo asked"), "forced\n");
}

TEST(SshTimeLimits, ASilentServerEndsTheHandshakeAtTheInactivityLimit) {
    SilentServer remote;
    Client client(remote.port(), nullptr);
    // The entry makes sure that an unlisted host cannot be what ends the attempt. Its key is never
    // compared, because a silent server shows none.
    client.write_known_hosts(
        "[127.0.0.1]:" + std::to_string(remote.port()) + " " +
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBsVAHDbFlM+pWrA0YGZUvvMxjaRAI43R3FJxgsoWEL0\n");
    client.settings.inactivity_limit = 500ms;
    auto start = Clock::now();
    auto session = client.connect();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, Failure::timeout);
    EXPECT_EQ(session.error().text, "SSH handshake: the server did not respond for 500 ms");
    EXPECT_GE(Clock::now() - start, 500ms);
    // The dial itself succeeded, so the time limit ran out in the handshake and not while
    // connecting.
    EXPECT_EQ(remote.connections(), 1);
}

TEST(SshDial, AFailedDialEndsTheConnectWithItsCause) {
    const int port = unused_port();
    // No agent is asked for and the known_hosts file exists, so neither of the checks made before
    // dialling can fail first.
    Client client(port, nullptr);
    auto session = client.connect();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, Failure::dial);
    EXPECT_EQ(session.error().text,
              "cannot connect to 127.0.0.1 port " + std::to_string(port) + ": Connection refused");
}

}  // namespace
