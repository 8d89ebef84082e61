// The by-hand writes under the git directory: git's lock, flushes. Nothing
// here calls libgit2, so that recording by hand links without it.
#include "gitrepo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "posix/posix.h"

namespace fs = std::filesystem;

namespace gitrepo {

std::string errno_cause(const fs::path& path, int err) {
    return path.string() + ": " + std::strerror(err);
}

std::string hex(const git_oid& id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(GIT_OID_HEXSZ, '0');
    for (size_t i = 0; i < GIT_OID_RAWSZ; ++i) {
        out[2 * i] = kDigits[id.id[i] >> 4];
        out[2 * i + 1] = kDigits[id.id[i] & 0xf];
    }
    return out;
}

std::optional<std::string> sync_dir(const fs::path& dir) {
    const fs::path path = dir.empty() ? fs::path(".") : dir;
    posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) return errno_cause(path, errno);
    return std::nullopt;
}

namespace {

// How long a lock held by another run is waited for. A run holds a lock only
// while it writes a few bytes (or, on the branch, stores one commit) and
// flushes them.
constexpr auto kLockWait = std::chrono::seconds(1);
constexpr auto kLockPollMax = std::chrono::milliseconds(50);

// The mark of a lock that this program made: the owner's execute bit, which
// git never gives a lock (it creates them 0666 less the umask).
constexpr mode_t kOursMark = S_IXUSR;

// Removes `lock` when it is this program's and its holder is gone: it bears
// the mark, and nobody holds the flock that every run holds on its lock from
// the moment it is marked until it is renamed or removed. Anything else (a
// lock of git's, or of a run still at work) is left as it is. Whether it was
// removed.
bool remove_if_abandoned(const fs::path& lock) {
    posix::UniqueFd fd(::open(lock.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat held, named;
    if (!fd || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) ||
        !(held.st_mode & kOursMark) || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    // Removed only while its flock is held here, and only if the name is
    // still that file: no other run can take the name meanwhile, nor remove
    // it.
    if (::lstat(lock.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino)
        return false;
    return ::unlink(lock.c_str()) == 0;
}

// Flocks `fd` and marks its file; the mode it had before the mark, or
// nothing when it could not be marked.
std::optional<mode_t> flock_and_mark(int fd) {
    struct stat st;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0) return std::nullopt;
    const mode_t mode = st.st_mode & 07777;
    if (::fchmod(fd, mode | kOursMark) != 0) return std::nullopt;
    return mode;
}

#if defined(O_TMPFILE)
// A lock made whole before it has a name: a file of no name in `dir`,
// flocked and marked, which linking gives the lock's name at once; a run
// killed before the link leaves nothing. Nothing where the system or the
// file system makes no such file.
struct Unnamed {
    posix::UniqueFd fd;
    mode_t mode = 0;
};
std::optional<Unnamed> unnamed_lock(const fs::path& dir) {
    Unnamed made{posix::UniqueFd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644))};
    if (!made.fd) return std::nullopt;
    auto mode = flock_and_mark(made.fd.get());
    if (!mode) return std::nullopt;
    made.mode = *mode;
    return made;
}
#endif

}  // namespace

LockFile::LockFile(fs::path path) : path_(std::move(path)), lock_(path_.string() + ".lock") {}

bool LockFile::try_lock() {
#if defined(O_TMPFILE)
    if (auto made = unnamed_lock(lock_.parent_path())) {
        const std::string self = "/proc/self/fd/" + std::to_string(made->fd.get());
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, lock_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            fd_ = std::move(made->fd);
            mode_ = made->mode;
            return true;
        }
        if (errno == EEXIST) return false;
        // No /proc to link through: the lock is named first, as below.
    }
#endif
    // Named first, then flocked, then marked: a run that finds the mark finds
    // the flock held until this one lets go of the lock. A run killed before
    // the mark leaves a lock that is reported, as git's are.
    fd_ = posix::UniqueFd(::open(lock_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd_) return false;
    mode_ = flock_and_mark(fd_.get());
    return true;
}

std::optional<std::string> LockFile::lock() {
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    for (auto pause = std::chrono::milliseconds(1);; pause = std::min(2 * pause, kLockPollMax)) {
        if (try_lock()) {
            held_ = true;
            break;
        }
        if (errno != EEXIST) return errno_cause(lock_, errno);
        // A lock left by a run that was killed is taken over at once.
        if (remove_if_abandoned(lock_)) continue;
        if (std::chrono::steady_clock::now() >= deadline)
            return lock_.string() +
                   " exists: another program may be changing the journal; if none is "
                   "running, remove that file and try again";
        std::this_thread::sleep_for(pause);
    }
    on_abrupt_exit_.emplace(lock_.c_str());
    return std::nullopt;
}

std::optional<std::string> LockFile::commit(std::string_view content) {
    if (auto e = write(content)) {
        release();
        return e;
    }
    return commit();
}

std::optional<std::string> LockFile::write(std::string_view content) {
    int err = posix::write_all(fd_.get(), content);
    if (!err && ::fsync(fd_.get()) != 0) err = errno;
    return err ? std::optional(errno_cause(lock_, err)) : std::nullopt;
}

std::optional<std::string> LockFile::commit() {
    // Once renamed, the name may be the next run's lock: no longer ours to
    // remove on an abrupt exit.
    on_abrupt_exit_.reset();
    if (::rename(lock_.c_str(), path_.c_str()) != 0) {
        int err = errno;
        release();
        return errno_cause(path_, err);
    }
    held_ = false;
    // The file in place takes its mode back; the flock goes with the
    // descriptor.
    if (mode_) (void)::fchmod(fd_.get(), *mode_);
    fd_.reset();
    // Every reader sees the new content now; the flush only makes the rename
    // survive a power cut. Reporting its failure would call a recorded note
    // lost, and Enter would record it a second time.
    (void)sync_dir(path_.parent_path());
    return std::nullopt;
}

void LockFile::release() {
    if (!held_) return;
    held_ = false;
    on_abrupt_exit_.reset();
    // Removed while the flock is still held, so that no other run can take
    // it for abandoned and remove the lock it then takes itself.
    ::unlink(lock_.c_str());
    fd_.reset();
}

std::optional<std::string> replace_file(const fs::path& path, std::string_view content) {
    LockFile lock(path);
    if (auto e = lock.lock()) return e;
    return lock.commit(content);
}

}  // namespace gitrepo
