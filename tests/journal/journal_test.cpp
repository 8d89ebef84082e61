// The journal as the git CLI sees it: what a recording leaves on disk, and
// what reading returns for histories made by git itself.
#include "journal.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "gitrepo.h"
#include "journal_fixture.h"
#include "posix/posix.h"
#include "support.h"

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::sh;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Records notes with saveMessage and inspects the result with the git CLI and plain file reads,
// then goes the other way and has getMessages read histories that git built. The fixture gives a
// test its own temporary home and a model pointing into it. Whatever would disturb the test
// process, such as a changed user, working directory or mount, or a call that may block or be
// killed, runs in a forked child. What such a child changes in memory is lost to the parent;
// files, an exit status or text sent through a pipe are what comes back.
constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

class Journal : public ::testing::Test {
  protected:
    void SetUp() override { m = journaltest::ann_at_box(home); }

    std::optional<Error> save(const std::string& message) {
        m.message = message;
        return saveMessage(m);
    }
    std::string git(const std::string& args) { return sh("git -C '" + m.gitDir + "' " + args); }
    std::string git_dir() const { return m.gitDir + "/.git"; }

    TempDir home;
    model m;
};

// Directories get a trailing slash, so empty ones are seen and a directory cannot pass for a file
// of the same name.
std::set<std::string> tree_of(const fs::path& root) {
    std::set<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        entries.insert(e.is_directory() ? rel + "/" : rel);
    }
    return entries;
}

// An id "4b825d..." gives "objects/4b/825d...", relative to the git directory.
std::string object_path(const std::string& id) {
    return "objects/" + id.substr(0, 2) + "/" + id.substr(2);
}

// Success becomes the empty string, which lets a child send its result through a pipe as plain
// text.
std::string text_of(const std::optional<Error>& e) {
    return e ? e->text : "";
}

// A forked child that runs `body` and hands back what it returned. An alarm
// ends it after `timeout` seconds, so a call that blocks fails the test
// rather than hanging it.
class Child {
  public:
    // The body runs inside the constructor's fork, on a copy of the parent's memory, so changes it
    // makes to captured variables are not seen by the test.
    explicit Child(const std::function<std::string()>& body, unsigned timeout = 30) {
        auto pipe = posix::make_pipe();
        if (!pipe) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // The alarm's default action kills the process, so wait() reports a blocked body as
            // ended by a signal.
            alarm(timeout);
            pipe->read.reset();
            posix::write_all(pipe->write.get(), body());
            // Leaves without running destructors or exit handlers; the child's copy of the fixture
            // would otherwise delete the temporary home that the parent still uses.
            _exit(0);
        }
        // Just the read end is kept. The parent's write end closes when the local pipe goes out of
        // scope, without which wait() would not see the end of the data.
        out_ = std::move(pipe->read);
    }

    // What the body returned, or how the child ended without returning.
    std::string wait() {
        // Reads up to the end of the data before waiting for the process: the other way round, a
        // child with more output than the pipe holds would block while the parent waits for it.
        // Call it once, as it reaps the child.
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(out_.get(), buf, sizeof buf)) > 0) out.append(buf, size_t(n));
        int status = 0;
        waitpid(pid_, &status, 0);
        // A death by signal takes precedence over any text that had already arrived.
        if (WIFSIGNALED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
        return out;
    }

  private:
    pid_t pid_ = -1;
    posix::UniqueFd out_;
};

constexpr uid_t kNobody = 65534;
bool is_root() {
    return geteuid() == 0;
}

// Records m.message in a child while `dir` has `mode`. Permission bits do not
// stop root, so as root the journal under `home` is handed to nobody, who
// records, and taken back afterwards. "skip: ..." when that user cannot be had.
std::string save_with_mode(const model& m, const fs::path& home, const fs::path& dir,
                           fs::perms mode) {
    // Does nothing unless root, since an ordinary user is stopped by the mode bits anyway and
    // could not give files away.
    auto chown_home = [&](uid_t uid, gid_t gid) {
        if (is_root())
            sh("chown -R " + std::to_string(uid) + ":" + std::to_string(gid) + " '" +
               home.string() + "'");
    };
    fs::permissions(dir, mode);
    chown_home(kNobody, kNobody);
    std::string out = Child([&]() -> std::string {
                          // Groups go first and the user id last: after setuid the process would
                          // no longer have the right to change the other two.
                          if (is_root() && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 ||
                                            setuid(kNobody) != 0))
                              return std::string("skip: cannot become an unprivileged user: ") +
                                     std::strerror(errno);
                          return text_of(saveMessage(m));
                      }).wait();
    // Ownership goes back before the test runs git again, because current git refuses a repository
    // that belongs to another user.
    chown_home(geteuid(), getegid());
    // Restores access so that the test can go on recording and the temporary home can be removed.
    fs::permissions(dir, fs::perms(0755));
    return out;
}

TEST_F(Journal, FirstRecordingCreatesExactlyTheJournalLayout) {
    ASSERT_EQ(save("hello"), std::nullopt);

    std::string commit = git("rev-parse HEAD");
    // Drops the newline of rev-parse, as the id becomes part of paths below.
    commit.pop_back();
    // The comparison is exact, so a leftover lock or temporary file, an index or a logs directory
    // fails the test as surely as a missing entry does. Should the commit's id also begin with 4b,
    // the set merges the two directory entries.
    std::set<std::string> expected = {
        ".git/",
        ".git/HEAD",
        ".git/config",
        ".git/objects/",
        ".git/objects/info/",
        ".git/objects/pack/",
        ".git/refs/",
        ".git/refs/heads/",
        ".git/refs/heads/master",
        ".git/refs/tags/",
        ".git/objects/4b/",
        ".git/" + object_path(kEmptyTree),
        ".git/objects/" + commit.substr(0, 2) + "/",
        ".git/" + object_path(commit),
    };
    EXPECT_EQ(tree_of(m.gitDir), expected);
    EXPECT_EQ(read_file(git_dir() + "/HEAD"), "ref: refs/heads/master\n");
    EXPECT_EQ(read_file(git_dir() + "/config"), "[core]\n\tbare = false\n");
    EXPECT_EQ(read_file(git_dir() + "/refs/heads/master"), commit + "\n");

    sh("git -C '" + m.gitDir + "' fsck --strict --no-dangling");
    std::string raw = git("cat-file commit HEAD");
    // Cuts out the author line without its newline; substr(7) below drops "author ", leaving name,
    // address and time, which the committer line must repeat exactly.
    std::string author =
        raw.substr(raw.find("author "), raw.find('\n', raw.find("author ")) - raw.find("author "));
    EXPECT_EQ(raw.find("parent "), std::string::npos);
    EXPECT_TRUE(raw.starts_with(std::string("tree ") + kEmptyTree + "\nauthor ann <ann@box> "))
        << raw;
    EXPECT_NE(raw.find("\ncommitter " + author.substr(7) + "\n\nhello"), std::string::npos) << raw;
    EXPECT_TRUE(raw.ends_with("\n\nhello")) << raw;  // no line end appended
}

TEST_F(Journal, LaterRecordingsChainOnTheBranchAndReadBackNewestFirst) {
    ASSERT_EQ(save("hello"), std::nullopt);
    std::string first = git("rev-parse HEAD");
    ASSERT_EQ(save("hello"), std::nullopt);  // the same text twice is two notes
    ASSERT_EQ(save(""), std::nullopt);       // an empty note is a note
    ASSERT_EQ(save("two\nlines\r\nkept\n"), std::nullopt);

    EXPECT_EQ(read_file(git_dir() + "/HEAD"), "ref: refs/heads/master\n");
    EXPECT_EQ(read_file(git_dir() + "/config"), "[core]\n\tbare = false\n");
    EXPECT_EQ(git("rev-list --count HEAD"), "4\n");
    // Three steps back from the tip is the first note. With the two checks that follow, this makes
    // the history one straight line: a single root and no merges.
    EXPECT_EQ(git("rev-parse HEAD~3"), first);
    EXPECT_EQ(git("rev-list --max-parents=0 HEAD"), first);
    EXPECT_EQ(git("rev-list --min-parents=2 --count HEAD"), "0\n");
    sh("git -C '" + m.gitDir + "' fsck --strict --no-dangling");
    // Recording must work without an index and without a reflog, and leave neither behind.
    EXPECT_FALSE(fs::exists(git_dir() + "/index"));
    EXPECT_FALSE(fs::exists(git_dir() + "/logs"));

    m.message.clear();
    auto [notes, err] = getMessages(m);
    ASSERT_EQ(err, std::nullopt);
    ASSERT_EQ(notes.size(), 4u);
    std::string today = sh("date +%F");
    today.pop_back();
    // The note comes back byte for byte, with its carriage return and final newline.
    EXPECT_EQ(notes[0], (gitMessage{today, "two\nlines\r\nkept\n"}));
    EXPECT_EQ(notes[1].Message, "");
    EXPECT_EQ(notes[2].Message, "hello");
    EXPECT_EQ(notes[3].Message, "hello");
}

TEST_F(Journal, AuthorTimeCarriesTheLocalOffset) {
    const char* old = std::getenv("TZ");
    // Copied at once, because setenv may overwrite or free the string that getenv returned.
    std::string saved = old ? old : "";
    setenv("TZ", "TEST-1", 1);  // POSIX: one hour east of UTC
    tzset();
    auto err = save("tea");
    // The zone is put back before the result is asserted; a failing assertion returns from the
    // test and would leave the changed zone to those that run after it.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    ASSERT_EQ(err, std::nullopt);
    std::string raw = git("cat-file commit HEAD");
    EXPECT_NE(raw.find("> "), std::string::npos);
    EXPECT_NE(raw.find(" +0100\ncommitter "), std::string::npos) << raw;
}

TEST_F(Journal, ExistingDirectoryWithFilesGetsARepositoryAndNothingIsStaged) {
    fs::create_directories(m.gitDir);
    write_file(m.gitDir + "/notes.txt", "mine");
    ASSERT_EQ(save("hello"), std::nullopt);
    // notes.txt lies in the worktree but was not added, so the commit still has the empty tree.
    EXPECT_EQ(git("rev-parse HEAD^{tree}"), std::string(kEmptyTree) + "\n");
    EXPECT_EQ(read_file(m.gitDir + "/notes.txt"), "mine");
}

TEST_F(Journal, MissingDirectoriesAndObjectsAreRecreated) {
    ASSERT_EQ(save("one"), std::nullopt);
    for (const char* d : {"objects/info", "objects/pack", "refs/tags"})
        fs::remove_all(git_dir() + "/" + d);
    // The empty tree object, and its directory unless the first note's commit
    // shares it (one id in 256 begins as the tree's does).
    fs::remove(git_dir() + "/" + object_path(kEmptyTree));
    // Passing an error code makes remove report a directory that is not empty instead of throwing,
    // which is the case when the commit shares it.
    std::error_code not_empty;
    fs::remove(git_dir() + "/objects/4b", not_empty);
    auto two = save("two");
    ASSERT_FALSE(two) << two->text;
    for (const char* d : {"objects/info", "objects/pack", "refs/heads", "refs/tags"})
        EXPECT_TRUE(fs::is_directory(git_dir() + "/" + d)) << d;
    // Every note here points at this tree, so recording must write it again if it is gone, even
    // though an earlier note already had it.
    EXPECT_TRUE(fs::exists(git_dir() + "/" + object_path(kEmptyTree)));
    EXPECT_EQ(git("cat-file -t HEAD^{tree}"), "tree\n");
}

TEST_F(Journal, DotGitAsAFileFailsInitialisation) {
    fs::create_directories(m.gitDir);
    write_file(m.gitDir + "/.git", "gitdir: /elsewhere\n");
    auto err = save("hello");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->text.starts_with("saveMessage: unable to initialise repo: ")) << err->text;
    // The file is neither followed to the place it names nor overwritten.
    EXPECT_EQ(read_file(m.gitDir + "/.git"), "gitdir: /elsewhere\n");
}

TEST_F(Journal, StagedFilesBecomeTheTree) {
    ASSERT_EQ(save("one"), std::nullopt);
    write_file(m.gitDir + "/a.txt", "a\n");
    fs::create_directories(m.gitDir + "/dir");
    write_file(m.gitDir + "/dir/b.txt", "b\n");
    git("add a.txt dir/b.txt");
    // write-tree prints the id of the tree that the index describes, which is what the next note's
    // commit must carry.
    std::string staged = git("write-tree");
    ASSERT_EQ(save("two"), std::nullopt);
    EXPECT_EQ(git("rev-parse HEAD^{tree}"), staged);
    sh("git -C '" + m.gitDir + "' fsck --strict --no-dangling");
}

TEST_F(Journal, DetachedHeadMovesHeadItselfAndNoBranch) {
    ASSERT_EQ(save("one"), std::nullopt);
    ASSERT_EQ(save("two"), std::nullopt);
    std::string master = git("rev-parse master");
    // Detaches at "one", leaving master on "two", so a recording that wrongly moved the branch
    // would show.
    git("checkout -q --detach HEAD~1");
    std::string detached = git("rev-parse HEAD");
    ASSERT_EQ(save("three"), std::nullopt);
    EXPECT_EQ(git("rev-parse master"), master);
    EXPECT_EQ(git("rev-parse HEAD~1"), detached);
    std::string head = read_file(git_dir() + "/HEAD");
    EXPECT_EQ(head, git("rev-parse HEAD"));
    // Forty hex digits and a newline: HEAD still holds an id and has not become a reference to a
    // branch.
    EXPECT_EQ(head.size(), 41u);
}

TEST_F(Journal, StaleLockIsReportedWithWhatToDo) {
    ASSERT_EQ(save("one"), std::nullopt);
    std::string before = read_file(git_dir() + "/refs/heads/master");
    write_file(git_dir() + "/refs/heads/master.lock", "");
    auto err = save("two");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "saveMessage: unable to create commit: " + git_dir() +
                             "/refs/heads/master.lock exists: another program may be changing the "
                             "journal; if none is running, remove that file and try again");
    // The failed recording must not have moved the branch; once the lock is removed, the same note
    // goes through.
    EXPECT_EQ(read_file(git_dir() + "/refs/heads/master"), before);
    fs::remove(git_dir() + "/refs/heads/master.lock");
    EXPECT_EQ(save("two"), std::nullopt);
}

TEST_F(Journal, RecordingKilledAtAnyInstantLeavesNothingForTheUserToRemove) {
    // Each round a child records a note and is killed at a random instant of
    // its recording; then the next run records here. The figure: how often
    // that next run records without a manual step.
    ASSERT_EQ(save("first"), std::nullopt);
    // The child exits with 0 when the note was recorded and 1 when not. It sets the message in its
    // own copy of the model.
    auto record_in_child = [&](int round) {
        pid_t pid = fork();
        if (pid == 0) {
            m.message = "killed " + std::to_string(round);
            _exit(saveMessage(m) ? 1 : 0);
        }
        return pid;
    };
    // How long a recording takes here, fork included.
    std::vector<std::chrono::nanoseconds> took;
    // These recordings run undisturbed, and a status of 0 means that the child neither failed nor
    // was killed.
    for (int i = 0; i < 9; ++i) {
        const auto started = std::chrono::steady_clock::now();
        int status = 0;
        waitpid(record_in_child(-1 - i), &status, 0);
        ASSERT_EQ(status, 0);
        took.push_back(std::chrono::steady_clock::now() - started);
    }
    std::sort(took.begin(), took.end());
    // One and a half times the median: if that is 2 ms, kills fall between 0 and 3 ms, spread over
    // the whole recording with some after its end.
    const auto span = took[took.size() / 2] * 3 / 2;

    std::mt19937 random(std::random_device{}());
    constexpr int kRounds = 400;
    int left_a_lock = 0, recorded_next = 0;
    std::string expected_log;
    for (int round = 0; round < kRounds; ++round) {
        const pid_t pid = record_in_child(round);
        std::this_thread::sleep_for(std::chrono::nanoseconds(
            std::uniform_int_distribution<long long>(0, span.count())(random)));
        kill(pid, SIGKILL);
        // Reaping the child first makes sure it has ended before the locks are looked at.
        waitpid(pid, nullptr, 0);
        // Looked at before the next recording, which may take over a lock left behind and so
        // remove the trace.
        bool locked = false;
        for (const char* lock : {"refs/heads/master.lock", "HEAD.lock", "config.lock"})
            locked |= fs::exists(git_dir() + "/" + lock);
        left_a_lock += locked;
        const std::string note = "next " + std::to_string(round);
        if (auto e = save(note); !e) {
            ++recorded_next;
        } else {
            std::printf("round %d: %s\n", round, e->text.c_str());
            // What the user would do: remove the lock the message names.
            for (const char* lock : {"refs/heads/master.lock", "HEAD.lock", "config.lock"})
                fs::remove(git_dir() + "/" + lock);
            // With the locks gone the note has to go in, so even a round that needed the manual
            // step adds its line to the expected log.
            ASSERT_EQ(save(note), std::nullopt) << "round " << round;
        }
        // Put in front, because git log prints the newest first.
        expected_log = note + "\n" + expected_log;
    }
    std::printf(
        "the next run recorded without a manual step after %d of %d kills; %d kills left "
        "a lock behind (median recording %lld us)\n",
        recorded_next, kRounds, left_a_lock,
        static_cast<long long>(took[took.size() / 2].count() / 1000));
    // In whole numbers: of 400 rounds at least 396 must need no manual step, as 396 * 100 equals
    // 400 * 99.
    EXPECT_GE(recorded_next * 100, kRounds * 99);
    // At least 21 of the 400 kills must leave a lock, otherwise the figure above would say little
    // about recovering from one.
    EXPECT_GT(left_a_lock, kRounds / 20) << "too few kills fell while a lock was held";
    // Every note the runs after the kills recorded is there, in order, and
    // the journal is sound.
    std::string log = git("log --format=%s --grep=^next");
    EXPECT_EQ(log, expected_log);
    git("fsck --strict --no-dangling");
}

TEST_F(Journal, ALockThatALiveProcessHoldsIsLeftAlone) {
    ASSERT_EQ(save("one"), std::nullopt);
    const fs::path branch = git_dir() + "/refs/heads/master";
    const fs::path lock = branch.string() + ".lock";
    struct Case {
        const char* holder;
        bool ours;
        std::function<void()> take;  // runs in the holding child
    } cases[] = {
        {"another run of this program", true,
         [&] {
             // The lock object lives as long as the child is paused. SIGKILL runs no destructor,
             // so the lock file is still there once the holder is dead.
             gitrepo::LockFile held(branch);
             if (held.lock()) _exit(1);
             pause();
         }},
        // git opens its lock exclusively, and takes no flock.
        {"a plain process, as git holds it", false,
         [&] {
             posix::UniqueFd fd(open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
             if (!fd) _exit(1);
             pause();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.holder);
        pid_t pid = fork();
        if (pid == 0) {
            c.take();
            _exit(0);
        }
        // Waits up to a second (500 times 2 ms) for the child to create the lock file.
        for (int i = 0; i < 500 && !fs::exists(lock); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // The file can become visible before the holder has finished taking the lock, hence a
        // little more time.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        struct stat before {};
        ASSERT_EQ(stat(lock.c_str(), &before), 0);
        auto err = save("two");
        ASSERT_TRUE(err);
        EXPECT_EQ(err->text, "saveMessage: unable to create commit: " + lock.string() +
                                 " exists: another program may be changing the journal; if none "
                                 "is running, remove that file and try again");
        struct stat after {};
        EXPECT_EQ(stat(lock.c_str(), &after), 0);
        // The same inode shows that the file was left in place, not removed and created anew under
        // the same name.
        EXPECT_EQ(after.st_ino, before.st_ino);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        // Its holder gone, a lock of this program's is taken over; git's stays
        // for the user, as the message says.
        if (c.ours) {
            // Exactly the recording that failed while the holder lived; all that has changed is
            // that the process is gone.
            EXPECT_EQ(save("two"), std::nullopt);
        } else {
            EXPECT_TRUE(save("two"));
            fs::remove(lock);
        }
    }
}

TEST_F(Journal, LockHeldByAnotherRunIsWaitedForAndTheNoteGoesOnTopOfItsNote) {
    ASSERT_EQ(save("one"), std::nullopt);
    // Another run holds the branch's lock while it moves the branch to its note.
    const std::string branch = git_dir() + "/refs/heads/master";
    // commit-tree prints the id of a new commit on top of HEAD, which is just what a branch file
    // holds. Renaming the lock over the branch therefore moves the branch and releases the lock in
    // one step.
    write_file(branch + ".lock",
               git("commit-tree " + std::string(kEmptyTree) + " -p HEAD -m other"));
    // The recording below starts while the lock exists and has to outwait it. It must also read
    // the branch after that, or its parent would be "one" and "other" would be lost.
    std::thread other_run([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fs::rename(branch + ".lock", branch);
    });
    auto err = save("two");
    // Joined before the assertion, since returning from the test with the thread still joinable
    // would end the program.
    other_run.join();
    ASSERT_EQ(err, std::nullopt);
    EXPECT_EQ(git("log --format=%s"), "two\nother\none\n");
    sh("git -C '" + m.gitDir + "' fsck --strict");
}

TEST_F(Journal, TwoRunsRecordingAtOnceKeepBothNotes) {
    for (int trial = 0; trial < 100 && !HasFailure(); ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        model fresh = m;
        // A directory that does not exist yet, so the two runs race to create the repository as
        // well as to move the branch.
        fresh.gitDir = (home.path() / std::to_string(trial) / ".fenwo").string();
        // Both wait on the pipe and start recording when it closes.
        auto barrier = posix::make_pipe();
        ASSERT_TRUE(barrier);
        auto run = [&](const std::string& note) {
            return Child([&, note] {
                // A pipe reports its end when the last write end is closed. Each child must drop
                // the copy it inherited, or it would wait for itself.
                barrier->write.reset();
                char c;
                // Nothing is written to the pipe: read returns 0 once the parent closes its end.
                // Only an interrupted read is tried again.
                while (read(barrier->read.get(), &c, 1) < 0 && errno == EINTR) {
                }
                fresh.message = note;
                return text_of(saveMessage(fresh));
            });
        };
        Child a = run("note a");
        Child b = run("note b");
        // Both children exist by now, so closing this last write end starts them together.
        barrier->write.reset();
        EXPECT_EQ(a.wait(), "");
        EXPECT_EQ(b.wait(), "");
        // Two commits reachable from HEAD, one of them the root: one line.
        std::string log = sh("git -C '" + fresh.gitDir + "' log --format=%s");
        // Either may win. What matters is that the loser builds on the winner's commit instead of
        // replacing it.
        EXPECT_TRUE(log == "note a\nnote b\n" || log == "note b\nnote a\n") << log;
        sh("git -C '" + fresh.gitDir + "' fsck --strict");
    }
}

TEST_F(Journal, UnwritableObjectsAreReportedAndTheBranchStays) {
    ASSERT_EQ(save("one"), std::nullopt);
    const fs::path objects = git_dir() + "/objects";
    const std::string branch = read_file(git_dir() + "/refs/heads/master");
    m.message = "two";
    // Mode 0555 lets the directory be read and entered but not changed, so new objects cannot be
    // created in it.
    std::string out = save_with_mode(m, home.path(), objects, fs::perms(0555));
    if (out.starts_with("skip: ")) GTEST_SKIP() << out;

    EXPECT_TRUE(out.starts_with("saveMessage: unable to create commit: ")) << out;
    // The message must name the directory concerned and give the system's reason, not just say
    // that it failed.
    EXPECT_NE(out.find(objects.string()), std::string::npos) << out;
    EXPECT_NE(out.find(std::strerror(EACCES)), std::string::npos) << out;
    EXPECT_EQ(read_file(git_dir() + "/refs/heads/master"), branch);
    EXPECT_EQ(git("log --format=%s"), "one\n");
    sh("git -C '" + m.gitDir + "' fsck --strict");
    // save_with_mode has restored the mode, and the failed attempt left nothing that stops a new
    // one.
    EXPECT_EQ(save("two"), std::nullopt);  // writable again, the journal goes on
}

TEST_F(Journal, FullDiskIsReportedAndTheBranchStays) {
    if (!is_root()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const fs::path disk = home.path() / "disk";
    const fs::path copy = home.path() / "copy";
    fs::create_directories(disk);
    // In a mount namespace of its own the tmpfs goes away with the child.
    std::string out =
        Child([&]() -> std::string {
            // The new namespace starts with mounts that may still be shared with the old one.
            // Making them all private first keeps the tmpfs from showing up outside the child.
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0)
                return std::string("skip: cannot mount a tmpfs: ") + std::strerror(errno);
            model small = m;
            small.gitDir = (disk / ".fenwo").string();
            small.message = "one";
            if (auto e = saveMessage(small)) return e->text;
            // Full but for one page; the long note needs more.
            posix::UniqueFd fill(
                open((disk / "fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            std::string block(65536, 'f');
            // Writes until the disk takes no more, including what fits of the last block.
            while (posix::write_all(fill.get(), block) == 0) {
            }
            // The offset of the file's end is its size; cutting 4096 bytes from it gives back the
            // one page.
            if (ftruncate(fill.get(), lseek(fill.get(), 0, SEEK_END) - 4096) != 0)
                return "ftruncate failed";
            small.message.clear();
            unsigned seed = 12345;
            // Letters from a fixed-seed generator are the same on every run and compress badly: at
            // about 4.7 bits each, 12,000 of them still take some 7,000 bytes, more than the free
            // page. The unsigned arithmetic wraps by definition.
            for (int i = 0; i < 12000; ++i)
                small.message += char('a' + (seed = seed * 1103515245 + 12345) % 26);
            std::string result = text_of(saveMessage(small));
            // Copied out while the child still lives, because the tmpfs disappears with it and the
            // checks run in the parent.
            fs::copy(small.gitDir, copy, fs::copy_options::recursive);
            return result;
        }).wait();
    if (out.starts_with("skip: ")) GTEST_SKIP() << out;

    EXPECT_TRUE(out.starts_with("saveMessage: unable to create commit: ")) << out;
    EXPECT_NE(out.find(std::strerror(ENOSPC)), std::string::npos) << out;
    // The git helper now looks at the copy, where the branch must still be at "one" and the
    // half-written note must have done no damage.
    m.gitDir = copy.string();
    EXPECT_EQ(git("log --format=%s"), "one\n");
    sh("git -C '" + m.gitDir + "' fsck --strict");
}

TEST_F(Journal, UnflushableBranchDirectoryStillRecordsTheNoteOnce) {
    ASSERT_EQ(save("one"), std::nullopt);
    // Without read permission refs/heads/ cannot be opened to flush it, though
    // its files can be created and renamed: only the very last step fails.
    const fs::path heads = git_dir() + "/refs/heads";
    m.message = "two";
    std::string out = save_with_mode(m, home.path(), heads, fs::perms(0333));
    if (out.starts_with("skip: ")) GTEST_SKIP() << out;

    // The branch has already moved when the flush fails, so the outcome is success. Reporting an
    // error would invite the user to enter the note again.
    EXPECT_EQ(out, "");
    // A single "two" shows that the failed step did not lead to a second attempt on top of the
    // first.
    EXPECT_EQ(git("log --format=%s"), "two\none\n");
}

TEST_F(Journal, RelativeJournalPathWorksFromTheFirstRecording) {
    // The working directory belongs to the whole process: changed in a child.
    std::string out = Child([&]() -> std::string {
                          if (chdir(home.str().c_str()) != 0) return "chdir failed";
                          model relative = m;
                          relative.gitDir = ".fenwo";
                          relative.message = "one";
                          return text_of(saveMessage(relative));
                      }).wait();
    EXPECT_EQ(out, "");
    // Read through the absolute path, which shows that the relative one was taken from the child's
    // working directory.
    EXPECT_EQ(git("log --format=%s"), "one\n");
}

TEST_F(Journal, HeadThatIsNoFileFailsInitialisationWithoutBlocking) {
    struct Case {
        const char* kind;
        // Puts something other than a file where HEAD belongs, in an otherwise empty git
        // directory.
        std::function<void(const fs::path&)> make;
        std::string cause;
    } cases[] = {
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, std::strerror(EISDIR)},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
         "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string head = m.gitDir + "/.git/HEAD";
        fs::remove_all(m.gitDir);
        fs::create_directories(m.gitDir + "/.git");
        c.make(head);
        // Opening a FIFO for reading normally blocks until a writer appears. Should that happen,
        // the child is ended after 10 seconds and the comparison fails.
        std::string out = Child([&] { return text_of(saveMessage(m)); }, 10).wait();
        EXPECT_EQ(out, "saveMessage: unable to initialise repo: " + head + ": " + c.cause);
    }
}

TEST_F(Journal, BareRepositoryHasNoWorktree) {
    sh("git init -q --bare '" + m.gitDir + "/.git' && git --git-dir='" + m.gitDir +
       "/.git' config core.bare true");
    auto err = save("x");
    ASSERT_TRUE(err);
    // The prefix differs from that of a failed initialisation: the repository itself is accepted,
    // and the missing worktree is what stops the recording.
    EXPECT_TRUE(err->text.starts_with("saveMessage: unable to open worktree: ")) << err->text;
}

TEST_F(Journal, WalkIsDepthFirstPreOrderAcrossMerges) {
    // master: A-B-C, side: B-D-E, M merges E into C (first parent C).
    sh("git init -q -b master '" + m.gitDir + "'");
    auto commit = [&](const std::string& msg) { git("commit -q --allow-empty -m " + msg); };
    commit("A");
    commit("B");
    git("checkout -q -b side");
    commit("D");
    commit("E");
    git("checkout -q master");
    commit("C");
    git("merge -q --no-ff -m M side");
    auto [notes, err] = getMessages(m);
    ASSERT_EQ(err, std::nullopt);
    std::string order;
    for (const auto& n : notes) order += n.Message.substr(0, 1);
    // From M the walk follows the first parent to the root (C, B, A) and only then takes the
    // second, E and D. B is reached again from D but not listed twice.
    EXPECT_EQ(order, "MCBAED");
}

TEST_F(Journal, MissingParentEndsTheWalkWithTheNotesSoFar) {
    ASSERT_EQ(save("one"), std::nullopt);
    ASSERT_EQ(save("two"), std::nullopt);
    ASSERT_EQ(save("three"), std::nullopt);
    std::string first = git("rev-parse HEAD~2");
    first.pop_back();
    // Removes the root commit's loose object, while "two" still names it as its parent.
    fs::remove(git_dir() + "/" + object_path(first));
    auto [notes, err] = getMessages(m);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->text.starts_with("getMessages: unable to iterate over commits: "))
        << err->text;
    // An error does not empty the result: the notes read before the gap are returned along with
    // it.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].Message, "three");
    EXPECT_EQ(notes[1].Message, "two");
}

TEST_F(Journal, ReadingFailuresAtTheStart) {
    // There is no directory at all yet, so opening is what fails. After git init the repository
    // opens, and the failure moves on to finding a first commit.
    auto [none, open_err] = getMessages(m);
    ASSERT_TRUE(open_err);
    EXPECT_TRUE(open_err->text.starts_with("getMessages: unable to open repo: ")) << open_err->text;
    EXPECT_TRUE(none.empty());

    sh("git init -q -b master '" + m.gitDir + "'");  // a branch without commits
    auto [empty, log_err] = getMessages(m);
    ASSERT_TRUE(log_err);
    EXPECT_TRUE(log_err->text.starts_with("getMessages: unable to read git log: "))
        << log_err->text;
    EXPECT_TRUE(empty.empty());
}

TEST_F(Journal, PackedHistoryIsReadAndExtended) {
    ASSERT_EQ(save("one"), std::nullopt);
    ASSERT_EQ(save("two"), std::nullopt);
    git("gc -q --prune=now");  // objects into a pack, refs into packed-refs
    // Makes sure the branch is no longer a file of its own, so the next recording has to find its
    // parent in packed-refs.
    ASSERT_FALSE(fs::exists(git_dir() + "/refs/heads/master"));
    ASSERT_EQ(save("three"), std::nullopt);
    auto [notes, err] = getMessages(m);
    ASSERT_EQ(err, std::nullopt);
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].Message, "three");
    EXPECT_EQ(notes[2].Message, "one");
    sh("git -C '" + m.gitDir + "' fsck --strict --no-dangling");
}

TEST_F(Journal, DatesAreTakenAtEachCommitsOwnOffset) {
    sh("git init -q -b master '" + m.gitDir + "'");
    // 1700000000 is 2023-11-14 22:13:20 UTC.
    struct Case {
        // Goes into the author line as it stands, malformed values included. At +0200 the first
        // instant is 00:13 on the 15th, and at -2300 it is 23:13 on the 13th.
        std::string author_time;
        std::string date;
    } cases[] = {
        {"1700000000 +0000", "2023-11-14"},
        {"1700000000 +0200", "2023-11-15"},  // past midnight east of UTC
        {"1700000000 -2300", "2023-11-13"},
        {"1000000000 +0000", "2001-09-09"},
        {"0 -0100", "1969-12-31"},
        {"253402300800 +0000", "10000-01-01"},  // past four digits of year
        {"1700000000 +01", "2023-11-14"},       // malformed offset: UTC
        {"1700000000", "2023-11-14"},           // no offset: UTC
        {"soon +0100", "0001-01-01"},           // unreadable time
        {"", "0001-01-01"},
    };
    std::string parent;
    for (const auto& c : cases) {
        // Builds the commit by hand, on top of the one before. The committer time is fixed and
        // differs from the author's, so a date taken from the wrong line would show; the note is
        // the expected date itself.
        std::string body = "tree " + std::string(kEmptyTree) + "\n" +
                           (parent.empty() ? "" : "parent " + parent + "\n") + "author x <x@y> " +
                           c.author_time + "\ncommitter x <x@y> 1 +0000\n\n" + c.date;
        write_file(home.path() / "obj", body);
        // Writes the empty tree, whose content is no bytes at all, so that the commits refer to an
        // object that exists.
        sh("git -C '" + m.gitDir + "' hash-object -w -t tree --stdin </dev/null >/dev/null");
        // Without --literally git would check the commit and refuse those with a malformed author
        // line.
        parent = sh("git -C '" + m.gitDir + "' hash-object --literally -w -t commit '" +
                    (home.path() / "obj").string() + "'");
        parent.pop_back();
    }
    // The hand-made commits become reachable here; until then no reference leads to them.
    git("update-ref refs/heads/master " + parent);
    auto [notes, err] = getMessages(m);
    ASSERT_EQ(err, std::nullopt);
    ASSERT_EQ(notes.size(), std::size(cases));
    for (size_t i = 0; i < notes.size(); ++i) {
        // Notes come newest first and the cases were chained oldest first, so the index runs
        // backwards: of the ten, notes[0] belongs to cases[9].
        const Case& c = cases[std::size(cases) - 1 - i];
        EXPECT_EQ(notes[i].Date, c.date) << c.author_time;
        EXPECT_EQ(notes[i].Message, c.date);
    }
}

}  // namespace
