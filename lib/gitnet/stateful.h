// The frame of a subtransport over one stateful connection (SSH, a child
// process): libgit2 asks for the advertisement (*_LS) and then for the
// exchange itself on the same stream, so one connection serves both.
#pragma once

#include <git2.h>
#include <git2/sys/transport.h>

#include <memory>
#include <string>

namespace gitnet {

class Connection {
  public:
    virtual ~Connection() = default;
    // Starts the program for an *_LS service, after close(): 0, or -1 with
    // the error set.
    virtual int open(git_smart_service_t service) = 0;
    // As the stream's read and write.
    virtual int read(char* buffer, size_t size, size_t* bytes_read) = 0;
    virtual int write(const char* buffer, size_t len) = 0;
    // Ends the connection; it may be opened again.
    virtual void close() = 0;
};

// A subtransport whose action opens `connection` for an *_LS service and
// hands out its one stream again for the exchange that follows.
git_smart_subtransport* stateful_subtransport(std::unique_ptr<Connection> connection);

// Sets the error: -1.
int fail(int error_class, const std::string& text);

}  // namespace gitnet
