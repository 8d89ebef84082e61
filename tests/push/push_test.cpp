// Pushing the journal to real remotes: bare repositories on disk, git daemon,
// git http-backend over HTTP and HTTPS, a silent server. Every outcome is
// checked on the remote with the git CLI.
#include <filesystem>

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

// libgit2 reports a rejected reference only to a callback, and a failed
// unpack as an error: both are failures, and no tracking ref moves.
TEST_F(Push, RemoteThatRejectsTheUpdateOrCannotUnpackIsAFailure) {
    fs::path remote = testsupport::make_bare_repo(path("remote.git"));
    GitServer daemon(GitServer::Kind::daemon, dir_.path());
    record("tea");
    set_origin(daemon.url("remote.git"));

    testsupport::write_file(remote / "hooks" / "pre-receive", "#!/bin/sh\nexit 1\n");
    fs::permissions(remote / "hooks" / "pre-receive", fs::perms::owner_all);
    EXPECT_EQ(push_failure(), "the remote rejected refs/heads/master (pre-receive hook declined)");

    // A commit whose author's zone has five digits, which a strict remote
    // refuses to take in.
    fs::remove(remote / "hooks" / "pre-receive");
    git(remote, "config receive.fsckObjects true");
    const std::string bad = testsupport::sh(
        "printf 'tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\\nauthor ann <ann@box> "
        "1700000000 +00000\\ncommitter ann <ann@box> 1700000000 +0000\\n\\nbad\\n' "
        "| git -C '" +
        journal().string() + "' hash-object --literally -t commit -w --stdin");
    git(journal(), "update-ref refs/heads/master " + bad);
    EXPECT_EQ(push_failure(), "unpacking the sent packfile failed on the remote");

    EXPECT_EQ(git(remote, "for-each-ref"), "");
    EXPECT_EQ(rev(journal(), "refs/remotes/origin/master"), "") << "no tracking ref";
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

// A redirect could hand the credentials, and then the journal, to a server
// the URL does not name: with a user in the URL none is followed, whether it
// leads to another host or to another port.
TEST_F(Push, RedirectIsNotFollowedWithCredentials) {
    fs::path remote = testsupport::make_bare_repo(path("remote.git"));
    GitServer elsewhere(GitServer::Kind::http, dir_.path(), {.host = "127.0.0.2", .location = ""});
    GitServer other_port(GitServer::Kind::http, dir_.path());
    record("tea");
    const std::pair<const GitServer*, std::string> cases[] = {
        {&elsewhere, "cannot redirect from '127.0.0.1' to '127.0.0.2'"},
        {&other_port, "the remote redirects to 127.0.0.1 port " +
                          std::to_string(other_port.port()) +
                          "; the credentials go only to 127.0.0.1 port "},
    };
    for (const auto& [target, cause] : cases) {
        const std::string location = target->url("");
        SCOPED_TRACE(location);
        GitServer redirect(
            GitServer::Kind::redirect, dir_.path(),
            {.host = "127.0.0.1", .location = location.substr(0, location.size() - 1)});
        set_origin(redirect.url("remote.git", "ann:hunter2"));
        std::string failure = push_failure();
        EXPECT_TRUE(failure.starts_with(cause)) << failure;
        // "ann:hunter2" in base64.
        for (const char* secret : {"hunter2", "YW5uOmh1bnRlcjI="})
            EXPECT_EQ(failure.find(secret), std::string::npos) << failure;
        EXPECT_EQ(redirect.requests(),
                  std::vector<std::string>{
                      "GET /remote.git/info/refs?service=git-receive-pack Basic YW5uOmh1bnRlcjI="});
        EXPECT_EQ(target->requests(), std::vector<std::string>{});
    }
    EXPECT_EQ(rev(remote, "master"), "");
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
