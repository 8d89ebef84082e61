// Pushing the journal: origin's settings from the journal's own config file,
// the list of updates worked out here from what the remote advertises, the
// transport the URL names, and the tracking references afterwards.
//
// libgit2 connects, packs and speaks the protocol. It is given a transport
// of our choosing for each URL (its own guess sends a local path with a ":"
// over SSH, and its local transport runs none of the remote's hooks), each
// bounding the ref advertisement, a URL without user information (so no
// password reaches an error text), and explicit refspecs, one per branch that
// needs it.
#include "push.h"

#include <git2.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "gitnet/gitnet.h"
#include "gitrepo.h"
#include "origin.h"
#include "remote_url.h"

namespace fs = std::filesystem;

class PushConnection {
  public:
    std::string address;  // origin's, as the push will reach it
    gitnet::SshTarget ssh;
};

namespace {

using gitrepo::git_cause;
using gitrepo::hex;

using Iterator = gitrepo::Owned<git_reference_iterator, git_reference_iterator_free>;
using Odb = gitrepo::Owned<git_odb, git_odb_free>;
using Refspec = gitrepo::Owned<git_refspec, git_refspec_free>;

using origin::failure;
using origin::Outcome;

struct Update {
    std::string name;  // refs/heads/...
    git_oid id;
};

using Commit = gitrepo::Owned<git_commit, git_commit_free>;

// How far the parents are walked in descends_from before libgit2 is asked.
constexpr size_t kOwnWalkMost = 10'000;

// Whether `ancestor` is reachable from `commit` (1, else 0; -1 on a
// failure): the parents are walked from `commit` until it is met, so that a
// push of a few notes onto a long journal reads those few whatever their
// dates. (libgit2's own test walks in the order of the commits' dates, and a
// journal whose clock once ran ahead of the one that records the new note
// has it read the whole history.) Past kOwnWalkMost commits, libgit2 answers.
int descends_from(git_repository* repo, const git_oid& commit, const git_oid& ancestor) {
    std::vector<git_oid> queue{commit};
    std::unordered_set<std::string> seen{hex(commit)};
    for (size_t at = 0; at < queue.size(); ++at) {
        if (at == kOwnWalkMost) return git_graph_descendant_of(repo, &commit, &ancestor);
        git_commit* raw = nullptr;
        if (git_commit_lookup(&raw, repo, &queue[at]) != 0) return -1;
        Commit walked(raw);
        for (unsigned i = 0; i < git_commit_parentcount(raw); ++i) {
            const git_oid* parent = git_commit_parent_id(raw, i);
            if (git_oid_equal(parent, &ancestor)) return 1;
            if (seen.insert(hex(*parent)).second) queue.push_back(*parent);
        }
    }
    return 0;
}

bool is_commit(git_odb* odb, const git_oid& id) {
    size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    return git_odb_read_header(&size, &type, odb, &id) == 0 && type == GIT_OBJECT_COMMIT;
}

// Every local branch that holds a commit, by name.
Outcome<std::vector<Update>> local_branches(git_repository* repo, git_odb* odb) {
    git_reference_iterator* it_raw = nullptr;
    if (git_reference_iterator_new(&it_raw, repo) != 0) return failure(git_cause());
    Iterator it(it_raw);
    std::vector<Update> branches;
    git_reference* ref = nullptr;
    int r;
    while ((r = git_reference_next(&ref, it.get())) == 0) {
        gitrepo::Reference owned(ref);
        std::string_view name = git_reference_name(ref);
        if (!name.starts_with("refs/heads/") || git_reference_type(ref) != GIT_REFERENCE_DIRECT)
            continue;
        const git_oid* id = git_reference_target(ref);
        if (id && is_commit(odb, *id)) branches.push_back({std::string(name), *id});
    }
    if (r != GIT_ITEROVER) return failure(git_cause());
    std::sort(branches.begin(), branches.end(),
              [](const Update& a, const Update& b) { return a.name < b.name; });
    return branches;
}

// The branches to send: those the remote lacks, and those it holds an
// ancestor of; equal ones and those it holds a non-commit for are left out.
Outcome<std::vector<Update>> plan_updates(git_repository* repo, git_remote* remote) {
    git_odb* odb_raw = nullptr;
    if (git_repository_odb(&odb_raw, repo) != 0) return failure(git_cause());
    Odb odb(odb_raw);
    auto branches = local_branches(repo, odb.get());
    if (!branches) return branches;

    const git_remote_head** heads = nullptr;
    size_t count = 0;
    if (git_remote_ls(&heads, &count, remote) != 0) return failure(git_cause());
    std::map<std::string_view, const git_remote_head*> advertised;
    for (size_t i = 0; i < count; ++i) advertised.emplace(heads[i]->name, heads[i]);

    std::vector<Update> updates;
    for (const Update& branch : *branches) {
        auto found = advertised.find(branch.name);
        if (found == advertised.end()) {
            updates.push_back(branch);
            continue;
        }
        const git_remote_head* head = found->second;
        if (head->symref_target) continue;
        if (git_oid_equal(&head->oid, &branch.id)) continue;
        bool held = git_odb_exists(odb.get(), &head->oid);
        if (held && !is_commit(odb.get(), head->oid)) continue;
        int descends = held ? descends_from(repo, branch.id, head->oid) : 0;
        if (descends < 0) return failure(git_cause());
        if (descends == 0) return failure("non-fast-forward update: " + branch.name);
        updates.push_back(branch);
    }
    if (updates.empty()) return failure("already up-to-date");
    return updates;
}

// The most of the remote's messages kept for an error text.
constexpr size_t kRemoteSaidLimit = 1024;

// What libgit2's callbacks see during the push.
struct PushContext {
    RemoteUrl url;
    gitnet::SshTarget ssh;
    gitnet::LocalTarget local;
    // The subtransport for the URL's transport, and it wrapped in the bound
    // on the advertisement; none: libgit2's own local transport.
    git_smart_subtransport_definition inner{};
    std::optional<git_smart_subtransport_definition> definition;
    std::vector<std::string> rejected;
    // What the remote's programs (hooks) said on the side band.
    std::string remote_said;
};

int make_transport(git_transport** out, git_remote* owner, void* payload) {
    auto* ctx = static_cast<PushContext*>(payload);
    if (!ctx->definition) return git_transport_local(out, owner, nullptr);
    return git_transport_smart(out, owner, &*ctx->definition);
}

int on_update_reference(const char* refname, const char* status, void* payload) {
    if (status)
        static_cast<PushContext*>(payload)->rejected.push_back(std::string(refname) + " (" +
                                                               status + ")");
    return 0;
}

int on_credentials(git_credential**, const char*, const char*, unsigned int, void* payload) {
    return origin::refuse_credentials(static_cast<PushContext*>(payload)->url);
}

// Keeps the start of the remote's messages, made one line at the end.
int on_sideband(const char* text, int length, void* payload) {
    std::string& said = static_cast<PushContext*>(payload)->remote_said;
    size_t n = std::min(size_t(std::max(length, 0)),
                        4 * kRemoteSaidLimit - std::min(said.size(), 4 * kRemoteSaidLimit));
    said.append(text, n);
    return 0;
}

// Sets origin's tracking references for the pushed branches, per fetch
// refspec, by hand: libgit2 would write a reflog entry for each. The remote
// has taken the push by now, so a reference that cannot be set (held by
// another program, say) is left for the next push to set, and the push
// stays a success.
void set_tracking_refs(git_repository* repo, const std::vector<std::string>& fetch,
                       const std::vector<Update>& updates) {
    const fs::path git_dir = git_repository_path(repo);
    for (const std::string& text : fetch) {
        git_refspec* raw = nullptr;
        if (git_refspec_parse(&raw, text.c_str(), 1) != 0) continue;
        Refspec spec(raw);
        for (const Update& u : updates) {
            if (!git_refspec_src_matches(spec.get(), u.name.c_str())) continue;
            git_buf dst{};
            if (git_refspec_transform(&dst, spec.get(), u.name.c_str()) != 0) continue;
            std::string name(dst.ptr, dst.size);
            git_buf_dispose(&dst);
            int valid = 0;
            if (git_reference_name_is_valid(&valid, name.c_str()) != 0 || !valid ||
                !name.starts_with("refs/"))
                continue;
            const fs::path file = git_dir / name;
            std::error_code ec;
            fs::create_directories(file.parent_path(), ec);
            if (!ec) (void)gitrepo::replace_file(file, hex(u.id) + "\n");
        }
    }
}

Outcome<> push(git_repository* repo, const PushSettings& settings, PushConnection* ahead) {
    auto origin = origin::read(repo);
    if (!origin) return std::unexpected(origin.error());
    auto url = parse_remote_url(origin->url);
    if (!url) return failure(url.error());

    PushContext ctx;
    ctx.url = *url;
    if (auto set_up = origin::set_up_transport(*url, settings, ctx.ssh, ctx.inner); !set_up)
        return std::unexpected(set_up.error());
    if (ahead && ahead->address == url->address) ctx.ssh.ahead = std::move(ahead->ssh.ahead);
    // A local repository gets its receiving program, as git runs it, so that
    // its hooks and settings apply; libgit2's own transport runs neither.
    if (url->transport == Transport::local)
        if (auto program = gitnet::find_receive_pack()) {
            ctx.local = {*program, url->path};
            ctx.inner = gitnet::local_subtransport(&ctx.local);
        }
    if (ctx.inner.callback) ctx.definition = gitnet::bounded(&ctx.inner);

    auto made = origin::anonymous_remote(repo, *url);
    if (!made) return std::unexpected(made.error());
    gitrepo::Remote remote = std::move(*made);

    git_push_options opts = GIT_PUSH_OPTIONS_INIT;
    // The pack is made anew (libgit2 reuses nothing of the journal's packs):
    // its delta search and compression on every processor, as git does.
    opts.pb_parallelism = 0;
    opts.callbacks.transport = make_transport;
    opts.callbacks.push_update_reference = on_update_reference;
    opts.callbacks.sideband_progress = on_sideband;
    opts.callbacks.credentials = on_credentials;
    opts.callbacks.certificate_check = origin::check_certificate;
    opts.callbacks.payload = &ctx;
    std::string authorization = origin::authorization(*url);
    char* headers[1];
    bool web = url->transport == Transport::http || url->transport == Transport::https;
    if (!authorization.empty()) {
        headers[0] = authorization.data();
        opts.custom_headers = {headers, 1};
        // The header goes with every request, to wherever a redirect leads.
        opts.follow_redirects = GIT_REMOTE_REDIRECT_NONE;
    }

    std::optional<gitnet::TimedSockets> sockets;
    if (web || url->transport == Transport::git) {
        auto installed = gitnet::TimedSockets::install(
            {settings.connect_limit, settings.idle_limit}, origin::credential_peer(*url));
        if (!installed) return failure(installed.error());
        sockets.emplace(std::move(*installed));
    }

    auto cause = [&] { return sockets && sockets->failure() ? *sockets->failure() : git_cause(); };
    // git_remote_connect would take libgit2's default and follow redirects.
    git_remote_connect_options connect_opts = GIT_REMOTE_CONNECT_OPTIONS_INIT;
    connect_opts.callbacks = opts.callbacks;
    connect_opts.proxy_opts = opts.proxy_opts;
    connect_opts.follow_redirects = opts.follow_redirects;
    connect_opts.custom_headers = opts.custom_headers;
    if (git_remote_connect_ext(remote.get(), GIT_DIRECTION_PUSH, &connect_opts) != 0)
        return failure(cause());
    auto updates = plan_updates(repo, remote.get());
    if (!updates) return std::unexpected(updates.error());

    // Each update is a fast-forward, checked above; "+" spares libgit2 its
    // own check, a walk ordered by date as in descends_from. What goes out is
    // the same: each command names the remote's commit it replaces, and the
    // remote refuses it if its branch has moved since.
    std::vector<std::string> specs;
    for (const Update& u : *updates) specs.push_back("+" + u.name + ":" + u.name);
    std::vector<char*> spec_ptrs;
    for (std::string& s : specs) spec_ptrs.push_back(s.data());
    git_strarray refspecs{spec_ptrs.data(), spec_ptrs.size()};
    if (git_remote_upload(remote.get(), &refspecs, &opts) != 0) return failure(cause());
    git_remote_disconnect(remote.get());
    if (!ctx.rejected.empty()) {
        std::string text = "the remote rejected";
        for (size_t i = 0; i < ctx.rejected.size(); ++i) text += (i ? ", " : " ") + ctx.rejected[i];
        std::string said = gitnet::joined_lines(ctx.remote_said, kRemoteSaidLimit);
        if (!said.empty()) text += "; remote: " + said;
        return failure(text);
    }
    set_tracking_refs(repo, origin->fetch, *updates);
    return {};
}

}  // namespace

std::optional<Error> remotePush(const model& m) {
    return remotePush(m, PushSettings{});
}

std::optional<Error> remotePush(const model& m, const PushSettings& settings) {
    return remotePush(m, nullptr, settings);
}

std::optional<Error> remotePush(const model& m, PushConnection* ahead,
                                const PushSettings& settings) {
    auto repo = gitrepo::open_repo(m.gitDir);
    if (!repo) return Error{"remotePush: unable to open repo: " + repo.error()};
    auto pushed = push(repo->get(), settings, ahead);
    if (pushed || pushed.error().remote_not_found) return std::nullopt;
    return Error{"remotePush: unable to push changes: " + pushed.error().text};
}

std::shared_ptr<PushConnection> connectPush(const model& m, const PushSettings& settings) {
    auto connection = std::make_shared<PushConnection>();
    auto repo = gitrepo::open_repo(m.gitDir);
    if (!repo) return connection;
    auto origin = origin::read(repo->get());
    if (!origin) return connection;
    auto url = parse_remote_url(origin->url);
    if (!url || url->transport != Transport::ssh) return connection;
    git_smart_subtransport_definition unused{};
    if (!origin::set_up_transport(*url, settings, connection->ssh, unused)) return connection;
    connection->address = url->address;
    gitnet::connect_ahead(connection->ssh);
    return connection;
}
