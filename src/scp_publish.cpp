// scpPublish: the connection settings from the publish target and the SSH
// client configuration, the SSH connection, and the page sent through the
// SCP sender, or over SFTP to a host that runs no SCP sink.
#include <cstdlib>
#include <filesystem>
#include <random>

#include "posix/posix.h"
#include "quote/quote.h"
#include "scp/scp.h"
#include "scp_publish.h"
#include "ssh/ssh.h"
#include "sshconfig/sshconfig.h"

namespace fs = std::filesystem;

namespace {

constexpr unsigned kPageMode = 0644;
// The reader's default for IdentityFile: counts as not set.
constexpr std::string_view kDefaultIdentity = "~/.ssh/identity";
constexpr std::chrono::milliseconds kExitStatusWait{1000};

class ChannelStream : public scp::Stream {
  public:
    explicit ChannelStream(ssh::Channel channel) : channel_(std::move(channel)) {}
    std::optional<ssh::Error> write(std::string_view bytes) override {
        return channel_.write(bytes);
    }
    std::expected<std::size_t, ssh::Error> read(std::span<char> buffer,
                                                std::optional<scp::Milliseconds> limit) override {
        return channel_.read(buffer, limit);
    }
    std::optional<ssh::Error> send_eof() override { return channel_.send_eof(); }
    // The server reports the exit status right after the end of the
    // output, not always in the same packets.
    std::optional<int> exit_status() override { return channel_.exit_status(kExitStatusWait); }

  private:
    ssh::Channel channel_;
};

class SessionRemote : public scp::Remote {
  public:
    explicit SessionRemote(ssh::Session& session) : session_(session) {}
    std::expected<std::unique_ptr<scp::Stream>, ssh::Error> exec(
        std::string_view command) override {
        auto channel = session_.exec(command);
        if (!channel) return std::unexpected(std::move(channel.error()));
        return std::make_unique<ChannelStream>(std::move(*channel));
    }

  private:
    ssh::Session& session_;
};

// A name no other upload picks: the page's name behind a dot, so that a
// listing of the directory hides it while it is written, and 64 random bits.
std::string temporary_name() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::random_device random;
    std::string name = ".index.html.";
    for (int i = 0; i < 4; ++i)
        for (unsigned bits = random(), j = 0; j < 4; ++j, bits >>= 4) name += kHex[bits & 0xF];
    return name;
}

using posix::env;

}  // namespace

std::optional<PublishTarget> split_target(std::string_view publish) {
    std::size_t colon = publish.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view rest = publish.substr(colon + 1);
    return PublishTarget{std::string(publish.substr(0, colon)),
                         std::string(rest.substr(0, rest.find(':')))};
}

class UploadConnection {
  public:
    UploadConnection(const model& m, const PublishSettings& settings);

    // Waits for the connection: the session, or the failure for the user.
    std::expected<ssh::Session, Error> session();
    const std::string& directory() const { return target_.directory; }
    std::chrono::milliseconds start_limit() const { return start_limit_; }

  private:
    PublishTarget target_;
    std::chrono::milliseconds start_limit_;
    std::optional<Error> invalid_;
    std::optional<ssh::Connecting> connecting_;
};

UploadConnection::UploadConnection(const model& m, const PublishSettings& settings)
    : start_limit_(settings.start_limit) {
    auto target = split_target(m.publish);
    if (!target) {
        invalid_ = Error{"scpPublish: invalid publish target " + quote::text(m.publish) +
                         ": expected host:directory"};
        return;
    }
    target_ = std::move(*target);
    auto config = settings.ssh_config ? settings.ssh_config : sshconfig::lookup;

    ssh::Settings s;
    s.host = target_.alias;
    s.user = config(target_.alias, "User");
    if (s.user.empty()) s.user = m.username;
    s.port = config(target_.alias, "Port");
    // homeDir is the user database's home, read at start.
    const fs::path home = !m.homeDir.empty() ? fs::path(m.homeDir) : fs::path(env("HOME"));
    if (!home.empty()) s.known_hosts_files.push_back(home / ".ssh" / "known_hosts");
    s.known_hosts_files.emplace_back(settings.system_known_hosts);
    s.dial_limit = settings.connect_limit;
    s.inactivity_limit = settings.idle_limit;
    s.agent_limit = settings.agent_limit;
    // The file named is never opened: naming one only turns the agent on.
    const std::string identity = config(target_.alias, "IdentityFile");
    if (!identity.empty() && identity != kDefaultIdentity) {
        s.agent_auth = true;
        s.agent_socket = env("SSH_AUTH_SOCK");
    }
    connecting_.emplace(std::move(s));
}

std::expected<ssh::Session, Error> UploadConnection::session() {
    if (invalid_) return std::unexpected(*invalid_);
    auto made = connecting_->take();
    if (made) return std::move(*made);
    if (made.error().kind == ssh::Failure::agent)
        return std::unexpected(
            Error{"scpPublish: unable to connect to local ssh-agent, is it running?"});
    return std::unexpected(Error{"scpPublish: unable to make SSH connection to " +
                                 target_.alias + ", have you configured your SSH client?"});
}

std::shared_ptr<UploadConnection> connectUpload(const model& m, const PublishSettings& settings) {
    return std::make_shared<UploadConnection>(m, settings);
}

std::optional<Error> scpPublish(PageReader& page, UploadConnection& connection) {
    auto session = connection.session();
    if (!session) return session.error();
    SessionRemote remote(*session);
    const std::string remote_path = connection.directory() + "/index.html";
    const std::string temporary = temporary_name();
    const std::string_view contents = page.read(page.size());
    const std::string woops = "scpPublish: woops, publishing failed: ";
    auto failed = scp::replace(remote, remote_path, temporary, contents, kPageMode,
                               {.start = connection.start_limit()});
    if (!failed) return std::nullopt;
    // A host that allows SFTP only, or has no scp: the same over SFTP on
    // this connection. One that speaks neither keeps the SCP failure.
    if (failed->no_sink)
        if (auto sftp = ssh::Sftp::start(*session, connection.start_limit())) {
            auto sent = scp::replace(*sftp, remote_path, temporary, contents, kPageMode);
            return sent ? std::optional(Error{woops + *sent}) : std::nullopt;
        }
    return Error{woops + failed->text};
}

std::optional<Error> scpPublish(PageReader& page, const model& m, const PublishSettings& settings) {
    UploadConnection connection(m, settings);
    return scpPublish(page, connection);
}
