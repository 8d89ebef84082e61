// Pushing the journal over SSH to a real sshd on 127.0.0.1, logging in with a
// real ssh-agent's keys: who logs in, which known_hosts files decide, where
// the connection goes, and what reaches the server when the host key is not
// trusted.
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "push_fixture.h"
#include "sshconfig/sshconfig.h"
#include "sshd.h"

namespace fs = std::filesystem;
using testsupport::git;

namespace {

class PushSsh : public PushTest {
  protected:
    PushSsh() {
        settings_.system_known_hosts = path("no-system-known-hosts").string();
        settings_.ssh_config = [](const std::string&, const std::string& keyword) {
            return keyword == "Port" ? std::string("22") : std::string();
        };
        testsupport::make_bare_repo(remote());
    }

    fs::path remote() const { return path("remote.git"); }
    std::string port() const { return std::to_string(ssh_.sshd->port()); }
    std::string url(const fs::path& repo) const { return ssh_.url(repo); }
    void known_hosts_in_home(const std::string& lines) {
        fs::create_directories(home() / ".ssh");
        testsupport::write_file(home() / ".ssh" / "known_hosts", lines);
    }
    bool remote_has_journal() { return rev(remote(), "master") == rev(journal(), "master"); }

    // Every command the server runs is written down before it runs.
    testsupport::SshRemote ssh_{path("")};
};

TEST_F(PushSsh, AgentKeysOfEachTypeLogIn) {
    known_hosts_in_home(ssh_.sshd->known_hosts());
    record("tea");
    set_origin(url(remote()));
    for (const std::string type : {"rsa", "ed25519"}) {
        SCOPED_TRACE(type);
        testsupport::SshAgent agent;
        ssh_.sshd->authorize(agent.add_key(type));
        ::setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
        record("note with a " + type + " key");
        expect_pushed();
        EXPECT_TRUE(remote_has_journal());
    }
    EXPECT_EQ(rev(journal(), "refs/remotes/origin/master"), rev(journal(), "master"));
    const std::string command = "git-receive-pack '" + remote().string() + "'\n";
    EXPECT_EQ(ssh_.commands(), command + command) << "exactly the git command line";
}

TEST_F(PushSsh, PathWithASingleQuoteStaysOneArgument) {
    known_hosts_in_home(ssh_.sshd->known_hosts());
    const fs::path quoted = testsupport::make_bare_repo(path("it's; touch pwned.git"));
    record("tea");
    set_origin(url(quoted));
    expect_pushed();
    EXPECT_EQ(rev(quoted, "master"), rev(journal(), "master"));
    EXPECT_FALSE(fs::exists(ssh_.sshd->home() / "pwned.git"));
    EXPECT_EQ(ssh_.commands(),
              "git-receive-pack '" + path("it'\\''s; touch pwned.git").string() + "'\n");
}

TEST_F(PushSsh, RemoteCommandThatFailsSaysWhy) {
    known_hosts_in_home(ssh_.sshd->known_hosts());
    record("tea");
    set_origin(url(path("missing.git")));
    EXPECT_EQ(push_failure(), "fatal: '" + path("missing.git").string() +
                                  "' does not appear to be a git repository");
}

// A host that refuses as gitolite does, with two lines on standard error and
// no exchange: both reach the error, one line, control characters dropped.
TEST_F(PushSsh, EveryLineOfTheRemotesRefusalIsKept) {
    testsupport::write_file(
        path("refuse.sh"),
        "#!/bin/sh\nprintf 'FATAL: W any readonly admin DENIED by fallthru\\n\\033[2J(or you "
        "mis-spelled the reponame)\\n\\n' >&2\nexit 1\n");
    fs::permissions(path("refuse.sh"), fs::perms::owner_all);
    testsupport::Sshd gitolite({.authorized_keys = {ssh_.agent.add_key("ed25519")},
                                .config = {"ForceCommand " + path("refuse.sh").string()}});
    known_hosts_in_home(gitolite.known_hosts());
    record("tea");
    set_origin("ssh://" + gitolite.user() + "@127.0.0.1:" + std::to_string(gitolite.port()) +
               "/journal.git");
    EXPECT_EQ(push_failure(),
              "FATAL: W any readonly admin DENIED by fallthru; [2J(or you mis-spelled the "
              "reponame)");
}

TEST_F(PushSsh, PathBeginningWithADashIsRefusedBeforeDialling) {
    known_hosts_in_home(ssh_.sshd->known_hosts());
    record("tea");
    set_origin("127.0.0.1:" + port() + ":-remote.git");
    EXPECT_EQ(push_failure(),
              "refusing the repository path \"-remote.git\": git-receive-pack would take it for an "
              "option");
    EXPECT_EQ(ssh_.sshd->log().find("Connection from"), std::string::npos) << ssh_.sshd->log();

    // Nor is a connection started ahead for it.
    testsupport::SilentServer silent;
    set_origin("127.0.0.1:" + std::to_string(silent.port()) + ":-remote.git");
    auto ahead = planPush(m_, settings_);
    EXPECT_TRUE(remotePush(m_, ahead.get(), settings_)
                    ->text.ends_with("refusing the repository path \"-remote.git\": "
                                     "git-receive-pack would take it for an "
                                     "option"));
    for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
         silent.connections() == 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(silent.connections(), 0);
}

// A journal kept packed, larger than the channel's window, goes whole into
// an empty remote, which checks every object it takes in.
TEST_F(PushSsh, APackedJournalArrivesWhole) {
    known_hosts_in_home(ssh_.sshd->known_hosts());
    git(remote(), "config receive.fsckObjects true");
    record("first");
    add_packed_notes(20000);
    record("recorded since the packing");
    set_origin(url(remote()));
    expect_pushed();
    EXPECT_TRUE(remote_has_journal());
    EXPECT_EQ(git(remote(), "rev-list --count master"), "20002\n");
    EXPECT_EQ(git(remote(), "fsck --strict --no-progress --no-dangling"), "");
}

// The connection started ahead logs in before the push, and the push goes
// over it: one login for the whole push. The plan is settled once: origin is
// not read again at the push, and a note recorded meanwhile goes with it.
TEST_F(PushSsh, TheConnectionStartedAheadCarriesThePush) {
    known_hosts_in_home(ssh_.sshd->known_hosts());
    record("tea");
    set_origin(url(remote()));
    auto logins = [&] {
        const std::string log = ssh_.sshd->log();
        std::size_t n = 0;
        for (auto at = log.find("Accepted publickey"); at != std::string::npos;
             at = log.find("Accepted publickey", at + 1))
            ++n;
        return n;
    };
    auto ahead = planPush(m_, settings_);
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         logins() == 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(logins(), 1u) << "logged in before the push";
    EXPECT_EQ(ssh_.commands(), "") << "nothing is run before the push";
    if (auto err = remotePush(m_, ahead.get(), settings_)) ADD_FAILURE() << err->text;
    EXPECT_TRUE(remote_has_journal());
    EXPECT_EQ(logins(), 1u) << "the push logged in again";

    // One the server has ended while it waited: the push connects anew.
    ssh_.sshd.reset();
    ssh_.sshd.emplace(
        testsupport::SshdOptions{.authorized_keys = {ssh_.agent.add_key("ed25519")},
                                 .config = {"ClientAliveInterval 1", "ClientAliveCountMax 1"}});
    known_hosts_in_home(ssh_.sshd->known_hosts());
    set_origin(url(remote()));
    record("tea again");
    ahead = planPush(m_, settings_);
    ASSERT_TRUE(ssh_.sshd->wait_for_log("Timeout, client not responding"));
    if (auto err = remotePush(m_, ahead.get(), settings_)) ADD_FAILURE() << err->text;
    EXPECT_TRUE(remote_has_journal());

    const fs::path moved = testsupport::make_bare_repo(path("moved.git"));
    ahead = planPush(m_, settings_);
    set_origin(url(moved));
    record("coffee");
    if (auto err = remotePush(m_, ahead.get(), settings_)) ADD_FAILURE() << err->text;
    EXPECT_TRUE(remote_has_journal());
    EXPECT_EQ(testsupport::git(moved, "for-each-ref"), "") << "the plan's origin took the push";
}

// A server whose ref advertisement never ends: the push gives up at the
// bound, and its memory stays small.
TEST_F(PushSsh, EndlessAdvertisementEndsAtABound) {
    ssh_.sshd.emplace(
        testsupport::SshdOptions{.authorized_keys = {ssh_.agent.add_key("ed25519")},
                                 .config = {"ForceCommand " + testsupport::endless_advertiser()}});
    known_hosts_in_home(ssh_.sshd->known_hosts());
    record("tea");
    set_origin(url(remote()));
    auto [text, peak_mib] = push_in_child();
    EXPECT_EQ(text,
              "remotePush: unable to push changes: the remote advertises more than 200000 "
              "references");
    EXPECT_LT(peak_mib, kPushPeakMiB);
}

TEST_F(PushSsh, WithoutAReachableAgentNothingIsDialled) {
    known_hosts_in_home(ssh_.sshd->known_hosts());
    record("tea");
    set_origin(url(remote()));
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "SSH_AUTH_SOCK is not set: the SSH agent is needed to log in"},
        {"", "SSH_AUTH_SOCK is not set: the SSH agent is needed to log in"},
        {path("no-agent").string(), ""},
    };
    for (const auto& [sock, cause] : cases) {
        SCOPED_TRACE(sock.value_or("(unset)"));
        if (sock) {
            ::setenv("SSH_AUTH_SOCK", sock->c_str(), 1);
        } else {
            ::unsetenv("SSH_AUTH_SOCK");
        }
        std::string failure = push_failure();
        if (!cause.empty()) {
            EXPECT_EQ(failure, cause);
        }
        EXPECT_NE(failure, "(pushed)");
    }
    EXPECT_EQ(ssh_.sshd->log().find("Connection from"), std::string::npos) << ssh_.sshd->log();
}

TEST_F(PushSsh, AnAgentThatNeverAnswersEndsThePushAtItsLimit) {
    EXPECT_EQ(PushSettings{}.agent_limit, std::chrono::seconds(10));
    known_hosts_in_home(ssh_.sshd->known_hosts());
    record("tea");
    set_origin(url(remote()));
    testsupport::SilentServer agent(path("agent.sock"));
    ::setenv("SSH_AUTH_SOCK", path("agent.sock").c_str(), 1);
    settings_.agent_limit = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(push_failure(),
              "the SSH agent at " + path("agent.sock").string() + " did not answer within 300 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_FALSE(remote_has_journal());
}

// Unknown, changed and revoked host keys end the connection before the
// client authenticates or sends anything of the push.
TEST_F(PushSsh, UntrustedHostKeyStopsThePushBeforeAnythingIsSent) {
    record("tea");
    set_origin(url(remote()));
    const std::string cases[] = {
        "other.example " + ssh_.sshd->host_key("ed25519") + "\n",
        ssh_.wrong_key_line(),
        ssh_.sshd->known_hosts("", "", "@revoked") + ssh_.sshd->known_hosts(),
    };
    for (const std::string& lines : cases) {
        SCOPED_TRACE(lines);
        known_hosts_in_home(lines);
        EXPECT_NE(push_failure(), "(pushed)");
    }
    EXPECT_FALSE(remote_has_journal());
    const std::string log = ssh_.sshd->log();
    EXPECT_NE(log.find("Connection from"), std::string::npos) << log;
    EXPECT_EQ(log.find("publickey"), std::string::npos) << log;
    EXPECT_EQ(log.find("Accepted"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(path("commands")));
}

TEST_F(PushSsh, SshKnownHostsNamesTheOnlyFilesConsulted) {
    record("tea");
    set_origin(url(remote()));
    known_hosts_in_home(ssh_.wrong_key_line());
    testsupport::write_file(path("listed"), ssh_.sshd->known_hosts());
    ::setenv("SSH_KNOWN_HOSTS", (path("missing").string() + "::" + path("listed").string()).c_str(),
             1);
    expect_pushed();
    EXPECT_TRUE(remote_has_journal());

    // The good key only under HOME: not consulted.
    record("two");
    known_hosts_in_home(ssh_.sshd->known_hosts());
    testsupport::write_file(path("listed"), "");
    EXPECT_NE(push_failure(), "(pushed)");
    EXPECT_FALSE(remote_has_journal());

    ::setenv("SSH_KNOWN_HOSTS", path("missing").c_str(), 1);
    EXPECT_EQ(push_failure(), "no known_hosts file exists to check the host key of 127.0.0.1");
    ::unsetenv("SSH_KNOWN_HOSTS");
    fs::remove(home() / ".ssh" / "known_hosts");
    EXPECT_EQ(push_failure(), "no known_hosts file exists to check the host key of 127.0.0.1");
    ::unsetenv("HOME");
    EXPECT_EQ(push_failure(), "HOME is not set: no known_hosts file to check the host");
}

TEST_F(PushSsh, MalformedKnownHostsLineDoesNotHideTheGoodOne) {
    known_hosts_in_home("this line is not a known_hosts line\n|1|broken|hash ssh-ed25519\n" +
                        ssh_.sshd->known_hosts());
    record("tea");
    set_origin(url(remote()));
    expect_pushed();
    EXPECT_TRUE(remote_has_journal());
}

TEST_F(PushSsh, ShortFormWithoutUserLogsInWithTheLoginName) {
    known_hosts_in_home(ssh_.sshd->known_hosts());
    record("tea");
    set_origin("127.0.0.1:" + port() + ":" + remote().string());
    expect_pushed();
    EXPECT_TRUE(remote_has_journal());
}

TEST_F(PushSsh, HostnameAndPortComeFromTheClientConfiguration) {
    known_hosts_in_home(ssh_.sshd->known_hosts());
    testsupport::write_file(path("config"), "Host journal-host\n  Hostname 127.0.0.1\n  Port " +
                                                port() + "\nHost 127.0.0.1\n  Port 1\n");
    auto config =
        std::make_shared<sshconfig::Config>(sshconfig::Config::load({{path("config"), path(".")}}));
    settings_.ssh_config = [config](const std::string& alias, const std::string& keyword) {
        return config->get(alias, keyword);
    };
    record("one");
    // Hostname given: the configuration's port, not the URL's.
    set_origin("ssh://journal-host:1" + remote().string());
    expect_pushed();
    EXPECT_TRUE(remote_has_journal());
    // Port alone changes nothing.
    record("two");
    set_origin(url(remote()));
    expect_pushed();
    EXPECT_TRUE(remote_has_journal());
}

TEST_F(PushSsh, ConnectLimitEndsAConnectThatHangs) {
    FullBacklog stalled;
    const std::string port = std::to_string(stalled.port());
    known_hosts_in_home("[127.0.0.1]:" + port + " " + ssh_.sshd->host_key("ed25519") + "\n");
    settings_.connect_limit = std::chrono::milliseconds(300);
    record("tea");
    set_origin("ssh://127.0.0.1:" + port + "/r.git");
    EXPECT_EQ(push_failure(), "connecting to 127.0.0.1 port " + port + " timed out after 300 ms");
}

TEST_F(PushSsh, SilentServerEndsThePushAtTheInactivityLimit) {
    testsupport::SilentServer silent;
    const std::string name = "[127.0.0.1]:" + std::to_string(silent.port());
    known_hosts_in_home(name + " " + ssh_.sshd->host_key("ed25519") + "\n");
    settings_.idle_limit = std::chrono::milliseconds(300);
    record("tea");
    set_origin("ssh://ann:hunter2@127.0.0.1:" + std::to_string(silent.port()) + "/r.git");
    std::string failure = push_failure();
    EXPECT_NE(failure.find("did not respond for 300 ms"), std::string::npos) << failure;
    EXPECT_EQ(failure.find("hunter2"), std::string::npos) << failure;
    EXPECT_EQ(silent.connections(), 1);
}

// A receive-pack that advertises the remote's references and then neither
// reads nor answers, behind a server that sends a keepalive every second. The
// note is a few megabytes that do not compress, more than the channel's
// window: the push stalls while sending the pack.
TEST_F(PushSsh, KeepalivesDoNotHoldAStalledPushPastTheInactivityLimit) {
    testsupport::write_file(path("stall.sh"), "#!/bin/sh\ngit receive-pack --advertise-refs '" +
                                                  remote().string() + "'\nexec sleep 120\n");
    fs::permissions(path("stall.sh"), fs::perms::owner_all);
    ssh_.sshd.emplace(
        testsupport::SshdOptions{.authorized_keys = {ssh_.agent.add_key("ed25519")},
                                 .config = {"ForceCommand " + path("stall.sh").string(),
                                            "ClientAliveInterval 1", "LogLevel DEBUG2"}});
    known_hosts_in_home(ssh_.sshd->known_hosts());
    std::mt19937 random(7);
    std::string note(6 << 20, ' ');
    for (char& c : note)
        c = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/"[random() % 64];
    record(note);
    set_origin(url(remote()));
    // The write reaches the stall within moments; sshd, idle from then on,
    // asks after the client about every two seconds here (ClientAliveInterval
    // 1), so the limit leaves room for two asks.
    settings_.idle_limit = std::chrono::seconds(5);
    const auto start = std::chrono::steady_clock::now();
    const std::string failure = push_failure();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(failure.find("did not respond for 5 s"), std::string::npos) << failure;
    // Building the pack and sending it up to the stall come first.
    EXPECT_LT(took, std::chrono::seconds(20)) << failure;
    // sshd logs each keepalive it sends at this level.
    EXPECT_TRUE(ssh_.sshd->wait_for_log("request keepalive@openssh.com", 2)) << ssh_.sshd->log();
}

}  // namespace
