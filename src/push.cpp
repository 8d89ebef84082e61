// Pushing the journal: origin's settings from the journal's own config file,
// the list of updates worked out here from what the remote advertises, the
// transport the URL names, and the tracking references afterwards.
//
// libgit2 connects, packs and speaks the protocol. It is given a transport
// of our choosing for each URL (its own guess sends a local path with a ":"
// over SSH), a URL without user information (so no password reaches an error
// text), and explicit refspecs, one per branch that needs it.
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
#include "posix/posix.h"
#include "remote_url.h"
#include "sshconfig/sshconfig.h"

namespace fs = std::filesystem;

namespace {

using gitrepo::git_cause;
using gitrepo::hex;

using Iterator = gitrepo::Owned<git_reference_iterator, git_reference_iterator_free>;
using ConfigIterator = gitrepo::Owned<git_config_iterator, git_config_iterator_free>;
using Odb = gitrepo::Owned<git_odb, git_odb_free>;
using Refspec = gitrepo::Owned<git_refspec, git_refspec_free>;

// A failure of the push itself; remote-not-found is told apart, since it
// counts as success.
struct Failure {
    std::string text;
    bool remote_not_found = false;
};

template <class T = void>
using Outcome = std::expected<T, Failure>;

std::unexpected<Failure> failure(std::string text) {
    return std::unexpected(Failure{std::move(text)});
}

// The (name, value) of every setting whose name starts with `head` and ends
// with `tail`, in file order. (libgit2's regex iterator leaks the match data
// of every setting that does not match.)
Outcome<std::vector<std::pair<std::string, std::string>>> settings_matching(
    git_config* config, std::string_view head, std::string_view tail = "") {
    git_config_iterator* raw = nullptr;
    if (git_config_iterator_new(&raw, config) != 0) return failure(git_cause());
    ConfigIterator it(raw);
    std::vector<std::pair<std::string, std::string>> found;
    git_config_entry* entry = nullptr;
    while (git_config_next(&entry, it.get()) == 0) {
        std::string_view name = entry->name;
        if (name.size() >= head.size() + tail.size() && name.starts_with(head) &&
            name.ends_with(tail))
            found.emplace_back(name, entry->value ? entry->value : "");
    }
    return found;
}

// What the push takes from origin's section of the journal's config: its
// first url (libgit2's own getter gives the last) after the longest matching
// insteadOf, and its fetch refspecs. origin exists when its section holds
// any setting; without it nothing is contacted.
struct Origin {
    std::string url;
    std::vector<std::string> fetch;
};

Outcome<Origin> read_origin(git_repository* repo) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) != 0) return failure(git_cause());
    gitrepo::Config config(raw);
    auto section = settings_matching(config.get(), "remote.origin.");
    if (!section) return std::unexpected(section.error());
    if (section->empty()) return std::unexpected(Failure{"remote not found", true});
    Origin origin;
    bool has_url = false;
    for (const auto& [name, value] : *section) {
        if (name == "remote.origin.url" && !has_url) {
            origin.url = value;
            has_url = true;
        } else if (name == "remote.origin.fetch") {
            origin.fetch.push_back(value);
        }
    }
    if (origin.url.empty()) return failure("remote origin has no url");

    auto rules = settings_matching(config.get(), "url.", ".insteadof");
    if (!rules) return std::unexpected(rules.error());
    for (auto& [name, prefix] : *rules) {
        // url.<base>.insteadof: the base is the subsection, as written.
        constexpr size_t kHead = std::string_view("url.").size();
        constexpr size_t kTail = std::string_view(".insteadof").size();
        name = name.substr(kHead, name.size() - kHead - kTail);
    }
    origin.url = rewrite_url(origin.url, *rules);
    return origin;
}

struct Update {
    std::string name;  // refs/heads/...
    git_oid id;
};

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
        int descends = held ? git_graph_descendant_of(repo, &branch.id, &head->oid) : 0;
        if (descends < 0) return failure(git_cause());
        if (descends == 0) return failure("non-fast-forward update: " + branch.name);
        updates.push_back(branch);
    }
    if (updates.empty()) return failure("already up-to-date");
    return updates;
}

// What libgit2's callbacks see during the push.
struct PushContext {
    RemoteUrl url;
    gitnet::SshTarget ssh;
    git_smart_subtransport_definition ssh_definition{};
    std::vector<std::string> rejected;
};

const git_smart_subtransport_definition kHttp{git_smart_subtransport_http, 1, nullptr};
const git_smart_subtransport_definition kGit{git_smart_subtransport_git, 0, nullptr};

int make_transport(git_transport** out, git_remote* owner, void* payload) {
    auto* ctx = static_cast<PushContext*>(payload);
    switch (ctx->url.transport) {
        case Transport::local:
            return git_transport_local(out, owner, nullptr);
        case Transport::http:
        case Transport::https:
            return git_transport_smart(out, owner,
                                       const_cast<git_smart_subtransport_definition*>(&kHttp));
        case Transport::git:
            return git_transport_smart(out, owner,
                                       const_cast<git_smart_subtransport_definition*>(&kGit));
        case Transport::ssh:
            return git_transport_smart(out, owner, &ctx->ssh_definition);
    }
    return -1;
}

int on_update_reference(const char* refname, const char* status, void* payload) {
    if (status)
        static_cast<PushContext*>(payload)->rejected.push_back(std::string(refname) + " (" +
                                                               status + ")");
    return 0;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Who to log in as, with which agent, checked against which known hosts, at
// which address: all settled before anything is dialled.
Outcome<gitnet::SshTarget> ssh_target(const RemoteUrl& url, const PushSettings& settings) {
    gitnet::SshTarget target;
    ssh::Settings& s = target.settings;
    if (!url.user.empty())
        s.user = url.user;
    else if (auto entry = posix::current_user())
        s.user = entry->name;
    if (s.user.empty()) s.user = env("USER");
    if (s.user.empty())
        return failure(
            "no user name for SSH: the URL has none and neither has the user database "
            "or USER");

    s.agent_auth = true;
    s.agent_socket = env("SSH_AUTH_SOCK");
    if (s.agent_socket.empty())
        return failure("SSH_AUTH_SOCK is not set: the SSH agent is needed to log in");

    std::vector<fs::path> candidates;
    if (std::string list = env("SSH_KNOWN_HOSTS"); !list.empty()) {
        for (size_t start = 0; start <= list.size();) {
            size_t end = std::min(list.find(':', start), list.size());
            if (end > start) candidates.emplace_back(list.substr(start, end - start));
            start = end + 1;
        }
    } else {
        std::string home = env("HOME");
        if (home.empty()) return failure("HOME is not set: no known_hosts file to check the host");
        candidates.push_back(fs::path(home) / ".ssh" / "known_hosts");
        candidates.emplace_back(settings.system_known_hosts);
    }
    for (const fs::path& p : candidates) {
        std::error_code ec;
        if (fs::exists(p, ec)) s.known_hosts_files.push_back(p);
    }
    if (s.known_hosts_files.empty())
        return failure("no known_hosts file exists to check the host key of " + url.host);

    auto config = settings.ssh_config ? settings.ssh_config : sshconfig::lookup;
    if (std::string hostname = config(url.host, "Hostname"); !hostname.empty()) {
        s.host = hostname;
        s.port = config(url.host, "Port");
    } else {
        s.host = url.host;
        s.port = url.port;
    }
    if (s.port.empty()) s.port = "22";
    s.dial_limit = settings.connect_limit;
    s.inactivity_limit = settings.idle_limit;
    s.agent_limit = settings.agent_limit;
    target.path = url.path;
    return target;
}

std::string base64(std::string_view in) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned n = unsigned(static_cast<unsigned char>(in[i])) << 16;
        if (i + 1 < in.size()) n |= unsigned(static_cast<unsigned char>(in[i + 1])) << 8;
        if (i + 2 < in.size()) n |= unsigned(static_cast<unsigned char>(in[i + 2]));
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
        out += i + 1 < in.size() ? kDigits[(n >> 6) & 63] : '=';
        out += i + 2 < in.size() ? kDigits[n & 63] : '=';
    }
    return out;
}

// Sets origin's tracking references for the pushed branches, per fetch
// refspec, by hand: libgit2 would write a reflog entry for each.
Outcome<> set_tracking_refs(git_repository* repo, const std::vector<std::string>& fetch,
                            const std::vector<Update>& updates) {
    const fs::path git_dir = git_repository_path(repo);
    for (const std::string& text : fetch) {
        git_refspec* raw = nullptr;
        if (git_refspec_parse(&raw, text.c_str(), 1) != 0) return failure(git_cause());
        Refspec spec(raw);
        for (const Update& u : updates) {
            if (!git_refspec_src_matches(spec.get(), u.name.c_str())) continue;
            git_buf dst{};
            if (git_refspec_transform(&dst, spec.get(), u.name.c_str()) != 0)
                return failure(git_cause());
            std::string name(dst.ptr, dst.size);
            git_buf_dispose(&dst);
            int valid = 0;
            if (git_reference_name_is_valid(&valid, name.c_str()) != 0 || !valid ||
                !name.starts_with("refs/"))
                return failure("invalid tracking reference \"" + name + "\"");
            const fs::path file = git_dir / name;
            std::error_code ec;
            fs::create_directories(file.parent_path(), ec);
            if (ec) return failure(file.parent_path().string() + ": " + ec.message());
            if (auto e = gitrepo::replace_file(file, hex(u.id) + "\n")) return failure(*e);
        }
    }
    return {};
}

Outcome<> push(git_repository* repo, const PushSettings& settings) {
    auto origin = read_origin(repo);
    if (!origin) return std::unexpected(origin.error());
    auto url = parse_remote_url(origin->url);
    if (!url) return failure(url.error());

    PushContext ctx{*url, {}, {}, {}};
    if (url->transport == Transport::ssh) {
        auto target = ssh_target(*url, settings);
        if (!target) return std::unexpected(target.error());
        ctx.ssh = std::move(*target);
        ctx.ssh_definition = gitnet::ssh_subtransport(&ctx.ssh);
    }

    git_remote_create_options create_opts = GIT_REMOTE_CREATE_OPTIONS_INIT;
    create_opts.repository = repo;
    create_opts.flags = GIT_REMOTE_CREATE_SKIP_INSTEADOF | GIT_REMOTE_CREATE_SKIP_DEFAULT_FETCHSPEC;
    git_remote* raw = nullptr;
    if (git_remote_create_with_opts(&raw, url->address.c_str(), &create_opts) != 0)
        return failure(git_cause());
    gitrepo::Remote remote(raw);

    git_push_options opts = GIT_PUSH_OPTIONS_INIT;
    opts.callbacks.transport = make_transport;
    opts.callbacks.push_update_reference = on_update_reference;
    opts.callbacks.payload = &ctx;
    std::string authorization;
    char* headers[1];
    bool web = url->transport == Transport::http || url->transport == Transport::https;
    if (web && !url->user.empty()) {
        authorization =
            "Authorization: Basic " + base64(url->user + ":" + url->password.value_or(""));
        headers[0] = authorization.data();
        opts.custom_headers = {headers, 1};
        // The header goes with every request, to wherever a redirect leads.
        opts.follow_redirects = GIT_REMOTE_REDIRECT_NONE;
    }

    std::optional<gitnet::TimedSockets> sockets;
    if (web || url->transport == Transport::git) {
        auto installed =
            gitnet::TimedSockets::install({settings.connect_limit, settings.idle_limit});
        if (!installed) return failure(installed.error());
        sockets.emplace(std::move(*installed));
    }

    auto cause = [&] { return sockets && sockets->failure() ? *sockets->failure() : git_cause(); };
    if (git_remote_connect(remote.get(), GIT_DIRECTION_PUSH, &opts.callbacks, &opts.proxy_opts,
                           &opts.custom_headers) != 0)
        return failure(cause());
    auto updates = plan_updates(repo, remote.get());
    if (!updates) return std::unexpected(updates.error());

    std::vector<std::string> specs;
    for (const Update& u : *updates) specs.push_back(u.name + ":" + u.name);
    std::vector<char*> spec_ptrs;
    for (std::string& s : specs) spec_ptrs.push_back(s.data());
    git_strarray refspecs{spec_ptrs.data(), spec_ptrs.size()};
    if (git_remote_upload(remote.get(), &refspecs, &opts) != 0) return failure(cause());
    git_remote_disconnect(remote.get());
    if (!ctx.rejected.empty()) {
        std::string text = "the remote rejected";
        for (size_t i = 0; i < ctx.rejected.size(); ++i) text += (i ? ", " : " ") + ctx.rejected[i];
        return failure(text);
    }
    return set_tracking_refs(repo, origin->fetch, *updates);
}

}  // namespace

std::optional<Error> remotePush(const model& m) {
    return remotePush(m, PushSettings{});
}

std::optional<Error> remotePush(const model& m, const PushSettings& settings) {
    auto repo = gitrepo::open_repo(m.gitDir);
    if (!repo) return Error{"remotePush: unable to open repo: " + repo.error()};
    auto pushed = push(repo->get(), settings);
    if (pushed || pushed.error().remote_not_found) return std::nullopt;
    return Error{"remotePush: unable to push changes: " + pushed.error().text};
}
