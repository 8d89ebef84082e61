// Pushing one new note from a journal whose history has 10,000 notes, beside
// `git push` doing the same on the same remote state in the same run: over
// SSH on loopback (a real sshd, the same ssh-agent; git uses the OpenSSH
// client) and to a local path, where the remote's git-receive-pack flushes
// what it writes for both. Before every push the remote's master is set back
// to the note before the new one, so each push sends the same commit.
//
// Then a first push of a journal of its own into an empty repository, over
// smart HTTP and to a local path, beside git push.
//
//   bench_push [notes] [runs] [first-push notes]     (default 10000, 11, 30002)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "git_servers.h"
#include "journal.h"
#include "journal_maker.h"
#include "push.h"
#include "sshd.h"
#include "support.h"

namespace fs = std::filesystem;
extern char** environ;

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_push: %s\n", what.c_str());
    std::exit(1);
}

// Runs a command with standard output and error discarded; dies when it fails.
void run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = args;
    std::vector<char*> p;
    for (auto& a : argv) p.push_back(a.data());
    p.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawnp(&pid, p[0], &fa, nullptr, p.data(), environ) != 0)
        die("cannot run " + args[0]);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " " + args[1] + " failed");
}

double seconds_of(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Peer {
    std::string name;
    std::function<void()> push;
};

// Median of `runs` rounds; each round puts the remote back and runs both
// pushes in turn, ours first on even rounds.
void compare(const std::string& title, const std::function<void()>& reset, const Peer& ours,
             const Peer& theirs, int runs) {
    std::vector<double> a, b;
    for (int i = 0; i < runs; ++i) {
        for (int k = 0; k < 2; ++k) {
            bool first = (k == 0) == (i % 2 == 0);
            reset();
            (first ? a : b).push_back(seconds_of(first ? ours.push : theirs.push));
        }
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    double x = a[a.size() / 2], y = b[b.size() / 2];
    std::printf("%-10s %s %8.1f ms   %s %8.1f ms   ratio %.2fx\n", title.c_str(), ours.name.c_str(),
                x * 1e3, theirs.name.c_str(), y * 1e3, x / y);
}

}  // namespace

int main(int argc, char** argv) {
    const int notes = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 11;
    const int first_notes = argc > 3 ? std::atoi(argv[3]) : 30002;
    testsupport::TempDir root;
    fs::create_directories(root.path() / "home");
    setenv("HOME", (root.path() / "home").c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);

    // One note short: the last is recorded below.
    model m =
        benchjournal::make_journal(root.path() / "home", notes - 1, benchjournal::Objects::packed);
    const fs::path journal = m.gitDir;
    const fs::path remote = root.path() / "remote.git";
    run({"git", "init", "-q", "--bare", remote.string()});
    run({"git", "-C", journal.string(), "push", "-q", remote.string(), "master"});
    m.message = "Drinking a tea...";
    if (auto e = saveMessage(m)) die(e->text);
    std::string base =
        testsupport::run({"git", "-C", journal.string(), "rev-parse", "master^"}).out;
    base.pop_back();
    run({"git", "-C", journal.string(), "config", "remote.origin.fetch",
         "+refs/heads/*:refs/remotes/origin/*"});
    std::printf(
        "pushing 1 new note onto %d (median of %d; to a local path the remote flushes what "
        "it writes for both)\n",
        notes, runs);

    // Both push to origin, so both also set the tracking ref.
    auto set_origin = [&](const std::string& url) {
        run({"git", "-C", journal.string(), "config", "remote.origin.url", url});
    };
    const Peer fenwo{"fenwo", [&] {
                         if (auto e = remotePush(m)) die(e->text);
                     }};
    auto git_push = [](const std::string& repo, std::vector<std::string> options = {}) {
        return Peer{"git push", [repo, options] {
                        std::vector<std::string> args = {"git"};
                        args.insert(args.end(), options.begin(), options.end());
                        args.insert(args.end(), {"-C", repo, "push", "-q", "origin",
                                                 "refs/heads/*:refs/heads/*"});
                        run(args);
                    }};
    };

    auto reset = [&] {
        run({"git", "-C", remote.string(), "update-ref", "refs/heads/master", base});
    };
    set_origin(remote.string());
    // A local remote's git-receive-pack flushes what it writes when fenwo
    // pushes: git push is given the same settings, which it passes on.
    const std::vector<std::string> flushing = {
        "-c", "core.fsync=objects,derived-metadata,reference", "-c", "core.fsyncMethod=fsync"};
    compare("local path", reset, fenwo, git_push(journal.string(), flushing), runs);

    testsupport::SshAgent agent;
    testsupport::SshdOptions options;
    options.authorized_keys = {agent.add_key("ed25519")};
    testsupport::Sshd sshd(options);
    const fs::path known = root.path() / "known_hosts";
    testsupport::write_file(known, sshd.known_hosts());
    setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
    setenv("SSH_KNOWN_HOSTS", known.c_str(), 1);
    const std::string url =
        "ssh://" + sshd.user() + "@127.0.0.1:" + std::to_string(sshd.port()) + remote.string();
    const std::string ssh_command =
        "ssh -F /dev/null -o BatchMode=yes -o UserKnownHostsFile=" + known.string() +
        " -o StrictHostKeyChecking=yes";
    set_origin(url);
    compare("ssh", reset, fenwo,
            git_push(journal.string(), {"-c", "core.sshCommand=" + ssh_command}), runs);

    // A first push over smart HTTP: every note of a journal of its own, into
    // an empty repository made anew before each push.
    model first = benchjournal::make_journal(root.path() / "first", first_notes,
                                             benchjournal::Objects::journal);
    testsupport::GitServer http(testsupport::GitServer::Kind::http, root.path());
    const fs::path empty = root.path() / "empty.git";
    auto make_empty = [&] {
        fs::remove_all(empty);
        run({"git", "init", "-q", "--bare", empty.string()});
        run({"git", "-C", empty.string(), "config", "http.receivepack", "true"});
    };
    run({"git", "-C", first.gitDir, "remote", "add", "origin", http.url("empty.git")});
    std::printf(
        "a first push of %d notes into an empty repository, over smart HTTP (git http-backend "
        "behind a small Python server) and to a local path. Both send the objects as the "
        "journal's packs store them; not like for like: git push runs pack-objects (and, over "
        "HTTP, git-remote-http) as processes of their own, and walks every object; fenwo walks "
        "the line of commits in process, and compresses anew the few recorded since the last "
        "packing\n",
        first_notes);
    const Peer fenwo_first{"fenwo", [&] {
                               if (auto e = remotePush(first)) die(e->text);
                           }};
    compare("http", make_empty, fenwo_first, git_push(first.gitDir), runs);
    // The same to a local path, where no HTTP server takes part.
    run({"git", "-C", first.gitDir, "remote", "set-url", "origin", empty.string()});
    compare("local path", make_empty, fenwo_first, git_push(first.gitDir, flushing), runs);
    return 0;
}
