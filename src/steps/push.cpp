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
#include <vector>

#include "gitnet/gitnet.h"
#include "gitrepo.h"
#include "origin.h"
#include "push_pack.h"
#include "remote_url.h"

namespace fs = std::filesystem;

// Where the push goes and how, settled once, before anything is dialled: the
// journal held open, origin as its config has it, the URL and its transport
// (for an ssh URL, the target with the connection started ahead). Or, when
// it is not settled, what the push reports without pushing: its failure, or
// nothing for a journal without origin.
class PushPlan {
  public:
    PushSettings settings;
    gitrepo::Repo repo;
    origin::Config origin;
    RemoteUrl url;
    gitnet::SshTarget ssh;
    gitnet::LocalTarget local;
    // The subtransport for the URL's transport, and it wrapped in the bound
    // on the advertisement; none: libgit2's own local transport.
    git_smart_subtransport_definition inner{};
    std::optional<gitnet::Link> link;
    std::optional<git_smart_subtransport_definition> definition;
    bool settled = false;
    std::optional<Error> failed;
};

namespace {

using gitrepo::git_cause;
using gitrepo::hex;

using Iterator = gitrepo::Owned<git_reference_iterator, git_reference_iterator_free>;
using gitrepo::Odb;
using Refspec = gitrepo::Owned<git_refspec, git_refspec_free>;

using origin::failure;
using origin::Outcome;

struct Update {
    std::string name;  // refs/heads/...
    git_oid id;
};

using gitrepo::Commit;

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
    gitrepo::OidSet seen{commit};
    for (size_t at = 0; at < queue.size(); ++at) {
        if (at == kOwnWalkMost) return git_graph_descendant_of(repo, &commit, &ancestor);
        git_commit* raw = nullptr;
        if (git_commit_lookup(&raw, repo, &queue[at]) != 0) return -1;
        Commit walked(raw);
        for (unsigned i = 0; i < git_commit_parentcount(raw); ++i) {
            const git_oid* parent = git_commit_parent_id(raw, i);
            if (git_oid_equal(parent, &ancestor)) return 1;
            if (seen.insert(*parent).second) queue.push_back(*parent);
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

// The references the remote advertised.
Outcome<std::vector<const git_remote_head*>> advertised(git_remote* remote) {
    const git_remote_head** heads = nullptr;
    size_t count = 0;
    if (git_remote_ls(&heads, &count, remote) != 0) return failure(git_cause());
    return std::vector<const git_remote_head*>(heads, heads + count);
}

// The branches to send: those the remote lacks, and those it holds an
// ancestor of; equal ones and those it holds a non-commit for are left out.
Outcome<std::vector<Update>> plan_updates(git_repository* repo,
                                          const std::vector<const git_remote_head*>& heads) {
    git_odb* odb_raw = nullptr;
    if (git_repository_odb(&odb_raw, repo) != 0) return failure(git_cause());
    Odb odb(odb_raw);
    auto branches = local_branches(repo, odb.get());
    if (!branches) return branches;

    std::map<std::string_view, const git_remote_head*> by_name;
    for (const git_remote_head* head : heads) by_name.emplace(head->name, head);

    std::vector<Update> updates;
    for (const Update& branch : *branches) {
        auto found = by_name.find(branch.name);
        if (found == by_name.end()) {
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
    PushPlan* plan;
    std::vector<std::string> rejected;
    // What the remote's programs (hooks) said on the side band.
    std::string remote_said;
};

int make_transport(git_transport** out, git_remote* owner, void* payload) {
    PushPlan* plan = static_cast<PushContext*>(payload)->plan;
    if (!plan->definition) return git_transport_local(out, owner, nullptr);
    return git_transport_smart(out, owner, &*plan->definition);
}

// A refused branch with the remote's reason, as the remote named them both:
// the text ends up on the terminal.
std::string rejection(std::string_view name, std::string_view reason) {
    return gitnet::joined_lines(std::string(name) + " (" + std::string(reason) + ")");
}

int on_update_reference(const char* refname, const char* status, void* payload) {
    if (status) static_cast<PushContext*>(payload)->rejected.push_back(rejection(refname, status));
    return 0;
}

int on_credentials(git_credential**, const char*, const char*, unsigned int, void* payload) {
    return origin::refuse_credentials(static_cast<PushContext*>(payload)->plan->url);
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

// Where and how the push goes, read from the journal open in the plan.
Outcome<> settle(PushPlan& plan) {
    auto origin = origin::read(plan.repo.get());
    if (!origin) return std::unexpected(origin.error());
    plan.origin = std::move(*origin);
    auto url = parse_remote_url(plan.origin.url);
    if (!url) return failure(url.error());
    plan.url = std::move(*url);
    if (auto set_up = origin::set_up_transport(plan.url, plan.settings, plan.ssh, plan.inner);
        !set_up)
        return std::unexpected(set_up.error());
    // A local repository gets its receiving program, as git runs it, so that
    // its hooks and settings apply; libgit2's own transport runs neither.
    if (plan.url.transport == Transport::local)
        if (auto program = gitnet::find_receive_pack()) {
            plan.local = {*program, plan.url.path};
            plan.inner = gitnet::local_subtransport(&plan.local);
        }
    if (plan.inner.callback) plan.definition = plan.link.emplace(&plan.inner).definition();
    return {};
}

std::shared_ptr<PushPlan> make_plan(const model& m, const PushSettings& settings) {
    auto plan = std::make_shared<PushPlan>();
    plan->settings = settings;
    auto repo = gitrepo::open_repo(m.gitDir);
    if (!repo) {
        plan->failed = Error{"remotePush: unable to open repo: " + repo.error()};
        return plan;
    }
    plan->repo = std::move(*repo);
    auto settled = settle(*plan);
    plan->settled = settled.has_value();
    if (!settled && !settled.error().remote_not_found)
        plan->failed = Error{"remotePush: unable to push changes: " + settled.error().text};
    return plan;
}

// The remote's refusal of any update, with what its programs said.
Outcome<> refusal(const PushContext& ctx) {
    if (ctx.rejected.empty()) return {};
    std::string text = "the remote rejected";
    for (size_t i = 0; i < ctx.rejected.size(); ++i) text += (i ? ", " : " ") + ctx.rejected[i];
    std::string said = gitnet::joined_lines(ctx.remote_said, kRemoteSaidLimit);
    if (!said.empty()) text += "; remote: " + said;
    return failure(text);
}

// Sends each update as a command naming its branch on both sides; whether
// libgit2 took them. Each update is a fast-forward, checked in plan_updates;
// "+" spares libgit2 its own check, a walk ordered by date as in
// descends_from. What goes out is the same: each command names the remote's
// commit it replaces, and the remote refuses it if its branch has moved
// since.
bool upload(git_remote* remote, const std::vector<Update>& updates, const git_push_options& opts) {
    std::vector<std::string> specs;
    for (const Update& u : updates) specs.push_back("+" + u.name + ":" + u.name);
    std::vector<char*> spec_ptrs;
    for (std::string& s : specs) spec_ptrs.push_back(s.data());
    git_strarray refspecs{spec_ptrs.data(), spec_ptrs.size()};
    return git_remote_upload(remote, &refspecs, &opts) == 0;
}

// The pack of our own for the updates, when what they send is a line of
// notes; nothing leaves it to libgit2.
std::shared_ptr<push_pack::Pack> notes_pack(git_repository* repo,
                                            const std::vector<const git_remote_head*>& heads,
                                            const std::vector<Update>& updates) {
    git_odb* odb_raw = nullptr;
    if (git_repository_odb(&odb_raw, repo) != 0) return nullptr;
    Odb odb(odb_raw);
    std::vector<git_oid> tips, held;
    for (const Update& u : updates) tips.push_back(u.id);
    for (const git_remote_head* head : heads) held.push_back(head->oid);
    return push_pack::collect(odb.get(), fs::path(git_repository_path(repo)) / "objects", tips,
                              held);
}

// The commands for the updates, each naming the commit it replaces on the
// remote (none for a branch the remote lacks), so that the remote refuses
// one whose branch has moved since it advertised it.
std::vector<gitnet::Command> commands(const std::vector<const git_remote_head*>& heads,
                                      const std::vector<Update>& updates) {
    std::map<std::string, std::string> old;
    for (const git_remote_head* head : heads) old[head->name] = hex(head->oid);
    std::vector<gitnet::Command> out;
    for (const Update& u : updates) {
        auto found = old.find(u.name);
        out.push_back({found == old.end() ? std::string(GIT_OID_HEXSZ, '0') : found->second,
                       hex(u.id), u.name});
    }
    return out;
}

// The push as the plan settles it: the remote's advertisement, the updates
// worked out from it, the pack, and the tracking references.
Outcome<> push(PushPlan& plan) {
    auto made = origin::anonymous_remote(plan.repo.get(), plan.url);
    if (!made) return std::unexpected(made.error());
    gitrepo::Remote remote = std::move(*made);

    PushContext ctx{&plan, {}, {}};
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
    std::string authorization = origin::authorization(plan.url);
    char* headers[1];
    const Transport transport = plan.url.transport;
    bool web = transport == Transport::http || transport == Transport::https;
    if (!authorization.empty()) {
        headers[0] = authorization.data();
        opts.custom_headers = {headers, 1};
        // The header goes with every request, to wherever a redirect leads.
        opts.follow_redirects = GIT_REMOTE_REDIRECT_NONE;
    }

    std::optional<gitnet::TimedSockets> sockets;
    if (web || transport == Transport::git) {
        auto installed =
            gitnet::TimedSockets::install({plan.settings.connect_limit, plan.settings.idle_limit},
                                          origin::credential_peer(plan.url));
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
    auto heads = advertised(remote.get());
    if (!heads) return std::unexpected(heads.error());
    auto updates = plan_updates(plan.repo.get(), *heads);
    if (!updates) return std::unexpected(updates.error());
    if (auto pack = plan.link ? notes_pack(plan.repo.get(), *heads, *updates) : nullptr) {
        auto report = plan.link->push(commands(*heads, *updates), push_pack::writer(pack));
        if (!report)
            return failure(sockets && sockets->failure() ? *sockets->failure() : report.error());
        git_remote_disconnect(remote.get());
        if (report->unpack != "ok")
            return failure("unpacking the sent packfile failed on the remote");
        for (const auto& [name, reason] : report->refused)
            ctx.rejected.push_back(rejection(name, reason));
        ctx.remote_said = std::move(report->said);
    } else {
        if (!upload(remote.get(), *updates, opts)) return failure(cause());
        git_remote_disconnect(remote.get());
    }
    if (auto refused = refusal(ctx); !refused) return refused;
    set_tracking_refs(plan.repo.get(), plan.origin.fetch, *updates);
    return {};
}

}  // namespace

std::optional<Error> remotePush(const model& m, const PushSettings& settings) {
    return remotePush(m, nullptr, settings);
}

std::optional<Error> remotePush(const model& m, PushPlan* plan, const PushSettings& settings) {
    std::shared_ptr<PushPlan> now;
    if (!plan) {
        now = make_plan(m, settings);
        plan = now.get();
    }
    if (!plan->settled) return plan->failed;
    if (auto pushed = push(*plan); !pushed)
        return Error{"remotePush: unable to push changes: " + pushed.error().text};
    return std::nullopt;
}

std::shared_ptr<PushPlan> planPush(const model& m, const PushSettings& settings) {
    auto plan = make_plan(m, settings);
    if (plan->settled && plan->url.transport == Transport::ssh) gitnet::connect_ahead(plan->ssh);
    return plan;
}
