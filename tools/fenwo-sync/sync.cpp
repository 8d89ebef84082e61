// Joining the journal with origin: the fetch, the check that origin holds
// notes, the replay of the journal's own notes on top of origin's, and the
// push.
//
// The fetch goes through libgit2 with the transport the URL names (as the
// push does) and only downloads: no reference, FETCH_HEAD or reflog is
// written by libgit2. Branches are moved here, under git's lock, once every
// commit they will point at is on disk and read back.
#include "sync.h"

#include <git2.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string_view>

#include "gitnet/gitnet.h"
#include "gitrepo.h"
#include "journal_pack.h"
#include "origin.h"
#include "remote_url.h"

namespace fs = std::filesystem;

namespace {

using gitrepo::git_cause;
using gitrepo::hex;
using origin::failure;
using origin::Outcome;

using BranchIterator = gitrepo::Owned<git_branch_iterator, git_branch_iterator_free>;
using Commit = gitrepo::Owned<git_commit, git_commit_free>;
using Odb = gitrepo::Owned<git_odb, git_odb_free>;
using Revwalk = gitrepo::Owned<git_revwalk, git_revwalk_free>;

constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// A branch's commit in the journal: nothing when there is no such branch,
// and `symbolic` for a reference that names another.
struct Tip {
    std::optional<git_oid> id;
    bool symbolic = false;
};

Outcome<Tip> local_tip(git_repository* repo, const std::string& name) {
    git_reference* raw = nullptr;
    int r = git_reference_lookup(&raw, repo, name.c_str());
    if (r == GIT_ENOTFOUND) return Tip{};
    if (r != 0) return failure(git_cause());
    gitrepo::Reference ref(raw);
    if (git_reference_type(raw) != GIT_REFERENCE_DIRECT) return Tip{std::nullopt, true};
    return Tip{*git_reference_target(raw)};
}

// Every branch of the journal that holds a commit id, by name.
Outcome<std::map<std::string, git_oid>> local_branches(git_repository* repo) {
    git_branch_iterator* raw = nullptr;
    if (git_branch_iterator_new(&raw, repo, GIT_BRANCH_LOCAL) != 0) return failure(git_cause());
    BranchIterator it(raw);
    std::map<std::string, git_oid> branches;
    git_reference* ref = nullptr;
    git_branch_t type;
    int r;
    while ((r = git_branch_next(&ref, &type, it.get())) == 0) {
        gitrepo::Reference owned(ref);
        if (git_reference_type(ref) == GIT_REFERENCE_DIRECT)
            branches.emplace(git_reference_name(ref), *git_reference_target(ref));
    }
    if (r != GIT_ITEROVER) return failure(git_cause());
    return branches;
}

// The commits reachable from `tips` and from none of `hidden`, oldest first
// (a commit after its parents).
Outcome<std::vector<git_oid>> only_in(git_repository* repo, std::span<const git_oid> tips,
                                      std::span<const git_oid> hidden) {
    git_revwalk* raw = nullptr;
    if (git_revwalk_new(&raw, repo) != 0) return failure(git_cause());
    Revwalk walk(raw);
    if (git_revwalk_sorting(raw, GIT_SORT_TOPOLOGICAL | GIT_SORT_REVERSE) != 0)
        return failure(git_cause());
    for (const git_oid& id : tips)
        if (git_revwalk_push(raw, &id) != 0) return failure(git_cause());
    for (const git_oid& id : hidden)
        if (git_revwalk_hide(raw, &id) != 0) return failure(git_cause());
    std::vector<git_oid> found;
    git_oid id;
    int r;
    while ((r = git_revwalk_next(&id, raw)) == 0) found.push_back(id);
    if (r != GIT_ITEROVER) return failure(git_cause());
    return found;
}

// What libgit2's transport callback sees during the fetch.
struct FetchContext {
    RemoteUrl url;
    gitnet::SshTarget ssh;
    git_smart_subtransport_definition definition{};
    git_smart_subtransport_definition bounded{};
};

// The options of a connection stay those it was made with. libgit2 1.5
// hands the download's options to the connected transport again, and keeps
// a copy of their HTTP headers that it never frees; so the headers go with
// the connect alone, and this keeps them for the download's requests.
int keep_connect_options(git_transport*, const git_remote_connect_options*) {
    return 0;
}

// A local path is read through libgit2's own local transport; the others
// speak the smart protocol over the subtransport the URL names.
int fetch_transport(git_transport** out, git_remote* owner, void* payload) {
    auto* ctx = static_cast<FetchContext*>(payload);
    if (!ctx->definition.callback) return git_transport_local(out, owner, nullptr);
    // The advertisement is bounded as the push's is.
    ctx->bounded = gitnet::bounded(&ctx->definition);
    if (int r = git_transport_smart(out, owner, &ctx->bounded)) return r;
    (*out)->set_connect_opts = keep_connect_options;
    return 0;
}

// Downloads what origin's branches hold that the journal lacks into the
// journal's object store; origin's branches by name.
Outcome<std::map<std::string, git_oid>> fetch(git_repository* repo, const PushSettings& settings) {
    auto remote_settings = origin::read(repo);
    if (!remote_settings) return std::unexpected(remote_settings.error());
    auto url = parse_remote_url(remote_settings->url);
    if (!url) return failure(url.error());

    FetchContext ctx{*url, {}, {}, {}};
    if (auto set_up = origin::set_up_transport(*url, settings, ctx.ssh, ctx.definition); !set_up)
        return std::unexpected(set_up.error());
    auto made = origin::anonymous_remote(repo, *url);
    if (!made) return std::unexpected(made.error());
    gitrepo::Remote remote = std::move(*made);

    git_remote_connect_options connect = GIT_REMOTE_CONNECT_OPTIONS_INIT;
    connect.callbacks.transport = fetch_transport;
    connect.callbacks.payload = &ctx;
    // Whatever a redirect leads to is not origin.
    connect.follow_redirects = GIT_REMOTE_REDIRECT_NONE;
    std::string authorization = origin::authorization(*url);
    char* headers[] = {authorization.data()};
    if (!authorization.empty()) connect.custom_headers = {headers, 1};
    git_fetch_options opts = GIT_FETCH_OPTIONS_INIT;
    opts.callbacks = connect.callbacks;
    opts.follow_redirects = connect.follow_redirects;
    opts.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
    opts.update_fetchhead = 0;

    std::optional<gitnet::TimedSockets> sockets;
    if (url->transport != Transport::ssh && url->transport != Transport::local) {
        auto installed = gitnet::TimedSockets::install(
            {settings.connect_limit, settings.idle_limit}, origin::credential_peer(*url));
        if (!installed) return failure(installed.error());
        sockets.emplace(std::move(*installed));
    }
    auto cause = [&] { return sockets && sockets->failure() ? *sockets->failure() : git_cause(); };

    // The source side picks what is downloaded; a download writes no
    // reference, so the destination is never used.
    char every_branch[] = "refs/heads/*:refs/heads/*";
    char* specs[] = {every_branch};
    git_strarray refspecs{specs, 1};
    if (git_remote_connect_ext(remote.get(), GIT_DIRECTION_FETCH, &connect) != 0 ||
        git_remote_download(remote.get(), &refspecs, &opts) != 0)
        return failure(cause());

    const git_remote_head** heads = nullptr;
    size_t count = 0;
    if (git_remote_ls(&heads, &count, remote.get()) != 0) return failure(git_cause());
    std::map<std::string, git_oid> branches;
    for (size_t i = 0; i < count; ++i)
        if (std::string_view(heads[i]->name).starts_with("refs/heads/") && !heads[i]->symref_target)
            branches.emplace(heads[i]->name, heads[i]->oid);
    git_remote_disconnect(remote.get());
    return branches;
}

// Origin's commits that are new to the journal must be notes: the empty tree
// and at most one parent. Reading each also shows that the download holds it.
Outcome<> check_notes(git_repository* repo, git_odb* odb,
                      const std::map<std::string, git_oid>& theirs,
                      const std::map<std::string, git_oid>& ours) {
    std::vector<git_oid> tips, hidden;
    for (const auto& [name, id] : theirs) {
        git_object_t type = GIT_OBJECT_INVALID;
        size_t size = 0;
        if (git_odb_read_header(&size, &type, odb, &id) != 0) return failure(git_cause());
        if (type != GIT_OBJECT_COMMIT)
            return failure(name + " holds a " + git_object_type2string(type) + ", not a note");
        tips.push_back(id);
    }
    for (const auto& entry : ours) hidden.push_back(entry.second);
    auto fresh = only_in(repo, tips, hidden);
    if (!fresh) return std::unexpected(fresh.error());
    for (const git_oid& id : *fresh) {
        git_commit* raw = nullptr;
        if (git_commit_lookup(&raw, repo, &id) != 0) return failure(git_cause());
        Commit commit(raw);
        if (hex(*git_commit_tree_id(raw)) != kEmptyTree)
            return failure("commit " + hex(id) + " records files, not a note");
        if (git_commit_parentcount(raw) > 1)
            return failure("commit " + hex(id) + " is a merge, not a note");
    }
    return {};
}

// `body` (a commit object's headers, empty line and message) with its parent
// lines replaced by one naming `parent`, right after the tree line.
Outcome<std::string> on_parent(std::string_view body, const git_oid& parent) {
    size_t end_of_headers = body.find("\n\n");
    size_t first = body.find('\n');
    if (!body.starts_with("tree ") || end_of_headers == std::string_view::npos)
        return failure("a commit without a tree line or a message");
    std::string out(body.substr(0, first + 1));
    out += "parent " + hex(parent) + "\n";
    for (size_t pos = first + 1; pos <= end_of_headers;) {
        size_t eol = body.find('\n', pos);
        std::string_view line = body.substr(pos, eol + 1 - pos);
        if (!line.starts_with("parent ")) out += line;
        pos = eol + 1;
    }
    out += body.substr(end_of_headers + 1);
    return out;
}

// The journal's side of the sync: its repository and the means to store
// commits as a recording does.
class Journal {
  public:
    Journal(git_repository* repo, git_odb* odb)
        : repo_(repo),
          odb_(odb),
          git_dir_(git_repository_path(repo)),
          objects_(git_dir_ / "objects"),
          reader_(odb) {}

    // Brings branch `name` up to origin's commit `theirs`. The replayed
    // notes are stored first; the branch then moves under its lock if it
    // still is where the replay started. If a note was recorded meanwhile,
    // the replay is made again under the lock, that note included; the
    // commits of the first attempt stay in the object store unreferenced.
    Outcome<BranchSync> join(const std::string& name, const git_oid& theirs) {
        auto planned = plan(name, theirs);
        if (!planned) return std::unexpected(planned.error());
        if (!planned->to) return planned->result;
        const fs::path file = git_dir_ / name;
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        if (ec) return failure(file.parent_path().string() + ": " + ec.message());
        gitrepo::LockFile lock(file);
        if (auto e = lock.lock()) return failure(*e);
        auto now = local_tip(repo_, name);
        if (!now) return std::unexpected(now.error());
        if (now->symbolic || now->id.has_value() != planned->from.has_value() ||
            (now->id && !git_oid_equal(&*now->id, &*planned->from))) {
            planned = plan(name, theirs);
            if (!planned) return std::unexpected(planned.error());
            if (!planned->to) return planned->result;
        }
        if (auto e = lock.commit(hex(*planned->to) + "\n")) return failure(*e);
        return planned->result;
    }

  private:
    // What the branch becomes: the tip it starts `from` (none for a branch
    // the journal lacks) and the one it moves `to`, with every commit in
    // between stored; no `to` when the branch stays as it is.
    struct Plan {
        BranchSync result;
        std::optional<git_oid> from;
        std::optional<git_oid> to;
    };

    Outcome<Plan> plan(const std::string& name, const git_oid& theirs) {
        Plan p{{name}, std::nullopt, std::nullopt};
        auto tip = local_tip(repo_, name);
        if (!tip) return std::unexpected(tip.error());
        if (tip->symbolic) {
            p.result.kind = BranchSync::Kind::left;
            return p;
        }
        p.from = tip->id;
        std::vector<git_oid> mine;
        if (tip->id) mine.push_back(*tip->id);
        auto taken = only_in(repo_, std::span(&theirs, 1), mine);
        if (!taken) return std::unexpected(taken.error());
        auto replay = only_in(repo_, mine, std::span(&theirs, 1));
        if (!replay) return std::unexpected(replay.error());
        p.result.theirs = taken->size();
        p.result.ours = replay->size();
        p.result.created = !tip->id;
        if (taken->empty()) {
            p.result.kind = replay->empty() ? BranchSync::Kind::equal : BranchSync::Kind::ahead;
            return p;
        }
        git_oid top = theirs;
        for (const git_oid& id : *replay) {
            auto body = reader_.read(id);
            if (!body) return failure(body.error());
            auto rewritten = on_parent(*body, top);
            if (!rewritten) return std::unexpected(rewritten.error());
            auto stored = gitrepo::store_commit(odb_, objects_, *rewritten);
            if (!stored) return failure(stored.error());
            top = *stored;
        }
        p.result.kind = replay->empty() ? BranchSync::Kind::taken : BranchSync::Kind::replayed;
        p.to = top;
        return p;
    }

    git_repository* repo_;
    git_odb* odb_;
    fs::path git_dir_;
    fs::path objects_;
    journal_pack::CommitReader reader_;
};

std::string notes(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " note" : " notes");
}

}  // namespace

SyncResult syncJournal(const std::string& gitDir, const PushSettings& settings) {
    SyncResult result;
    auto fail = [&](std::string text) {
        result.err = Error{"syncJournal: " + std::move(text)};
        return result;
    };
    auto repo = gitrepo::open_repo(gitDir);
    if (!repo) return fail("unable to open repo: " + repo.error());
    git_odb* odb_raw = nullptr;
    if (git_repository_odb(&odb_raw, repo->get()) != 0)
        return fail("unable to open repo: " + git_cause());
    Odb odb(odb_raw);
    Journal journal(repo->get(), odb.get());

    auto theirs = fetch(repo->get(), settings);
    if (!theirs && theirs.error().remote_not_found)
        return fail("the journal has no remote origin (git -C " + gitDir +
                    " remote add origin URL sets one)");
    if (!theirs) return fail("unable to fetch from origin: " + theirs.error().text);
    auto ours = local_branches(repo->get());
    if (!ours) return fail("unable to read the branches: " + ours.error().text);
    if (auto checked = check_notes(repo->get(), odb.get(), *theirs, *ours); !checked)
        return fail("origin is not a journal: " + checked.error().text);

    bool to_push = false;
    for (const auto& [name, id] : *theirs) {
        auto joined = journal.join(name, id);
        if (!joined) return fail("unable to update " + name + ": " + joined.error().text);
        to_push |= joined->ours > 0;
        result.branches.push_back(*joined);
    }
    // Branches that origin lacks go to the push as they are.
    for (const auto& entry : *ours) {
        if (theirs->contains(entry.first)) continue;
        result.branches.push_back({entry.first, BranchSync::Kind::missing});
        to_push = true;
    }
    std::sort(result.branches.begin(), result.branches.end(),
              [](const BranchSync& a, const BranchSync& b) { return a.name < b.name; });

    if (to_push) {
        model m;
        m.gitDir = gitDir;
        if (auto e = remotePush(m, settings)) {
            result.err = *e;
            return result;
        }
        result.pushed = true;
    }
    return result;
}

std::optional<std::string> describe(const BranchSync& b, bool pushed) {
    std::string name = b.name.substr(std::string_view("refs/heads/").size());
    std::string line;
    switch (b.kind) {
        case BranchSync::Kind::equal:
            return std::nullopt;
        case BranchSync::Kind::left:
            return name + ": a symbolic reference, left as it is";
        case BranchSync::Kind::ahead:
            line = name + ": " + notes(b.ours) + " for origin";
            break;
        case BranchSync::Kind::missing:
            line = name + ": new to origin";
            break;
        case BranchSync::Kind::taken:
            line = name + (b.created ? ": created with " : ": ") + notes(b.theirs) + " from origin";
            break;
        case BranchSync::Kind::replayed:
            line = name + ": " + notes(b.theirs) + " from origin, " + std::to_string(b.ours) +
                   " of this journal's replayed on top";
            break;
    }
    if (b.ours > 0 || b.kind == BranchSync::Kind::missing)
        line += pushed ? ", pushed" : ", not pushed";
    return line;
}
