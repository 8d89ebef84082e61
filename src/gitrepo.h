// What the journal's operations share of libgit2: the one set-up of the
// library, owners for its handles, opening the journal, and the by-hand
// replacement of a file under the git directory (libgit2 would add a reflog).
#pragma once

#include <git2.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// Sets libgit2 up once per process: no global, XDG or system configuration
// is read (nothing of the user's own git set-up leaks into the journal), and
// every object file written is flushed to the disk.
void init_libgit2();

// Opens the repository at exactly `path`, searching no parent directory.
std::expected<Repo, std::string> open_repo(const std::string& path);

// libgit2's last error as the cause of a failure, on one line.
std::string git_cause();

// "path: strerror(err)".
std::string errno_cause(const std::filesystem::path& path, int err);

// The 40 lower-case hex digits of `id`.
std::string hex(const git_oid& id);

// Flushes a directory, so that the names created or renamed in it survive a
// power cut.
std::optional<std::string> sync_dir(const std::filesystem::path& dir);

// Replaces `path` with `content` atomically: the content goes into
// `path`.lock (created exclusively, which is also git's lock on the file),
// reaches the disk, and is renamed over `path`. A reader sees the old content
// or the new, never a torn file.
std::optional<std::string> replace_file(const std::filesystem::path& path,
                                        std::string_view content);

}  // namespace gitrepo
