/*
 * Puts one Connection behind libgit2's smart subtransport interface. `action` opens the connection
 * for an *_LS service and makes a stream, then gives that same stream out again for the exchange,
 * so the *_LS call has to come first. Reads and writes on the stream go straight to the
 * connection. The Sub owns the connection, while the stream is deleted by its own free callback.
 */
#include "gitnet/stateful.h"

#include <type_traits>

namespace gitnet {

namespace {

struct Sub {
    git_smart_subtransport parent;  // first, so that libgit2's pointer leads back here
    std::unique_ptr<Connection> connection;
    git_smart_subtransport_stream* stream = nullptr;  // the one handed out, if any
};
static_assert(std::is_standard_layout_v<Sub>);

Sub* of(git_smart_subtransport* t) {
    return reinterpret_cast<Sub*>(t);
}
Sub* of(git_smart_subtransport_stream* s) {
    return of(s->subtransport);
}

int stream_read(git_smart_subtransport_stream* s, char* buffer, size_t size, size_t* bytes_read) {
    *bytes_read = 0;
    return of(s)->connection->read(buffer, size, bytes_read);
}

int stream_write(git_smart_subtransport_stream* s, const char* buffer, size_t len) {
    return of(s)->connection->write(buffer, len);
}

void stream_free(git_smart_subtransport_stream* s) {
    Sub* sub = of(s);
    // Only the current stream ends the connection when freed. One that a later *_LS call has
    // replaced just deletes itself, or it would close the connection its successor uses.
    if (sub->stream == s) {
        sub->stream = nullptr;
        sub->connection->close();
    }
    delete s;
}

int action(git_smart_subtransport_stream** out, git_smart_subtransport* t, const char*,
           git_smart_service_t service) {
    Sub* sub = of(t);
    if (service == GIT_SERVICE_UPLOADPACK || service == GIT_SERVICE_RECEIVEPACK) {
        if (!sub->stream) return fail(GIT_ERROR_NET, "the exchange was not started");
        *out = sub->stream;
        return 0;
    }
    // Whatever an earlier call left running ends here, since open() expects a closed connection.
    sub->connection->close();
    if (sub->connection->open(service) < 0) return -1;
    auto* s = new git_smart_subtransport_stream{};
    s->subtransport = t;
    s->read = stream_read;
    s->write = stream_write;
    s->free = stream_free;
    sub->stream = s;
    *out = s;
    return 0;
}

int close(git_smart_subtransport* t) {
    of(t)->connection->close();
    return 0;
}

void free_subtransport(git_smart_subtransport* t) {
    close(t);
    delete of(t);
}

}  // namespace

git_smart_subtransport* stateful_subtransport(std::unique_ptr<Connection> connection) {
    auto* sub = new Sub{};
    sub->parent.action = action;
    sub->parent.close = close;
    sub->parent.free = free_subtransport;
    sub->connection = std::move(connection);
    return &sub->parent;
}

int fail(int error_class, const std::string& text) {
    git_error_set_str(error_class, text.c_str());
    return -1;
}

}  // namespace gitnet
