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

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "gitrepo.h"
#include "journal_pack.h"
#include "journal_record.h"
#include "model.h"
#include "posix/posix.h"

namespace fs = std::filesystem;

namespace {

using namespace gitrepo;
using journal_pack::CommitReader;

using Index = Owned<git_index, git_index_free>;
using Signature = Owned<git_signature, git_signature_free>;
using Tree = Owned<git_tree, git_tree_free>;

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
    if (y < 0 || y > 9999) {
        std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", y, mo, d);
        return buf;
    }
    // Written by hand: a million notes spend more in snprintf than in the rest.
    const auto two = [](char* at, long long v) {
        at[0] = char('0' + v / 10);
        at[1] = char('0' + v % 10);
    };
    two(buf, y / 100);
    two(buf + 2, y % 100);
    buf[4] = buf[7] = '-';
    two(buf + 5, mo);
    two(buf + 8, d);
    return std::string(buf, 10);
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

// Where a note goes: the branch HEAD names (refs/heads/master in a journal
// made here), or HEAD itself when it is detached.
struct Target {
    std::string ref;
    fs::path file;
};

std::expected<Target, std::string> head_target(const fs::path& git_dir) {
    const fs::path head = git_dir / "HEAD";
    auto content = journal_record::read_small_file(head);
    if (!content) return std::unexpected(content.error());
    if (!*content) return std::unexpected(errno_cause(head, ENOENT));
    constexpr std::string_view kRef = "ref: ";
    if (!(*content)->starts_with(kRef)) return Target{"HEAD", head};
    std::string name = (*content)->substr(kRef.size());
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r' || name.back() == ' '))
        name.pop_back();
    // HEAD names a file under the git directory; a name outside refs/ or one
    // that climbs out of it is not a branch to write.
    int valid = 0;
    if (git_reference_name_is_valid(&valid, name.c_str()) != 0 || !valid ||
        !name.starts_with("refs/"))
        return std::unexpected("HEAD names an invalid reference \"" + name + "\"");
    return Target{name, git_dir / name};
}

// The commit a reference points at as it stands on disk now, or nothing for
// a branch that has no commit yet.
std::expected<std::optional<git_oid>, std::string> tip_of(git_repository* repo,
                                                          const std::string& ref) {
    git_oid id;
    int r = git_reference_name_to_id(&id, repo, ref.c_str());
    if (r == GIT_ENOTFOUND) return std::nullopt;
    if (r != 0) return std::unexpected(git_cause());
    return id;
}

struct Buf {
    git_buf buf = GIT_BUF_INIT;
    ~Buf() { git_buf_dispose(&buf); }
};

// The commit object of one note on a given parent (none for the first note).
std::expected<std::string, std::string> note_commit(git_repository* repo,
                                                    const git_signature* author,
                                                    const git_tree* tree,
                                                    const std::string& message,
                                                    const std::optional<git_oid>& parent) {
    git_commit* parent_raw = nullptr;
    if (parent && git_commit_lookup(&parent_raw, repo, &*parent) != 0)
        return std::unexpected(git_cause());
    Commit parent_commit(parent_raw);
    const git_commit* parents[] = {parent_commit.get()};
    Buf body;
    if (git_commit_create_buffer(&body.buf, repo, author, author, nullptr, message.c_str(), tree,
                                 parent ? 1 : 0, parents) != 0)
        return std::unexpected(git_cause());
    return std::string(body.buf.ptr, body.buf.size);
}

std::optional<std::string> commit(const model& m, git_repository* repo, const fs::path& git_dir) {
    auto target = head_target(git_dir);
    if (!target) return target.error();
    std::error_code ec;
    fs::create_directories(target->file.parent_path(), ec);
    if (ec) return target->file.parent_path().string() + ": " + ec.message();

    git_signature* sig_raw = nullptr;
    std::string email = m.username + "@" + m.hostname;
    if (git_signature_now(&sig_raw, m.username.c_str(), email.c_str()) != 0) return git_cause();
    Signature sig(sig_raw);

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

    git_odb* odb_raw = nullptr;
    if (git_repository_odb(&odb_raw, repo) != 0) return git_cause();
    Odb odb(odb_raw);

    // Under the branch's lock no other run moves it: the tip read now stays
    // the tip, and a run that moved the branch while this one waited for the
    // lock has its note under this one, in one line of history.
    LockFile lock(target->file);
    if (auto e = lock.lock()) return e;
    auto tip = tip_of(repo, target->ref);
    if (!tip) return tip.error();
    auto body = note_commit(repo, sig.get(), tree.get(), m.message, *tip);
    if (!body) return body.error();
    git_oid id;
    if (git_odb_hash(&id, body->data(), body->size(), GIT_OBJECT_COMMIT) != 0) return git_cause();

    // The branch's new content is written to the lock and flushed on a thread
    // of its own while the object is stored and flushed here: only moving the
    // branch has to wait for both.
    const std::string content = hex(id) + "\n";
    std::optional<std::string> written;
    auto write = [&] { written = lock.write(content); };
    std::jthread beside;
    try {
        beside = std::jthread(write);
    } catch (const std::system_error&) {
        write();
    }
    // Not git_commit_create: libgit2 1.5 uses the result of its own object
    // write only to decide whether to go on, then returns the success of the
    // step before. With objects/ not writable or a full disk it hands back
    // the id of a commit that was never stored.
    auto stored = gitrepo::store_commit(odb.get(), git_dir / "objects", *body);
    if (beside.joinable()) beside.join();
    if (!stored) return stored.error();
    if (written) return written;
    if (auto e = lock.commit()) return e;
    // The note is on disk and on the branch. Packing is upkeep: a failure
    // of it loses nothing and is left for the next recording to retry.
    (void)journal_pack::pack_if_due(git_dir, id);
    return std::nullopt;
}

// One commit as the walk needs it: its parents, and its note appended to `out`.
std::expected<std::vector<git_oid>, std::string> read_commit(CommitReader& reader,
                                                             const git_oid& id, gitMessages& out,
                                                             CompactText::Blocks& texts) {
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
    out.push_back({have_author ? author_date(author) : "0001-01-01",
                   {pos < data.size() ? data.substr(pos + 1) : std::string_view(), texts}});
    return parents;
}

}  // namespace

std::optional<Error> saveMessage(const model& m) {
    const fs::path git_dir = fs::path(m.gitDir) / ".git";
    // A journal of the plain shape is recorded without libgit2; any other is
    // left to it, initialised already.
    const journal_record::Recording by_hand = journal_record::record(m);
    switch (by_hand.outcome) {
        case journal_record::Recording::Outcome::recorded: {
            git_oid id;
            git_oid_fromraw(&id, by_hand.commit.data());
            (void)journal_pack::pack_if_due(git_dir, id);
            return std::nullopt;
        }
        case journal_record::Recording::Outcome::failed:
            return Error{by_hand.failure};
        case journal_record::Recording::Outcome::left_to_libgit2:
            break;
    }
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
    if (!repo)
        return {std::move(notes), Error{"getMessages: unable to open repo: " + repo.error()}};

    git_odb* odb_raw = nullptr;
    git_oid head;
    if (git_reference_name_to_id(&head, repo->get(), "HEAD") != 0 ||
        git_repository_odb(&odb_raw, repo->get()) != 0)
        return {std::move(notes), Error{"getMessages: unable to read git log: " + git_cause()}};
    Odb odb(odb_raw);
    const fs::path objects = fs::path(git_repository_path(repo->get())) / "objects";
    CommitReader reader(odb.get(), objects);
    if (reader.damage())
        return {std::move(notes),
                Error{"getMessages: unable to read git log: " + *reader.damage()}};
    // Room for every packed object at once: the list is the largest thing a
    // read holds, and growing it step by step would briefly hold it twice.
    notes.reserve(reader.packed_objects());
    // The notes' texts side by side, in blocks that go with the list.
    CompactText::Blocks texts;

    // Depth-first pre-order: newest first along first parents; at a merge the
    // first parent's unvisited history comes before the second's.
    OidSet visited;
    struct Pending {
        std::vector<git_oid> ids;
        size_t next = 0;
    };
    std::vector<Pending> stack;
    // Until the first merge the walk is one line of commits, each newer
    // than the merge, so none of them can be met again: the visited set
    // starts at the first merge, and a journal's straight history needs none.
    // A line longer than the journal has objects can only be a damaged
    // journal's (every read checks the commit against its id, so one can
    // only come of another tool's alternates or a hash collision): the set
    // starts there too, and the walk ends, each commit visited once more at
    // most. The loose objects are counted only once the packs' are passed.
    bool merged = false;
    size_t visits = 0, bound = reader.packed_objects();
    bool counted_loose = false;
    auto visit = [&](const git_oid& id) -> std::optional<std::string> {
        if (merged && !visited.insert(id).second) return std::nullopt;
        if (!merged && ++visits > bound) {
            if (!counted_loose) {
                bound += journal_pack::count_loose_objects(objects);
                counted_loose = true;
            }
            if (visits > bound) {
                merged = true;
                visited.insert(id);
            }
        }
        auto parents = read_commit(reader, id, notes, texts);
        if (!parents) return parents.error();
        if (!merged && parents->size() > 1) {
            merged = true;
            visited.insert(id);
        }
        if (merged) std::erase_if(*parents, [&](const git_oid& p) { return visited.contains(p); });
        if (!parents->empty()) stack.push_back({std::move(*parents), 0});
        return std::nullopt;
    };

    if (auto e = visit(head))
        return {std::move(notes), Error{"getMessages: unable to read git log: " + *e}};
    while (!stack.empty()) {
        Pending& top = stack.back();
        if (top.next == top.ids.size()) {
            stack.pop_back();
            continue;
        }
        git_oid id = top.ids[top.next++];
        // An exhausted list goes before its last commit is visited, so a
        // straight history keeps one list, not one per commit.
        if (top.next == top.ids.size()) stack.pop_back();
        if (auto e = visit(id))
            return {std::move(notes), Error{"getMessages: unable to iterate over commits: " + *e}};
    }
    return {std::move(notes), std::nullopt};
}
