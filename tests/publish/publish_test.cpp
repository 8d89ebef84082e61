// scpPublish against a real sshd on 127.0.0.1 with a real ssh-agent: the
// page written by the server's own "scp -t", the client configuration read
// from a file under the test's home, host keys, authentication, sinks that
// fail or never answer; and the handling of publishMsg on top of it.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "page.h"
#include "scp_publish.h"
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

// The names in `dir`, sorted, one a line.
std::string listing(const fs::path& dir);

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

    // Publishes into "www" under `root`, which the host names `remote_root`,
    // with the host's umask at 077: a new page, that page once its owner has
    // made it readable, then through a link to "pages/home.html", and
    // through a chain of two links, the first of them absolute. Each time the
    // page is where the web server looks, as readable as its owner made it,
    // the links stay, and nothing else is left in either directory. Last, a
    // directory in the page's place is refused, and left as it was.
    void publish_modes_and_links(const fs::path& root, const std::string& remote_root) {
        const fs::path www = root / "www", pages = root / "pages";
        fs::create_directories(www);
        fs::create_directories(pages);
        m_.publish = "127.0.0.1:" + remote_root + "/www";
        auto published = [&](const std::string& page, const fs::path& lands) {
            auto err = publish(page);
            EXPECT_FALSE(err) << err->text << "\n" << sshd_.log();
            EXPECT_EQ(testsupport::read_file(lands), page);
            return fs::status(lands).permissions() & fs::perms::mask;
        };
        using fs::perms;
        const perms readable =
            perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
        {
            SCOPED_TRACE("a new page");
            EXPECT_EQ(published("one", www / "index.html"), perms::owner_read | perms::owner_write);
            EXPECT_EQ(listing(www), "index.html");
        }
        {
            SCOPED_TRACE("made readable");
            fs::permissions(www / "index.html", readable);
            EXPECT_EQ(published("two", www / "index.html"), readable);
            EXPECT_EQ(listing(www), "index.html");
        }
        {
            SCOPED_TRACE("a link");
            fs::remove(www / "index.html");
            testsupport::write_file(pages / "home.html", "old");
            fs::permissions(pages / "home.html", readable);
            fs::create_symlink("../pages/home.html", www / "index.html");
            EXPECT_EQ(published("three", pages / "home.html"), readable);
            EXPECT_EQ(fs::read_symlink(www / "index.html"), "../pages/home.html");
            EXPECT_EQ(listing(www), "index.html");
            EXPECT_EQ(listing(pages), "home.html");
        }
        {
            SCOPED_TRACE("two links");
            fs::remove(www / "index.html");
            fs::create_symlink(remote_root + "/pages/alias.html", www / "index.html");
            fs::create_symlink("home.html", pages / "alias.html");
            EXPECT_EQ(published("four", pages / "home.html"), readable);
            EXPECT_TRUE(fs::is_symlink(www / "index.html"));
            EXPECT_TRUE(fs::is_symlink(pages / "alias.html"));
            EXPECT_EQ(listing(www), "index.html");
            EXPECT_EQ(listing(pages), "alias.html\nhome.html");
        }
        {
            SCOPED_TRACE("a directory in the page's place");
            fs::remove(www / "index.html");
            fs::create_directories(www / "index.html" / "kept");
            auto err = publish("five");
            ASSERT_TRUE(err);
            EXPECT_TRUE(err->text.starts_with(kFailed)) << err->text;
            EXPECT_EQ(listing(www), "index.html");
            EXPECT_EQ(listing(www / "index.html"), "kept");
        }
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

// The names in `dir`, sorted, one a line.
std::string listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : "\n") + n;
    return out;
}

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

    // Published again over the old page, into a directory given loosely,
    // as a new file renamed over it: the old file itself stays as it was.
    m_.publish = "127.0.0.1:" + www().string() + "//./:ignored";
    fs::create_hard_link(www() / "index.html", dir_.path() / "old");
    const std::string shorter = page_of(2);
    err = publish(shorter);
    ASSERT_FALSE(err) << err->text;
    EXPECT_EQ(testsupport::read_file(www() / "index.html"), shorter);
    EXPECT_EQ(testsupport::read_file(dir_.path() / "old"), page);
    EXPECT_EQ(listing(www()), "index.html");

    // A single quote stays part of the directory's name on the remote shell.
    const fs::path quoted = www() / "it's $(true)";
    fs::create_directories(quoted);
    m_.publish = "127.0.0.1:" + quoted.string();
    err = publish(shorter);
    ASSERT_FALSE(err) << err->text;
    EXPECT_EQ(testsupport::read_file(quoted / "index.html"), shorter);
    EXPECT_EQ(listing(quoted), "index.html");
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

// Waits, within 10 s, for `done`.
bool eventually(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 10s; !done();) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The connection is made before the page exists, and carries it once it
// does; one dropped unused is given up at once, not at the limit of a
// server that never answers.
TEST_F(Publish, TheConnectionIsMadeAheadAndGivenUpAtOnceWhenUnused) {
    auto connection = connectUpload(m_, settings_);
    EXPECT_TRUE(eventually([&] {
        return sshd_.log().find("Accepted publickey") != std::string::npos;
    })) << "logged in before any page was given";
    EXPECT_EQ(sessions(), 0u);
    PageReader reader("<p>ahead</p>");
    EXPECT_EQ(scpPublish(reader, *connection), std::nullopt);
    EXPECT_EQ(testsupport::read_file(www() / "index.html"), "<p>ahead</p>");

    testsupport::SilentServer silent;
    config(port_line(silent.port()) + "  IdentityFile ~/.ssh/id_fenwo\n");
    ASSERT_EQ(settings_.idle_limit, 60s);
    auto unused = connectUpload(m_, settings_);
    ASSERT_TRUE(eventually([&] { return silent.connections() == 1; }));
    auto dropped = std::async(std::launch::async, [&] { unused.reset(); });
    EXPECT_EQ(dropped.wait_for(10s), std::future_status::ready)
        << "still waiting on the silent server";
}

// The page goes only into a directory that exists: never onto a file of the
// target's name, nor in place of a missing directory.
TEST_F(Publish, TheTargetMustBeAnExistingDirectory) {
    const fs::path remote_home = sshd_.home();
    testsupport::write_file(remote_home / ".bashrc", "mine\n");
    fs::create_directories(remote_home / "-www");
    const std::string failure = kFailed + "scp: unexpected remote scp server failure: ";
    struct Case {
        std::string directory, failure;
    } cases[] = {
        {(www() / "fenwo").string(),
         failure + (www() / "fenwo").string() + ": No such file or directory"},
        {".bashrc", failure + ".bashrc: Not a directory"},
        {"-www", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory);
        m_.publish = "127.0.0.1:" + c.directory;
        auto err = publish("page");
        if (c.failure.empty()) {
            EXPECT_FALSE(err) << err->text;
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->text, c.failure);
        }
    }
    EXPECT_EQ(listing(www()), "");
    EXPECT_EQ(testsupport::read_file(remote_home / ".bashrc"), "mine\n");
    EXPECT_EQ(testsupport::read_file(remote_home / "-www" / "index.html"), "page");
    EXPECT_EQ(listing(remote_home / "-www"), "index.html");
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
    EXPECT_EQ(err->text, kFailed + "scp: no room for scp -q -d -t '" + www().string() + "'  \n");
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

// A host whose shell runs the sink and nothing else, or has no mv: the page
// is sent directly, and nothing is left beside it, publish after publish.
class RestrictedHost : public PublishToSink {
  protected:
    RestrictedHost() : PublishToSink("sh ./gate") {}
};

TEST_F(RestrictedHost, GetsThePageDirectly) {
    auto only_scp = [](const std::string& others) {
        return "case \"$SSH_ORIGINAL_COMMAND\" in\n"
               "scp\\ *) eval \"$SSH_ORIGINAL_COMMAND\";;\n"
               "*) " +
               others + ";;\nesac\n";
    };
    fs::create_directories(sshd_.home() / "bin");
    fs::create_symlink("/usr/bin/scp", sshd_.home() / "bin" / "scp");
    struct Case {
        std::string name, gate;
    } cases[] = {
        {"only scp", only_scp("echo 'only scp here' >&2; exit 1")},
        {"no mv", only_scp("case \"$SSH_ORIGINAL_COMMAND\" in rm*) eval "
                           "\"$SSH_ORIGINAL_COMMAND\";; *) exit 127;; esac")},
        {"rbash with scp alone on its PATH",
         "PATH=\"$HOME/bin\" exec /bin/rbash -c \"$SSH_ORIGINAL_COMMAND\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(www());
        fs::create_directories(www());
        testsupport::write_file(www() / "index.html", "old page, longer than the new one");
        testsupport::write_file(sshd_.home() / "gate", c.gate);
        fs::permissions(www() / "index.html", fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);
        for (const char* page : {"new page", "newer page"}) {
            auto err = publish(page);
            ASSERT_FALSE(err) << err->text;
            EXPECT_EQ(testsupport::read_file(www() / "index.html"), page);
            EXPECT_NE(fs::status(www() / "index.html").permissions() & fs::perms::others_read,
                      fs::perms::none);
            EXPECT_EQ(listing(www()), "index.html");
        }
    }
}

// A host whose commands run with umask 077.
class UmaskHost : public PublishToSink {
  protected:
    UmaskHost() : PublishToSink("umask 077; eval \"$SSH_ORIGINAL_COMMAND\"") {}
};

TEST_F(UmaskHost, ThePageKeepsItsModeAndItsLinks) {
    publish_modes_and_links(dir_.path() / "site", (dir_.path() / "site").string());
}

// Hosts without an SCP sink, where the page goes over SFTP on the same
// connection: an account that allows SFTP only, in a chroot (sshd's own
// SFTP server, answering any other request with "This service allows sftp
// connections only."), and a host without scp, whose SFTP server offers
// posix-rename@openssh.com or not.
struct WithChroot {
    testsupport::ChrootDir chroot_;
};

class SftpOnlyHost : protected WithChroot, public Publish {
  protected:
    SftpOnlyHost() : Publish(options(chroot_)) {}
    static testsupport::SshdOptions options(const testsupport::ChrootDir& chroot) {
        testsupport::SshdOptions o;
        o.config = {"ForceCommand internal-sftp -u 077"};
        if (chroot.made()) o.config.push_back("ChrootDirectory " + chroot.path().string());
        return o;
    }
};

TEST_F(SftpOnlyHost, GetsThePageOverSftp) {
    // sshd chroots only when run as root.
    if (chroot_.made())
        publish_modes_and_links(chroot_.path(), "");
    else
        publish_modes_and_links(dir_.path() / "site", (dir_.path() / "site").string());

    // A target outside what the account may write: the server's words.
    m_.publish = "127.0.0.1:/missing";
    auto err = publish("page");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->text.starts_with(kFailed + "sftp: cannot write \"/missing/.index.html."))
        << err->text;
    EXPECT_TRUE(err->text.ends_with("\": No such file")) << err->text;
}

// Over SFTP too, a temporary that an earlier upload noted and left is
// removed by the next good one.
TEST_F(SftpOnlyHost, TheNextGoodUploadRemovesATemporaryARunLeft) {
    const fs::path journal = dir_.path() / "journal";
    fs::create_directories(journal / ".git");
    m_.gitDir = journal.string();
    // The page's directory as this machine sees it, and as the host does.
    const fs::path site = chroot_.made() ? chroot_.path() : dir_.path() / "site";
    const std::string directory = chroot_.made() ? "" : site.string();
    fs::create_directories(site);
    m_.publish = "127.0.0.1:" + directory;
    const std::string left = ".index.html.00112233445566ff";
    testsupport::write_file(site / left, "cut short");
    testsupport::write_file(journal / ".git" / "fenwo-uploads",
                            left + "\t127.0.0.1:" + directory + "\n");
    auto err = publish("page");
    ASSERT_FALSE(err) << err->text;
    EXPECT_EQ(testsupport::read_file(site / "index.html"), "page");
    EXPECT_FALSE(fs::exists(site / left));
    EXPECT_FALSE(fs::exists(journal / ".git" / "fenwo-uploads"));
}

class NoScpHost : public PublishToSink {
  protected:
    NoScpHost() : PublishToSink("sh ./gate") {}
};

TEST_F(NoScpHost, GetsThePageOverSftpWithOrWithoutPosixRename) {
    const std::string server = "/usr/lib/openssh/sftp-server";
    struct Case {
        std::string name, subsystem;
    } cases[] = {
        {"posix-rename", server},
        {"rename", "/usr/bin/python3 " SFTP_NO_EXTENSIONS " " + server},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::write_file(sshd_.home() / "gate",
                                "case \"$SSH_ORIGINAL_COMMAND\" in\n"
                                "scp\\ *) echo 'sh: 1: scp: not found' >&2; exit 127;;\n"
                                "internal-sftp) umask 077; exec " +
                                    c.subsystem +
                                    ";;\n"
                                    "*) umask 077; eval \"$SSH_ORIGINAL_COMMAND\";;\nesac\n");
        const fs::path root = dir_.path() / c.name;
        publish_modes_and_links(root, root.string());
    }

    // A host that speaks neither: the SCP failure, as without SFTP.
    testsupport::write_file(sshd_.home() / "gate",
                            "case \"$SSH_ORIGINAL_COMMAND\" in\n"
                            "internal-sftp) echo 'This is not SFTP';;\n"
                            "*) exit 127;;\nesac\n");
    auto err = publish("page");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, kFailed +
                             "scp: unexpected remote scp server failure: the remote command "
                             "exited with status 127");
}

// SFTP servers that refuse a write, never answer, or answer another request
// (tests/publish/sftp_peer.py): the failure says so, the file is closed, and
// the temporary file removed unless the server stopped answering or made no
// sense.
TEST_F(NoScpHost, SftpFailuresEndTheUploadClearly) {
    const fs::path log = dir_.path() / "requests";
    settings_.idle_limit = 500ms;
    struct Case {
        std::string how, failure, requests;  // after the lstat, open and writes
    } cases[] = {
        {"full", "disk full", "4\n13\n"},
        {"silent", "no output from the command within 500 ms", ""},
        {"stray", "the SFTP server's answer makes no sense: an answer to another request", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        fs::remove(log);
        testsupport::write_file(sshd_.home() / "gate",
                                "case \"$SSH_ORIGINAL_COMMAND\" in\n"
                                "internal-sftp) exec python3 " SFTP_PEER " " +
                                    c.how + " '" + log.string() +
                                    "';;\n"
                                    "*) exit 127;;\nesac\n");
        auto err = publish(std::string(200'000, 'p'));
        ASSERT_TRUE(err);
        EXPECT_TRUE(err->text.starts_with(kFailed + "sftp: cannot write \"" + www().string() +
                                          "/.index.html."))
            << err->text;
        EXPECT_TRUE(err->text.ends_with("\": " + c.failure)) << err->text;
        std::string requests = testsupport::read_file(log);
        const std::size_t writes = requests.rfind("6\n");
        requests.erase(0, writes == std::string::npos ? requests.find("3\n") + 2 : writes + 2);
        EXPECT_EQ(requests, c.requests);
    }
}

// An upload that the sink's input loses midway, or that stalls there,
// leaves the old page as it was: never the new page's start on the old
// page's tail.
class CutSink : public PublishToSink {
  protected:
    CutSink() : PublishToSink("sh ./cut") {}
};

TEST_F(CutSink, LeavesTheOldPageWhole) {
    const std::string old_page(300'000, 'o');
    const std::string new_page(200'000, 'n');
    struct Case {
        std::string name, input, failure;
        bool stalls;
    } cases[] = {
        {"cut", "dd bs=1 count=50000 2>/dev/null", "scp: Broken pipe\n", false},
        {"stalled", "{ dd bs=1 count=50000 2>/dev/null; sleep 5; }",
         "scp: error reading server response status: no output from the command within 1 s", true},
    };
    settings_.idle_limit = 1s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::write_file(www() / "index.html", old_page);
        testsupport::write_file(sshd_.home() / "cut",
                                c.input + " | eval \"$SSH_ORIGINAL_COMMAND\"\n");
        auto err = publish(new_page);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->text, kFailed + c.failure);
        EXPECT_TRUE(testsupport::read_file(www() / "index.html") == old_page);
        // The temporary file is removed, unless the host stopped answering.
        if (!c.stalls) {
            EXPECT_EQ(listing(www()), "index.html");
        }
    }
}

// A temporary file that a run leaves on the host, because the host stopped
// answering or the run was killed mid-upload, is removed by the next good
// upload from this journal; a name this journal did not make stays.
TEST_F(CutSink, TheNextGoodUploadRemovesTheTemporaryARunLeft) {
    const fs::path journal = dir_.path() / "journal";
    fs::create_directories(journal / ".git");
    m_.gitDir = journal.string();
    const std::string foreign = ".index.html.0123456789abcdef";
    testsupport::write_file(www() / foreign, "another journal's");
    const std::string page(200'000, 'n');
    auto temporaries = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(www()))
            if (e.path().filename().string().starts_with(".index.html.") &&
                e.path().filename() != foreign)
                names.push_back(e.path().filename().string());
        return names;
    };
    settings_.idle_limit = 1s;
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "stalled");
        // Only the sink's input stalls; the commands around it run.
        testsupport::write_file(sshd_.home() / "cut",
                                "case \"$SSH_ORIGINAL_COMMAND\" in\n"
                                "scp\\ *) { dd bs=1 count=50000 2>/dev/null; sleep 30; } | eval "
                                "\"$SSH_ORIGINAL_COMMAND\";;\n"
                                "*) eval \"$SSH_ORIGINAL_COMMAND\";;\nesac\n");
        if (killed) {
            settings_.idle_limit = 60s;
            const pid_t pid = ::fork();
            if (pid == 0) {
                publish(page);
                ::_exit(0);
            }
            // Killed once the sink has written part of the page.
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (
                (temporaries().empty() || fs::file_size(www() / temporaries().front()) < 40'000) &&
                std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            settings_.idle_limit = 1s;
        } else {
            ASSERT_TRUE(publish(page));
        }
        ASSERT_EQ(temporaries().size(), 1u) << listing(www());

        testsupport::write_file(sshd_.home() / "cut", "eval \"$SSH_ORIGINAL_COMMAND\"\n");
        auto err = publish(page);
        ASSERT_FALSE(err) << err->text;
        EXPECT_EQ(listing(www()), foreign + "\nindex.html");
        EXPECT_FALSE(fs::exists(journal / ".git" / "fenwo-uploads"));
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr long kMemoryFactor = 3;  // AddressSanitizer's shadow memory and quarantine
#else
constexpr long kMemoryFactor = 1;
#endif

// Runs the upload in a child process: its failure text (or "" for none) and
// the child's peak resident memory in MiB.
struct ChildUpload {
    std::string text;
    long peak_mib = 0;
    int status = -1;
};

class HostileSink : public PublishToSink {
  protected:
    HostileSink() : PublishToSink("sh ./sink") {}
    ChildUpload publish_in_child(const std::string& page) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            auto err = publish(page);
            std::string text = err ? err->text : "";
            const char* p = text.data();
            for (std::size_t left = text.size(); left > 0;) {
                ssize_t n = ::write(fds[1], p, left);
                if (n <= 0) break;
                p += n;
                left -= std::size_t(n);
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        ChildUpload r;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.text.append(buf, n);
        ::close(fds[0]);
        rusage usage{};
        int status = 0;
        ::wait4(pid, &status, 0, &usage);
        r.status = status;
        r.peak_mib = usage.ru_maxrss / 1024;
        return r;
    }
};

// Whatever the sink sends, the upload ends with a clear error, in bounded
// memory. The sinks flood faster than the sender takes bytes in.
TEST_F(HostileSink, FloodsEndTheUploadInBoundedMemory) {
    const std::string flood = "head -c 300000000 /dev/zero";
    const std::string too_long =
        "scp: error reading server response message: longer than 65536 bytes without a line "
        "feed";
    struct Case {
        std::string name, sink, page, failure;
    } cases[] = {
        {"a failure message without end",
         "printf '\\000'; read header; printf '\\001scp: '; " + flood + " | tr '\\0' x", "page",
         too_long},
        {"a ready message without end", "printf '\\001'; " + flood + " | tr '\\0' x", "page",
         too_long},
        // Output that is never read while the sender waits to write, with
        // standard error beside it: the window shuts, and the write gives up.
        {"output and errors while the page waits",
         "printf '\\000'; read header; printf '\\000'; (" + flood + " & " + flood + " & " + flood +
             ") >&2 & " + flood,
         std::string(8 << 20, 'p'),
         "scp: error sending file \"index.html\": cannot write to the command: the server did "
         "not respond for 1 s"},
    };
    settings_.idle_limit = 1s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::write_file(sshd_.home() / "sink", c.sink + "\n");
        auto r = publish_in_child(c.page);
        EXPECT_EQ(r.status, 0);
        EXPECT_LE(r.peak_mib, 64 * kMemoryFactor);
        EXPECT_EQ(r.text, kFailed + c.failure);
    }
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
