// The by-hand writes under the git directory: git's lock, flushes. Nothing
// here calls libgit2, so that recording by hand links without it.
#include "gitrepo.h"

#include <fcntl.h>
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

}  // namespace

LockFile::LockFile(fs::path path) : path_(std::move(path)), lock_(path_.string() + ".lock") {}

std::optional<std::string> LockFile::lock() {
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    for (auto pause = std::chrono::milliseconds(1);; pause = std::min(2 * pause, kLockPollMax)) {
        fd_ = posix::UniqueFd(::open(lock_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (fd_) {
            held_ = true;
            break;
        }
        if (errno != EEXIST) return errno_cause(lock_, errno);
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
    if (!err) err = fd_.close();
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
    fd_.reset();
    ::unlink(lock_.c_str());
}

std::optional<std::string> replace_file(const fs::path& path, std::string_view content) {
    LockFile lock(path);
    if (auto e = lock.lock()) return e;
    return lock.commit(content);
}

}  // namespace gitrepo
