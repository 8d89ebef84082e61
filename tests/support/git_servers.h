// Git remotes for tests: bare repositories on disk, and servers on 127.0.0.1
// at ports chosen at run time that serve them: git daemon with pushes on, git
// http-backend behind a small HTTP server (plain, or HTTPS with a
// self-signed certificate no client trusts) that records each request's
// Authorization header, and a silent server. Each server runs in a process
// of its own (tests/support/git_servers.py), stopped by PID.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support.h"

namespace testsupport {

// `git init --bare` at `path`; returns `path`.
std::filesystem::path make_bare_repo(const std::filesystem::path& path);

// Runs `git -C repo args...`; fails the test when it fails. Its output.
std::string git(const std::filesystem::path& repo, const std::string& args);

class GitServer {
  public:
    enum class Kind { http, https, daemon, silent };

    // Serves the bare repositories under `root`.
    GitServer(Kind kind, const std::filesystem::path& root);
    ~GitServer();
    GitServer(const GitServer&) = delete;
    GitServer& operator=(const GitServer&) = delete;

    int port() const { return port_; }
    // "scheme://[userinfo@]127.0.0.1:port/path" (git:// for the daemon and
    // the silent server).
    std::string url(const std::string& path, const std::string& userinfo = "") const;

    // One line per request so far: "METHOD PATH AUTHORIZATION", the header
    // "-" when absent (http, https); "connection" per connection (daemon,
    // silent).
    std::vector<std::string> requests() const;

    // The server's certificate (https).
    std::filesystem::path certificate() const { return dir_.path() / "cert.pem"; }

  private:
    Kind kind_;
    TempDir dir_;
    int port_ = 0;
    int pid_ = -1;
};

}  // namespace testsupport
