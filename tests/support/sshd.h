// Real SSH peers for tests: an OpenSSH server on 127.0.0.1, an ssh-agent,
// known_hosts files made from the server's host keys, and a silent server
// that accepts connections and never answers. Each lives in a temporary
// directory of its own, listens on a port chosen at run time and is stopped
// by PID, so tests may start their own concurrently.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace testsupport {

struct SshdOptions {
    // The host key types the server offers, of "ed25519", "rsa", "ecdsa".
    std::vector<std::string> host_key_types{"ed25519", "rsa"};
    // Public keys allowed to log in, one authorized_keys line each.
    std::vector<std::string> authorized_keys;
    // Further sshd_config lines: "ForceCommand sleep 60", "MaxAuthTries 1",
    // "AuthenticationMethods publickey". They stand before the fixture's own,
    // and sshd takes a keyword's first value, so they override those; a
    // "Subsystem sftp ..." line takes the place of the fixture's.
    std::vector<std::string> config;
};

// /usr/sbin/sshd, run by the test's own user (as root with PermitRootLogin
// and its privilege separation directory, /run/sshd, made when missing). The
// only user it knows is the test's user, whose home directory it sees
// (through a fake user database) as home(): remote commands run as that user
// and start there, with /bin/sh as the shell, so relative paths never reach
// a real home directory. No PAM, no passwords, StrictModes off, LogLevel
// VERBOSE into log(); SFTP as the "sftp" subsystem, served by sshd itself.
class Sshd {
  public:
    explicit Sshd(SshdOptions options = {});
    ~Sshd();
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    int port() const { return port_; }
    const std::string& user() const { return user_; }
    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& dir() const { return dir_.path(); }

    // What sshd has logged so far.
    std::string log() const;
    // Waits up to 5 s for `text` to appear in the log `times` times; whether
    // it did.
    bool wait_for_log(const std::string& text, int times = 1) const;

    // The host key of one type as "type base64", and all of them.
    std::string host_key(const std::string& type) const;
    std::vector<std::string> host_keys() const;

    // Adds a public key line to authorized_keys (read at each login).
    void authorize(const std::string& public_key_line);

    // The name the server is listed under in known_hosts: "[127.0.0.1]:port".
    std::string known_hosts_name() const;
    // known_hosts lines giving `name` (known_hosts_name() when empty) each of
    // the server's host keys, or only those of `type`; `marker` ("@revoked",
    // "@cert-authority") goes in front of each line when not empty.
    std::string known_hosts(const std::string& name = "", const std::string& type = "",
                            const std::string& marker = "") const;

  private:
    bool start(const SshdOptions& options);

    TempDir dir_;
    std::filesystem::path home_;
    std::string user_;
    int port_ = 0;
    int pid_ = -1;
};

// A directory that sshd takes as a ChrootDirectory: it and every directory
// above it owned by root and writable by nobody else. Made under /run, so
// only when the tests run as root (made() tells), and removed with all it
// holds.
class ChrootDir {
  public:
    ChrootDir();
    ~ChrootDir();
    ChrootDir(const ChrootDir&) = delete;
    ChrootDir& operator=(const ChrootDir&) = delete;
    bool made() const { return !path_.empty(); }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Hashes the host names of a known_hosts file in place (ssh-keygen -H).
void hash_known_hosts(const std::filesystem::path& file);

// A key pair made by ssh-keygen: the private key file and the public key line.
struct KeyPair {
    std::filesystem::path private_key;
    std::string public_line;  // "type base64 comment"
};
KeyPair make_key(const std::filesystem::path& dir, const std::string& type);

// ssh-agent -D on a socket of its own; holds the keys given to add().
class SshAgent {
  public:
    SshAgent();
    ~SshAgent();
    SshAgent(const SshAgent&) = delete;
    SshAgent& operator=(const SshAgent&) = delete;

    const std::string& socket() const { return socket_; }
    // Makes a fresh key of `type` ("rsa", "ed25519", "ecdsa") and adds it to
    // the agent (after those added before); returns its public key line.
    std::string add_key(const std::string& type);
    // The same, for a key that the agent lists but whose every use waits for
    // a confirmation nobody gives: a request to sign with it is never
    // answered.
    std::string add_key_never_confirmed(const std::string& type);

  private:
    std::string add(const std::string& type, bool confirm);

    TempDir dir_;
    std::string socket_;
    int pid_ = -1;
};

// Listens on 127.0.0.1, or on a Unix-domain socket at `unix_socket` (an SSH
// agent that never answers), accepts connections, holds them open and never
// sends a byte.
class SilentServer {
  public:
    SilentServer();
    explicit SilentServer(const std::filesystem::path& unix_socket);
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    int port() const { return port_; }
    // Connections accepted so far.
    int connections() const { return connections_; }

  private:
    void serve();

    int listener_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (bound and released at once).
int unused_port();

// The sshd_config line ("ForceCommand ...") that makes the server append
// each command it is asked to run to `log`, a line each, before running it;
// the script that does so is written to `script`.
std::string record_commands(const std::filesystem::path& script, const std::filesystem::path& log);

}  // namespace testsupport
