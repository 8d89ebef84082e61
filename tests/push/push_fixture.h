// A journal in a temporary directory and the helpers the push tests share:
// recording, setting origin, reading a reference with the git CLI.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "git_servers.h"
#include "journal.h"
#include "journal_pack.h"
#include "posix/posix.h"
#include "push.h"
#include "support.h"

// A listener on 127.0.0.1 whose queue of connections is full: a connect to
// it hangs (the kernel drops the handshake) until the client gives up.
class FullBacklog {
  public:
    FullBacklog() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(listener_.port()));
        EXPECT_EQ(::connect(queued_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    int port() const { return listener_.port(); }

  private:
    testsupport::LoopbackListener listener_{0};
    posix::UniqueFd queued_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
};

// The most a push may take in memory, in MiB, against a remote whose ref
// advertisement never ends. A sanitizer's shadow memory and quarantine would
// be measured with it, so such a build allows more.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kPushPeakMiB = 256;
#else
constexpr long kPushPeakMiB = 64;
#endif

class PushTest : public testing::Test {
  protected:
    PushTest() {
        m_.username = "ann";
        m_.hostname = "box";
        m_.gitDir = journal().string();
        std::filesystem::create_directories(home());
        ::setenv("HOME", home().c_str(), 1);
    }

    std::filesystem::path journal() const { return dir_.path() / "journal"; }
    std::filesystem::path home() const { return dir_.path() / "home"; }
    std::filesystem::path path(const std::string& name) const { return dir_.path() / name; }

    void record(const std::string& note) {
        m_.message = note;
        auto err = saveMessage(m_);
        ASSERT_FALSE(err) << err->text;
    }
    // `count` notes after those recorded, added by git fast-import and
    // packed as recording keeps the journal.
    void add_packed_notes(int count) {
        std::string notes;
        for (int i = 1; i <= count; ++i) {
            const std::string note = "note " + std::to_string(i) + "\n";
            notes += "commit refs/heads/master\ncommitter ann <ann@box> " +
                     std::to_string(1700000000 + i) + " +0000\ndata " +
                     std::to_string(note.size()) + "\n" + note +
                     (i == 1 ? "from refs/heads/master^0\n" : "") + "\n";
        }
        testsupport::write_file(path("notes.fi"), notes);
        testsupport::sh("git -C '" + journal().string() + "' fast-import --quiet < '" +
                        path("notes.fi").string() + "'");
        ASSERT_FALSE(journal_pack::pack(journal() / ".git", {.everything = true}));
    }
    // origin with the usual fetch refspec.
    void set_origin(const std::string& url) {
        auto r =
            testsupport::run({"git", "-C", journal().string(), "config", "remote.origin.url", url});
        ASSERT_EQ(r.status, 0) << r.err;
        testsupport::git(journal(),
                         "config remote.origin.fetch '+refs/heads/*:refs/remotes/origin/*'");
    }
    std::optional<Error> push() { return remotePush(m_, settings_); }
    void expect_pushed() {
        auto err = push();
        EXPECT_FALSE(err) << err->text;
    }
    // The failure's cause, after "remotePush: unable to push changes: ".
    std::string push_failure() {
        auto err = push();
        if (!err) return "(pushed)";
        const std::string head = "remotePush: unable to push changes: ";
        EXPECT_TRUE(err->text.starts_with(head)) << err->text;
        return err->text.substr(std::min(head.size(), err->text.size()));
    }

    // The push run in a child process, whose memory can be measured: its
    // error text ("(pushed)" when it succeeded) and its peak resident size
    // in MiB.
    std::pair<std::string, long> push_in_child() {
        int fds[2];
        if (::pipe(fds) != 0) return {"(no pipe)", 0};
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            auto err = push();
            posix::write_all(fds[1], err ? err->text : "(pushed)");
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
        ::close(fds[0]);
        int status = 0;
        rusage usage{};
        EXPECT_EQ(::wait4(pid, &status, 0, &usage), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return {text, usage.ru_maxrss / 1024};
    }

    // The reference's commit id and a line end, or "" when there is none.
    static std::string rev(const std::filesystem::path& repo, const std::string& ref) {
        return testsupport::run({"git", "-C", repo.string(), "rev-parse", "-q", "--verify", ref})
            .out;
    }

    testsupport::TempDir dir_;
    model m_;
    PushSettings settings_;
};
