// Joining two journals through one remote: a bare repository on disk, git
// daemon and git http-backend. Outcomes are checked with the git CLI and with
// the page's own reading of the notes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "git_servers.h"
#include "journal.h"
#include "page.h"
#include "push.h"
#include "sshd.h"
#include "support.h"
#include "sync.h"

namespace fs = std::filesystem;
using testsupport::git;
using testsupport::GitServer;
using Kind = BranchSync::Kind;

namespace {

// One machine's journal: its own user, host and time zone.
struct Machine {
    model m;
    // A POSIX TZ value, whose sign runs against the usual notation: "XYZ-5" is five hours ahead of
    // UTC.
    std::string tz;
};

class Sync : public testing::Test {
  protected:
    Sync() {
        laptop_.m.username = "ann";
        laptop_.m.hostname = "laptop";
        laptop_.m.gitDir = path("laptop").string();
        laptop_.tz = "XYZ-5";  // +0500
        // The same user on another host: the notes differ in their address, ann@laptop against
        // ann@desktop, which the tests use to tell them apart.
        desktop_.m.username = "ann";
        desktop_.m.hostname = "desktop";
        desktop_.m.gitDir = path("desktop").string();
        desktop_.tz = "ABC+3:30";  // -0330
        testsupport::make_bare_repo(remote());
        ::setenv("HOME", path("home").c_str(), 1);
    }
    ~Sync() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }

    fs::path path(const std::string& name) const { return dir_.path() / name; }
    fs::path remote() const { return path("remote.git"); }
    static fs::path repo(const Machine& at) { return at.m.gitDir; }

    void record(Machine& at, const std::string& note) {
        ::setenv("TZ", at.tz.c_str(), 1);
        ::tzset();
        at.m.message = note;
        auto err = saveMessage(at.m);
        ASSERT_FALSE(err) << err->text;
    }
    // Records the machine's first note, which makes its journal, and sets
    // its origin.
    void start(Machine& at, const std::string& note, const std::string& url) {
        record(at, note);
        git(repo(at), "config remote.origin.url '" + url + "'");
    }
    SyncOptions options() const {
        SyncOptions o;
        o.push = settings_;
        return o;
    }
    SyncResult sync(const Machine& at) {
        SyncResult r = syncJournal(at.m.gitDir, options());
        EXPECT_FALSE(r.err) << r.err->text;
        return r;
    }
    static std::string rev(const fs::path& repo, const std::string& ref) {
        return testsupport::run({"git", "-C", repo.string(), "rev-parse", "-q", "--verify", ref})
            .out;
    }
    static void expect_fsck_clean(const fs::path& repo) {
        auto r =
            testsupport::run({"git", "-C", repo.string(), "fsck", "--strict", "--no-dangling"});
        EXPECT_EQ(r.status, 0) << repo << ": " << r.out << r.err;
        EXPECT_EQ(r.out + r.err, "") << repo;
    }
    // Each commit of the branch, oldest first, as `git cat-file` shows it
    // with its parent lines taken out.
    static std::vector<std::string> notes_without_parents(const fs::path& repo,
                                                          const std::string& ref = "master") {
        std::vector<std::string> out;
        std::string ids = git(repo, "rev-list --reverse " + ref);
        for (size_t pos = 0; pos < ids.size(); pos += 41) {
            std::string body = git(repo, "cat-file commit " + ids.substr(pos, 40));
            std::string kept;
            for (size_t at = 0; at < body.size();) {
                size_t eol = std::min(body.find('\n', at), body.size() - 1);
                std::string line = body.substr(at, eol + 1 - at);
                if (!line.starts_with("parent ") || kept.find("\n\n") != std::string::npos)
                    kept += line;
                at = eol + 1;
            }
            out.push_back(kept);
        }
        return out;
    }

    testsupport::TempDir dir_;
    Machine laptop_, desktop_;
    PushSettings settings_;
};

// Notes recorded on two machines, each pushed or synced in turn, end up in
// one straight line on every side, each commit as it was recorded.
TEST_F(Sync, DivergedJournalsJoinInOrderWithEveryNoteAsRecorded) {
    start(laptop_, "l1", remote().string());
    record(laptop_, "l2");
    ASSERT_FALSE(remotePush(laptop_.m, settings_));
    // The desktop's first note has no parent, so the two journals share no commit at all.
    start(desktop_, "d1", remote().string());
    record(desktop_, "d2\n\nwith *more* lines\n");
    // Taken before the sync, because replaying gives these notes new commits; the comparison with
    // the joined branch comes further down.
    const auto desktop_notes = notes_without_parents(repo(desktop_));
    // Origin's l2 is not among the desktop's ancestors, so a plain push has to be refused.
    auto err = remotePush(desktop_.m, settings_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text,
              "remotePush: unable to push changes: non-fast-forward update: "
              "refs/heads/master");

    // Origin's l1 and l2 go underneath, and d1 and d2 are put on top again with new parents.
    SyncResult r = sync(desktop_);
    ASSERT_EQ(r.branches.size(), 1u);
    EXPECT_EQ(r.branches[0].kind, Kind::replayed);
    EXPECT_EQ(r.branches[0].theirs, 2u);
    EXPECT_EQ(r.branches[0].ours, 2u);
    EXPECT_TRUE(r.pushed);
    EXPECT_EQ(describe(r.branches[0], r.pushed),
              "master: 2 notes from origin, 2 of this journal's replayed on top, pushed");
    EXPECT_EQ(rev(remote(), "master"), rev(repo(desktop_), "master"));

    // Recorded on top of l2 while origin already has d1 and d2 there, so the laptop now has to
    // take two notes and replay one.
    record(laptop_, "l3");
    r = sync(laptop_);
    ASSERT_EQ(r.branches.size(), 1u);
    EXPECT_EQ(describe(r.branches[0], r.pushed),
              "master: 2 notes from origin, 1 of this journal's replayed on top, pushed");

    // The desktop has nothing of its own left to replay: its branch just moves on to l3, and there
    // is nothing to push.
    r = sync(desktop_);
    ASSERT_EQ(r.branches.size(), 1u);
    EXPECT_EQ(r.branches[0].kind, Kind::taken);
    EXPECT_FALSE(r.pushed);
    EXPECT_EQ(describe(r.branches[0], r.pushed), "master: 1 note from origin");

    // With all three sides equal, a further sync must do nothing and have nothing to tell.
    for (const Machine* at : {&laptop_, &desktop_}) {
        r = sync(*at);
        ASSERT_EQ(r.branches.size(), 1u);
        EXPECT_EQ(r.branches[0].kind, Kind::equal);
        EXPECT_EQ(describe(r.branches[0], r.pushed), std::nullopt);
        EXPECT_FALSE(r.pushed);
    }

    // git log starts with the newest, so read this from the end: the laptop's first two notes, the
    // desktop's two, then l3.
    const std::string order = "l3\nd2\nd1\nl2\nl1\n";
    for (const fs::path& side : {repo(laptop_), repo(desktop_), remote()}) {
        EXPECT_EQ(git(side, "log --format=%s master"), order) << side;
        // Lists only commits with two or more parents, so empty output means a straight line.
        EXPECT_EQ(git(side, "rev-list --min-parents=2 master"), "") << "no merge in " << side;
        // sort -u folds equal ids together: a single line means that all five commits have the
        // same tree, as a note adds no files.
        EXPECT_EQ(git(side, "log --format=%T master | sort -u"),
                  "4b825dc642cb6eb9a060e54bf8d69288fbee4904\n");
        expect_fsck_clean(side);
    }
    for (const Machine* at : {&laptop_, &desktop_}) {
        EXPECT_FALSE(fs::exists(repo(*at) / ".git" / "logs")) << "no reflog";
        EXPECT_FALSE(fs::exists(repo(*at) / ".git" / "FETCH_HEAD"));
    }
    // The desktop's two notes, replayed: byte for byte apart from the parent,
    // so the author and committer lines keep their time and -0330 offset.
    auto joined = notes_without_parents(remote());
    // Oldest first: l1, l2, d1, d2, l3. The desktop's notes are therefore at 2 and 3, and the
    // laptop's l3 is at 4.
    ASSERT_EQ(joined.size(), 5u);
    EXPECT_EQ(std::vector(joined.begin() + 2, joined.begin() + 4), desktop_notes);
    EXPECT_NE(desktop_notes[0].find("ann <ann@desktop> "), std::string::npos);
    // Running the offset on into the next line ties it to the author line, not to the committer's.
    EXPECT_NE(desktop_notes[0].find(" -0330\ncommitter ann <ann@desktop> "), std::string::npos);
    EXPECT_NE(joined[4].find(" +0500\ncommitter ann <ann@laptop> "), std::string::npos);

    // The page, read from either journal, lists every note of both machines.
    for (Machine* at : {&laptop_, &desktop_}) {
        auto [notes, read_err] = getMessages(at->m);
        ASSERT_FALSE(read_err) << read_err->text;
        std::vector<std::string> messages;
        for (const gitMessage& n : notes) messages.push_back(n.Message);
        EXPECT_EQ(messages,
                  (std::vector<std::string>{"l3", "d2\n\nwith *more* lines\n", "d1", "l2", "l1"}));
        // The page is built from the notes stored in the model, so they have to be put there
        // first.
        at->m.gitMessages = notes;
        auto page = generateHtml(at->m);
        ASSERT_TRUE(page) << page.error().text;
        // The last text shows that the asterisks of d2 were rendered as emphasis and not copied.
        for (const char* text : {"l1", "l2", "l3", "d1", "<em>more</em>"})
            EXPECT_NE(page->find(text), std::string::npos) << text;
    }
}

// Only the journal's branches are joined: one only the journal has is
// pushed, one it is ahead on is pushed, one that is equal stays, and one that
// only origin has stays on origin. A journal with no branch yet takes HEAD's.
TEST_F(Sync, OnlyTheJournalsBranchesAreJoined) {
    start(laptop_, "l1", remote().string());
    git(repo(laptop_), "branch same");
    git(repo(laptop_), "branch theirs/only");
    ASSERT_FALSE(remotePush(laptop_.m, settings_));
    start(desktop_, "d1", remote().string());
    ASSERT_EQ(sync(desktop_).branches.size(), 1u);
    git(repo(desktop_), "branch same master~1");
    git(repo(desktop_), "branch mine");
    record(desktop_, "d2");
    git(remote(), "tag v1 master");

    SyncResult r = sync(desktop_);
    std::map<std::string, std::optional<std::string>> lines;
    for (const BranchSync& b : r.branches) lines[b.name] = describe(b, r.pushed);
    const std::map<std::string, std::optional<std::string>> expected = {
        {"refs/heads/master", "master: 1 note for origin, pushed"},
        {"refs/heads/mine", "mine: new to origin, pushed"},
        {"refs/heads/same", std::nullopt},
    };
    EXPECT_EQ(lines, expected);
    for (const char* b : {"master", "mine", "same"})
        EXPECT_EQ(rev(remote(), b), rev(repo(desktop_), b)) << b;
    EXPECT_EQ(rev(repo(desktop_), "theirs/only"), "");
    EXPECT_EQ(git(repo(desktop_), "for-each-ref --format='%(refname)'"),
              "refs/heads/master\nrefs/heads/mine\nrefs/heads/same\n");
    EXPECT_EQ(git(repo(desktop_), "tag"), "") << "tags are not fetched";

    // A journal made with git init, HEAD on a master that has no commit.
    const fs::path fresh = path("fresh");
    testsupport::sh("git init -q " + fresh.string());
    git(fresh, "config remote.origin.url " + remote().string());
    r = syncJournal(fresh.string(), options());
    ASSERT_FALSE(r.err) << r.err->text;
    ASSERT_EQ(r.branches.size(), 1u);
    EXPECT_EQ(describe(r.branches[0], r.pushed), "master: created with 3 notes from origin");
    EXPECT_EQ(git(fresh, "log --format=%s"), "d2\nd1\nl1\n");
    EXPECT_EQ(git(fresh, "for-each-ref --format='%(refname)'"), "refs/heads/master\n");
}

// An origin whose new commits are not notes is refused before any branch
// moves, and nothing is pushed.
TEST_F(Sync, OriginThatIsNotAJournalChangesNothing) {
    struct Case {
        const char* name;
        const char* make;  // shell commands run in a clone of origin, then pushed
        const char* cause;
    };
    const Case cases[] = {
        {"files", "echo x > f && git add f && git commit -qm files && git push -q origin master",
         "records files, not a note"},
        {"files in a merge",
         "git checkout -q -b side HEAD~0 && echo x > f && git add f && git commit -qm s && "
         "git checkout -q master && git commit -q --allow-empty -m m && "
         "git merge -q --no-edit side && git push -q origin master",
         "records files, not a note"},
        {"a blob",
         "echo $(echo x | git -C ../remote.git hash-object -w --stdin) > "
         "../remote.git/refs/heads/master && "
         "git push -q origin HEAD:refs/heads/other",
         "refs/heads/master holds a blob, not a note"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        Machine at = desktop_;
        at.m.gitDir = (dir.path() / "journal").string();
        const fs::path bare = testsupport::make_bare_repo(dir.path() / "remote.git");
        start(at, "mine", bare.string());
        ASSERT_FALSE(remotePush(at.m, settings_));
        const fs::path other = dir.path() / "other";
        testsupport::sh("git clone -q " + bare.string() + " " + other.string() + " && cd " +
                        other.string() + " && git config user.name o && git config user.email o@x" +
                        " && " + c.make);
        const std::string theirs = rev(bare, "master");
        record(at, "second");
        const std::string before = rev(repo(at), "master");

        SyncResult r = syncJournal(at.m.gitDir, options());
        ASSERT_TRUE(r.err);
        EXPECT_TRUE(r.err->text.starts_with("syncJournal: origin is not a journal: "))
            << r.err->text;
        EXPECT_TRUE(r.err->text.ends_with(c.cause)) << r.err->text;
        EXPECT_TRUE(r.branches.empty());
        EXPECT_TRUE(r.taken.empty());
        // What was downloaded for the check is gone with the refusal.
        EXPECT_EQ(testsupport::sh("cd " + at.m.gitDir +
                                  "/.git && ls objects/pack; ls -d fenwo-sync-* 2>/dev/null; true"),
                  "");
        EXPECT_EQ(rev(repo(at), "master"), before);
        EXPECT_EQ(rev(bare, "master"), theirs);
    }
}

// The states `git pull` leaves a journal in, made with git itself as a user
// would make them. Each ends with every note on master and HEAD on master.
class SyncAfterGit : public Sync {
  protected:
    // Origin holds l1 and l2 from the laptop; the desktop's journal is a
    // clone of origin taken after l1 (which sets the usual fetch refspec),
    // with d1 of its own, not pushed.
    void SetUp() override {
        start(laptop_, "l1", remote().string());
        ASSERT_FALSE(remotePush(laptop_.m, settings_));
        testsupport::sh("git clone -q " + remote().string() + " " + repo(desktop_).string());
        record(desktop_, "d1");
        record(laptop_, "l2");
        ASSERT_FALSE(remotePush(laptop_.m, settings_));
    }
    // git run in the desktop's journal with no committer identity anywhere,
    // as on a machine where only fenwo has ever recorded.
    testsupport::Result anonymous_git(const std::string& args) {
        return testsupport::run(
            {"/bin/sh", "-c",
             "cd '" + repo(desktop_).string() + "' && git -c user.useConfigOnly=true " + args},
            std::map<std::string, std::string>{{"PATH", ::getenv("PATH")},
                                               {"HOME", path("home").string()},
                                               {"GIT_CONFIG_NOSYSTEM", "1"}});
    }
    SyncResult refused(const std::string& ending) {
        SyncResult r = syncJournal(desktop_.m.gitDir, options());
        EXPECT_NE(r.err.value_or(Error{""}).text.find(ending), std::string::npos)
            << r.err.value_or(Error{"no error"}).text;
        EXPECT_TRUE(r.branches.empty());
        return r;
    }
    void expect_on_master(const std::string& log) {
        EXPECT_EQ(git(repo(desktop_), "symbolic-ref HEAD"), "refs/heads/master\n");
        EXPECT_EQ(git(repo(desktop_), "log --format=%s master"), log);
        EXPECT_EQ(git(remote(), "log --format=%s master"), log);
        EXPECT_EQ(git(repo(desktop_), "status --porcelain=v2 --branch | head -1"),
                  "# branch.oid " + rev(repo(desktop_), "master"));
        expect_fsck_clean(repo(desktop_));
    }
};

// `git pull --rebase` stops for want of an identity: refused with the
// command that ends the rebase and keeps every note, then joined.
TEST_F(SyncAfterGit, StoppedRebaseIsEndedByTheCommandGiven) {
    auto pulled = anonymous_git("pull -q --rebase origin master");
    ASSERT_NE(pulled.status, 0);
    ASSERT_NE(git(repo(desktop_), "status").find("interactive rebase in progress"),
              std::string::npos);
    const std::string dir = repo(desktop_).string();
    refused(
        "a rebase is in progress (git pull --rebase stops part way when git has no "
        "committer identity): `git -C " +
        dir + " rebase --abort` ends it");
    ASSERT_EQ(anonymous_git("rebase --abort").status, 0);
    SyncResult r = sync(desktop_);
    EXPECT_TRUE(r.pushed);
    EXPECT_EQ(r.repaired, "");
    expect_on_master("d1\nl2\nl1\n");
}

// The same, with a note recorded while HEAD was detached: --abort would drop
// it, so the command given is --quit, and the sync puts the note on master.
TEST_F(SyncAfterGit, NoteRecordedDuringAStoppedRebaseIsKept) {
    ASSERT_NE(anonymous_git("pull -q --rebase origin master").status, 0);
    record(desktop_, "d2 on the detached HEAD");
    const std::string dir = repo(desktop_).string();
    refused(
        "HEAD holds 1 note that no branch holds, which `git rebase --abort` would drop: `git -C " +
        dir + " rebase --quit && git -C " + dir + " cherry-pick --quit` ends it");
    ASSERT_EQ(anonymous_git("rebase --quit && git cherry-pick --quit").status, 0);
    SyncResult r = sync(desktop_);
    EXPECT_TRUE(r.repaired.starts_with("HEAD was detached at ")) << r.repaired;
    EXPECT_TRUE(
        r.repaired.ends_with(" with 1 note that no branch held: they are on master now, "
                             "and HEAD is on master again"))
        << r.repaired;
    expect_on_master("d2 on the detached HEAD\nd1\nl2\nl1\n");
}

// A plain detached HEAD (git checkout of a commit) with a note on it, and
// one without: put back on master by the sync itself, and said so.
TEST_F(SyncAfterGit, DetachedHeadIsPutBackOnMaster) {
    git(repo(desktop_), "checkout -q --detach");
    SyncResult r = sync(desktop_);
    EXPECT_TRUE(r.repaired.ends_with(", which master holds: HEAD is on master again"))
        << r.repaired;
    expect_on_master("d1\nl2\nl1\n");

    git(repo(desktop_), "checkout -q --detach");
    record(desktop_, "d2");
    record(desktop_, "d3");
    r = sync(desktop_);
    EXPECT_TRUE(
        r.repaired.ends_with(" with 2 notes that no branch held: they are on master "
                             "now, and HEAD is on master again"))
        << r.repaired;
    expect_on_master("d3\nd2\nd1\nl2\nl1\n");
}

// A merge stopped before its commit leaves MERGE_HEAD: refused until
// `git merge --abort`.
TEST_F(SyncAfterGit, MergeInProgressIsRefused) {
    git(repo(desktop_), "fetch -q origin");
    git(repo(desktop_),
        "-c user.name=ann -c user.email=ann@desktop merge -q --no-ff --no-commit "
        "origin/master");
    refused(
        "a merge is in progress (git pull --no-rebase or git merge stopped before its "
        "commit): `git -C " +
        repo(desktop_).string() + " merge --abort` ends it");
    ASSERT_EQ(anonymous_git("merge --abort").status, 0);
    sync(desktop_);
    expect_on_master("d1\nl2\nl1\n");
}

// `git pull --no-rebase` with an identity makes a merge with the empty tree,
// and its push sends it to origin: another machine takes it as history, says
// so, and replays its own notes on top. A merge of the journal's own that
// origin has not seen is left out of the replay.
TEST_F(SyncAfterGit, MergesAreHistory) {
    const std::string identity = "-c user.name=ann -c user.email=ann@desktop ";
    git(repo(desktop_), identity + "pull -q --no-rebase origin master");
    git(repo(desktop_), "push -q origin master");
    const std::string merge = rev(remote(), "master").substr(0, 12);
    record(laptop_, "l3");

    SyncResult r = sync(laptop_);
    ASSERT_EQ(r.merges.size(), 1u);
    EXPECT_EQ(r.merges[0].id, merge);
    EXPECT_TRUE(r.merges[0].subject.starts_with("Merge branch 'master' of "))
        << r.merges[0].subject;
    EXPECT_TRUE(r.taken.ends_with("  d1\n")) << r.taken;
    EXPECT_EQ(std::count(r.taken.begin(), r.taken.end(), '\n'), 1);
    ASSERT_EQ(r.branches.size(), 1u);
    EXPECT_EQ(describe(r.branches[0], r.pushed),
              "master: 2 notes from origin, 1 of this journal's replayed on top, pushed");
    EXPECT_EQ(rev(remote(), "master"), rev(repo(laptop_), "master"));
    EXPECT_EQ(git(remote(), "log --format=%s -1 master"), "l3\n");
    auto [notes, err] = getMessages(laptop_.m);
    ASSERT_FALSE(err);
    EXPECT_EQ(notes.size(), 5u) << "l3, the merge, d1, l2, l1";
    expect_fsck_clean(repo(laptop_));

    // The desktop merges again without pushing, while the laptop goes on.
    record(desktop_, "d2");
    git(repo(desktop_), identity + "pull -q --no-rebase origin master");
    record(laptop_, "l4");
    ASSERT_FALSE(remotePush(laptop_.m, settings_));
    r = sync(desktop_);
    ASSERT_EQ(r.branches.size(), 1u);
    EXPECT_EQ(r.branches[0].merges_left_out, 1u);
    EXPECT_EQ(describe(r.branches[0], r.pushed),
              "master: 1 note from origin, 1 of this journal's replayed on top (1 merge of this "
              "journal's left out: the notes it joined are in the line), pushed");
    EXPECT_EQ(git(remote(), "log --format=%s -2 master"), "d2\nl4\n");
    EXPECT_EQ(git(remote(), "rev-list --count --merges master"), "1\n");
}

// A hostile origin's packs, sent as they are: each is refused within its
// bound while it arrives or once it is in, before anything of it is kept,
// and the journal is left as it was, with no pack and no download aside.
TEST_F(Sync, HostileOriginIsRefusedWithinTheBoundsAndLeavesNothing) {
    struct Case {
        const char* kind;
        std::size_t size;
        FetchLimits limits;
        const char* cause;
    };
    const Case cases[] = {
        {"note",
         200'000,
         {.objects = 1000, .bytes = 1 << 20, .note = 100'000},
         "an object of 200126 bytes, far larger than any note"},
        {"objects",
         5000,
         {.objects = 1000, .bytes = 1 << 20, .note = 100'000},
         "it sends 5002 objects, more than 1000 (a journal with that many notes to take is "
         "cloned: git clone URL)"},
        {"objects",
         20'000,
         {.objects = 100'000, .bytes = 64 << 10, .note = 100'000},
         "it sends more than 65536 bytes"},
        {"delta",
         1 << 20,
         {.objects = 1000, .bytes = 1 << 20, .note = 100'000},
         "a delta to an object of 1048576 bytes, far larger than any note"},
    };
    record(laptop_, "mine");
    const fs::path git_dir = repo(laptop_) / ".git";
    const std::string before = rev(repo(laptop_), "master");
    // What a run cut short in its download left an hour ago goes; what
    // another run is downloading now stays.
    const fs::path abandoned = git_dir / "fenwo-sync-incoming-old" / "pack";
    const fs::path running = git_dir / "fenwo-sync-incoming-now" / "pack";
    for (const fs::path& d : {abandoned, running}) {
        fs::create_directories(d);
        testsupport::write_file(d / "pack_git2_1", "PACK");
    }
    const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const fs::path& p : {abandoned / "pack_git2_1", abandoned, abandoned.parent_path()})
        fs::last_write_time(p, hour_ago);
    auto litter = [&] {
        return testsupport::sh("cd '" + git_dir.string() +
                               "' && ls objects/pack; ls -d fenwo-sync-* 2>/dev/null; true");
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.size));
        testsupport::TempDir served;
        testsupport::make_pack(c.kind, c.size, served.path());
        GitServer server(GitServer::Kind::pack, served.path());
        git(repo(laptop_), "config remote.origin.url " + server.url("journal.git"));
        SyncOptions o = options();
        o.limits = c.limits;
        SyncResult r = syncJournal(laptop_.m.gitDir, o);
        ASSERT_TRUE(r.err);
        EXPECT_EQ(r.err->text, std::string("syncJournal: origin is not a journal: ") + c.cause);
        EXPECT_TRUE(r.branches.empty());
        EXPECT_EQ(rev(repo(laptop_), "master"), before);
        if (first) {
            EXPECT_FALSE(fs::exists(abandoned.parent_path()));
            EXPECT_EQ(litter(), "fenwo-sync-incoming-now\n");
            fs::remove_all(running.parent_path());
            first = false;
        }
        EXPECT_EQ(litter(), "");
    }

    // Within the bounds, the same server's note is taken.
    testsupport::TempDir served;
    testsupport::make_pack("note", 2000, served.path());
    GitServer server(GitServer::Kind::pack, served.path());
    git(repo(laptop_), "config remote.origin.url " + server.url("journal.git"));
    git(repo(laptop_), "branch -m master other");
    git(repo(laptop_), "symbolic-ref HEAD refs/heads/master");
    git(repo(laptop_), "branch -D other");
    SyncOptions o = options();
    o.limits.note = 100'000;
    SyncResult r = syncJournal(laptop_.m.gitDir, o);
    ASSERT_FALSE(r.err) << r.err->text;
    // Its first 60 characters, and a mark that it goes on.
    EXPECT_EQ(r.taken, "  2023-11-14  " +
                           std::string("abcdefghijklmnopqrstuvwxyz")
                               .append("abcdefghijklmnopqrstuvwxyz")
                               .append("abcdefgh") +
                           "...\n");
    EXPECT_NE(litter().find(".pack\n"), std::string::npos) << litter();
    EXPECT_EQ(litter().find("fenwo-sync-"), std::string::npos) << litter();
    expect_fsck_clean(repo(laptop_));
}

TEST_F(Sync, FailuresSayWhatIsMissing) {
    record(laptop_, "l1");
    SyncResult r = syncJournal(laptop_.m.gitDir, options());
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->text, "syncJournal: the journal has no remote origin (git -C " +
                               laptop_.m.gitDir + " remote add origin URL sets one)");

    r = syncJournal(path("nowhere").string(), options());
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->text, "syncJournal: there is no journal at " + path("nowhere").string() +
                               " yet: record a first note with fenwo, or clone origin there (git "
                               "clone URL " +
                               path("nowhere").string() + ")");
    EXPECT_FALSE(fs::exists(path("nowhere")));

    git(repo(laptop_), "config remote.origin.url " + path("missing.git").string());
    r = syncJournal(laptop_.m.gitDir, options());
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err->text.starts_with("syncJournal: unable to fetch from origin: "))
        << r.err->text;
}

// The branch moves under git's lock: while another program holds it, the
// sync fails and leaves the branch, origin and the lock as they were.
TEST_F(Sync, HeldLockLeavesTheBranchAlone) {
    start(laptop_, "l1", remote().string());
    ASSERT_FALSE(remotePush(laptop_.m, settings_));
    start(desktop_, "d1", remote().string());
    const std::string before = rev(repo(desktop_), "master");
    const fs::path lock = repo(desktop_) / ".git" / "refs" / "heads" / "master.lock";
    testsupport::write_file(lock, "");

    SyncResult r = syncJournal(desktop_.m.gitDir, options());
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err->text.starts_with("syncJournal: unable to update refs/heads/master: "))
        << r.err->text;
    EXPECT_NE(r.err->text.find("master.lock exists"), std::string::npos) << r.err->text;
    EXPECT_EQ(rev(repo(desktop_), "master"), before);
    EXPECT_EQ(git(remote(), "log --format=%s master"), "l1\n");
    EXPECT_TRUE(fs::exists(lock));

    fs::remove(lock);
    EXPECT_TRUE(sync(desktop_).pushed);
    EXPECT_EQ(git(remote(), "log --format=%s master"), "d1\nl1\n");
}

// A note recorded while the sync waits for the branch's lock is not lost:
// the sync finds the branch moved and replays that note as well.
TEST_F(Sync, NoteRecordedWhileTheSyncWaitsForTheLockIsReplayedToo) {
    start(laptop_, "l1", remote().string());
    ASSERT_FALSE(remotePush(laptop_.m, settings_));
    start(desktop_, "d1", remote().string());
    const fs::path git_dir = repo(desktop_) / ".git";
    auto loose_objects = [&] {
        size_t n = 0;
        for (const auto& entry : fs::recursive_directory_iterator(git_dir / "objects"))
            n += entry.is_regular_file() &&
                 entry.path().parent_path().filename().string().size() == 2;
        return n;
    };
    const size_t before = loose_objects();
    // Another run is recording: it holds the lock.
    const fs::path lock = git_dir / "refs" / "heads" / "master.lock";
    testsupport::write_file(lock, "");
    SyncResult r;
    std::thread syncing([&] { r = syncJournal(desktop_.m.gitDir, options()); });
    // The replayed d1 is stored before the lock is taken.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (loose_objects() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool replayed_first = loose_objects() > before;
    if (replayed_first) {
        const std::string note = git(repo(desktop_),
                                     "-c user.name=ann -c user.email=ann@desktop commit-tree "
                                     "4b825dc642cb6eb9a060e54bf8d69288fbee4904 -p master -m d2");
        testsupport::write_file(git_dir / "refs" / "heads" / "master", note);
    }
    fs::remove(lock);
    syncing.join();
    ASSERT_TRUE(replayed_first) << "the sync stored no replayed note";

    ASSERT_FALSE(r.err) << r.err->text;
    ASSERT_EQ(r.branches.size(), 1u);
    EXPECT_EQ(r.branches[0].ours, 2u);
    for (const fs::path& side : {repo(desktop_), remote()})
        EXPECT_EQ(git(side, "log --format=%s master"), "d2\nd1\nl1\n") << side;
    expect_fsck_clean(repo(desktop_));
}

// The same join over a server: the fetch and the push speak to git daemon or
// to git http-backend, whose requests carry the URL's credentials.
class SyncOverServer : public Sync, public testing::WithParamInterface<GitServer::Kind> {};

TEST_P(SyncOverServer, JoinsThroughTheServer) {
    // Serves the directory that holds remote.git, so the checks made on disk look at the
    // repository the server hands out.
    GitServer server(GetParam(), dir_.path());
    const bool http = GetParam() == GitServer::Kind::http;
    const std::string url = server.url("remote.git", http ? "ann:s3cret" : "");
    start(laptop_, "l1", url);
    ASSERT_FALSE(remotePush(laptop_.m, settings_));
    start(desktop_, "d1", url);
    record(desktop_, "d2");
    // A tag on origin must not be reported as a branch; the count below stays at one.
    git(remote(), "tag v1 master");

    SyncResult r = sync(desktop_);
    ASSERT_EQ(r.branches.size(), 1u);
    EXPECT_EQ(describe(r.branches[0], r.pushed),
              "master: 1 note from origin, 2 of this journal's replayed on top, pushed");
    EXPECT_EQ(git(remote(), "log --format=%s master"), "d2\nd1\nl1\n");
    // The laptop has recorded nothing since its push, so it simply takes d1 and d2.
    r = sync(laptop_);
    EXPECT_EQ(describe(r.branches[0], r.pushed), "master: 2 notes from origin");
    EXPECT_EQ(rev(repo(laptop_), "master"), rev(remote(), "master"));
    expect_fsck_clean(remote());

    if (http) {
        // "ann:s3cret" in base64, on every request of the fetch.
        bool fetched = false;
        for (const std::string& line : server.requests()) {
            EXPECT_TRUE(line.ends_with(" Basic YW5uOnMzY3JldA==")) << line;
            fetched |= line.starts_with("POST /remote.git/git-upload-pack ");
        }
        // Without this, the loop above would also pass on an empty list or on one with no fetch in
        // it.
        EXPECT_TRUE(fetched);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, SyncOverServer,
                         testing::Values(GitServer::Kind::daemon, GitServer::Kind::http),
                         [](const auto& info) {
                             // Names the instances by server, as in
                             // Servers/SyncOverServer.JoinsThroughTheServer/http.
                             return info.param == GitServer::Kind::http ? "http" : "daemon";
                         });

// A server behind basic authentication says, through the fetch, whether it
// refused the URL's credentials or asks for some; the password never shows.
TEST_F(Sync, RefusedCredentialsSaySo) {
    GitServer server(GitServer::Kind::http_basic, dir_.path());
    start(laptop_, "l1", server.url("remote.git", "ann:wrong"));
    SyncResult r = syncJournal(laptop_.m.gitDir, options());
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->text, "syncJournal: unable to fetch from origin: authentication failed for '" +
                               server.url("remote.git") +
                               "': the server refused the user and password in origin's URL");
}

// Over SSH the fetch follows the push's rules: the agent's keys, the known
// hosts under HOME, git-upload-pack and the path as one quoted argument.
class SyncSsh : public Sync {
  protected:
    SyncSsh() {
        ::unsetenv("SSH_KNOWN_HOSTS");
        ::setenv("SSH_AUTH_SOCK", agent_.socket().c_str(), 1);
        // Started here and not as a plain member, since its options need a key that the agent
        // makes first. That key is the only one allowed to log in, and each command the server is
        // asked to run goes to the "commands" file.
        sshd_.emplace(testsupport::SshdOptions{
            .authorized_keys = {agent_.add_key("ed25519")},
            .config = {testsupport::record_commands(path("record.sh"), path("commands"))}});
        // Together with the next setting, keeps the machine's own known hosts and ssh
        // configuration from influencing the result.
        settings_.system_known_hosts = path("no-system-known-hosts").string();
        settings_.ssh_config = [](const std::string&, const std::string&) { return std::string(); };
        fs::create_directories(path("home") / ".ssh");
    }
    // The remote's path is absolute, so its leading slash follows the port directly.
    std::string url() const {
        return "ssh://" + sshd_->user() + "@127.0.0.1:" + std::to_string(sshd_->port()) +
               remote().string();
    }
    // The file appears with the first recorded command; until then the answer is empty.
    std::string commands() const {
        return fs::exists(path("commands")) ? testsupport::read_file(path("commands")) : "";
    }

    // Declared before sshd_, so the agent is there when the server's options are built and goes
    // away after the server.
    testsupport::SshAgent agent_;
    std::optional<testsupport::Sshd> sshd_;
};

TEST_F(SyncSsh, FetchesAndPushesWithTheAgentAndKnownHosts) {
    testsupport::write_file(path("home") / ".ssh" / "known_hosts", sshd_->known_hosts());
    // The laptop uses the plain path, so its push leaves no line among the server's commands.
    start(laptop_, "l1", remote().string());
    ASSERT_FALSE(remotePush(laptop_.m, settings_));
    start(desktop_, "d1", url());

    SyncResult r = sync(desktop_);
    ASSERT_EQ(r.branches.size(), 1u);
    EXPECT_EQ(describe(r.branches[0], r.pushed),
              "master: 1 note from origin, 1 of this journal's replayed on top, pushed");
    EXPECT_EQ(git(remote(), "log --format=%s master"), "d1\nl1\n");
    const std::string quoted = " '" + remote().string() + "'\n";
    // One line per command, in order: the fetch comes first, then the push.
    EXPECT_EQ(commands(), "git-upload-pack" + quoted + "git-receive-pack" + quoted);
}

TEST_F(SyncSsh, UnknownHostKeyStopsTheFetchBeforeAnyCommand) {
    fs::create_directories(path("keys"));
    auto key = testsupport::make_key(path("keys"), "ed25519");
    testsupport::write_file(path("home") / ".ssh" / "known_hosts",
                            sshd_->known_hosts_name() + " " +
                                key.public_line.substr(0, key.public_line.rfind(' ')) + "\n");
    start(laptop_, "l1", remote().string());
    ASSERT_FALSE(remotePush(laptop_.m, settings_));
    start(desktop_, "d1", url());
    const std::string before = rev(repo(desktop_), "master");

    SyncResult r = syncJournal(desktop_.m.gitDir, options());
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err->text.starts_with("syncJournal: unable to fetch from origin: "))
        << r.err->text;
    EXPECT_EQ(commands(), "") << "no command ran on the server";
    EXPECT_EQ(rev(repo(desktop_), "master"), before);
    EXPECT_EQ(git(remote(), "log --format=%s master"), "l1\n");
}

}  // namespace
