// scpPublish: the connection settings from the publish target and the SSH
// client configuration, the SSH connection, and the page sent through the
// SCP sender, or over SFTP to a host that runs no SCP sink.
#include <cstdlib>
#include <filesystem>

#include "posix/posix.h"
#include "quote/quote.h"
#include "scp/scp.h"
#include "scp_publish.h"
#include "ssh/ssh.h"
#include "sshconfig/sshconfig.h"
#include "upload_temporaries.h"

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
    upload_temporaries::Noted& temporaries() { return temporaries_; }
    std::chrono::milliseconds start_limit() const { return start_limit_; }

  private:
    PublishTarget target_;
    std::chrono::milliseconds start_limit_;
    upload_temporaries::Noted temporaries_;
    std::optional<Error> invalid_;
    std::optional<ssh::Connecting> connecting_;
};

UploadConnection::UploadConnection(const model& m, const PublishSettings& settings)
    : start_limit_(settings.start_limit), temporaries_({}, {}) {
    auto target = split_target(m.publish);
    if (!target) {
        invalid_ = Error{"scpPublish: invalid publish target " + quote::text(m.publish) +
                         ": expected host:directory"};
        return;
    }
    target_ = std::move(*target);
    if (!m.gitDir.empty())
        temporaries_ = upload_temporaries::Noted(fs::path(m.gitDir) / ".git" / "fenwo-uploads",
                                                 target_.alias + ":" + target_.directory);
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
    return std::unexpected(Error{"scpPublish: unable to make SSH connection to " + target_.alias +
                                 ", have you configured your SSH client?"});
}

std::shared_ptr<UploadConnection> connectUpload(const model& m, const PublishSettings& settings) {
    return std::make_shared<UploadConnection>(m, settings);
}

std::optional<Error> scpPublish(PageReader& page, UploadConnection& connection) {
    auto session = connection.session();
    if (!session) return session.error();
    SessionRemote remote(*session);
    const std::string remote_path = connection.directory() + "/index.html";
    // The temporary's name is noted before the upload starts, so that one a
    // killed or cut run leaves is known to the next upload, which removes it.
    auto& temporaries = connection.temporaries();
    const std::string temporary = upload_temporaries::temporary_name();
    temporaries.add(temporary);
    const std::string_view contents = page.read(page.size());
    const std::string woops = "scpPublish: woops, publishing failed: ";
    // Once the page is up, the temporaries earlier runs left are removed
    // (by `remove`, the host's way), and forgotten with this run's.
    auto clear_left = [&](auto remove) {
        std::vector<std::string> gone{temporary};
        const auto left = temporaries.others(temporary);
        if (!left.empty() && remove(left)) gone.insert(gone.end(), left.begin(), left.end());
        temporaries.forget(gone);
    };
    auto failed = scp::replace(remote, remote_path, temporary, contents, kPageMode,
                               {.start = connection.start_limit()});
    if (!failed) {
        clear_left([&](const auto& left) { return scp::remove_beside(remote, remote_path, left); });
        return std::nullopt;
    }
    // A host that allows SFTP only, or has no scp: the same over SFTP on
    // this connection. One that speaks neither keeps the SCP failure.
    if (failed->no_sink)
        if (auto sftp = ssh::Sftp::start(*session, connection.start_limit())) {
            if (auto sent = scp::replace(*sftp, remote_path, temporary, contents, kPageMode))
                return Error{woops + *sent};
            clear_left(
                [&](const auto& left) { return scp::remove_beside(*sftp, remote_path, left); });
            return std::nullopt;
        }
    return Error{woops + failed->text};
}

std::optional<Error> scpPublish(PageReader& page, const model& m, const PublishSettings& settings) {
    UploadConnection connection(m, settings);
    return scpPublish(page, connection);
}
