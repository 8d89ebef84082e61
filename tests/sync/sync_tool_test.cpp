// fenwo-sync started as a user would start it, with a fake user database
// whose home directory holds the journal: its lines, messages and statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "git_servers.h"
#include "journal.h"
#include "page.h"
#include "sshd.h"
#include "support.h"

namespace fs = std::filesystem;
using testsupport::git;

namespace {

// Starts the fenwo-sync binary with a made-up environment and checks its exit status, both output
// streams and the repositories it leaves behind. The fixture owns the temporary directories and
// the environment, while the notes are written in the test process by saveMessage, so a run finds
// them already committed. Most scenarios start from diverged_remote, set the journal's origin URL,
// call run, and often run again to see what the first run left. Setup has to come before the run
// that needs it, since each run reads the environment and the disk as they then stand.
class SyncTool : public testing::Test {
  protected:
    SyncTool() {
        fs::create_directories(home());
        // HOME is overwritten after this call and names a directory that is not created, so a
        // binary that trusted HOME would miss the journal and print another path than the tests
        // expect.
        env_ = testsupport::fake_user_env(db_.path(), "ann", home().string(), "desktop");
        // The user database, not HOME, says where the journal is.
        env_["HOME"] = (dir_.path() / "elsewhere").string();
    }

    fs::path home() const { return dir_.path() / "home"; }
    fs::path journal() const { return home() / ".fenwo"; }

    testsupport::Result run(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv = {FENWO_SYNC_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::run(argv, env_);
    }
    // The directory need not exist: the first note creates the repository, which later git
    // commands rely on. A failed ASSERT leaves only this helper, not the test that called it.
    void record(const std::string& dir, const std::string& note) {
        model m;
        m.username = "ann";
        m.hostname = "box";
        m.gitDir = dir;
        m.message = note;
        auto err = saveMessage(m);
        ASSERT_FALSE(err) << err->text;
    }

    // A bare remote with a note from another machine, and a journal here
    // with a note of its own.
    fs::path diverged_remote() {
        const fs::path remote = testsupport::make_bare_repo(dir_.path() / "remote.git");
        const fs::path laptop = dir_.path() / "laptop";
        record(laptop.string(), "from the laptop");
        // The push names the remote by path, so neither repository gets an origin here; the caller
        // sets the journal's. Laptop and journal are created separately, so the two histories
        // share no commit.
        git(laptop, "push -q " + remote.string() + " master");
        record(journal().string(), "from the desktop");
        return remote;
    }

    testsupport::TempDir dir_, db_;
    std::map<std::string, std::string> env_;
};

TEST_F(SyncTool, HelpAndUnknownArguments) {
    auto r = run({"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("usage: fenwo-sync [-p host:dir]\n")) << r.out;
    EXPECT_EQ(r.err, "");

    r = run({"--force"});
    // Usage faults give status 2 with the usage text on stderr, while requested help gives 0 and
    // prints it on stdout. Status 1 is left for a sync that fails.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("fenwo-sync: unknown argument: --force\nusage: fenwo-sync "))
        << r.err;
    r = run({"-p"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("fenwo-sync: -p needs host:dir\nusage: ")) << r.err;
}

TEST_F(SyncTool, MissingJournalOrOriginIsExitStatusOne) {
    auto r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "syncJournal: there is no journal at " + journal().string() +
                         " yet: record a first note with fenwo, or clone origin there (git clone "
                         "URL " +
                         journal().string() + ")\n");
    // The failed run must not leave an empty journal behind.
    EXPECT_FALSE(fs::exists(journal()));

    // With a first note the journal exists, so the second run gets past that check and stops at
    // the absent origin.
    record(journal().string(), "tea");
    r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "syncJournal: the journal has no remote origin (git -C " + journal().string() +
                         " remote add origin URL sets one)\n");
}

TEST_F(SyncTool, SaysWhatItDidThenThatNothingIsLeft) {
    const fs::path remote = diverged_remote();
    // Only the URL is set, without the fetch refspec that git remote add would write, so the sync
    // has to work without one.
    git(journal(), "config remote.origin.url " + remote.string());

    auto r = run();
    EXPECT_EQ(r.status, 0) << r.err;
    // The date is read after the run, when the replayed desktop note is master and the laptop's
    // note is master~1. Taking ten characters keeps YYYY-MM-DD and drops git's newline.
    EXPECT_EQ(r.out,
              "master: 1 note from origin, 1 of this journal's replayed on top, pushed\n"
              "taken from origin, and published as they are:\n"
              "  " +
                  git(remote, "log -1 --format=%ad --date=short master~1").substr(0, 10) +
                  "  from the laptop\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(git(remote, "log --format=%s"), "from the desktop\nfrom the laptop\n");

    r = run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "nothing to do: the journal and origin hold the same notes\n");
    EXPECT_EQ(r.err, "");
}

// A push that fails after the branch moved says so: the branch's line, then
// the push's error; the replayed notes stay, and the next run pushes them.
TEST_F(SyncTool, FailedPushKeepsTheJoinedNotesForTheNextRun) {
    const fs::path remote = diverged_remote();
    // git daemon runs the remote's hooks.
    testsupport::GitServer daemon(testsupport::GitServer::Kind::daemon, dir_.path());
    git(journal(), "config remote.origin.url " + daemon.url("remote.git"));
    const fs::path hook = remote / "hooks" / "pre-receive";
    testsupport::write_file(hook, "#!/bin/sh\nexit 1\n");
    // Git skips a hook that is not executable. pre-receive acts on pushes only, so fetching and
    // joining still succeed and just the last step fails.
    fs::permissions(hook, fs::perms::owner_all);

    auto r = run();
    EXPECT_EQ(r.status, 1);
    const std::string notice =
        "origin is reached over git://, which proves nothing of who answers: anyone on the way "
        "may have changed what it sent\n";
    // Only the start is compared, because the dated line of the taken note follows.
    EXPECT_TRUE(r.out.starts_with(
        notice +
        "master: 1 note from origin, 1 of this journal's replayed on top, not pushed\n"
        "taken from origin, and published as they are:\n"))
        << r.out;
    EXPECT_EQ(r.err,
              "remotePush: unable to push changes: the remote rejected refs/heads/master "
              "(pre-receive hook declined)\n");
    EXPECT_EQ(git(journal(), "log --format=%s"), "from the desktop\nfrom the laptop\n");

    fs::remove(hook);
    r = run();
    EXPECT_EQ(r.status, 0) << r.err;
    // The laptop's note is now on both sides, so one note is left to push and no list of taken
    // notes is printed.
    EXPECT_EQ(r.out, notice + "master: 1 note for origin, pushed\n");
    EXPECT_EQ(git(remote, "log --format=%s"), "from the desktop\nfrom the laptop\n");
}

// What origin sends reaches the terminal only cleaned: an error line full of
// escapes, a branch name holding a C1 control, and notes that would put
// script on the page, which are listed and marked.
TEST_F(SyncTool, WhatOriginSendsIsCleanedAndMarked) {
    testsupport::GitServer hostile(testsupport::GitServer::Kind::error_line, dir_.path());
    record(journal().string(), "mine");
    git(journal(), "config remote.origin.url " + hostile.url("remote.git"));
    auto r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "origin is reached over git://, which proves nothing of who answers: anyone on the "
              "way may have changed what it sent\n");
    // Control bytes are shown in caret notation: 0x1b becomes ^[ and 0x07 becomes ^G, so the text
    // stays readable but has no effect on a terminal.
    EXPECT_NE(r.err.find("^[]0;PWNED^G^[[2J^[[31m gone"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;

    const fs::path remote = diverged_remote();
    git(journal(), "config remote.origin.url " + remote.string());
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, \x9b
    // would swallow the 31 too. The two bytes are U+009B in UTF-8, the one-character form of ESC
    // [.
    const std::string c1 =
        "\xc2\x9b"
        "31m";
    // The branch starts at the journal's master and goes through the remote to the laptop, which
    // checks it out so that record commits there. The journal's copy is then exactly four notes
    // behind, with none of its own to replay.
    git(journal(), "branch 'x" + c1 + "' master");
    git(journal(), "push -q " + remote.string() + " 'x" + c1 + "'");
    const fs::path laptop = dir_.path() / "laptop";
    git(laptop, "fetch -q " + remote.string() + " 'x" + c1 + "'");
    git(laptop, "branch 'x" + c1 + "' FETCH_HEAD");
    git(laptop, "checkout -q 'x" + c1 + "'");
    // Two notes that must be marked, one with ordinary links that must not be, and one with
    // control bytes that must be made visible. In the second, &#58; is a character reference for
    // the colon, so a plain search for "javascript:" would miss it.
    for (const char* note : {"<script>alert(1)</script>", "[look](javascript&#58;alert(1))",
                             "fine [link](https://example.net) and <https://example.net>",
                             "\x1b]52;c;Y2xpcA==\x07 clipboard"})
        record(laptop.string(), note);
    git(laptop, "push -q " + remote.string() + " 'x" + c1 + "'");
    r = run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("x^[[31m: 4 notes from origin\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  <script>alert(1)</script>  [raw HTML]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  [look](javascript&#58;alert(1))  [link that is not http, https or "
                         "mailto]\n"),
              std::string::npos)
        << r.out;
    // The newline straight after the note shows that no mark was added.
    EXPECT_NE(r.out.find("  fine [link](https://example.net) and <https://example.net>\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  ^[]52;c;Y2xpcA==^G clipboard\n"), std::string::npos) << r.out;
}

// -p publishes the joined journal as fenwo -p does, before the push: to a
// local sshd under a host alias, with the agent's key.
TEST_F(SyncTool, PublishesTheJoinedPageBeforeThePush) {
    testsupport::SshAgent agent;
    const fs::path commands = dir_.path() / "commands";
    testsupport::Sshd sshd(
        {.authorized_keys = {agent.add_key("ed25519")},
         .config = {testsupport::record_commands(dir_.path() / "record.sh", commands)}});
    const std::string alias = "web.example.net";
    testsupport::write_file(dir_.path() / "hosts", "127.0.0.1 " + alias + "\n");
    env_["NSS_WRAPPER_HOSTS"] = (dir_.path() / "hosts").string();
    env_["SSH_AUTH_SOCK"] = agent.socket();
    fs::create_directories(home() / ".ssh");
    testsupport::write_file(home() / ".ssh" / "config",
                            "Host " + alias + "\n    User " + sshd.user() + "\n    Port " +
                                std::to_string(sshd.port()) +
                                "\n    IdentityFile ~/.ssh/id_ed25519\n");
    // known_hosts writes a host on a port other than 22 as [host]:port, so the entry must carry
    // the port of this sshd.
    testsupport::write_file(home() / ".ssh" / "known_hosts",
                            sshd.known_hosts("[" + alias + "]:" + std::to_string(sshd.port())));
    fs::create_directories(sshd.home() / "www");
    const fs::path remote = diverged_remote();
    git(journal(), "config remote.origin.url " + remote.string());
    const fs::path index = sshd.home() / "www" / "index.html";
    // The page fenwo -p would upload from the journal as it now stands.
    auto page_of_journal = [&] {
        model m;
        m.username = "ann";
        m.gitDir = journal().string();
        auto [notes, err] = getMessages(m);
        EXPECT_FALSE(err);
        m.gitMessages = notes;
        return generateHtml(m).value_or("");
    };

    // Into a directory that is not there: the upload's own failure, and
    // nothing is pushed.
    auto r = run({"-p", alias + ":missing"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("scpPublish: woops, publishing failed: ")) << r.err;
    // The remote still has only the laptop's note, which shows that the upload comes before the
    // push. The join itself was kept, so the next run reports one note for origin and none from
    // it.
    EXPECT_EQ(git(remote, "log --format=%s"), "from the laptop\n");

    r = run({"-p", alias + ":www"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("master: 1 note for origin, pushed\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("published to " + alias + ":www\n")) << r.out;
    const std::string page = testsupport::read_file(index);
    EXPECT_EQ(page, page_of_journal());
    EXPECT_LT(page.find("from the desktop"), page.find("from the laptop")) << page;
    // ls -A also lists dot files, so a leftover temporary upload would show up here.
    EXPECT_EQ(git(remote, "log --format=%s"), "from the desktop\nfrom the laptop\n");
    // Sent aside and renamed over index.html, as fenwo -p sends it.
    EXPECT_EQ(testsupport::sh("ls -A '" + (sshd.home() / "www").string() + "'"), "index.html\n");
    const std::string ran = testsupport::read_file(commands);
    // The temporary name has a varying part after "www/.index.html.", so the start and the end of
    // the mv command are checked separately.
    EXPECT_NE(ran.find("scp -q -d -t 'www'\nmv -f 'www/.index.html."), std::string::npos) << ran;
    EXPECT_TRUE(ran.ends_with("' 'www/index.html'\n")) << ran;

    // Nothing to join: the page goes up again all the same.
    fs::remove(index);
    r = run({"-p=" + alias + ":www"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "published to " + alias + ":www\n");
    EXPECT_EQ(testsupport::read_file(index), page);
}

}  // namespace
