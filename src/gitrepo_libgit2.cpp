// libgit2's set-up, opening the journal, and storing a commit object through
// libgit2's object database.
#include <sys/stat.h>

#include <mutex>

#include "gitrepo.h"

namespace fs = std::filesystem;

namespace gitrepo {

using OdbObject = Owned<git_odb_object, git_odb_object_free>;

void init_libgit2() {
    static std::once_flag once;
    std::call_once(once, [] {
        init_libgit2_deferring_tls_roots();
        for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL,
                          GIT_CONFIG_LEVEL_PROGRAMDATA})
            git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, "");
        git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, 1);
        git_libgit2_opts(GIT_OPT_ENABLE_CACHING, 0);
        git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 0);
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

std::expected<git_oid, std::string> store_commit(git_odb* odb, const fs::path& objects,
                                                 std::string_view body) {
    git_oid id;
    if (git_odb_hash(&id, body.data(), body.size(), GIT_OBJECT_COMMIT) != 0)
        return std::unexpected(git_cause());
    struct stat st;
    const bool new_dir = ::stat((objects / hex(id).substr(0, 2)).c_str(), &st) != 0;
    if (git_odb_write(&id, odb, body.data(), body.size(), GIT_OBJECT_COMMIT) != 0)
        return std::unexpected(git_cause());
    // libgit2 flushes the object file and its objects/xx/; a new objects/xx/
    // also needs its own entry in objects/ flushed.
    if (new_dir)
        if (auto e = sync_dir(objects)) return std::unexpected(*e);
    // Read back, so that no reference points at a commit that is not there.
    git_odb_object* raw = nullptr;
    if (git_odb_read(&raw, odb, &id) != 0) return std::unexpected(git_cause());
    OdbObject stored(raw);
    if (git_odb_object_type(raw) != GIT_OBJECT_COMMIT ||
        std::string_view(static_cast<const char*>(git_odb_object_data(raw)),
                         git_odb_object_size(raw)) != body)
        return std::unexpected("commit " + hex(id) + " was not stored intact");
    return id;
}

}  // namespace gitrepo
