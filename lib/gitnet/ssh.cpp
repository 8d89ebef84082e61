// The smart subtransport for SSH (git2/sys/transport.h) over lib/ssh. libgit2
// asks for the advertisement (*_LS) and then for the exchange itself on the
// same stream: one session and one channel serve both.
#include <git2.h>

#include <optional>
#include <span>
#include <type_traits>

#include "gitnet/gitnet.h"
#include "gitnet/receive_pack.h"

namespace gitnet {

namespace {

struct Connection {
    const SshTarget* target;
    std::optional<ssh::Session> session;
    std::optional<ssh::Channel> channel;
    git_smart_subtransport_stream* stream = nullptr;  // the one handed out, if any
};

struct SubHandle {
    git_smart_subtransport parent;  // first, so that libgit2's pointer leads back here
    Connection* connection;
};
static_assert(std::is_standard_layout_v<SubHandle>);

struct StreamHandle {
    git_smart_subtransport_stream parent;
    Connection* connection;
};
static_assert(std::is_standard_layout_v<StreamHandle>);

Connection* of(git_smart_subtransport* t) {
    return reinterpret_cast<SubHandle*>(t)->connection;
}
Connection* of(git_smart_subtransport_stream* s) {
    return reinterpret_cast<StreamHandle*>(s)->connection;
}

int fail(const std::string& text) {
    git_error_set_str(GIT_ERROR_SSH, text.c_str());
    return -1;
}

int stream_read(git_smart_subtransport_stream* s, char* buffer, size_t size, size_t* bytes_read) {
    Connection* c = of(s);
    *bytes_read = 0;
    if (!c->channel) return fail("the SSH channel is closed");
    auto n = c->channel->read(std::span<char>(buffer, size));
    if (!n) return fail(n.error().text);
    // The remote command ended early; what it said is the reason.
    if (*n == 0) {
        std::string said = last_line(c->channel->error_output());
        if (!said.empty()) return fail(said);
    }
    *bytes_read = *n;
    return 0;
}

int stream_write(git_smart_subtransport_stream* s, const char* buffer, size_t len) {
    Connection* c = of(s);
    if (!c->channel) return fail("the SSH channel is closed");
    if (auto e = c->channel->write(std::string_view(buffer, len))) {
        std::string said = last_line(c->channel->error_output());
        return fail(said.empty() ? e->text : said);
    }
    return 0;
}

void stream_free(git_smart_subtransport_stream* s) {
    Connection* c = of(s);
    if (c->stream == s) c->stream = nullptr;
    c->channel.reset();
    delete reinterpret_cast<StreamHandle*>(s);
}

int action(git_smart_subtransport_stream** out, git_smart_subtransport* t, const char*,
           git_smart_service_t service) {
    Connection* c = of(t);
    if (service == GIT_SERVICE_UPLOADPACK || service == GIT_SERVICE_RECEIVEPACK) {
        if (!c->stream) return fail("the SSH exchange was not started");
        *out = c->stream;
        return 0;
    }
    const char* program =
        service == GIT_SERVICE_RECEIVEPACK_LS ? "git-receive-pack" : "git-upload-pack";
    if (auto refused = refuse_option_path(c->target->path)) return fail(*refused);
    c->channel.reset();
    c->session.reset();
    auto session = ssh::Session::connect(c->target->settings);
    if (!session) return fail(session.error().text);
    c->session = std::move(*session);
    auto channel = c->session->exec(std::string(program) + " " + ssh::shell_quote(c->target->path));
    if (!channel) return fail(channel.error().text);
    c->channel = std::move(*channel);

    auto* h = new StreamHandle{};
    h->parent.subtransport = t;
    h->parent.read = stream_read;
    h->parent.write = stream_write;
    h->parent.free = stream_free;
    h->connection = c;
    c->stream = &h->parent;
    *out = c->stream;
    return 0;
}

int close(git_smart_subtransport* t) {
    Connection* c = of(t);
    c->channel.reset();
    c->session.reset();
    return 0;
}

void free_subtransport(git_smart_subtransport* t) {
    close(t);
    delete of(t);
    delete reinterpret_cast<SubHandle*>(t);
}

int make(git_smart_subtransport** out, git_transport*, void* param) {
    auto* h = new SubHandle{};
    h->parent.action = action;
    h->parent.close = close;
    h->parent.free = free_subtransport;
    h->connection = new Connection{static_cast<const SshTarget*>(param), {}, {}, nullptr};
    *out = &h->parent;
    return 0;
}

}  // namespace

git_smart_subtransport_definition ssh_subtransport(const SshTarget* target) {
    return {make, 0, const_cast<SshTarget*>(target)};
}

}  // namespace gitnet
