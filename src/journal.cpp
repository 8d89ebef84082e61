// The journal: recording a note as a commit and reading every note back.
//
// libgit2 stores the objects and reads the repository; the steps where it would
// leave more on disk than a journal holds (initialisation, moving the branch,
// which would write a reflog) are done here by hand.
#include "journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <git2.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "gitrepo.h"
#include "model.h"
#include "posix/posix.h"

namespace fs = std::filesystem;

namespace {

using gitrepo::open_repo;

std::string git_cause() {
    const git_error* e = git_error_last();
    return e && e->message ? e->message : "unknown libgit2 error";
}

std::string errno_cause(const fs::path& path, int err) {
    return path.string() + ": " + std::strerror(err);
}

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Repo = std::unique_ptr<git_repository, Deleter<git_repository, git_repository_free>>;
using Index = std::unique_ptr<git_index, Deleter<git_index, git_index_free>>;
using Signature = std::unique_ptr<git_signature, Deleter<git_signature, git_signature_free>>;
using Reference = std::unique_ptr<git_reference, Deleter<git_reference, git_reference_free>>;
using Odb = std::unique_ptr<git_odb, Deleter<git_odb, git_odb_free>>;
using OdbObject = std::unique_ptr<git_odb_object, Deleter<git_odb_object, git_odb_object_free>>;
using Tree = std::unique_ptr<git_tree, Deleter<git_tree, git_tree_free>>;
using Commit = std::unique_ptr<git_commit, Deleter<git_commit, git_commit_free>>;

// Flushes a directory, so that the names created or renamed in it survive a
// power cut.
std::optional<std::string> sync_dir(const fs::path& dir) {
    posix::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) return errno_cause(dir, errno);
    return std::nullopt;
}

std::optional<std::string> write_all(int fd, std::string_view data, const fs::path& path) {
    if (int err = posix::write_all(fd, data)) return errno_cause(path, err);
    return std::nullopt;
}

// Replaces `path` with `content` atomically: the content goes into
// `path`.lock (created exclusively, which is also git's lock on the file),
// reaches the disk, and is renamed over `path`. A reader sees the old content
// or the new, never a torn file.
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
    if (auto e = write_all(fd.get(), content, lock)) return fail(*e);
    if (::fsync(fd.get()) != 0) return fail(errno_cause(lock, errno));
    if (int err = fd.close()) return fail(errno_cause(lock, err));
    if (::rename(lock.c_str(), path.c_str()) != 0) return fail(errno_cause(path, errno));
    return sync_dir(path.parent_path());
}

// Creates the git directory's skeleton where it is missing. The outcome is
// "already exists" (true) when HEAD is there, so nothing else is touched.
std::expected<bool, std::string> initialise(const fs::path& git_dir) {
    bool created = false;
    for (const char* sub : {"objects/info", "objects/pack", "refs/heads", "refs/tags"}) {
        std::error_code ec;
        created |= fs::create_directories(git_dir / sub, ec);
        if (ec) return std::unexpected((git_dir / sub).string() + ": " + ec.message());
    }
    // New directories are flushed into their parents, from the journal's own
    // directory down, before anything is written into them.
    if (created)
        for (fs::path dir : {git_dir.parent_path().parent_path(), git_dir.parent_path(), git_dir,
                             git_dir / "objects", git_dir / "refs"})
            if (auto e = sync_dir(dir)) return std::unexpected(*e);
    fs::path head = git_dir / "HEAD";
    posix::UniqueFd fd(::open(head.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() >= 0) return true;
    if (errno != ENOENT) return std::unexpected(errno_cause(head, errno));
    // The config goes first: HEAD is what marks a repository as existing, so a
    // run cut short between the two leaves no repository without a config.
    if (auto e = replace_file(git_dir / "config", "[core]\n\tbare = false\n"))
        return std::unexpected(*e);
    if (auto e = replace_file(head, "ref: refs/heads/master\n")) return std::unexpected(*e);
    return false;
}

std::string hex(const git_oid& id) {
    char buf[GIT_OID_HEXSZ + 1];
    git_oid_tostr(buf, sizeof buf, &id);
    return buf;
}

// libgit2 flushes each object file and its objects/xx/ directory; a new
// objects/xx/ also needs its own entry in objects/ flushed, so that the
// branch never points at an object that a power cut could take away.
std::optional<std::string> sync_objects(const fs::path& git_dir) {
    return sync_dir(git_dir / "objects");
}

// Moves HEAD to `id`: the branch HEAD names, or HEAD itself when detached.
// No reflog is written and the previous value is not compared.
std::optional<std::string> move_head(const fs::path& git_dir, const git_oid& id) {
    fs::path head = git_dir / "HEAD";
    std::string content;
    {
        posix::UniqueFd fd(::open(head.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) return errno_cause(head, errno);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) content.append(buf, size_t(n));
        if (n < 0) return errno_cause(head, errno);
    }
    fs::path target = head;
    constexpr std::string_view kRef = "ref: ";
    if (content.starts_with(kRef)) {
        std::string name = content.substr(kRef.size());
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r' || name.back() == ' '))
            name.pop_back();
        // HEAD names a file under the git directory; a name outside refs/ or
        // one that climbs out of it is not a branch to write.
        int valid = 0;
        if (git_reference_name_is_valid(&valid, name.c_str()) != 0 || !valid ||
            !name.starts_with("refs/"))
            return "HEAD names an invalid reference \"" + name + "\"";
        target = git_dir / name;
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return target.parent_path().string() + ": " + ec.message();
    }
    return replace_file(target, hex(id) + "\n");
}

std::optional<std::string> commit(const model& m, git_repository* repo, const fs::path& git_dir) {
    git_signature* sig_raw = nullptr;
    std::string email = m.username + "@" + m.hostname;
    if (git_signature_now(&sig_raw, m.username.c_str(), email.c_str()) != 0) return git_cause();
    Signature sig(sig_raw);

    // The parent: the commit HEAD resolves to, none on a branch yet unborn.
    git_oid parent_id;
    bool has_parent = false;
    {
        git_reference* head = nullptr;
        int r = git_repository_head(&head, repo);
        Reference head_ref(head);
        if (r == 0) {
            const git_oid* target = git_reference_target(head);
            if (!target) return "HEAD does not resolve to a commit";
            parent_id = *target;
            has_parent = true;
        } else if (r != GIT_EUNBORNBRANCH) {
            return git_cause();
        }
    }
    git_commit* parent_raw = nullptr;
    if (has_parent && git_commit_lookup(&parent_raw, repo, &parent_id) != 0) return git_cause();
    Commit parent(parent_raw);

    // The tree is the index's: empty unless another tool staged files. The
    // index is only read, never written.
    git_index* index_raw = nullptr;
    if (git_repository_index(&index_raw, repo) != 0) return git_cause();
    Index index(index_raw);
    git_oid tree_id;
    if (git_index_write_tree_to(&tree_id, index.get(), repo) != 0) return git_cause();
    git_tree* tree_raw = nullptr;
    if (git_tree_lookup(&tree_raw, repo, &tree_id) != 0) return git_cause();
    Tree tree(tree_raw);

    git_oid commit_id;
    const git_commit* parents[] = {parent.get()};
    if (git_commit_create(&commit_id, repo, nullptr, sig.get(), sig.get(), nullptr,
                          m.message.c_str(), tree.get(), has_parent ? 1 : 0, parents) != 0)
        return git_cause();
    if (auto e = sync_objects(git_dir)) return e;
    return move_head(git_dir, commit_id);
}

// Civil date from days since 1970-01-01 (proleptic Gregorian).
std::string format_date(long long days) {
    days += 719468;
    long long era = (days >= 0 ? days : days - 146096) / 146097;
    long long doe = days - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1;
    long long mo = mp < 10 ? mp + 3 : mp - 9;
    long long y = yoe + era * 400 + (mo <= 2 ? 1 : 0);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", y, mo, d);
    return buf;
}

bool parse_digits(std::string_view s, long long& out) {
    if (s.empty() || s.size() > 18) return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

// The date of an author line's value ("Name <mail> 1700000000 +0100") at its
// own offset; 0001-01-01 when the time cannot be read, UTC when the offset
// is missing or malformed.
std::string author_date(std::string_view author) {
    size_t gt = author.rfind('>');
    std::string_view rest = gt == std::string_view::npos ? author : author.substr(gt + 1);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    size_t sp = rest.find(' ');
    long long seconds = 0;
    if (!parse_digits(rest.substr(0, sp), seconds)) return "0001-01-01";
    long long offset_minutes = 0;
    if (sp != std::string_view::npos) {
        std::string_view tz = rest.substr(sp + 1);
        while (!tz.empty() && (tz.back() == ' ' || tz.back() == '\r')) tz.remove_suffix(1);
        long long hhmm = 0;
        if (tz.size() == 5 && (tz[0] == '+' || tz[0] == '-') && parse_digits(tz.substr(1), hhmm) &&
            hhmm % 100 < 60)
            offset_minutes = (tz[0] == '-' ? -1 : 1) * (hhmm / 100 * 60 + hhmm % 100);
    }
    long long local = seconds + offset_minutes * 60;
    long long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    return format_date(days);
}

struct OidHash {
    size_t operator()(const git_oid& id) const {
        size_t h;
        std::memcpy(&h, id.id, sizeof h);
        return h;
    }
};
struct OidEq {
    bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b); }
};

// Reads commit objects for the walk. Loose objects, which is how the journal
// stores its notes, are read straight from their files (open, read, close,
// inflate: fewer system calls than libgit2's object database spends); any
// other object, such as one packed by another tool, comes from libgit2.
class CommitReader {
  public:
    CommitReader(const fs::path& objects, git_odb* odb)
        : objects_(::open(objects.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), odb_(odb) {
        inflate_ok_ = inflateInit(&z_) == Z_OK;
    }
    ~CommitReader() {
        if (inflate_ok_) inflateEnd(&z_);
    }
    CommitReader(const CommitReader&) = delete;
    CommitReader& operator=(const CommitReader&) = delete;

    // The commit's body (headers, empty line, message), valid until the next read.
    std::expected<std::string_view, std::string> read(const git_oid& id) {
        std::string name = hex(id);
        name.insert(2, 1, '/');
        posix::UniqueFd fd(objects_.get() >= 0
                               ? ::openat(objects_.get(), name.c_str(), O_RDONLY | O_CLOEXEC)
                               : -1);
        if (fd.get() < 0) return read_from_odb(id);
        compressed_.clear();
        char buf[16384];
        ssize_t n;
        while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) compressed_.append(buf, size_t(n));
        if (n < 0) return std::unexpected("objects/" + name + ": " + std::strerror(errno));
        return inflate_loose(id);
    }

  private:
    std::expected<std::string_view, std::string> inflate_loose(const git_oid& id) {
        auto corrupt = [&] { return std::unexpected("object " + hex(id) + " is corrupt"); };
        if (!inflate_ok_ || inflateReset(&z_) != Z_OK) return corrupt();
        data_.resize(std::max<size_t>(data_.capacity(), 4096));
        z_.next_in = reinterpret_cast<Bytef*>(compressed_.data());
        z_.avail_in = uInt(compressed_.size());
        size_t have = 0;
        for (;;) {
            if (have == data_.size()) data_.resize(data_.size() * 2);
            z_.next_out = reinterpret_cast<Bytef*>(data_.data() + have);
            z_.avail_out = uInt(data_.size() - have);
            int r = inflate(&z_, Z_NO_FLUSH);
            have = data_.size() - z_.avail_out;
            if (r == Z_STREAM_END) break;
            if (r != Z_OK && !(r == Z_BUF_ERROR && z_.avail_out == 0)) return corrupt();
        }
        std::string_view object(data_.data(), have);
        size_t nul = object.find('\0');
        if (nul == std::string_view::npos) return corrupt();
        std::string_view header = object.substr(0, nul);
        if (!header.starts_with("commit "))
            return std::unexpected("object " + hex(id) + " is not a commit");
        long long size = 0;
        if (!parse_digits(header.substr(7), size) || size_t(size) != object.size() - nul - 1)
            return corrupt();
        return object.substr(nul + 1);
    }

    std::expected<std::string_view, std::string> read_from_odb(const git_oid& id) {
        git_odb_object* raw = nullptr;
        if (git_odb_read(&raw, odb_, &id) != 0) return std::unexpected(git_cause());
        OdbObject obj(raw);
        if (git_odb_object_type(raw) != GIT_OBJECT_COMMIT)
            return std::unexpected("object " + hex(id) + " is not a commit");
        data_.assign(static_cast<const char*>(git_odb_object_data(raw)), git_odb_object_size(raw));
        return std::string_view(data_);
    }

    posix::UniqueFd objects_;
    git_odb* odb_;
    z_stream z_{};
    bool inflate_ok_ = false;
    std::string compressed_;
    std::string data_;
};

// One commit as the walk needs it: its parents, and its note appended to `out`.
std::expected<std::vector<git_oid>, std::string> read_commit(CommitReader& reader,
                                                             const git_oid& id, gitMessages& out) {
    auto body = reader.read(id);
    if (!body) return std::unexpected(body.error());
    std::string_view data = *body;
    std::vector<git_oid> parents;
    std::string_view author;
    bool have_author = false;
    size_t pos = 0;
    // Headers up to the first empty line; the message is everything after it.
    while (pos < data.size() && data[pos] != '\n') {
        size_t eol = data.find('\n', pos);
        if (eol == std::string_view::npos) eol = data.size();
        std::string_view line = data.substr(pos, eol - pos);
        if (line.starts_with("parent ")) {
            git_oid p;
            std::string_view hexid = line.substr(7);
            if (hexid.size() != GIT_OID_HEXSZ ||
                git_oid_fromstrn(&p, hexid.data(), hexid.size()) != 0)
                return std::unexpected("commit " + hex(id) + " has a malformed parent line");
            parents.push_back(p);
        } else if (!have_author && line.starts_with("author ")) {
            author = line.substr(7);
            have_author = true;
        }
        pos = eol + 1;
    }
    std::string message;
    if (pos < data.size()) message.assign(data.substr(pos + 1));
    out.push_back({have_author ? author_date(author) : "0001-01-01", std::move(message)});
    return parents;
}

}  // namespace

std::optional<Error> saveMessage(const model& m) {
    const fs::path git_dir = fs::path(m.gitDir) / ".git";
    if (auto r = initialise(git_dir); !r)
        return Error{"saveMessage: unable to initialise repo: " + r.error()};
    auto repo = open_repo(m.gitDir);
    if (!repo) return Error{"saveMessage: unable to open repo: " + repo.error()};
    if (git_repository_is_bare(repo->get()) || !git_repository_workdir(repo->get()))
        return Error{"saveMessage: unable to open worktree: the repository is bare"};
    if (auto e = commit(m, repo->get(), git_dir))
        return Error{"saveMessage: unable to create commit: " + *e};
    return std::nullopt;
}

std::pair<gitMessages, std::optional<Error>> getMessages(const model& m) {
    gitMessages notes;
    auto repo = open_repo(m.gitDir);
    if (!repo) return {notes, Error{"getMessages: unable to open repo: " + repo.error()}};

    git_odb* odb_raw = nullptr;
    git_oid head;
    if (git_reference_name_to_id(&head, repo->get(), "HEAD") != 0 ||
        git_repository_odb(&odb_raw, repo->get()) != 0)
        return {notes, Error{"getMessages: unable to read git log: " + git_cause()}};
    Odb odb(odb_raw);
    CommitReader reader(fs::path(git_repository_path(repo->get())) / "objects", odb.get());

    // Depth-first pre-order: newest first along first parents; at a merge the
    // first parent's unvisited history comes before the second's.
    std::unordered_set<git_oid, OidHash, OidEq> visited;
    struct Pending {
        std::vector<git_oid> ids;
        size_t next = 0;
    };
    std::vector<Pending> stack;
    auto visit = [&](const git_oid& id) -> std::optional<std::string> {
        if (!visited.insert(id).second) return std::nullopt;
        auto parents = read_commit(reader, id, notes);
        if (!parents) return parents.error();
        std::erase_if(*parents, [&](const git_oid& p) { return visited.contains(p); });
        if (!parents->empty()) stack.push_back({std::move(*parents), 0});
        return std::nullopt;
    };

    if (auto e = visit(head)) return {notes, Error{"getMessages: unable to read git log: " + *e}};
    while (!stack.empty()) {
        Pending& top = stack.back();
        if (top.next == top.ids.size()) {
            stack.pop_back();
            continue;
        }
        git_oid id = top.ids[top.next++];
        if (auto e = visit(id))
            return {notes, Error{"getMessages: unable to iterate over commits: " + *e}};
    }
    return {notes, std::nullopt};
}
