#include "gitrepo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "posix/posix.h"

namespace fs = std::filesystem;

namespace gitrepo {

void init_libgit2() {
    static std::once_flag once;
    std::call_once(once, [] {
        git_libgit2_init();
        for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL,
                          GIT_CONFIG_LEVEL_PROGRAMDATA})
            git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, "");
        git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, 1);
    });
}

std::expected<Repo, std::string> open_repo(const std::string& path) {
    init_libgit2();
    git_repository* repo = nullptr;
    if (git_repository_open_ext(&repo, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0)
        return std::unexpected(git_cause());
    return Repo(repo);
}

std::string git_cause() {
    const git_error* e = git_error_last();
    std::string text = e && e->message ? e->message : "unknown libgit2 error";
    // Some causes (a certificate check, say) come as several lines.
    while (!text.empty() && text.back() == '\n') text.pop_back();
    for (size_t nl; (nl = text.find('\n')) != std::string::npos;) text.replace(nl, 1, "; ");
    return text;
}

std::string errno_cause(const fs::path& path, int err) {
    return path.string() + ": " + std::strerror(err);
}

std::string hex(const git_oid& id) {
    char buf[GIT_OID_HEXSZ + 1];
    git_oid_tostr(buf, sizeof buf, &id);
    return buf;
}

std::optional<std::string> sync_dir(const fs::path& dir) {
    posix::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) return errno_cause(dir, errno);
    return std::nullopt;
}

std::optional<std::string> replace_file(const fs::path& path, std::string_view content) {
    fs::path lock = path;
    lock += ".lock";
    posix::UniqueFd fd(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        if (errno == EEXIST)
            return lock.string() +
                   " exists: another program may be changing the journal; if none is running, "
                   "remove that file and try again";
        return errno_cause(lock, errno);
    }
    auto fail = [&](std::string cause) {
        ::unlink(lock.c_str());
        return cause;
    };
    if (int err = posix::write_all(fd.get(), content)) return fail(errno_cause(lock, err));
    if (::fsync(fd.get()) != 0) return fail(errno_cause(lock, errno));
    if (int err = fd.close()) return fail(errno_cause(lock, err));
    if (::rename(lock.c_str(), path.c_str()) != 0) return fail(errno_cause(path, errno));
    return sync_dir(path.parent_path());
}

}  // namespace gitrepo
