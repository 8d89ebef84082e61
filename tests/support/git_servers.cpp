/*
 * Builds git fixtures by running other programs: git for bare repositories, openssl for
 * certificates, a Python script for packs and servers. A GitServer constructor assembles the
 * script's arguments, spawns it with standard output on a pipe and waits there for the port, which
 * url() later puts into addresses. The child gets the path of a file in the temporary directory,
 * which requests() reads afresh at each call. The destructor stops the child by PID.
 */
#include "git_servers.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace fs = std::filesystem;

namespace testsupport {

fs::path make_bare_repo(const fs::path& path) {
    Result r = run({"git", "init", "-q", "--bare", path.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
}

// `args` reaches the shell unquoted, so a caller can pass several words with quoting of its own;
// `repo` stands in single quotes and must not contain one.
std::string git(const fs::path& repo, const std::string& args) {
    return sh("git -C '" + repo.string() + "' " + args);
}

std::string endless_advertiser(int name_length) {
    return std::string("python3 '") + GIT_SERVERS_SCRIPT + "' advertise " +
           std::to_string(name_length);
}

GitServer::GitServer(Kind kind, const fs::path& root) : GitServer(kind, root, Options{}) {}

fs::path make_pack(const std::string& kind, std::size_t size, const fs::path& dir) {
    fs::create_directories(dir);
    Result r =
        run({"python3", GIT_SERVERS_SCRIPT, "make-pack", kind, std::to_string(size), dir.string()});
    if (r.status != 0) throw std::runtime_error("make-pack failed: " + r.err);
    return dir;
}

GitServer::GitServer(Kind kind, const fs::path& root, Options options)
    : kind_(kind), host_(options.host) {
    // Indexed by the value of Kind, as the table in url() is, so both must keep the enum's order.
    // https_redirect is 5: "redirect" here, "https" there.
    const char* modes[] = {"http",     "https",      "daemon",  "silent",
                           "redirect", "redirect",   "endless", "endless-http",
                           "basic",    "error-line", "pack"};
    std::vector<std::string> args = {"python3",
                                     GIT_SERVERS_SCRIPT,
                                     modes[int(kind)],
                                     root.string(),
                                     (dir_.path() / "requests").string(),
                                     host_};
    // The arguments are positional: for https_redirect the location goes before the certificate
    // and its key.
    if (kind == Kind::redirect || kind == Kind::https_redirect) args.push_back(options.location);
    if (kind == Kind::https || kind == Kind::https_redirect) {
        Result r =
            run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                 "/CN=fenwo test server", "-addext", "subjectAltName=" + options.subject_alt_name,
                 "-keyout", (dir_.path() / "key.pem").string(), "-out", certificate().string()});
        if (r.status != 0) throw std::runtime_error("openssl req failed: " + r.err);
        args.push_back(certificate().string());
        args.push_back((dir_.path() / "key.pem").string());
    }

    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int err = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, read returns 0 once a child that printed no port has
    // exited, instead of the wait running out.
    close(out[1]);
    if (err != 0) {
        close(out[0]);
        throw std::runtime_error("cannot start python3");
    }
    pid_ = pid;

    // The first line is the port, once the server listens.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    // The line may arrive in pieces, and the 10 seconds apply to each wait, not to the whole.
    // After a timeout or end of file, stoi judges what came so far.
    while (line.find('\n') == std::string::npos && poll(&p, 1, 10'000) > 0) {
        char buf[64];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, size_t(n));
    }
    close(out[0]);
    try {
        port_ = std::stoi(line);
    } catch (...) {
        throw std::runtime_error("the git server did not start: \"" + line + "\"");
    }
}

GitServer::~GitServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Reaps the child, so no zombie stays and the server is gone when the destructor returns.
        waitpid(pid_, nullptr, 0);
    }
}

std::string GitServer::url(const std::string& path, const std::string& userinfo) const {
    const char* schemes[] = {"http", "https", "git",  "git", "http", "https",
                             "git",  "http",  "http", "git", "git"};
    return std::string(schemes[int(kind_)]) + "://" + (userinfo.empty() ? "" : userinfo + "@") +
           host_ + ":" + std::to_string(port_) + "/" + path;
}

std::vector<std::string> GitServer::requests() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir_.path() / "requests"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace testsupport
