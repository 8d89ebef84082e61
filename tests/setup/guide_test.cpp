// The README's guide to publishing, followed from nothing by a new user "ann"
// (a fake user database and home): install, SSH configuration, agent, host
// key, the directory on the host, a first note, origin, then a run with -p.
// The web host is a real sshd on 127.0.0.1, reached under a name that the
// fake hosts file resolves.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sshd.h"
#include "support.h"
#include "tmux.h"

namespace fs = std::filesystem;

namespace {

const std::string kAlias = "web.example.net";

class Guide : public testing::Test {
  protected:
    Guide() {
        fs::create_directories(home());
        fs::create_directories(root_.path() / "nss");
        env_ = testsupport::fake_user_env(root_.path() / "nss", "ann", home().string(), "box");
        testsupport::write_file(root_.path() / "hosts", "127.0.0.1 " + kAlias + "\n");
        env_["NSS_WRAPPER_HOSTS"] = (root_.path() / "hosts").string();
        env_["SSH_AUTH_SOCK"] = agent_.socket();
        env_["PATH"] = (home() / ".local" / "bin").string() + ":/usr/bin:/bin";
    }

    fs::path home() const { return root_.path() / "home"; }

    // A line of the guide, typed into a shell in the home directory; its
    // standard output.
    std::string type(const std::string& line) {
        const testsupport::Result r = testsupport::run({"/bin/sh", "-c", line}, env_, "", home());
        EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
        return r.out;
    }

    // `fenwo` with `args` started from a shell in the home directory, as the
    // user types it; the note typed and Enter pressed; the exit status once
    // the run has ended by itself.
    int fenwo_records(const std::string& args, const std::string& note) {
        const fs::path status = root_.path() / "status";
        fs::remove(status);
        std::string assignments;
        for (const auto& [k, v] : env_) assignments += " " + k + "='" + v + "'";
        testsupport::write_file(root_.path() / "run.sh",
                                "cd '" + home().string() + "' && env -i TERM=\"$TERM\"" +
                                    assignments + " fenwo " + args + "\necho $? > '" +
                                    status.string() + ".part' && mv '" + status.string() +
                                    ".part' '" + status.string() + "'\n");
        tmux_.literal("sh " + (root_.path() / "run.sh").string());
        tmux_.keys({"Enter"});
        EXPECT_TRUE(tmux_.wait_for_text("enter: submit | ctrl+c: quit")) << tmux_.last;
        tmux_.literal(note);
        tmux_.keys({"Enter"});
        if (!e2e::eventually([&] { return fs::exists(status); })) {
            ADD_FAILURE() << "the run did not end:\n" << tmux_.screen();
            return -1;
        }
        return std::stoi(testsupport::read_file(status));
    }

    testsupport::TempDir root_;
    testsupport::SshAgent agent_;
    std::map<std::string, std::string> env_;
    e2e::Tmux tmux_{80, 24, (root_.path() / "tmux").string()};
};

TEST_F(Guide, FromNothingToAPublishedPage) {
    testsupport::Sshd sshd;
    const std::string port = std::to_string(sshd.port());

    // Install.
    type("cmake --install '" + fs::path(testsupport::fenwo_binary()).parent_path().string() +
         "' --prefix ~/.local > /dev/null");
    EXPECT_EQ(type("command -v fenwo"), (home() / ".local" / "bin" / "fenwo").string() + "\n");

    // 1. The host's entry in the SSH configuration; no HostName.
    fs::create_directories(home() / ".ssh");
    testsupport::write_file(home() / ".ssh" / "config",
                            "Host " + kAlias + "\n    User " + sshd.user() + "\n    Port " + port +
                                "\n    IdentityFile ~/.ssh/id_ed25519\n");

    // 2. A key, in the agent; its public half on the host (where the guide
    // has ssh-copy-id, which logs in with a password this host does not take).
    type("ssh-keygen -q -t ed25519 -N '' -f ~/.ssh/id_ed25519");
    type("ssh-add ~/.ssh/id_ed25519 2> /dev/null");
    sshd.authorize(testsupport::read_file(home() / ".ssh" / "id_ed25519.pub"));

    // 3. The host key, its fingerprint compared with the host's own.
    type("ssh-keyscan -p " + port + " " + kAlias + " > web.keys 2> /dev/null");
    const std::string scanned = type("ssh-keygen -lf web.keys");
    testsupport::write_file(root_.path() / "host_key.pub", sshd.host_key("ed25519") + "\n");
    const std::string own =
        type("ssh-keygen -lf '" + (root_.path() / "host_key.pub").string() + "'");
    // "256 SHA256:… comment (ED25519)": the size and the hash.
    const std::string fingerprint = own.substr(0, own.find(' ', own.find(' ') + 1));
    EXPECT_NE(scanned.find(fingerprint + " [" + kAlias + "]:" + port), std::string::npos)
        << scanned << own;
    type("cat web.keys >> ~/.ssh/known_hosts && rm web.keys");
    EXPECT_TRUE(testsupport::read_file(home() / ".ssh" / "known_hosts")
                    .starts_with("[" + kAlias + "]:" + port + " "));

    // 4. The directory on the host, and there the repository origin will be.
    type("ssh " + kAlias + " mkdir -p public_html/fenwo");
    type("ssh " + kAlias + " git init -q --bare journal.git");

    // 5. A first note, then origin.
    EXPECT_EQ(fenwo_records("", "first *note*"), 0);
    type("git -C ~/.fenwo remote add origin ssh://" + sshd.user() + "@" + kAlias + ":" + port +
         (sshd.home() / "journal.git").string());

    // 6. Publish.
    EXPECT_EQ(fenwo_records("-p " + kAlias + ":public_html/fenwo", "second note"), 0);
    const std::string page =
        testsupport::read_file(sshd.home() / "public_html" / "fenwo" / "index.html");
    const auto second = page.find("second note"), first = page.find("first <em>note</em>");
    ASSERT_NE(first, std::string::npos) << page;
    ASSERT_NE(second, std::string::npos) << page;
    EXPECT_LT(second, first) << "newest first";
    EXPECT_EQ(testsupport::sh("git -C '" + (sshd.home() / "journal.git").string() +
                              "' log --format=%s master"),
              "second note\nfirst *note*\n");
}

}  // namespace
