// Git remotes for tests: bare repositories on disk, and servers on a loopback
// address at ports chosen at run time that serve them: git daemon with pushes
// on, git http-backend behind a small HTTP server (plain, or HTTPS with a
// self-signed certificate no client trusts) that records each request's
// Authorization header, an HTTP(S) server that redirects every request, a
// silent server, one whose ref advertisement never ends (git://, HTTP), and
// one that answers with an error line holding terminal escapes (git://), and
// one that sends a pack made by hand, whatever is asked for (git://).
// Each server runs in a process of its own (tests/support/git_servers.py),
// stopped by PID.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "support.h"

namespace testsupport {

// `git init --bare` at `path`; returns `path`.
std::filesystem::path make_bare_repo(const std::filesystem::path& path);

// Runs `git -C repo args...`; fails the test when it fails. Its output.
std::string git(const std::filesystem::path& repo, const std::string& args);

// The command line of a program that writes a receive-pack ref advertisement
// that never ends to its standard output, with branch names `name_length`
// bytes long (at least 7): a stand-in for git-receive-pack.
std::string endless_advertiser(int name_length = 7);

// A hostile origin's pack and its one branch, master, in `dir` for a pack
// server (GitServer::Kind::pack, serving `dir`): a commit with the empty tree
// and, by `kind`, "note" (its message `size` letters long), "objects" (`size`
// tiny blobs beside it) or "delta" (a delta whose result is `size` bytes,
// rounded down to 64 KiB). Returns `dir`.
std::filesystem::path make_pack(const std::string& kind, std::size_t size,
                                const std::filesystem::path& dir);

class GitServer {
  public:
    enum class Kind {
        http,
        https,
        daemon,
        silent,
        redirect,
        https_redirect,
        endless,
        endless_http,
        // http that answers 401 to all but the user "ann" with the password
        // "right"
        http_basic,
        error_line,
        pack
    };

    struct Options {
        // The loopback address to listen on.
        std::string host = "127.0.0.1";
        // redirect, https_redirect: where every request is sent,
        // "scheme://host:port" (the request's path follows).
        std::string location = "";
        // https, https_redirect: the certificate's subjectAltName. The
        // address as a DNS name too by default, since mbedTLS, under
        // libgit2, matches the host against names alone.
        std::string subject_alt_name = "IP:127.0.0.1,DNS:127.0.0.1";
    };

    // Serves the bare repositories under `root`.
    GitServer(Kind kind, const std::filesystem::path& root);
    GitServer(Kind kind, const std::filesystem::path& root, Options options);
    ~GitServer();
    GitServer(const GitServer&) = delete;
    GitServer& operator=(const GitServer&) = delete;

    int port() const { return port_; }
    // "scheme://[userinfo@]host:port/path" (git:// for the daemon, the
    // silent and the endless server).
    std::string url(const std::string& path, const std::string& userinfo = "") const;

    // One line per request so far: "METHOD PATH AUTHORIZATION", the header
    // "-" when absent (http, https, the redirects, endless_http, http_basic);
    // "connection" per connection (daemon, silent, endless).
    std::vector<std::string> requests() const;

    // The server's certificate (https, https_redirect).
    std::filesystem::path certificate() const { return dir_.path() / "cert.pem"; }

  private:
    Kind kind_;
    std::string host_;
    TempDir dir_;
    int port_ = 0;
    int pid_ = -1;
};

}  // namespace testsupport
