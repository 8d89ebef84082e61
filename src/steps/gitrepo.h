// What the journal's operations share of libgit2: the one set-up of the
// library, owners for its handles, opening the journal, storing a commit
// object durably, and git's own lock for the files written by hand under the
// git directory (libgit2 would add a reflog).
#pragma once

#include <git2.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "posix/posix.h"

namespace gitrepo {

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using Repo = Owned<git_repository, git_repository_free>;
using Reference = Owned<git_reference, git_reference_free>;
using Remote = Owned<git_remote, git_remote_free>;
using Config = Owned<git_config, git_config_free>;
using Odb = Owned<git_odb, git_odb_free>;
using OdbObject = Owned<git_odb_object, git_odb_object_free>;
using Commit = Owned<git_commit, git_commit_free>;

// A set of object ids, hashed by their first bytes (SHA-1 spreads them).
struct OidHash {
    size_t operator()(const git_oid& id) const {
        size_t h;
        std::memcpy(&h, id.id, sizeof h);
        return h;
    }
};
struct OidEqual {
    bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b); }
};
using OidSet = std::unordered_set<git_oid, OidHash, OidEqual>;

// Sets libgit2 up once per process: no global, XDG or system configuration
// is read (nothing of the user's own git set-up leaks into the journal),
// every object file written is flushed to the disk, objects read are neither
// kept in libgit2's cache nor hashed again (a walk reads each commit once;
// recording compares what it reads back byte for byte), and the system's TLS
// roots wait for the first TLS connection (tls_roots.cpp). About a
// millisecond of work, most of it libgit2 setting up the libraries it uses:
// the program has it done on the thread that loads the steps, while the user
// types, so that Enter finds it done.
void init_libgit2();

// git_libgit2_init, with the TLS roots it would load noted instead.
void init_libgit2_deferring_tls_roots();

// Loads the roots noted at the set-up, if any are still waiting. Called when
// a TLS session is set up; safe to call from any thread, any number of times.
void load_tls_roots();

// Whether a TLS root bundle has been loaded into libgit2 in this process.
bool tls_roots_loaded();

// mbedTLS's flags for the faults found in the last peer certificate that
// this thread checked (MBEDTLS_X509_BADCERT_*); none where they cannot be
// seen (another TLS backend).
std::optional<uint32_t> tls_verify_flags();

// Whether the set-up noted a bundle that no TLS session has loaded yet. A
// system without one (no ca-certificates) has nothing to note: every
// certificate is then refused.
bool tls_roots_waiting();

// Opens the repository at exactly `path`, searching no parent directory.
std::expected<Repo, std::string> open_repo(const std::string& path);

// libgit2's last error as the cause of a failure, on one line.
std::string git_cause();

// "path: strerror(err)".
std::string errno_cause(const std::filesystem::path& path, int err);

// The 40 lower-case hex digits of `id`.
std::string hex(const git_oid& id);

// Flushes a directory, so that the names created or renamed in it survive a
// power cut. An empty name is the current directory (the parent of a
// relative journal path such as ".fenwo").
std::optional<std::string> sync_dir(const std::filesystem::path& dir);

// Stores `body` as a commit object under `objects` and makes sure that it is
// on disk and intact, read back, before anything points at it. Its id, or
// why it could not be stored.
std::expected<git_oid, std::string> store_commit(git_odb* odb, const std::filesystem::path& objects,
                                                 std::string_view body);

// git's lock on a file: `path`.lock, created exclusively, receives the new
// content, reaches the disk and is renamed over `path`, so a reader sees the
// old content or the new, never a torn file. Removed again unless committed,
// also when a signal handler ends the process while it is held. While it is
// held the lock bears a mark of this program's and an flock, so that a lock
// left by a run that was killed is known for one and taken over by the next
// run; a lock of git's, or of a run still at work, is waited for.
class LockFile {
  public:
    explicit LockFile(std::filesystem::path path);
    ~LockFile() { release(); }
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    // Takes the lock, waiting a little while another run holds it. A lock
    // that stays longer, and is not one that a killed run left, was most
    // likely left by another program that died, and the failure says what
    // to do about it.
    std::optional<std::string> lock();

    // Puts `content` in place of the file; the lock is gone afterwards.
    std::optional<std::string> commit(std::string_view content);

    // The two halves of commit: the content written to the lock and flushed
    // (touching nothing but the lock, so another thread may do it while this
    // one does other work), then the lock put in place of the file.
    std::optional<std::string> write(std::string_view content);
    std::optional<std::string> commit();

  private:
    // One attempt: whether the lock is now held; errno says why not.
    bool try_lock();
    void release();

    std::filesystem::path path_;
    std::filesystem::path lock_;
    posix::UniqueFd fd_;          // open, with the flock, until the rename or the removal
    bool held_ = false;           // from a successful lock() until the rename
    std::optional<mode_t> mode_;  // the lock's mode before the mark
    std::optional<posix::RemoveOnAbruptExit> on_abrupt_exit_;
};

// Replaces `path` with `content` under its lock.
std::optional<std::string> replace_file(const std::filesystem::path& path,
                                        std::string_view content);

}  // namespace gitrepo
