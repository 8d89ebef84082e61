// Joining the journal with origin: the states git may have left the journal
// in, the fetch into a quarantine, the check that origin holds notes, the
// replay of the journal's own notes on top of origin's, and the push.
//
// The fetch goes through libgit2 with the transport the URL names (as the
// push does) and only downloads: no reference, FETCH_HEAD or reflog is
// written by libgit2. Its pack lands in a directory of its own and moves into
// the journal's objects once what it holds has been checked. Branches are
// moved here, under git's lock, once every commit they will point at is on
// disk and read back.
#include "sync.h"

#include <fcntl.h>
#include <git2.h>
#include <git2/sys/odb_backend.h>
#include <git2/sys/repository.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string_view>

#include "gitnet/gitnet.h"
#include "gitrepo.h"
#include "journal_pack.h"
#include "markdown/markdown.h"
#include "origin.h"
#include "posix/posix.h"
#include "quote/quote.h"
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
constexpr const char* kNotAJournal = "origin is not a journal: ";

std::string short_id(const git_oid& id) {
    return hex(id).substr(0, 12);
}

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

// Every branch of the journal that holds a commit id, by name; with
// `remotes`, its remote-tracking branches as well.
Outcome<std::map<std::string, git_oid>> branches(git_repository* repo, bool remotes = false) {
    git_branch_iterator* raw = nullptr;
    if (git_branch_iterator_new(&raw, repo, remotes ? GIT_BRANCH_ALL : GIT_BRANCH_LOCAL) != 0)
        return failure(git_cause());
    BranchIterator it(raw);
    std::map<std::string, git_oid> found;
    git_reference* ref = nullptr;
    git_branch_t type;
    int r;
    while ((r = git_branch_next(&ref, &type, it.get())) == 0) {
        gitrepo::Reference owned(ref);
        if (git_reference_type(ref) == GIT_REFERENCE_DIRECT)
            found.emplace(git_reference_name(ref), *git_reference_target(ref));
    }
    if (r != GIT_ITEROVER) return failure(git_cause());
    return found;
}

std::vector<git_oid> ids(const std::map<std::string, git_oid>& refs) {
    std::vector<git_oid> out;
    for (const auto& entry : refs) out.push_back(entry.second);
    return out;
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

// The parts of a commit object's body that the replay looks at.
struct Parsed {
    std::size_t parents = 0;
    std::string_view author;   // the author line's value
    std::string_view message;  // everything after the empty line
};

Parsed parse(std::string_view body) {
    Parsed p;
    const std::size_t end = body.find("\n\n");
    std::string_view headers = body.substr(0, end == std::string_view::npos ? body.size() : end);
    p.message = end == std::string_view::npos ? std::string_view() : body.substr(end + 2);
    while (!headers.empty()) {
        const std::size_t eol = std::min(headers.find('\n'), headers.size());
        std::string_view line = headers.substr(0, eol);
        if (line.starts_with("parent ")) ++p.parents;
        if (line.starts_with("author ")) p.author = line.substr(7);
        headers.remove_prefix(std::min(eol + 1, headers.size()));
    }
    return p;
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

std::string notes(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " note" : " notes");
}

// The operation git left the journal in the middle of, with the commands
// that end it and keep every note; nothing when there is none. `head_only`:
// how many notes HEAD holds that no branch holds.
std::optional<std::string> unfinished(git_repository* repo, const std::string& dir,
                                      std::size_t head_only) {
    const std::string git = "git -C " + dir + " ";
    const std::string then =
        "; then run fenwo-sync, which joins the journal with origin (it needs no committer "
        "identity) and puts any note that only HEAD holds back on master";
    switch (git_repository_state(repo)) {
        case GIT_REPOSITORY_STATE_NONE:
            return std::nullopt;
        case GIT_REPOSITORY_STATE_REBASE:
        case GIT_REPOSITORY_STATE_REBASE_INTERACTIVE:
        case GIT_REPOSITORY_STATE_REBASE_MERGE:
        case GIT_REPOSITORY_STATE_APPLY_MAILBOX:
        case GIT_REPOSITORY_STATE_APPLY_MAILBOX_OR_REBASE:
            if (head_only == 0)
                return "a rebase is in progress (git pull --rebase stops part way when git has "
                       "no committer identity): `" +
                       git +
                       "rebase --abort` ends it and puts the branch back where it was before, "
                       "with every note it held" +
                       then;
            return "a rebase is in progress, and HEAD holds " + notes(head_only) +
                   " that no branch holds, which `git rebase --abort` would drop: `" + git +
                   "rebase --quit && " + git +
                   "cherry-pick --quit` ends it and leaves every note where it is" + then;
        case GIT_REPOSITORY_STATE_MERGE:
            return "a merge is in progress (git pull --no-rebase or git merge stopped before "
                   "its commit): `" +
                   git + "merge --abort` ends it and leaves every note where it is" + then;
        case GIT_REPOSITORY_STATE_CHERRYPICK:
        case GIT_REPOSITORY_STATE_CHERRYPICK_SEQUENCE:
            return "a cherry-pick is in progress: `" + git +
                   "cherry-pick --quit` ends it and leaves every note where it is" + then;
        case GIT_REPOSITORY_STATE_REVERT:
        case GIT_REPOSITORY_STATE_REVERT_SEQUENCE:
            return "a revert is in progress: `" + git +
                   "revert --quit` ends it and leaves every note where it is" + then;
        case GIT_REPOSITORY_STATE_BISECT:
            return "a bisect is in progress: `" + git +
                   "bisect reset HEAD` ends it and leaves every note where it is" + then;
    }
    return "git is in the middle of an operation (" + dir + "/.git holds its state)";
}

// The pack being downloaded, checked from its start for an entry larger
// than a note: each whole object's size and each delta's result size are
// read from the entry's header, and every entry is inflated through a small
// buffer to find the next, so nothing of the size an entry declares is ever
// held. libgit2 would apply a delta to a result of any size in memory.
class EntryCheck {
  public:
    // The first entry past the limit, or nothing; a pack that cannot be read
    // is left to libgit2's own checks.
    explicit EntryCheck(std::size_t limit) : limit_(limit) {}

    std::optional<std::string> run(const fs::path& pack, std::size_t entries) {
        posix::UniqueFd fd(::open(pack.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return std::nullopt;
        fd_ = fd.get();
        if (!skip(12)) return std::nullopt;
        z_stream z{};
        if (inflateInit(&z) != Z_OK) return std::nullopt;
        std::optional<std::string> found;
        for (std::size_t i = 0; i < entries && !found; ++i)
            if (!entry(z, found)) break;
        inflateEnd(&z);
        return found;
    }

  private:
    bool fill() {
        if (at_ < end_) return true;
        const ssize_t n = ::read(fd_, buf_, sizeof buf_);
        if (n <= 0) return false;
        at_ = 0;
        end_ = std::size_t(n);
        return true;
    }
    bool byte(unsigned char& c) {
        if (!fill()) return false;
        c = buf_[at_++];
        return true;
    }
    bool skip(std::size_t n) {
        for (unsigned char c; n > 0; --n)
            if (!byte(c)) return false;
        return true;
    }
    static bool varint(std::string_view& in, std::size_t& out) {
        out = 0;
        for (int shift = 0; !in.empty() && shift < 64; shift += 7) {
            const unsigned char c = in.front();
            in.remove_prefix(1);
            out |= std::size_t(c & 0x7f) << shift;
            if (!(c & 0x80)) return true;
        }
        return false;
    }

    bool entry(z_stream& z, std::optional<std::string>& found) {
        unsigned char c;
        if (!byte(c)) return false;
        const int type = (c >> 4) & 7;
        std::size_t size = c & 15;
        for (int shift = 4; c & 0x80; shift += 7) {
            if (!byte(c) || shift > 60) return false;
            size |= std::size_t(c & 0x7f) << shift;
        }
        if (type == GIT_OBJECT_OFS_DELTA) {
            do
                if (!byte(c)) return false;
            while (c & 0x80);
        } else if (type == GIT_OBJECT_REF_DELTA && !skip(GIT_OID_RAWSZ)) {
            return false;
        }
        const bool delta = type == GIT_OBJECT_OFS_DELTA || type == GIT_OBJECT_REF_DELTA;
        if (!delta && size > limit_) {
            found = "an object of " + std::to_string(size) + " bytes, far larger than any note";
            return true;
        }
        if (inflateReset(&z) != Z_OK) return false;
        unsigned char out[16384];
        bool first = true;
        for (;;) {
            if (!fill()) return false;
            z.next_in = buf_ + at_;
            z.avail_in = unsigned(end_ - at_);
            z.next_out = out;
            z.avail_out = sizeof out;
            const int r = inflate(&z, Z_NO_FLUSH);
            at_ = end_ - z.avail_in;
            if (r != Z_OK && r != Z_STREAM_END) return false;
            if (delta && first && z.avail_out < sizeof out) {
                first = false;
                std::string_view head(reinterpret_cast<const char*>(out), sizeof out - z.avail_out);
                std::size_t base = 0, result = 0;
                if (varint(head, base) && varint(head, result) && result > limit_) {
                    found = "a delta to an object of " + std::to_string(result) +
                            " bytes, far larger than any note";
                    return true;
                }
            }
            if (r == Z_STREAM_END) return true;
        }
    }

    std::size_t limit_;
    int fd_ = -1;
    unsigned char buf_[65536];
    std::size_t at_ = 0, end_ = 0;
};

// A directory under the git directory that a download writes its pack into,
// kept apart from the journal's objects until the pack is checked; removed
// with what it holds unless its pack was moved into the journal.
class Quarantine {
  public:
    static Outcome<Quarantine> make(const fs::path& git_dir) {
        remove_abandoned(git_dir);
        std::string name = (git_dir / (std::string(kPrefix) + "XXXXXX")).string();
        if (!::mkdtemp(name.data())) return failure(gitrepo::errno_cause(name, errno));
        Quarantine q(name);
        std::error_code ec;
        fs::create_directory(q.pack_dir(), ec);
        if (ec) return failure(q.pack_dir().string() + ": " + ec.message());
        return q;
    }
    Quarantine(Quarantine&& o) noexcept : dir_(std::move(o.dir_)) { o.dir_.clear(); }
    Quarantine(const Quarantine&) = delete;
    ~Quarantine() {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    const fs::path& dir() const { return dir_; }
    fs::path pack_dir() const { return dir_ / "pack"; }

    // The file the download is writing (libgit2's pack_git2_*), if any.
    std::optional<fs::path> pack_being_written() const {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(pack_dir(), ec))
            if (e.path().filename().string().starts_with("pack_git2_")) return e.path();
        return std::nullopt;
    }

    // Moves the downloaded pack into `objects`/pack: each pack before its
    // index, which is what makes git see it, and the directory flushed.
    std::optional<std::string> settle(const fs::path& objects) {
        std::error_code ec;
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(pack_dir(), ec)) files.push_back(e.path());
        if (ec) return pack_dir().string() + ": " + ec.message();
        std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
            return (a.extension() == ".idx") < (b.extension() == ".idx");
        });
        for (const fs::path& f : files) {
            if (!f.filename().string().starts_with("pack-")) continue;
            const fs::path to = objects / "pack" / f.filename();
            if (auto e = gitrepo::sync_dir(f.parent_path())) return e;
            if (::rename(f.c_str(), to.c_str()) != 0) return gitrepo::errno_cause(to, errno);
        }
        return gitrepo::sync_dir(objects / "pack");
    }

  private:
    static constexpr std::string_view kPrefix = "fenwo-sync-incoming-";

    explicit Quarantine(fs::path dir) : dir_(std::move(dir)) {}

    // A run cut short (ctrl+c in the download) leaves its directory behind.
    // One in which nothing has moved for ten minutes is no other run's.
    static void remove_abandoned(const fs::path& git_dir) {
        const auto cutoff = fs::file_time_type::clock::now() - std::chrono::minutes(10);
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(git_dir, ec)) {
            if (!e.path().filename().string().starts_with(kPrefix)) continue;
            bool recent = false;
            for (const auto& f : fs::recursive_directory_iterator(e.path(), ec))
                recent |= f.last_write_time(ec) > cutoff;
            recent |= e.last_write_time(ec) > cutoff;
            if (!recent) fs::remove_all(e.path(), ec);
        }
    }

    fs::path dir_;
};

// What libgit2's callbacks see during the fetch.
struct FetchContext {
    RemoteUrl url;
    gitnet::SshTarget ssh;
    git_smart_subtransport_definition definition{};
    git_smart_subtransport_definition bounded{};
    const Quarantine* quarantine = nullptr;
    FetchLimits limits;
    std::optional<std::string> refused;
    bool checked = false;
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

// The download's bounds: the count the pack announces and the bytes so far,
// and once every entry is in, the size of each.
int bound_download(const git_indexer_progress* p, void* payload) {
    auto* ctx = static_cast<FetchContext*>(payload);
    if (p->total_objects > ctx->limits.objects)
        ctx->refused = "it sends " + std::to_string(p->total_objects) + " objects, more than " +
                       std::to_string(ctx->limits.objects) +
                       " (a journal with that many notes to take is cloned: git clone URL)";
    else if (p->received_bytes > ctx->limits.bytes)
        ctx->refused = "it sends more than " + std::to_string(ctx->limits.bytes) + " bytes";
    else if (!ctx->checked && p->total_objects > 0 && p->received_objects == p->total_objects) {
        ctx->checked = true;
        if (auto pack = ctx->quarantine->pack_being_written())
            ctx->refused = EntryCheck(ctx->limits.note).run(*pack, p->total_objects);
    }
    return ctx->refused ? -1 : 0;
}

int on_credentials(git_credential**, const char*, const char*, unsigned int, void* payload) {
    return origin::refuse_credentials(static_cast<FetchContext*>(payload)->url);
}

// origin's branches among those asked for, by name.
using Fetched = std::map<std::string, git_oid>;

// Downloads what origin's branches of `names` hold that the journal lacks
// into the quarantine, through `repo`, whose object database writes there.
Outcome<Fetched> fetch(git_repository* repo, const std::vector<std::string>& names,
                       const Quarantine& quarantine, const SyncOptions& options,
                       std::string& unauthenticated) {
    const PushSettings& settings = options.push;
    auto remote_settings = origin::read(repo);
    if (!remote_settings) return std::unexpected(remote_settings.error());
    auto url = parse_remote_url(remote_settings->url);
    if (!url) return failure(url.error());
    if (url->transport == Transport::http) unauthenticated = "http://";
    if (url->transport == Transport::git) unauthenticated = "git://";

    FetchContext ctx{*url, {}, {}, {}, &quarantine, options.limits, std::nullopt, false};
    if (auto set_up = origin::set_up_transport(*url, settings, ctx.ssh, ctx.definition); !set_up)
        return std::unexpected(set_up.error());
    auto made = origin::anonymous_remote(repo, *url);
    if (!made) return std::unexpected(made.error());
    gitrepo::Remote remote = std::move(*made);
    if (options.waiting && url->transport != Transport::local)
        options.waiting("fetching origin from " + url->host + " ...");

    git_remote_connect_options connect = GIT_REMOTE_CONNECT_OPTIONS_INIT;
    connect.callbacks.transport = fetch_transport;
    connect.callbacks.transfer_progress = bound_download;
    connect.callbacks.credentials = on_credentials;
    connect.callbacks.certificate_check = origin::check_certificate;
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
    auto cause = [&] {
        if (ctx.refused) return std::string(kNotAJournal) + *ctx.refused;
        return sockets && sockets->failure() ? *sockets->failure() : git_cause();
    };

    if (git_remote_connect_ext(remote.get(), GIT_DIRECTION_FETCH, &connect) != 0)
        return failure(cause());
    const git_remote_head** heads = nullptr;
    size_t count = 0;
    if (git_remote_ls(&heads, &count, remote.get()) != 0) return failure(git_cause());
    Fetched fetched;
    for (size_t i = 0; i < count; ++i)
        if (!heads[i]->symref_target &&
            std::binary_search(names.begin(), names.end(), std::string_view(heads[i]->name)))
            fetched.emplace(heads[i]->name, heads[i]->oid);

    // Only the journal's branches are asked for; origin's others stay there.
    // The source side picks what is downloaded; a download writes no
    // reference, so the destination is never used.
    std::vector<std::string> specs;
    for (const auto& entry : fetched) specs.push_back(entry.first + ":" + entry.first);
    std::vector<char*> raw_specs;
    for (std::string& s : specs) raw_specs.push_back(s.data());
    git_strarray refspecs{raw_specs.data(), raw_specs.size()};
    if (!specs.empty() && git_remote_download(remote.get(), &refspecs, &opts) != 0)
        return failure(cause());
    if (ctx.refused) return failure(cause());
    git_remote_disconnect(remote.get());
    return fetched;
}

// Whether a link goes nowhere but http, https or mailto (or has no scheme:
// a path on the page's own site).
bool allowed_link(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || url.find_first_of("/?#") < colon) return true;
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Whether a note's Markdown holds raw HTML, and a link (once the page's
// converter has made it) whose scheme is not http, https or mailto.
struct NoteRisks {
    bool raw_html = false;
    bool odd_link = false;
};

NoteRisks note_risks(std::string_view text) {
    NoteRisks risks;
    // A tag, a comment, a declaration or a processing instruction, where
    // an autolink (<scheme:...>, <user@host>) is not one.
    for (std::size_t at = text.find('<'); at != std::string_view::npos && !risks.raw_html;
         at = text.find('<', at + 1)) {
        if (at + 1 >= text.size()) break;
        const char c = text[at + 1];
        if (!(std::isalpha(static_cast<unsigned char>(c)) || c == '/' || c == '!' || c == '?'))
            continue;
        const std::size_t close = text.find_first_of("> \t\n<", at + 1);
        std::string_view inside = text.substr(
            at + 1, close == std::string_view::npos ? std::string_view::npos : close - at - 1);
        const bool autolink = close != std::string_view::npos && text[close] == '>' &&
                              (inside.find(':') != std::string_view::npos ||
                               inside.find('@') != std::string_view::npos);
        risks.raw_html = !autolink;
    }
    // Links as the page's converter makes them, entities and all decoded.
    // Without a bracket, an angle bracket or "://" the converter makes none
    // that is not http (a bare www. address).
    if (text.find_first_of("[<") == std::string_view::npos &&
        text.find("://") == std::string_view::npos)
        return risks;
    const std::string html = markdown::to_html(text, markdown::Options::page());
    for (std::string_view attr : {"href=\"", "src=\""})
        for (std::size_t at = html.find(attr); at != std::string::npos && !risks.odd_link;
             at = html.find(attr, at + 1)) {
            const std::size_t from = at + attr.size();
            risks.odd_link =
                !allowed_link(std::string_view(html).substr(from, html.find('"', from) - from));
        }
    return risks;
}

// What the list of taken notes shows of a note's text.
constexpr std::size_t kListedCharacters = 60;

std::size_t utf8_length(std::string_view s) {
    return std::size_t(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The author time's calendar date at its own offset.
std::string note_date(const git_signature* author) {
    const time_t t = time_t(author->when.time) + time_t(author->when.offset) * 60;
    struct tm tm {};
    char out[16] = "0001-01-01";
    if (gmtime_r(&t, &tm)) std::strftime(out, sizeof out, "%Y-%m-%d", &tm);
    return out;
}

// What origin's new commits must be: commits with the empty tree, within the
// size of a note; a merge of notes is history too. Reading each also shows
// that the download holds it. The notes and merges taken go into `result`.
Outcome<> check_notes(git_repository* repo, git_odb* odb,
                      const std::map<std::string, git_oid>& theirs,
                      const std::map<std::string, git_oid>& ours, std::size_t limit,
                      SyncResult& result) {
    std::vector<git_oid> tips;
    for (const auto& [name, id] : theirs) {
        git_object_t type = GIT_OBJECT_INVALID;
        size_t size = 0;
        if (git_odb_read_header(&size, &type, odb, &id) != 0) return failure(git_cause());
        if (type != GIT_OBJECT_COMMIT)
            return failure(name + " holds a " + git_object_type2string(type) + ", not a note");
        tips.push_back(id);
    }
    auto fresh = only_in(repo, tips, ids(ours));
    if (!fresh) return std::unexpected(fresh.error());
    for (const git_oid& id : *fresh) {
        git_object_t type = GIT_OBJECT_INVALID;
        size_t size = 0;
        if (git_odb_read_header(&size, &type, odb, &id) != 0) return failure(git_cause());
        if (size > limit)
            return failure("commit " + hex(id) + " is " + std::to_string(size) +
                           " bytes, far larger than any note");
        git_commit* raw = nullptr;
        if (git_commit_lookup(&raw, repo, &id) != 0) return failure(git_cause());
        Commit commit(raw);
        if (hex(*git_commit_tree_id(raw)) != kEmptyTree)
            return failure("commit " + hex(id) + " records files, not a note");
        std::string_view message = git_commit_message_raw(raw);
        if (git_commit_parentcount(raw) > 1) {
            result.merges.push_back(
                {short_id(id),
                 std::string(message.substr(0, std::min(message.find('\n'), kListedCharacters)))});
            continue;
        }
        const std::string_view first = message.substr(0, message.find('\n'));
        const NoteRisks risks = note_risks(message);
        result.taken += "  " + note_date(git_commit_author(raw)) + "  ";
        quote::append_terminal_line(result.taken, first, kListedCharacters);
        if (first.size() < message.size() || utf8_length(first) > kListedCharacters)
            result.taken += "...";
        if (risks.raw_html) result.taken += "  [raw HTML]";
        if (risks.odd_link) result.taken += "  [link that is not http, https or mailto]";
        result.taken += '\n';
    }
    return {};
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
        return under_lock(name, [&] { return plan(name, theirs); });
    }

    // Puts a detached HEAD back on branch `name`: the notes that HEAD holds
    // and the branch lacks are replayed onto it (a copy of one of the
    // branch's own, made by a rebase, is left out), the branch moves, and
    // HEAD names it again. What was done, for the user.
    Outcome<std::string> reattach(const std::string& name, const git_oid& head) {
        auto moved = under_lock(name, [&]() -> Outcome<Plan> {
            Plan p{{name}, std::nullopt, std::nullopt};
            auto tip = local_tip(repo_, name);
            if (!tip) return std::unexpected(tip.error());
            if (tip->symbolic) return failure(name + " is a symbolic reference");
            p.from = tip->id;
            if (!tip->id) {
                p.to = head;
                return p;
            }
            // What origin's remote-tracking branches hold comes from origin
            // with the join.
            auto tracked = branches(repo_, true);
            if (!tracked) return std::unexpected(tracked.error());
            std::vector<git_oid> hidden = ids(*tracked);
            hidden.push_back(*tip->id);
            auto extra = only_in(repo_, std::span(&head, 1), hidden);
            if (!extra) return std::unexpected(extra.error());
            auto own = only_in(repo_, std::span(&*tip->id, 1), std::span(&head, 1));
            if (!own) return std::unexpected(own.error());
            std::set<std::string> held;
            for (const git_oid& id : *own) {
                auto key = note_key(id);
                if (!key) return std::unexpected(key.error());
                held.insert(std::move(*key));
            }
            auto top = replay(*tip->id, *extra, &held, p.result);
            if (!top) return std::unexpected(top.error());
            if (!git_oid_equal(&*top, &*tip->id)) p.to = *top;
            return p;
        });
        if (!moved) return std::unexpected(moved.error());
        if (auto e = gitrepo::replace_file(git_dir_ / "HEAD", "ref: " + name + "\n"))
            return failure(*e);
        const std::string branch = name.substr(std::string_view("refs/heads/").size());
        if (moved->ours == 0)
            return "HEAD was detached at " + short_id(head) + ", which " + branch +
                   " holds: HEAD is on " + branch + " again";
        return "HEAD was detached at " + short_id(head) + " with " + notes(moved->ours) +
               " that no branch held: they are on " + branch + " now, and HEAD is on " + branch +
               " again";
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

    template <class MakePlan>
    Outcome<BranchSync> under_lock(const std::string& name, MakePlan make_plan) {
        auto planned = make_plan();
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
            planned = make_plan();
            if (!planned) return std::unexpected(planned.error());
            if (!planned->to) return planned->result;
        }
        if (auto e = lock.commit(hex(*planned->to) + "\n")) return failure(*e);
        return planned->result;
    }

    // What makes two commits the same note: the author line, time and
    // offset included, and the text.
    static std::string key(const Parsed& p) {
        return std::string(p.author) + '\n' + std::string(p.message);
    }
    Outcome<std::string> note_key(const git_oid& id) {
        auto body = reader_.read(id);
        if (!body) return failure(body.error());
        return key(parse(*body));
    }

    // Stores `commits` (oldest first) one on top of the other from `base`;
    // merges are left out, and so are notes already in `held` (author line
    // and message). Counted in `result`. The new top.
    Outcome<git_oid> replay(git_oid base, std::span<const git_oid> commits,
                            std::set<std::string>* held, BranchSync& result) {
        for (const git_oid& id : commits) {
            auto body = reader_.read(id);
            if (!body) return failure(body.error());
            Parsed parsed = parse(*body);
            if (parsed.parents > 1) {
                ++result.merges_left_out;
                continue;
            }
            if (held && !held->insert(key(parsed)).second) continue;
            auto rewritten = on_parent(*body, base);
            if (!rewritten) return std::unexpected(rewritten.error());
            auto stored = gitrepo::store_commit(odb_, objects_, *rewritten);
            if (!stored) return failure(stored.error());
            base = *stored;
            ++result.ours;
        }
        return base;
    }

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
        auto own = only_in(repo_, mine, std::span(&theirs, 1));
        if (!own) return std::unexpected(own.error());
        p.result.theirs = taken->size();
        p.result.created = !tip->id;
        if (taken->empty()) {
            p.result.ours = own->size();
            p.result.kind = own->empty() ? BranchSync::Kind::equal : BranchSync::Kind::ahead;
            return p;
        }
        // A note of the journal's that origin holds as a copy (the same
        // author, time and text: a rebase elsewhere made it) is not replayed.
        std::set<std::string> held;
        if (!own->empty())
            for (const git_oid& id : *taken) {
                auto key = note_key(id);
                if (!key) return std::unexpected(key.error());
                held.insert(std::move(*key));
            }
        auto top = replay(theirs, *own, &held, p.result);
        if (!top) return std::unexpected(top.error());
        p.result.kind = p.result.ours == 0 ? BranchSync::Kind::taken : BranchSync::Kind::replayed;
        p.to = *top;
        return p;
    }

    git_repository* repo_;
    git_odb* odb_;
    fs::path git_dir_;
    fs::path objects_;
    journal_pack::CommitReader reader_;
};

// An object database over the journal's objects that writes packs into the
// quarantine, for a second handle on the journal that the fetch goes through.
Outcome<gitrepo::Repo> quarantined(const std::string& gitDir, const Quarantine& q) {
    auto repo = gitrepo::open_repo(gitDir);
    if (!repo) return failure(repo.error());
    git_odb* raw = nullptr;
    if (git_odb_new(&raw) != 0) return failure(git_cause());
    Odb odb(raw);
    git_odb_backend* pack = nullptr;
    if (git_odb_backend_pack(&pack, q.dir().c_str()) != 0) return failure(git_cause());
    if (git_odb_add_backend(raw, pack, 2) != 0) {
        pack->free(pack);
        return failure(git_cause());
    }
    const fs::path objects = fs::path(git_repository_path(repo->get())) / "objects";
    if (git_odb_add_disk_alternate(raw, objects.c_str()) != 0 ||
        git_repository_set_odb(repo->get(), raw) != 0)
        return failure(git_cause());
    return std::move(*repo);
}

// The branch a detached HEAD belongs on: master, else the journal's one
// branch; nothing when that is not clear.
std::optional<std::string> home_branch(const std::map<std::string, git_oid>& ours) {
    if (ours.empty() || ours.contains("refs/heads/master")) return "refs/heads/master";
    if (ours.size() == 1) return ours.begin()->first;
    return std::nullopt;
}

}  // namespace

SyncResult syncJournal(const std::string& gitDir, const SyncOptions& options) {
    SyncResult result;
    auto fail = [&](std::string text) {
        result.err = Error{"syncJournal: " + std::move(text)};
        return result;
    };
    std::error_code ec;
    if (!fs::exists(fs::path(gitDir) / ".git", ec))
        return fail("there is no journal at " + gitDir +
                    " yet: record a first note with fenwo, or clone origin there (git clone URL " +
                    gitDir + ")");
    auto repo = gitrepo::open_repo(gitDir);
    if (!repo) return fail("unable to open repo: " + repo.error());
    git_odb* odb_raw = nullptr;
    if (git_repository_odb(&odb_raw, repo->get()) != 0)
        return fail("unable to open repo: " + git_cause());
    Odb odb(odb_raw);
    Journal journal(repo->get(), odb.get());

    auto ours = branches(repo->get());
    if (!ours) return fail("unable to read the branches: " + ours.error().text);
    const int detached = git_repository_head_detached(repo->get());
    if (detached < 0) return fail("unable to read HEAD: " + git_cause());
    std::optional<git_oid> head;
    if (detached) {
        git_oid id;
        if (git_reference_name_to_id(&id, repo->get(), "HEAD") != 0)
            return fail("unable to read HEAD: " + git_cause());
        head = id;
    }
    if (git_repository_state(repo->get()) != GIT_REPOSITORY_STATE_NONE) {
        std::size_t head_only = 0;
        if (head) {
            auto all = branches(repo->get(), true);
            if (!all) return fail("unable to read the branches: " + all.error().text);
            auto only = only_in(repo->get(), std::span(&*head, 1), ids(*all));
            if (!only) return fail("unable to read HEAD's notes: " + only.error().text);
            head_only = only->size();
        }
        return fail(*unfinished(repo->get(), gitDir, head_only));
    }
    if (head) {
        auto home = home_branch(*ours);
        if (!home)
            return fail(
                "HEAD is detached and the journal has several branches but no master: `git "
                "-C " +
                gitDir + " switch -c NAME` puts HEAD's notes on a branch NAME of its own");
        auto repaired = journal.reattach(*home, *head);
        if (!repaired) return fail("unable to put HEAD back on a branch: " + repaired.error().text);
        result.repaired = *repaired;
        ours = branches(repo->get());
        if (!ours) return fail("unable to read the branches: " + ours.error().text);
    }

    // The branches to join: the journal's, or HEAD's in a journal that has
    // none yet.
    std::vector<std::string> names;
    for (const auto& entry : *ours) names.push_back(entry.first);
    if (names.empty()) {
        git_reference* raw = nullptr;
        if (git_reference_lookup(&raw, repo->get(), "HEAD") != 0)
            return fail("unable to read HEAD: " + git_cause());
        gitrepo::Reference ref(raw);
        if (const char* target = git_reference_symbolic_target(raw)) names.push_back(target);
    }

    auto quarantine = Quarantine::make(git_repository_path(repo->get()));
    if (!quarantine) return fail("unable to fetch from origin: " + quarantine.error().text);
    auto fetching = quarantined(gitDir, *quarantine);
    if (!fetching) return fail("unable to fetch from origin: " + fetching.error().text);
    auto theirs = fetch(fetching->get(), names, *quarantine, options, result.unauthenticated);
    if (!theirs && theirs.error().remote_not_found)
        return fail("the journal has no remote origin (git -C " + gitDir +
                    " remote add origin URL sets one)");
    if (!theirs && theirs.error().text.starts_with(kNotAJournal)) return fail(theirs.error().text);
    if (!theirs) return fail("unable to fetch from origin: " + theirs.error().text);
    git_odb* fetched_odb = nullptr;
    if (git_repository_odb(&fetched_odb, fetching->get()) != 0)
        return fail("unable to read what origin sent: " + git_cause());
    Odb fetched_owner(fetched_odb);
    if (auto checked =
            check_notes(fetching->get(), fetched_odb, *theirs, *ours, options.limits.note, result);
        !checked) {
        result.taken.clear();
        result.merges.clear();
        return fail(kNotAJournal + checked.error().text);
    }
    if (auto e = quarantine->settle(fs::path(git_repository_path(repo->get())) / "objects"))
        return fail("unable to keep what origin sent: " + *e);
    if (git_odb_refresh(odb.get()) != 0)
        return fail("unable to read what origin sent: " + git_cause());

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
    // Success means the next note goes onto the joined branch: a HEAD that
    // another program detached meanwhile is said, not passed over.
    if (git_repository_head_detached(repo->get()) != 0)
        return fail("HEAD was detached while the journal was joined: run fenwo-sync again");

    if (options.before_push) {
        if (auto e = options.before_push()) {
            result.err = *e;
            return result;
        }
        result.published = true;
    }
    if (to_push) {
        model m;
        m.gitDir = gitDir;
        if (auto e = remotePush(m, options.push)) {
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
    if (b.merges_left_out > 0)
        line += " (" + std::to_string(b.merges_left_out) +
                (b.merges_left_out == 1 ? " merge" : " merges") +
                " of this journal's left out: the notes it joined are in the line)";
    if (b.ours > 0 || b.kind == BranchSync::Kind::missing)
        line += pushed ? ", pushed" : ", not pushed";
    return line;
}
