// The smart subtransport for SSH (git2/sys/transport.h) over lib/ssh: one
// session and one channel serve the advertisement and the exchange.
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "gitnet/gitnet.h"
#include "gitnet/receive_pack.h"
#include "gitnet/stateful.h"
#include "quote/quote.h"

namespace gitnet {

namespace {

class SshConnection : public Connection {
  public:
    explicit SshConnection(const SshTarget* target) : target_(target) {}

    int open(git_smart_service_t service) override {
        const char* program =
            service == GIT_SERVICE_RECEIVEPACK_LS ? "git-receive-pack" : "git-upload-pack";
        if (auto refused = refuse_option_path(target_->path)) return fail(*refused);
        const std::string command = std::string(program) + " " + quote::shell(target_->path);
        if (auto ahead = std::exchange(target_->ahead, nullptr)) {
            auto session = ahead->take();
            if (!session) return fail(session.error().text);
            // A connection that has waited may have been ended by the server
            // meanwhile (one that wants keepalives answered): a new one then.
            if (!start(std::move(*session), command)) return 0;
        }
        auto session = ssh::Session::connect(target_->settings);
        if (!session) return fail(session.error().text);
        if (auto failed = start(std::move(*session), command)) return fail(*failed);
        return 0;
    }

    int read(char* buffer, size_t size, size_t* bytes_read) override {
        if (!channel_) return fail("the SSH channel is closed");
        auto n = channel_->read(std::span<char>(buffer, size));
        if (!n) return fail(n.error().text);
        // The remote command ended early; what it said is the reason.
        if (*n == 0) {
            std::string said = joined_lines(channel_->error_output());
            if (!said.empty()) return fail(said);
        }
        *bytes_read = *n;
        return 0;
    }

    int write(const char* buffer, size_t len) override {
        if (!channel_) return fail("the SSH channel is closed");
        if (auto e = channel_->write(std::string_view(buffer, len))) {
            std::string said = joined_lines(channel_->error_output());
            return fail(said.empty() ? e->text : said);
        }
        return 0;
    }

    void close() override {
        channel_.reset();
        session_.reset();
    }

  private:
    static int fail(const std::string& text) { return gitnet::fail(GIT_ERROR_SSH, text); }

    // Runs `command` over `session`, keeping both; else why not.
    std::optional<std::string> start(ssh::Session session, const std::string& command) {
        session_ = std::move(session);
        auto channel = session_->exec(command);
        if (!channel) {
            session_.reset();
            return channel.error().text;
        }
        channel_ = std::move(*channel);
        return std::nullopt;
    }

    const SshTarget* target_;
    std::optional<ssh::Session> session_;
    std::optional<ssh::Channel> channel_;
};

int make(git_smart_subtransport** out, git_transport*, void* param) {
    *out = stateful_subtransport(
        std::make_unique<SshConnection>(static_cast<const SshTarget*>(param)));
    return 0;
}

}  // namespace

git_smart_subtransport_definition ssh_subtransport(const SshTarget* target) {
    return {make, 0, const_cast<SshTarget*>(target)};
}

void connect_ahead(SshTarget& target) {
    if (refuse_option_path(target.path)) return;
    target.ahead = std::make_shared<ssh::Connecting>(target.settings);
}

}  // namespace gitnet
