// Pushing the journal to real remotes: bare repositories on disk, git daemon,
// git http-backend over HTTP and HTTPS, a silent server. Every outcome is
// checked on the remote with the git CLI.
#include <git2.h>

#include <filesystem>
#include <memory>

#include "gitrepo.h"
#include "push_fixture.h"

namespace fs = std::filesystem;
using testsupport::git;
using testsupport::GitServer;

namespace {

const std::string kFailed = "remotePush: unable to push changes: ";

using Push = PushTest;

TEST_F(Push, WithoutOriginNothingIsContacted) {
    GitServer server(GitServer::Kind::http, dir_.path());
    testsupport::make_bare_repo(path("remote.git"));
    record("tea");
    git(journal(), "config remote.upstream.url " + server.url("remote.git"));
    git(journal(), "config url." + server.url("") + ".insteadOf origin:");
    expect_pushed();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(rev(path("remote.git"), "master"), "");
}

TEST_F(Push, FastForwardMovesTheRemoteAndTheTrackingRefWithoutAReflog) {
    fs::path remote = testsupport::make_bare_repo(path("remote.git"));
    record("one");
    git(journal(), "push -q " + remote.string() + " master");
    record("two");
    set_origin(remote.string());
    expect_pushed();
    const std::string head = rev(journal(), "master");
    EXPECT_EQ(rev(remote, "master"), head);
    EXPECT_EQ(rev(journal(), "refs/remotes/origin/master"), head);
    EXPECT_FALSE(fs::exists(journal() / ".git" / "logs"));
    EXPECT_EQ(git(remote, "log --format=%s"), "two\none\n");
}

TEST_F(Push, ATrackingRefThatCannotBeMovedIsNoPushFailure) {
    fs::path remote = testsupport::make_bare_repo(path("remote.git"));
    record("one");
    set_origin(remote.string());
    expect_pushed();
    const fs::path tracking = journal() / ".git" / "refs" / "remotes" / "origin" / "master";
    const std::string before = rev(journal(), "refs/remotes/origin/master");
    // A lock of another program's (git takes its locks so): the remote
    // takes the notes, the tracking reference stays where it was.
    testsupport::write_file(tracking.string() + ".lock", "");
    record("two");
    expect_pushed();
    EXPECT_EQ(git(remote, "log --format=%s"), "two\none\n");
    EXPECT_EQ(rev(journal(), "refs/remotes/origin/master"), before);
    // Once it is gone, the next push moves it.
    fs::remove(tracking.string() + ".lock");
    record("three");
    expect_pushed();
    EXPECT_EQ(rev(journal(), "refs/remotes/origin/master"), rev(journal(), "master"));
    // One that a run killed while it held it left is taken over at once.
    const pid_t pid = fork();
    if (pid == 0) {
        gitrepo::LockFile held(tracking);
        if (!held.lock()) ::kill(::getpid(), SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(fs::exists(tracking.string() + ".lock"));
    record("four");
    expect_pushed();
    EXPECT_EQ(rev(journal(), "refs/remotes/origin/master"), rev(journal(), "master"));
    EXPECT_FALSE(fs::exists(tracking.string() + ".lock"));
}

TEST_F(Push, LongestInsteadOfPrefixPicksTheRemote) {
    fs::path remote = testsupport::make_bare_repo(path("remote.git"));
    testsupport::make_bare_repo(path("decoy.git"));
    record("tea");
    set_origin("mirror:remote.git");
    git(journal(), "config url." + path("decoy-").string() + ".insteadOf mirr");
    git(journal(), "config url.file://" + dir_.str() + "/.insteadOf mirror:");
    expect_pushed();
    EXPECT_EQ(rev(remote, "master"), rev(journal(), "master"));
    EXPECT_EQ(rev(path("decoy.git"), "master"), "");
}

TEST_F(Push, EveryBranchGoesToItsNameAndNoTag) {
    fs::path remote = testsupport::make_bare_repo(path("remote.git"));
    record("one");
    git(journal(), "branch topic");
    git(journal(), "branch nested/deep");
    git(journal(), "tag v1");
    git(journal(), "symbolic-ref refs/heads/alias refs/heads/master");
    record("two");
    set_origin(remote.string());
    expect_pushed();
    EXPECT_EQ(git(remote, "for-each-ref --format='%(refname)'"),
              "refs/heads/master\nrefs/heads/nested/deep\nrefs/heads/topic\n");
    EXPECT_EQ(rev(remote, "master"), rev(journal(), "master"));
    EXPECT_EQ(rev(remote, "topic"), rev(journal(), "topic"));

    // Later, two branches move on; the remote follows both.
    git(journal(), "branch -f topic master");
    record("three");
    expect_pushed();
    EXPECT_EQ(rev(remote, "master"), rev(journal(), "master"));
    EXPECT_EQ(rev(remote, "topic"), rev(journal(), "topic"));
    EXPECT_EQ(rev(journal(), "refs/remotes/origin/topic"), rev(journal(), "topic"));
}

TEST_F(Push, NonFastForwardFailsAndForcesNothing) {
    fs::path remote = testsupport::make_bare_repo(path("remote.git"));
    record("one");
    git(journal(), "push -q " + remote.string() + " master");
    // A note recorded from another machine.
    testsupport::sh("git clone -q " + remote.string() + " " + path("other").string() +
                    " && git -C " + path("other").string() +
                    " -c user.name=o -c user.email=o@x commit -q --allow-empty -m elsewhere" +
                    " && git -C " + path("other").string() + " push -q origin master");
    const std::string theirs = rev(remote, "master");
    record("two");
    set_origin(remote.string());
    auto err = push();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, kFailed + "non-fast-forward update: refs/heads/master");
    EXPECT_EQ(rev(remote, "master"), theirs);
    EXPECT_EQ(git(journal(), "log --format=%s"), "two\none\n") << "the note stays recorded";
}

// Notes dated after the one recorded now (a clock that once ran ahead), and
// a merge made with other tools: the fast-forward is found along the parents
// whatever the dates say, and a branch that does not descend from the
// remote's is refused as before.
TEST_F(Push, FastForwardsAreFoundWhateverTheDatesAndMerges) {
    fs::path remote = testsupport::make_bare_repo(path("remote.git"));
    record("one");
    const std::string future =
        "GIT_COMMITTER_DATE='2090-01-01T00:00:00' GIT_AUTHOR_DATE='2090-01-01T00:00:00' git -C '" +
        journal().string() + "' -c user.name=ann -c user.email=ann@box ";
    testsupport::sh(future + "commit -q --allow-empty -m ahead && " + future +
                    "commit -q --allow-empty -m further");
    git(journal(), "push -q " + remote.string() + " master");
    set_origin(remote.string());
    record("now");
    expect_pushed();
    EXPECT_EQ(rev(remote, "master"), rev(journal(), "master"));

    git(journal(), "branch side master~2");
    testsupport::sh(future + "merge -q --no-ff -m merged side");
    record("after the merge");
    expect_pushed();
    EXPECT_EQ(git(remote, "log --format=%s -1"), "after the merge\n");

    const std::string pushed = rev(remote, "master");
    git(journal(), "update-ref refs/heads/master master~3");
    record("diverged");
    EXPECT_EQ(push_failure(), "non-fast-forward update: refs/heads/master");
    EXPECT_EQ(rev(remote, "master"), pushed);
}

// A journal kept packed (most notes in its packs, the last ones loose) goes
// whole into empty remotes over HTTP, the git daemon and to a local path,
// then a note at a time, and then after a merge and a note with a file, as
// other tools may make them. Each remote checks every object it takes in,
// and its fsck finds nothing amiss.
TEST_F(Push, APackedJournalArrivesWholeOverEachTransport) {
    GitServer web(GitServer::Kind::http, dir_.path());
    GitServer daemon(GitServer::Kind::daemon, dir_.path());
    record("first");
    add_packed_notes(1500);
    record("recorded since the packing");
    record("and another");

    const std::pair<std::string, std::string> remotes[] = {
        {"web.git", web.url("web.git")},
        {"daemon.git", daemon.url("daemon.git")},
        {"local.git", path("local.git").string()},
    };
    for (const auto& [name, url] : remotes)
        git(testsupport::make_bare_repo(path(name)), "config receive.fsckObjects true");
    auto push_to_each = [&](const std::string& notes) {
        for (const auto& [name, url] : remotes) {
            SCOPED_TRACE(name);
            set_origin(url);
            expect_pushed();
            EXPECT_EQ(rev(path(name), "master"), rev(journal(), "master"));
            EXPECT_EQ(git(path(name), "rev-list --count master"), notes);
            EXPECT_EQ(git(path(name), "fsck --strict --no-progress --no-dangling"), "");
        }
    };
    push_to_each("1503\n");
    record("one more");
    push_to_each("1504\n");

    const std::string as_ann =
        "git -C '" + journal().string() + "' -c user.name=ann -c user.email=ann@box ";
    testsupport::sh(as_ann + "update-ref refs/heads/master $(" + as_ann +
                    "commit-tree -p master -p master~2 -m merged master^{tree}) && echo kept > '" +
                    (journal() / "file").string() + "' && " + as_ann + "add file && " + as_ann +
                    "commit -q -m 'a file'");
    record("after the merge");
    push_to_each("1507\n");
}

// The remote's branch moves after it was advertised (another push in
// between, here made by a hook): the update names the commit it replaces,
// so the remote refuses it and keeps what it has.
TEST_F(Push, ARemoteBranchThatMovedMeanwhileIsNotOverwritten) {
    fs::path remote = testsupport::make_bare_repo(path("remote.git"));
    record("one");
    git(journal(), "push -q " + remote.string() + " master");
    record("two");
    git(journal(), "push -q " + remote.string() + " master:refs/heads/elsewhere");
    testsupport::write_file(remote / "hooks" / "pre-receive",
                            "#!/bin/sh\nunset GIT_QUARANTINE_PATH\n"
                            "git update-ref refs/heads/master refs/heads/elsewhere\n");
    fs::permissions(remote / "hooks" / "pre-receive", fs::perms::owner_all);
    record("three");
    set_origin(remote.string());
    const std::string failure = push_failure();
    EXPECT_TRUE(failure.starts_with("the remote rejected refs/heads/master")) << failure;
    EXPECT_EQ(failure.find("hook declined"), std::string::npos) << failure;
    EXPECT_EQ(rev(remote, "master"), rev(remote, "elsewhere"));
    EXPECT_NE(rev(remote, "master"), rev(journal(), "master"));
    EXPECT_EQ(rev(journal(), "refs/remotes/origin/master"), "") << "no tracking ref";
}

// A remote on this machine gets git's own flushing, which git's defaults
// leave off, so that it survives a power cut once the push is done; a
// setting the environment already passes to git stays.
TEST_F(Push, ALocalRemoteIsWrittenWithGitsFlushingOn) {
    fs::path remote = testsupport::make_bare_repo(path("remote.git"));
    const fs::path hook = remote / "hooks" / "pre-receive";
    testsupport::write_file(hook,
                            "#!/bin/sh\n{ git config core.fsync; git config core.fsyncMethod; "
                            "git config fenwo.test; } > '" +
                                path("settings").string() + "'\n");
    fs::permissions(hook, fs::perms::owner_all);
    ::setenv("GIT_CONFIG_COUNT", "1", 1);
    ::setenv("GIT_CONFIG_KEY_0", "fenwo.test", 1);
    ::setenv("GIT_CONFIG_VALUE_0", "kept", 1);
    record("tea");
    set_origin(remote.string());
    expect_pushed();
    ::unsetenv("GIT_CONFIG_COUNT");
    ::unsetenv("GIT_CONFIG_KEY_0");
    ::unsetenv("GIT_CONFIG_VALUE_0");
    EXPECT_EQ(testsupport::read_file(path("settings")),
              "objects,derived-metadata,reference\nfsync\nkept\n");
    EXPECT_EQ(git(remote, "log --format=%s"), "tea\n");
}

TEST_F(Push, DetachedHeadWithEveryBranchEqualIsAlreadyUpToDate) {
    fs::path remote = testsupport::make_bare_repo(path("remote.git"));
    record("one");
    set_origin(remote.string());
    expect_pushed();
    const std::string pushed = rev(journal(), "master");
    testsupport::write_file(journal() / ".git" / "HEAD", pushed);
    record("two");  // moves HEAD only
    auto err = push();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, kFailed + "already up-to-date");
    EXPECT_EQ(rev(remote, "master"), pushed);
}

// The remote's receiving program decides, over the git daemon, HTTP and for a
// local repository alike: its hooks run, one that refuses the update fails the
// push with what it said, and receive.fsckObjects applies. A refused update
// and a failed unpack are both failures, and no tracking ref moves.
TEST_F(Push, TheRemotesHooksAndChecksDecideOverEachTransport) {
    GitServer daemon(GitServer::Kind::daemon, dir_.path());
    GitServer web(GitServer::Kind::http, dir_.path());
    record("tea");
    const std::string good = testsupport::sh("git -C '" + journal().string() +
                                             "' rev-parse --verify -q master | tr -d '\\n'");
    // A commit whose author's zone has five digits, which a strict remote
    // refuses to take in.
    const std::string bad = testsupport::sh(
        "printf 'tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\\nauthor ann <ann@box> "
        "1700000000 +00000\\ncommitter ann <ann@box> 1700000000 +0000\\n\\nbad\\n' "
        "| git -C '" +
        journal().string() + "' hash-object --literally -t commit -w --stdin | tr -d '\\n'");
    for (const std::string name : {"daemon.git", "web.git", "local.git"}) {
        SCOPED_TRACE(name);
        fs::path remote = testsupport::make_bare_repo(path(name));
        set_origin(name == "daemon.git" ? daemon.url(name)
                   : name == "web.git"  ? web.url(name)
                                        : remote.string());
        git(journal(), "update-ref -d refs/remotes/origin/master");
        const fs::path hooks = remote / "hooks";
        testsupport::write_file(hooks / "pre-receive",
                                "#!/bin/sh\necho 'no pushes' >&2\necho 'on Sundays' >&2\nexit 1\n");
        testsupport::write_file(hooks / "post-receive",
                                "#!/bin/sh\ncat > '" + path(name + ".received").string() + "'\n");
        fs::permissions(hooks / "pre-receive", fs::perms::owner_all);
        fs::permissions(hooks / "post-receive", fs::perms::owner_all);
        git(journal(), "update-ref refs/heads/master " + good);
        EXPECT_EQ(push_failure(),
                  "the remote rejected refs/heads/master (pre-receive hook declined); remote: no "
                  "pushes; on Sundays");

        fs::remove(hooks / "pre-receive");
        git(remote, "config receive.fsckObjects true");
        git(journal(), "update-ref refs/heads/master " + bad);
        EXPECT_EQ(push_failure(), "unpacking the sent packfile failed on the remote");
        EXPECT_EQ(git(remote, "for-each-ref"), "");
        EXPECT_EQ(rev(journal(), "refs/remotes/origin/master"), "") << "no tracking ref";
        EXPECT_FALSE(fs::exists(path(name + ".received")));

        git(journal(), "update-ref refs/heads/master " + good);
        expect_pushed();
        EXPECT_EQ(testsupport::read_file(path(name + ".received")),
                  std::string(40, '0') + " " + good + " refs/heads/master\n");
    }
}

// However the exchange with a local git-receive-pack ends (pushed, refused,
// cut off at the advertisement's bound, a missing repository), the child is
// reaped and no descriptor stays open.
TEST_F(Push, LocalReceivePackLeavesNoChildAndNoDescriptor) {
    auto open_fds = [] {
        auto entries = fs::directory_iterator("/proc/self/fd");
        return std::distance(fs::begin(entries), fs::end(entries));
    };
    fs::path remote = testsupport::make_bare_repo(path("remote.git"));
    record("warm-up");
    set_origin(remote.string());
    expect_pushed();
    const auto fds = open_fds();

    record("pushed");
    expect_pushed();
    testsupport::write_file(remote / "hooks" / "pre-receive", "#!/bin/sh\nexit 1\n");
    fs::permissions(remote / "hooks" / "pre-receive", fs::perms::owner_all);
    record("refused");
    EXPECT_EQ(push_failure(), "the remote rejected refs/heads/master (pre-receive hook declined)");
    set_origin(path("missing.git").string());
    EXPECT_EQ(push_failure(), "fatal: '" + path("missing.git").string() +
                                  "' does not appear to be a git repository");

    fs::create_directories(path("bin"));
    testsupport::write_file(path("bin") / "git-receive-pack",
                            "#!/bin/sh\nexec " + testsupport::endless_advertiser() + "\n");
    fs::permissions(path("bin") / "git-receive-pack", fs::perms::owner_all);
    const std::string saved_path = std::getenv("PATH");
    ::setenv("PATH", (path("bin").string() + ":" + saved_path).c_str(), 1);
    EXPECT_EQ(push_failure(), "the remote advertises more than 200000 references");
    ::setenv("PATH", saved_path.c_str(), 1);

    EXPECT_EQ(open_fds(), fds);
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child is left";
    EXPECT_EQ(errno, ECHILD);
}

// With no git-receive-pack to run (none on PATH, and no git to ask for its
// exec path), libgit2's own transport still pushes; it runs no hook.
TEST_F(Push, WithoutGitReceivePackTheBuiltInTransportPushes) {
    fs::path remote = testsupport::make_bare_repo(path("remote.git"));
    testsupport::write_file(remote / "hooks" / "pre-receive", "#!/bin/sh\nexit 1\n");
    fs::permissions(remote / "hooks" / "pre-receive", fs::perms::owner_all);
    record("tea");
    set_origin(remote.string());
    const std::string saved_path = std::getenv("PATH");
    ::setenv("PATH", path("empty").c_str(), 1);
    auto err = push();
    ::setenv("PATH", saved_path.c_str(), 1);
    EXPECT_FALSE(err) << err->text;
    EXPECT_EQ(rev(remote, "master"), rev(journal(), "master"));
}

// git-receive-pack would take the path for an option; nothing is run.
TEST_F(Push, LocalPathBeginningWithADashIsRefused) {
    record("tea");
    for (const std::string url : {"-r.git", "file://-r.git"}) {
        SCOPED_TRACE(url);
        set_origin(url);
        EXPECT_EQ(push_failure(),
                  "refusing the repository path \"-r.git\": git-receive-pack would take it for "
                  "an option");
    }
}

TEST_F(Push, GitDaemonTakesThePush) {
    fs::path remote = testsupport::make_bare_repo(path("remote.git"));
    GitServer daemon(GitServer::Kind::daemon, dir_.path());
    record("tea");
    set_origin(daemon.url("remote.git"));
    expect_pushed();
    EXPECT_EQ(rev(remote, "master"), rev(journal(), "master"));
}

// Basic authentication goes with every request when the URL has a user, and
// with none when it has not; the password never shows in an error.
TEST_F(Push, HttpCredentialsGoWithEveryRequestOrNone) {
    fs::path remote = testsupport::make_bare_repo(path("remote.git"));
    GitServer server(GitServer::Kind::http, dir_.path());
    record("one");
    set_origin(server.url("remote.git", "ann:p%40ss"));
    expect_pushed();
    EXPECT_EQ(rev(remote, "master"), rev(journal(), "master"));
    // "ann:p@ss" in base64.
    const std::vector<std::string> with = {
        "GET /remote.git/info/refs?service=git-receive-pack Basic YW5uOnBAc3M=",
        "POST /remote.git/git-receive-pack Basic YW5uOnBAc3M="};
    EXPECT_EQ(server.requests(), with);

    record("two");
    set_origin(server.url("remote.git"));
    expect_pushed();
    EXPECT_EQ(rev(remote, "master"), rev(journal(), "master"));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[2], "GET /remote.git/info/refs?service=git-receive-pack -");
    EXPECT_EQ(requests[3], "POST /remote.git/git-receive-pack -");

    record("three");
    set_origin(server.url("missing.git", "ann:hunter2"));
    auto err = push();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->text.starts_with(kFailed)) << err->text;
    EXPECT_EQ(err->text.find("hunter2"), std::string::npos) << err->text;
}

// A server that answers 401, as nginx or lighttpd behind basic
// authentication do: the error says whether it refused the URL's credentials
// or asks for some, and where they go; the password never shows.
TEST_F(Push, RefusedOrMissingCredentialsSaySo) {
    testsupport::make_bare_repo(path("remote.git"));
    GitServer server(GitServer::Kind::http_basic, dir_.path());
    const std::string address = server.url("remote.git");
    record("tea");
    set_origin(server.url("remote.git", "ann:wrong"));
    EXPECT_EQ(push_failure(), "authentication failed for '" + address +
                                  "': the server refused the user and password in origin's URL");
    set_origin(address);
    EXPECT_EQ(push_failure(),
              "authentication required by '" + address +
                  "': give a user and password in origin's URL (http://USER:PASSWORD@host/path)");
    set_origin(server.url("remote.git", "ann:right"));
    expect_pushed();
}

// A redirect could hand the credentials, and then the journal, to a server
// the URL does not name: with a user in the URL none is followed, whether it
// leads to another host or to another port, over HTTP or HTTPS.
TEST_F(Push, RedirectIsNotFollowedWithCredentials) {
    fs::path remote = testsupport::make_bare_repo(path("remote.git"));
    GitServer elsewhere(GitServer::Kind::http, dir_.path(), {.host = "127.0.0.2", .location = ""});
    GitServer other_port(GitServer::Kind::http, dir_.path());
    GitServer secure(GitServer::Kind::https, dir_.path());
    auto redirect_to = [&](GitServer::Kind kind, const GitServer& target) {
        std::string location = target.url("");
        location.pop_back();
        return std::make_unique<GitServer>(
            kind, dir_.path(), GitServer::Options{.host = "127.0.0.1", .location = location});
    };
    auto secure_redirect = redirect_to(GitServer::Kind::https_redirect, secure);
    // Both HTTPS servers are trusted, so that only the redirect can stop the push.
    testsupport::write_file(path("trusted.pem"),
                            testsupport::read_file(secure.certificate()) +
                                testsupport::read_file(secure_redirect->certificate()));
    git_libgit2_init();
    ASSERT_EQ(
        git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, path("trusted.pem").c_str(), nullptr), 0);
    const std::string to_other_port = "; the credentials go only to 127.0.0.1 port ";
    const struct {
        std::unique_ptr<GitServer> redirect;
        const GitServer* target;
        std::string cause;
    } cases[] = {
        {redirect_to(GitServer::Kind::redirect, elsewhere), &elsewhere,
         "cannot redirect from '127.0.0.1' to '127.0.0.2'"},
        {redirect_to(GitServer::Kind::redirect, other_port), &other_port,
         "the remote redirects to 127.0.0.1 port " + std::to_string(other_port.port()) +
             to_other_port},
        {std::move(secure_redirect), &secure,
         "the remote redirects to 127.0.0.1 port " + std::to_string(secure.port()) + to_other_port},
    };
    record("tea");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.redirect->url("") + " to " + c.target->url(""));
        set_origin(c.redirect->url("remote.git", "ann:hunter2"));
        std::string failure = push_failure();
        EXPECT_TRUE(failure.starts_with(c.cause)) << failure;
        // "ann:hunter2" in base64.
        for (const char* secret : {"hunter2", "YW5uOmh1bnRlcjI="})
            EXPECT_EQ(failure.find(secret), std::string::npos) << failure;
        EXPECT_EQ(c.redirect->requests(),
                  std::vector<std::string>{
                      "GET /remote.git/info/refs?service=git-receive-pack Basic YW5uOmh1bnRlcjI="});
        EXPECT_EQ(c.target->requests(), std::vector<std::string>{});
    }
    EXPECT_EQ(rev(remote, "master"), "");

    // Straight to the HTTPS server, the same push goes through.
    set_origin(secure.url("remote.git", "ann:hunter2"));
    expect_pushed();
    EXPECT_EQ(rev(remote, "master"), rev(journal(), "master"));
    // Back to the system's certificates for whatever runs next in this process.
    git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, "/etc/ssl/certs/ca-certificates.crt", nullptr);
}

// A remote whose ref advertisement never ends: the push gives up at a bound,
// of references or of bytes, over every transport, and its memory stays
// small.
TEST_F(Push, EndlessAdvertisementEndsAtABound) {
    GitServer daemon(GitServer::Kind::endless, dir_.path());
    GitServer web(GitServer::Kind::endless_http, dir_.path());
    // Stand-ins for git-receive-pack, found on PATH.
    for (const auto& [dir, name_length] : {std::pair{"short", 7}, {"long", 2000}}) {
        fs::create_directories(path(dir));
        testsupport::write_file(
            path(dir) / "git-receive-pack",
            "#!/bin/sh\nexec " + testsupport::endless_advertiser(name_length) + "\n");
        fs::permissions(path(dir) / "git-receive-pack", fs::perms::owner_all);
    }
    const std::string saved_path = std::getenv("PATH");
    const std::string refs = "the remote advertises more than 200000 references";
    const std::string bytes = "the remote's reference advertisement is larger than 32 MiB";
    const struct {
        std::string url, bin, cause;
    } cases[] = {
        {daemon.url("r.git"), "", refs},
        {web.url("r.git"), "", refs},
        {path("r.git").string(), "short", refs},
        {"file://" + path("r.git").string(), "long", bytes},
    };
    record("tea");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " " + c.bin);
        ::setenv("PATH",
                 (c.bin.empty() ? saved_path : path(c.bin).string() + ":" + saved_path).c_str(), 1);
        set_origin(c.url);
        auto [text, peak_mib] = push_in_child();
        EXPECT_EQ(text, kFailed + c.cause);
        EXPECT_LT(peak_mib, kPushPeakMiB);
    }
    ::setenv("PATH", saved_path.c_str(), 1);
}

// A pkt-line of `payload`.
std::string pkt(const std::string& payload) {
    char length[5];
    std::snprintf(length, sizeof length, "%04zx", payload.size() + 4);
    return length + payload;
}

// A stand-in for git-receive-pack that advertises the capabilities on the
// first line of the file it is given as the repository, takes the commands
// and the whole pack in, and answers with the rest of the file: what a
// remote may answer, read within bounds, and said plainly.
TEST_F(Push, TheRemotesAnswerIsReadWithinBoundsAndSaidPlainly) {
    fs::create_directories(path("bin"));
    testsupport::write_file(path("bin") / "git-receive-pack", R"(#!/usr/bin/env python3
import sys, zlib
i, o = sys.stdin.buffer, sys.stdout.buffer
caps, answer = open(sys.argv[1], 'rb').read().split(b'\n', 1)
line = b'0' * 40 + b' capabilities^{}\0' + caps + b'\n'
o.write(b'%04x' % (len(line) + 4) + line + b'0000')
o.flush()
while (n := int(i.read(4), 16)):
    i.read(n - 4)
count = int.from_bytes(i.read(12)[8:], 'big')
for _ in range(count):
    while i.read(1)[0] & 0x80:
        pass
    z = zlib.decompressobj()
    while not z.eof:
        z.decompress(i.read(1))
i.read(20)
o.write(answer)
)");
    fs::permissions(path("bin") / "git-receive-pack", fs::perms::owner_all);
    const std::string saved_path = std::getenv("PATH");
    ::setenv("PATH", (path("bin").string() + ":" + saved_path).c_str(), 1);

    auto band = [](char which, const std::string& payload) {
        return pkt(std::string(1, which) + payload);
    };
    const std::string banded = "report-status side-band-64k quiet";
    std::string flood;
    while (flood.size() <= (size_t(16) << 20)) flood += band(2, std::string(65000, 'x'));
    const struct {
        std::string caps, answer, outcome;
    } cases[] = {
        {banded,
         band(2, "checking\n") + band(1, pkt("unpack ok\n")) +
             band(1, pkt("ng refs/heads/master no\x1b[2J way\n") + "0000") + "0000",
         "the remote rejected refs/heads/master (no[2J way); remote: checking"},
        {"report-status", pkt("unpack ok\n") + pkt("ng refs/heads/master stale info\n") + "0000",
         "the remote rejected refs/heads/master (stale info)"},
        {banded, band(1, pkt("unpack index-pack failed\n") + "0000") + "0000",
         "unpacking the sent packfile failed on the remote"},
        {banded, band(3, "fatal: \x1b]0;the disk is full\n"), "remote: fatal: ]0;the disk is full"},
        {banded, flood, "the remote's answer is longer than 16 MiB"},
        {banded, "", "the remote ended the push before its report"},
        {banded, "zzzz", "the remote's report cannot be read"},
        {banded, band(1, pkt("unpack ok\n") + pkt("ok refs/heads/master\n") + "0000") + "0000",
         "(pushed)"},
        {"", "", "(pushed)"},
    };
    record("tea");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        const fs::path answer = path("answer" + std::to_string(n++));
        testsupport::write_file(answer, c.caps + "\n" + c.answer);
        set_origin(answer.string());
        auto [text, peak_mib] = push_in_child();
        EXPECT_EQ(text, c.outcome == "(pushed)" ? c.outcome : kFailed + c.outcome);
        EXPECT_LT(peak_mib, kPushPeakMiB);
    }
    ::setenv("PATH", saved_path.c_str(), 1);
}

// A certificate that lists the address it is reached at as an IP address is
// taken, as git takes it; one that lists another address, or that is not
// signed by a trusted CA, is refused.
TEST_F(Push, CertificateListingTheAddressAsAnIpIsAccepted) {
    fs::path remote = testsupport::make_bare_repo(path("remote.git"));
    GitServer by_ip(GitServer::Kind::https, dir_.path(), {.subject_alt_name = "IP:127.0.0.1"});
    GitServer other_ip(GitServer::Kind::https, dir_.path(),
                       {.subject_alt_name = "IP:127.0.0.2,DNS:localhost"});
    testsupport::write_file(path("trusted.pem"),
                            testsupport::read_file(by_ip.certificate()) +
                                testsupport::read_file(other_ip.certificate()));
    git_libgit2_init();
    ASSERT_EQ(
        git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, path("trusted.pem").c_str(), nullptr), 0);

    record("one");
    set_origin(by_ip.url("remote.git"));
    expect_pushed();
    EXPECT_EQ(rev(remote, "master"), rev(journal(), "master"));

    record("two");
    set_origin(other_ip.url("remote.git"));
    const std::string refused = push_failure();
    EXPECT_NE(refused.find("Common Name (CN) does not match"), std::string::npos) << refused;
    EXPECT_TRUE(other_ip.requests().empty());
    EXPECT_NE(rev(remote, "master"), rev(journal(), "master"));

    // The right address on a certificate nobody signed stays refused.
    GitServer untrusted(GitServer::Kind::https, dir_.path(), {.subject_alt_name = "IP:127.0.0.1"});
    set_origin(untrusted.url("remote.git"));
    const std::string unsigned_refused = push_failure();
    EXPECT_NE(unsigned_refused.find("not correctly signed"), std::string::npos) << unsigned_refused;
    EXPECT_TRUE(untrusted.requests().empty());
}

TEST_F(Push, UntrustedCertificateIsRefusedBeforeAnyRequest) {
    fs::path remote = testsupport::make_bare_repo(path("remote.git"));
    GitServer server(GitServer::Kind::https, dir_.path());
    // The server works for a client that trusts its certificate.
    record("one");
    auto r =
        testsupport::run({"env", "GIT_SSL_CAINFO=" + server.certificate().string(), "git", "-C",
                          journal().string(), "push", "-q", server.url("remote.git"), "master"});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t served = server.requests().size();
    ASSERT_GT(served, 0u);

    record("two");
    set_origin(server.url("remote.git", "ann:hunter2"));
    auto err = push();
    ASSERT_TRUE(err);
    EXPECT_NE(err->text.find("certificate"), std::string::npos) << err->text;
    EXPECT_EQ(err->text.find("hunter2"), std::string::npos) << err->text;
    EXPECT_EQ(server.requests().size(), served) << "no request, so no credentials, went out";
    EXPECT_NE(rev(remote, "master"), rev(journal(), "master"));
}

TEST_F(Push, RemoteWithoutUsableUrlFails) {
    record("tea");
    const std::pair<std::string, std::string> cases[] = {
        {"", "remote origin has no url"},
        {"ftp://ann:hunter2@127.0.0.1/j.git", "unsupported URL scheme \"ftp\""},
    };
    for (const auto& [url, cause] : cases) {
        SCOPED_TRACE(url);
        git(journal(), "config --unset-all remote.origin.url || true");
        git(journal(), "config remote.origin.fetch '+refs/heads/*:refs/remotes/origin/*'");
        if (!url.empty()) git(journal(), "config remote.origin.url " + url);
        auto err = push();
        ASSERT_TRUE(err);
        EXPECT_EQ(err->text, kFailed + cause);
    }
}

TEST_F(Push, UnopenableJournalFailsToOpen) {
    m_.gitDir = path("nowhere").string();
    auto err = push();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->text.starts_with("remotePush: unable to open repo: ")) << err->text;
}

// A server that accepts and then says nothing ends the push once the
// inactivity limit has passed, over each kind of socket.
TEST_F(Push, SilentServerEndsThePushAtTheInactivityLimit) {
    GitServer silent(GitServer::Kind::silent, dir_.path());
    record("tea");
    settings_.idle_limit = std::chrono::milliseconds(300);
    const std::string port = std::to_string(silent.port());
    for (const std::string& url :
         {"git://127.0.0.1:" + port + "/r.git", "http://ann:hunter2@127.0.0.1:" + port + "/r.git",
          "https://127.0.0.1:" + port + "/r.git"}) {
        SCOPED_TRACE(url);
        set_origin(url);
        auto err = push();
        ASSERT_TRUE(err);
        EXPECT_NE(err->text.find("127.0.0.1 sent no data for 300 milliseconds, giving up"),
                  std::string::npos)
            << err->text;
        EXPECT_EQ(err->text.find("hunter2"), std::string::npos) << err->text;
    }
    EXPECT_EQ(silent.requests().size(), 3u);
}

// git:// connects through the same socket stream; libgit2 1.5 leaks its
// git:// stream when the connect fails, which a sanitizer build reports.
TEST_F(Push, ConnectLimitEndsAConnectThatHangs) {
    FullBacklog stalled;
    record("tea");
    settings_.connect_limit = std::chrono::milliseconds(300);
    const std::string port = std::to_string(stalled.port());
    for (const std::string& url :
         {"http://127.0.0.1:" + port + "/r.git", "https://127.0.0.1:" + port + "/r.git"}) {
        SCOPED_TRACE(url);
        set_origin(url);
        EXPECT_EQ(push_failure(),
                  "connecting to 127.0.0.1 port " + port + " timed out after 300 ms");
    }
}

}  // namespace
