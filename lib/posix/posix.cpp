// File-descriptor owners and helpers.
#include "posix/posix.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace posix {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::close() {
    if (fd_ < 0) return 0;
    // The descriptor is given up before the result is known, so a failed close is not tried again
    // by the destructor on a number that may since belong to another file.
    int r = ::close(std::exchange(fd_, -1));
    return r == 0 ? 0 : errno;
}

std::optional<Pipe> make_pipe(bool nonblocking_write) {
    int fds[2];
#if defined(__linux__)
    // Atomic: a command started by another thread meanwhile inherits nothing.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
#else
    if (::pipe(fds) != 0) return std::nullopt;
    // Both ends have owners from here on, so a later failure closes them on return.
    Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
    for (int fd : fds)
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return std::nullopt;
#endif
    // The flag goes on the write end alone; reads from the pipe still wait.
    if (nonblocking_write && ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK) != 0)
        return std::nullopt;
    return p;
}

// An error may come after part of the bytes went out, and the count is not reported. On a
// non-blocking descriptor a full pipe ends the call with EAGAIN.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // No progress without an error would otherwise repeat for ever.
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::optional<std::string> read_regular_file(const char* path, std::size_t limit) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    // The check is made on the open descriptor, not the path, so it holds for the very file that
    // is read.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uintmax_t>(st.st_size) > limit) return std::nullopt;
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t have = 0;
    // The file may grow while it is read: read on to its end, within the limit.
    for (;;) {
        if (have == text.size()) {
            if (text.size() > limit) return std::nullopt;
            // A full buffer needs room for one more read, which either finds the end or more
            // bytes. The size stops at limit + 1: with a limit of 10 and a 10-byte file it grows
            // to 11, and a byte landing there proves the file too long.
            text.resize(std::min(limit + 1, std::max<std::size_t>(text.size() * 2, 4096)));
        }
        ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have > limit) return std::nullopt;
    text.resize(have);
    return text;
}

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::optional<std::string> executable_path() {
#if defined(__APPLE__)
    uint32_t size = 0;
    // With no room given, the call only stores the size it needs.
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
    char resolved[PATH_MAX];
    if (!::realpath(buf.data(), resolved)) return std::nullopt;
    return std::string(resolved);
#else
    std::vector<char> buf(PATH_MAX);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        // readlink cuts a long path without an error and adds no terminator, so a result that
        // fills the buffer may be incomplete and is read again into one twice as large.
        if (std::size_t(n) < buf.size()) return std::string(buf.data(), std::size_t(n));
        buf.resize(buf.size() * 2);
    }
#endif
}

std::optional<UserEntry> current_user(int* error) {
    // The hint may be -1 when the system sets none; the buffer then starts at 1024 bytes.
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? std::size_t(hint) : 1024);
    passwd entry{};
    passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found)) == ERANGE ||
           rc == EINTR) {
        if (rc == ERANGE) {
            // Growth ends at 1 MiB, and the ERANGE still in rc becomes the caller's error.
            if (buf.size() >= (std::size_t(1) << 20)) break;
            buf.resize(buf.size() * 2);
        }
    }
    // Some implementations report a missing entry as ENOENT or ESRCH rather
    // than by a null result.
    if (found == nullptr && (rc == ENOENT || rc == ESRCH)) rc = 0;
    if (error) *error = found ? 0 : rc;
    if (!found) return std::nullopt;
    // The entry's strings lie in buf, so they are copied before it goes.
    return UserEntry{entry.pw_name ? entry.pw_name : "", entry.pw_dir ? entry.pw_dir : ""};
}

}  // namespace posix

namespace posix {

namespace {

// Fixed slots, so a signal handler reads them without locks or allocation.
// Zero from the start, with no code run to make them so: 32 KiB set at
// start-up would fault in eight pages before the first frame.
struct AbruptExitSlot {
    // Claims the slot for one registration; the path may still be half written.
    std::atomic<bool> used{false};
    // Set only while the path is complete, and the one flag that the signal handler goes by.
    std::atomic<bool> armed{false};
    char path[4096]{};
};
constinit AbruptExitSlot g_abrupt_exit_slots[8];

int add_slot(const char* path) {
    const std::size_t len = std::strlen(path);
    for (int i = 0; i < 8; ++i) {
        AbruptExitSlot& s = g_abrupt_exit_slots[i];
        // The length is tested first, so a path that does not fit claims no slot and ends in -1.
        // The exchange lets just one of several threads take a free slot.
        if (len >= sizeof s.path || s.used.exchange(true)) continue;
        std::memcpy(s.path, path, len + 1);
        // Must follow the copy, or a signal in between could unlink a partial path.
        s.armed.store(true);
        return i;
    }
    return -1;
}

void remove_slot(int slot) {
    if (slot < 0) return;
    // Disarmed before it is freed: in the other order a new owner could be writing its path while
    // the slot still counts as armed.
    g_abrupt_exit_slots[slot].armed.store(false);
    g_abrupt_exit_slots[slot].used.store(false);
}

AbruptExitRegistry g_registry{add_slot, remove_slot};

}  // namespace

AbruptExitRegistry own_abrupt_exit_registry() {
    return {add_slot, remove_slot};
}

// A slot number means something only to the registry that gave it, and destructors use the current
// one, so a change while registrations live would free the wrong slot.
void use_abrupt_exit_registry(const AbruptExitRegistry& registry) {
    g_registry = registry;
}

RemoveOnAbruptExit::RemoveOnAbruptExit(const char* path) : slot_(g_registry.add(path)) {}

RemoveOnAbruptExit::~RemoveOnAbruptExit() {
    if (slot_ >= 0) g_registry.remove(slot_);
}

void remove_files_on_abrupt_exit() {
    // Reads this copy's own slots, whatever registry is in use, with nothing but atomic loads and
    // unlink.
    for (AbruptExitSlot& s : g_abrupt_exit_slots)
        if (s.armed.load()) ::unlink(s.path);
}

}  // namespace posix
