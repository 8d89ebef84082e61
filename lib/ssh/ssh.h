// ssh: an SSH client over libssh for running one remote command and
// exchanging bytes with it.
//
// A Session dials the host within a time limit (net::dial, the socket
// handed to libssh), does the SSH handshake, checks the server's host key
// against known_hosts files with lib/knownhosts (never libssh's own check),
// and authenticates: first with the method "none", then, with agent
// authentication on, with each key the SSH agent lists, in the agent's order,
// asking the agent to sign only for a key the server accepts. A host key that
// is unknown, changed or revoked ends the connection before anything else is
// sent. The SSH client configuration files are never read.
//
// A Channel runs one command ("exec" on a "session" channel, or a subsystem
// such as "sftp", which Sftp speaks) and offers a
// single blocking interface: write() sends standard input, read() returns
// standard output, each bounded by a time limit; standard error is collected
// on the side while either waits. Every wait on the server (handshake,
// authentication, channel requests, writes) ends with a `timeout` error once
// it has made no progress for the session's inactivity limit: an answer, or
// bytes of ours taken by the connection, count; what the server sends unasked
// (keepalives) does not. A read waits for standard output for that limit, or
// for a shorter one the caller gives (the first status byte of an upload). A
// server that disconnects ends any wait at once.
//
// We call ssh_init on the first connect, never from a static initialiser
// (libssh's own load-time constructor runs it too; with libssh and libcrypto
// linked from their archives that costs nothing measurable at start-up).
// Nothing here is safe to share between threads: one session, one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "posix/posix.h"

namespace ssh {

using Milliseconds = std::chrono::milliseconds;

enum class Failure {
    agent,      // agent authentication is on and the agent cannot be reached or does not answer
    dial,       // the name did not resolve, or no address could be connected, within the limit
    handshake,  // the SSH handshake failed
    host_key,   // no known_hosts file exists, or the host key is unknown, changed or revoked
    auth,       // the server accepted none of the methods tried
    channel,    // a "session" channel could not be opened
    exec,       // the server refused to start the command
    timeout,    // the server did not respond within the time limit, at any step
    closed,     // the channel or the connection ended
    io,         // any other failure while exchanging bytes
    not_found,  // SFTP: the server has no such file
    refused,    // SFTP: the server refused a request; its own words as text
};

struct Error {
    Failure kind;
    std::string text;  // one line for a person; never holds a secret
};

// Whether the SSH agent's socket can be reached: connects to it and closes.
// An empty path fails.
std::optional<Error> check_agent(std::string_view socket_path);

struct Settings {
    std::string host;         // resolved and dialled
    std::string port = "22";  // decimal text; empty or not a number fails the dial
    std::string user;         // must not be empty
    // The name the host key is looked up under; empty: knownhosts::lookup_name
    // of host and port ("host", or "[host]:port" when the port is not 22).
    std::string known_hosts_name;
    // Missing files are skipped; when none exists, connect() fails before
    // dialling.
    std::vector<std::filesystem::path> known_hosts_files;
    // With agent authentication on, connect() first connects to
    // `agent_socket` (from SSH_AUTH_SOCK), failing with `agent` before any
    // network connection; off, only "none" is tried.
    bool agent_auth = false;
    std::string agent_socket;
    // The longest exchange with the agent (taking the connection, listing
    // its keys, one signature); past it the login fails with `agent`.
    Milliseconds agent_limit{10'000};
    Milliseconds dial_limit{10'000};
    Milliseconds inactivity_limit{60'000};
    // The most of our bytes a channel's write lets the server hold at a
    // time (unread or unacknowledged), unless the server keeps silent for a
    // few milliseconds meanwhile; its window may be far larger.
    std::size_t write_ahead = 256 * 1024;
};

class Channel;

class Session {
  public:
    // In this order: the connection to the agent (`agent`) and the
    // known_hosts files (`host_key`), both before any network connection; the
    // dial (`dial`); the handshake (`handshake`); the host key (`host_key`);
    // authentication (`auth`; `agent` when the agent does not answer within
    // its limit). A stalled server fails with `timeout` at any step after
    // the dial.
    static std::expected<Session, Error> connect(const Settings& settings);

    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();  // disconnects, then closes the socket

    // Opens a "session" channel (failure: `channel`) and starts `command` on
    // it with "exec" (failure: `exec`). The channel must not outlive the
    // session.
    std::expected<Channel, Error> exec(std::string_view command);
    // The same for a subsystem ("sftp"), started with a "subsystem" request.
    std::expected<Channel, Error> subsystem(std::string_view name);

    struct State;

  private:
    enum class Started { command, subsystem };
    std::expected<Channel, Error> start(Started kind, std::string_view what);
    explicit Session(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// A connection made on a thread of its own from the moment it is asked for,
// so that the handshake and the login overlap other work. Dropped unused, it
// gives the connection up at once: every wait of it ends (only a name still
// resolving or an agent still answering keeps it, each within its limit).
class Connecting {
  public:
    explicit Connecting(Settings settings);
    ~Connecting();
    Connecting(const Connecting&) = delete;
    Connecting& operator=(const Connecting&) = delete;

    // Waits for the connection and hands it over; what connect() returned.
    // A second call fails with `closed`.
    std::expected<Session, Error> take();

  private:
    Settings settings_;
    std::optional<posix::Pipe> stop_;
    // Written by the thread, read once it has ended.
    std::optional<std::expected<Session, Error>> made_;
    bool taken_ = false;
    std::thread thread_;
};

class Channel {
  public:
    Channel(Channel&&) noexcept;
    Channel& operator=(Channel&&) noexcept;
    ~Channel();  // close()

    // Sends all of `bytes` to the command's standard input, keeping at most
    // the settings' `write_ahead` of them at the server (sshd's work for each
    // packet grows with what it holds for the channel). Fails with `timeout`
    // when no byte could be sent for the inactivity limit, with `closed` when
    // the channel has ended.
    std::optional<Error> write(std::string_view bytes);

    // Waits up to `limit` (the inactivity limit when not given) for standard
    // output and returns how many bytes, at most buffer.size(), were read;
    // 0 at end of file. Nothing within the limit fails with `timeout`.
    std::expected<std::size_t, Error> read(std::span<char> buffer,
                                           std::optional<Milliseconds> limit = std::nullopt);

    // Closes the command's standard input (end of file).
    std::optional<Error> send_eof();

    // The command's exit status, once the server has reported it (the
    // command has ended), waiting up to `wait` for it. Without `wait`, it
    // waits only once the output has ended, and then up to the inactivity
    // limit for the status or the channel's close: the server sends the
    // status after the end of the output. A command ended by a signal has
    // none.
    std::optional<int> exit_status(std::optional<Milliseconds> wait = std::nullopt) const;

    // What the command wrote to standard error so far (its last 64 KiB).
    const std::string& error_output() const;

    // Closes the channel without waiting for the command to end. Idempotent.
    void close();

    struct State;

  private:
    friend class Session;
    explicit Channel(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// SFTP, version 3, on a channel of its own (the "sftp" subsystem), for hosts
// that run nothing else: the few requests that putting a file in place
// takes, each answered before the next is sent (but for the writes of a
// file's bytes, a few ahead). Every answer is waited for for the session's
// inactivity limit. Paths go to the server as they are: relative ones are
// taken from the directory the server starts in.
class Sftp {
  public:
    // Starts the subsystem (failures as exec()'s) and agrees on the version
    // within `limit` (`timeout`); a peer that answers with anything but a
    // version fails with `io`, one that ends with `closed`.
    static std::expected<Sftp, Error> start(Session& session, Milliseconds limit);

    Sftp(Sftp&&) noexcept;
    Sftp& operator=(Sftp&&) noexcept;
    ~Sftp();

    struct Attributes {
        bool link = false;                    // a symbolic link
        bool regular = false;                 // a regular file
        std::optional<unsigned> permissions;  // the mode's low 12 bits, when the server says
    };
    // Of the link itself, not of what it points to.
    std::expected<Attributes, Error> lstat(const std::string& path);
    std::expected<std::string, Error> readlink(const std::string& path);
    // Creates `path`, which must not exist yet, with `mode` (less the
    // server's umask), writes `contents` into it and closes it.
    std::optional<Error> create(const std::string& path, std::string_view contents, unsigned mode);
    std::optional<Error> chmod(const std::string& path, unsigned mode);
    // Whether the server offers posix-rename@openssh.com, with which
    // rename() replaces an existing `to` in one step; without it, a rename
    // onto an existing file fails.
    bool renames_over() const;
    std::optional<Error> rename(const std::string& from, const std::string& to);
    std::optional<Error> remove(const std::string& path);

    struct State;

  private:
    explicit Sftp(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace ssh
