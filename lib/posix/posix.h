// Owners and helpers for POSIX file descriptors, shared by the layers that
// talk to the system directly. Portable to every Unix the program builds on.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace posix {

// Owns one file descriptor and closes it on destruction.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);
    // Closes now; 0, or the errno of a failed close, which a deferred close
    // would hide (a write-back error shows up here).
    int close();

  private:
    int fd_ = -1;
};

// A pipe with both ends close-on-exec.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};
// With `nonblocking_write`, a full pipe makes writes fail with EAGAIN rather
// than wait. Nothing, with errno set, on failure.
std::optional<Pipe> make_pipe(bool nonblocking_write = false);

// Writes all of `bytes`, retrying short and interrupted writes: 0, or the
// errno of the write that failed.
int write_all(int fd, std::string_view bytes);

// The whole of a regular file of at most `limit` bytes. Anything else (no
// such file, a directory, a FIFO or device, a file past the limit, a read
// error) gives nothing: a reader of the user's files skips it like a file
// that is not there. Opening never blocks, so a FIFO cannot hold the caller.
std::optional<std::string> read_regular_file(const char* path, std::size_t limit);

// The value of environment variable `name`; empty when it is not set.
std::string env(const char* name);

// The running program's own file, as an absolute path.
std::optional<std::string> executable_path();

// The user database's entry for the process's real user id. Nothing when
// there is none (`*error` then 0) or the lookup failed (`*error` its errno).
struct UserEntry {
    std::string name;
    std::string home;
};
std::optional<UserEntry> current_user(int* error = nullptr);

}  // namespace posix

namespace posix {

// A file to remove should the process be ended abruptly from a signal
// handler (a second interrupt while a step blocks): a lock file held while a
// slow disk flushes, say. Registered for the object's lifetime; a few at most
// at a time, the rest are not registered.
class RemoveOnAbruptExit {
  public:
    explicit RemoveOnAbruptExit(const char* path);
    ~RemoveOnAbruptExit();
    RemoveOnAbruptExit(const RemoveOnAbruptExit&) = delete;
    RemoveOnAbruptExit& operator=(const RemoveOnAbruptExit&) = delete;

  private:
    int slot_ = -1;
};

// Removes every registered file. Async-signal-safe: for signal handlers
// that end the process.
void remove_files_on_abrupt_exit();

// Where registrations go. A process has one registry, the one its signal
// handler reads; a shared object with a copy of this layer of its own is
// handed the program's at load and sends its registrations there.
struct AbruptExitRegistry {
    int (*add)(const char* path);  // a slot, or -1 when none is free
    void (*remove)(int slot);
};
// This copy's own registry.
AbruptExitRegistry own_abrupt_exit_registry();
// Sends this copy's registrations to `registry` from now on. Called once,
// before any file is registered.
void use_abrupt_exit_registry(const AbruptExitRegistry& registry);

}  // namespace posix
