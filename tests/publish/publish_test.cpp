// scpPublish against a real sshd on 127.0.0.1 with a real ssh-agent: the
// page written by the server's own "scp -t", the client configuration read
// from a file under the test's home, host keys, authentication, sinks that
// fail or never answer; and the handling of publishMsg on top of it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "page.h"
#include "publish.h"
#include "sshconfig/sshconfig.h"
#include "sshd.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kConnection =
    "scpPublish: unable to make SSH connection to 127.0.0.1, have you configured your SSH "
    "client?";
const std::string kAgent = "scpPublish: unable to connect to local ssh-agent, is it running?";
const std::string kFailed = "scpPublish: woops, publishing failed: ";

class Publish : public testing::Test {
  protected:
    explicit Publish(testsupport::SshdOptions options = {}) : sshd_(with_agent_key(options)) {
        fs::create_directories(home() / ".ssh");
        fs::create_directories(www());
        ::setenv("SSH_AUTH_SOCK", agent_.socket().c_str(), 1);
        m_.username = sshd_.user();
        m_.homeDir = home().string();
        m_.publish = "127.0.0.1:" + www().string();
        known_hosts(sshd_.known_hosts());
        config(port_line() + "  IdentityFile ~/.ssh/id_fenwo\n");
        settings_.system_known_hosts = (dir_.path() / "no_system_known_hosts").string();
    }

    testsupport::SshdOptions with_agent_key(testsupport::SshdOptions options) {
        options.authorized_keys.push_back(agent_.add_key("ed25519"));
        return options;
    }

    fs::path home() const { return dir_.path() / "home"; }
    fs::path www() const { return dir_.path() / "www"; }

    void known_hosts(const std::string& lines) {
        testsupport::write_file(home() / ".ssh" / "known_hosts", lines);
    }
    // The client configuration's section for the alias 127.0.0.1.
    void config(const std::string& lines) {
        const fs::path file = home() / ".ssh" / "config";
        testsupport::write_file(file, "Host 127.0.0.1\n" + lines);
        auto loaded = std::make_shared<sshconfig::Config>(
            sshconfig::Config::load({{file, file.parent_path(), home()}}));
        settings_.ssh_config = [loaded](const std::string& alias, const std::string& keyword) {
            return loaded->get(alias, keyword);
        };
    }
    std::string port_line(int port = 0) const {
        return "  Port " + std::to_string(port ? port : sshd_.port()) + "\n";
    }

    std::optional<Error> publish(const std::string& page) {
        PageReader reader(page);
        return scpPublish(reader, m_, settings_);
    }

    // Sessions started on the server so far.
    std::size_t sessions() const {
        const std::string log = sshd_.log();
        std::size_t n = 0;
        for (auto at = log.find("Starting session"); at != std::string::npos;
             at = log.find("Starting session", at + 1))
            ++n;
        return n;
    }

    testsupport::TempDir dir_;
    testsupport::SshAgent agent_;
    testsupport::Sshd sshd_;
    model m_;
    PublishSettings settings_;
};

std::string page_of(std::size_t notes) {
    model m;
    m.username = "ann";
    for (std::size_t i = 0; i < notes; ++i)
        m.gitMessages.push_back(
            {"2024-01-0" + std::to_string(1 + i % 9), "note *" + std::to_string(i) + "*"});
    auto html = generateHtml(m);
    EXPECT_TRUE(html) << html.error().text;
    return html ? *html : "";
}

TEST_F(Publish, ThePageArrivesAsIndexHtmlByteForByte) {
    // The alias itself is dialled, whatever Hostname says; User wins over
    // the login name; the host is listed as [127.0.0.1]:port.
    config(port_line() + "  Hostname 192.0.2.1\n  User " + sshd_.user() +
           "\n  IdentityFile ~/.ssh/id_fenwo\n");
    m_.username = "nobody-of-this-name";
    const std::string page = page_of(30);
    auto err = publish(page);
    ASSERT_FALSE(err) << err->text << "\n" << sshd_.log();
    EXPECT_EQ(testsupport::read_file(www() / "index.html"), page);
    struct stat st {};
    ASSERT_EQ(::stat((www() / "index.html").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // Published again over the old page, into a directory given loosely.
    m_.publish = "127.0.0.1:" + www().string() + "//./:ignored";
    const std::string shorter = page_of(2);
    err = publish(shorter);
    ASSERT_FALSE(err) << err->text;
    EXPECT_EQ(testsupport::read_file(www() / "index.html"), shorter);

    // A single quote stays part of the directory's name on the remote shell.
    const fs::path quoted = www() / "it's $(true)";
    fs::create_directories(quoted);
    m_.publish = "127.0.0.1:" + quoted.string();
    err = publish(shorter);
    ASSERT_FALSE(err) << err->text;
    EXPECT_EQ(testsupport::read_file(quoted / "index.html"), shorter);
}

TEST_F(Publish, HostKeysAreCheckedUnderTheAliasAndPort) {
    const std::string listed = sshd_.known_hosts();  // [127.0.0.1]:port
    const std::string other = testsupport::make_key(dir_.path(), "ed25519").public_line;
    struct Case {
        std::string name, lines;
        bool hashed = false;
        bool accepted;
    } cases[] = {
        {"listed", listed, false, true},
        {"hashed", listed, true, true},
        {"unknown", "", false, false},
        {"without the port", sshd_.known_hosts("127.0.0.1"), false, false},
        {"changed", "[127.0.0.1]:" + std::to_string(sshd_.port()) + " " + other + "\n", false,
         false},
        {"revoked", listed + sshd_.known_hosts("", "", "@revoked"), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(www() / "index.html");
        const std::size_t before = sessions();
        known_hosts(c.lines);
        if (c.hashed) testsupport::hash_known_hosts(home() / ".ssh" / "known_hosts");
        auto err = publish("page");
        if (c.accepted) {
            EXPECT_FALSE(err) << err->text;
            EXPECT_TRUE(fs::exists(www() / "index.html"));
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->text, kConnection);
            EXPECT_EQ(sessions(), before) << "no channel opened";
            EXPECT_FALSE(fs::exists(www() / "index.html"));
        }
    }
}

TEST_F(Publish, TheSystemKnownHostsFileCountsToo) {
    fs::remove(home() / ".ssh" / "known_hosts");
    testsupport::write_file(settings_.system_known_hosts, sshd_.known_hosts());
    auto err = publish("page");
    EXPECT_FALSE(err) << err->text;
}

TEST_F(Publish, WithoutAReachableAgentNothingIsDialled) {
    testsupport::SilentServer silent;
    config(port_line(silent.port()) + "  IdentityFile /no/such/key\n");
    for (const char* socket : {"", "/nonexistent/agent.sock"}) {
        ::setenv("SSH_AUTH_SOCK", socket, 1);
        auto err = publish("page");
        ASSERT_TRUE(err);
        EXPECT_EQ(err->text, kAgent);
    }
    ::unsetenv("SSH_AUTH_SOCK");
    auto err = publish("page");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, kAgent);
    EXPECT_EQ(silent.connections(), 0);
}

TEST_F(Publish, AnAgentThatNeverAnswersEndsTheUploadAtItsLimit) {
    EXPECT_EQ(PublishSettings{}.agent_limit, 10s);
    testsupport::SilentServer agent(dir_.path() / "agent.sock");
    ::setenv("SSH_AUTH_SOCK", (dir_.path() / "agent.sock").c_str(), 1);
    settings_.agent_limit = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto err = publish("page");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, kAgent);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(sessions(), 0u);
}

TEST_F(Publish, WithoutIdentityFileOnlyNoneIsTried) {
    // A server that wants keys refuses; the default IdentityFile counts as
    // none set.
    for (const char* lines : {"", "  IdentityFile ~/.ssh/identity\n"}) {
        config(port_line() + lines);
        auto err = publish("page");
        ASSERT_TRUE(err) << lines;
        EXPECT_EQ(err->text, kConnection);
        EXPECT_EQ(sessions(), 0u);
    }
}

// A server that takes the connection and then says nothing ends the upload
// after the inactivity limit instead of holding the terminal.
TEST_F(Publish, AServerThatNeverAnswersEndsTheUpload) {
    EXPECT_EQ(PublishSettings{}.idle_limit, 60s);
    testsupport::SilentServer silent;
    config(port_line(silent.port()) + "  IdentityFile ~/.ssh/id_fenwo\n");
    settings_.idle_limit = 300ms;
    auto err = publish("page");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, kConnection);
    EXPECT_EQ(silent.connections(), 1);
}

// The sink given by the server's ForceCommand, a script in the fixture.
class PublishToSink : public Publish {
  protected:
    static testsupport::SshdOptions sink(const std::string& command) {
        testsupport::SshdOptions options;
        options.config.push_back("ForceCommand " + command);
        return options;
    }
    explicit PublishToSink(const std::string& command) : Publish(sink(command)) {}
};

class FailingSink : public PublishToSink {
  protected:
    // Ready, then a failure status for the header.
    FailingSink()
        : PublishToSink(
              "printf '\\000'; read header; printf '\\001scp: no room for %s  \\n' "
              "\"$SSH_ORIGINAL_COMMAND\"") {}
};

TEST_F(FailingSink, AFailureStatusGivesTheSinksMessageTrimmed) {
    auto err = publish("page");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, kFailed + "scp: no room for scp -q -t '" + www().string() + "'  \n");
}

class SilentSink : public PublishToSink {
  protected:
    SilentSink() : PublishToSink("cat >/dev/null") {}
};

TEST_F(SilentSink, ASinkThatNeverAnswersTimesOut) {
    EXPECT_EQ(PublishSettings{}.start_limit, 10s);
    settings_.start_limit = 300ms;
    auto err = publish("page");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, kFailed + "scp: timeout starting remote scp server");
}

class MissingSink : public PublishToSink {
  protected:
    MissingSink() : PublishToSink("exit 3") {}
};

TEST_F(MissingSink, ASinkThatEndsBeforeTheUploadIsOverSaysSo) {
    auto err = publish("page");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, kFailed +
                             "scp: unexpected remote scp server failure: the remote command "
                             "exited with status 3");
}

}  // namespace

// Ready, takes the header, then neither reads nor answers; behind a server
// that sends a keepalive every second.
class StalledSink : public Publish {
  protected:
    static testsupport::SshdOptions stalled() {
        testsupport::SshdOptions options;
        options.config = {
            "ForceCommand printf '\\000'; read header; printf '\\000'; exec sleep 120",
            "ClientAliveInterval 1", "LogLevel DEBUG2"};
        return options;
    }
    StalledSink() : Publish(stalled()) {}
};

// Keepalives move bytes but not the upload: the inactivity limit still ends
// it, whether the sink stalls before its status or with the window full.
TEST_F(StalledSink, KeepalivesDoNotHoldTheUploadPastTheInactivityLimit) {
    settings_.idle_limit = 2500ms;
    for (std::size_t size : {std::size_t(4), std::size_t(8) << 20}) {
        SCOPED_TRACE(size);
        const auto start = std::chrono::steady_clock::now();
        auto err = publish(std::string(size, 'x'));
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(err);
        EXPECT_TRUE(err->text.starts_with(kFailed + "scp: ")) << err->text;
        EXPECT_GE(took, 2500ms);
        EXPECT_LT(took, 20s) << err->text;
    }
    // sshd logs each keepalive it sends at this level.
    EXPECT_TRUE(sshd_.wait_for_log("request keepalive@openssh.com", 2)) << sshd_.log();
}
