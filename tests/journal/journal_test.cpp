// The journal as the git CLI sees it: what a recording leaves on disk, and
// what reading returns for histories made by git itself.
#include "journal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "support.h"

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::sh;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

class Journal : public ::testing::Test {
protected:
    void SetUp() override {
        // The git CLI that checks our work reads no configuration of this machine.
        setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
        setenv("GIT_AUTHOR_NAME", "other", 1);
        setenv("GIT_AUTHOR_EMAIL", "other@tool", 1);
        setenv("GIT_COMMITTER_NAME", "other", 1);
        setenv("GIT_COMMITTER_EMAIL", "other@tool", 1);
        m.username = "ann";
        m.hostname = "box";
        m.homeDir = home.str();
        m.gitDir = (home.path() / ".fenwo").string();
    }

    std::optional<Error> save(const std::string& message) {
        m.message = message;
        return saveMessage(m);
    }
    std::string git(const std::string& args) { return sh("git -C '" + m.gitDir + "' " + args); }
    std::string git_dir() const { return m.gitDir + "/.git"; }

    TempDir home;
    model m;
};

std::set<std::string> tree_of(const fs::path& root) {
    std::set<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        entries.insert(e.is_directory() ? rel + "/" : rel);
    }
    return entries;
}

std::string object_path(const std::string& id) { return "objects/" + id.substr(0, 2) + "/" + id.substr(2); }

TEST_F(Journal, FirstRecordingCreatesExactlyTheJournalLayout) {
    ASSERT_EQ(save("hello"), std::nullopt);

    std::string commit = git("rev-parse HEAD");
    commit.pop_back();
    std::set<std::string> expected = {
        ".git/",          ".git/HEAD",          ".git/config",
        ".git/objects/",  ".git/objects/info/", ".git/objects/pack/",
        ".git/refs/",     ".git/refs/heads/",   ".git/refs/heads/master",
        ".git/refs/tags/", ".git/objects/4b/",  ".git/" + object_path(kEmptyTree),
        ".git/objects/" + commit.substr(0, 2) + "/", ".git/" + object_path(commit),
    };
    EXPECT_EQ(tree_of(m.gitDir), expected);
    EXPECT_EQ(read_file(git_dir() + "/HEAD"), "ref: refs/heads/master\n");
    EXPECT_EQ(read_file(git_dir() + "/config"), "[core]\n\tbare = false\n");
    EXPECT_EQ(read_file(git_dir() + "/refs/heads/master"), commit + "\n");

    sh("git -C '" + m.gitDir + "' fsck --strict --no-dangling");
    std::string raw = git("cat-file commit HEAD");
    std::string author = raw.substr(raw.find("author "), raw.find('\n', raw.find("author ")) - raw.find("author "));
    EXPECT_EQ(raw.find("parent "), std::string::npos);
    EXPECT_TRUE(raw.starts_with(std::string("tree ") + kEmptyTree + "\nauthor ann <ann@box> ")) << raw;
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
    EXPECT_EQ(git("rev-parse HEAD~3"), first);
    EXPECT_EQ(git("rev-list --max-parents=0 HEAD"), first);
    EXPECT_EQ(git("rev-list --min-parents=2 --count HEAD"), "0\n");
    sh("git -C '" + m.gitDir + "' fsck --strict --no-dangling");
    EXPECT_FALSE(fs::exists(git_dir() + "/index"));
    EXPECT_FALSE(fs::exists(git_dir() + "/logs"));

    m.message.clear();
    auto [notes, err] = getMessages(m);
    ASSERT_EQ(err, std::nullopt);
    ASSERT_EQ(notes.size(), 4u);
    std::string today = sh("date +%F");
    today.pop_back();
    EXPECT_EQ(notes[0], (gitMessage{today, "two\nlines\r\nkept\n"}));
    EXPECT_EQ(notes[1].Message, "");
    EXPECT_EQ(notes[2].Message, "hello");
    EXPECT_EQ(notes[3].Message, "hello");
}

TEST_F(Journal, AuthorTimeCarriesTheLocalOffset) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "TEST-1", 1);  // POSIX: one hour east of UTC
    tzset();
    auto err = save("tea");
    if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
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
    EXPECT_EQ(git("rev-parse HEAD^{tree}"), std::string(kEmptyTree) + "\n");
    EXPECT_EQ(read_file(m.gitDir + "/notes.txt"), "mine");
}

TEST_F(Journal, MissingDirectoriesAndObjectsAreRecreated) {
    ASSERT_EQ(save("one"), std::nullopt);
    for (const char* d : {"objects/info", "objects/pack", "refs/tags"}) fs::remove_all(git_dir() + "/" + d);
    fs::remove_all(git_dir() + "/objects/4b");  // the empty tree object's directory
    ASSERT_EQ(save("two"), std::nullopt);
    for (const char* d : {"objects/info", "objects/pack", "refs/heads", "refs/tags"})
        EXPECT_TRUE(fs::is_directory(git_dir() + "/" + d)) << d;
    EXPECT_TRUE(fs::exists(git_dir() + "/" + object_path(kEmptyTree)));
    EXPECT_EQ(git("cat-file -t HEAD^{tree}"), "tree\n");
}

TEST_F(Journal, DotGitAsAFileFailsInitialisation) {
    fs::create_directories(m.gitDir);
    write_file(m.gitDir + "/.git", "gitdir: /elsewhere\n");
    auto err = save("hello");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->text.starts_with("saveMessage: unable to initialise repo: ")) << err->text;
    EXPECT_EQ(read_file(m.gitDir + "/.git"), "gitdir: /elsewhere\n");
}

TEST_F(Journal, StagedFilesBecomeTheTree) {
    ASSERT_EQ(save("one"), std::nullopt);
    write_file(m.gitDir + "/a.txt", "a\n");
    fs::create_directories(m.gitDir + "/dir");
    write_file(m.gitDir + "/dir/b.txt", "b\n");
    git("add a.txt dir/b.txt");
    std::string staged = git("write-tree");
    ASSERT_EQ(save("two"), std::nullopt);
    EXPECT_EQ(git("rev-parse HEAD^{tree}"), staged);
    sh("git -C '" + m.gitDir + "' fsck --strict --no-dangling");
}

TEST_F(Journal, DetachedHeadMovesHeadItselfAndNoBranch) {
    ASSERT_EQ(save("one"), std::nullopt);
    ASSERT_EQ(save("two"), std::nullopt);
    std::string master = git("rev-parse master");
    git("checkout -q --detach HEAD~1");
    std::string detached = git("rev-parse HEAD");
    ASSERT_EQ(save("three"), std::nullopt);
    EXPECT_EQ(git("rev-parse master"), master);
    EXPECT_EQ(git("rev-parse HEAD~1"), detached);
    std::string head = read_file(git_dir() + "/HEAD");
    EXPECT_EQ(head, git("rev-parse HEAD"));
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
    EXPECT_EQ(read_file(git_dir() + "/refs/heads/master"), before);
    fs::remove(git_dir() + "/refs/heads/master.lock");
    EXPECT_EQ(save("two"), std::nullopt);
}

TEST_F(Journal, BareRepositoryHasNoWorktree) {
    sh("git init -q --bare '" + m.gitDir + "/.git' && git --git-dir='" + m.gitDir + "/.git' config core.bare true");
    auto err = save("x");
    ASSERT_TRUE(err);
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
    EXPECT_EQ(order, "MCBAED");
}

TEST_F(Journal, MissingParentEndsTheWalkWithTheNotesSoFar) {
    ASSERT_EQ(save("one"), std::nullopt);
    ASSERT_EQ(save("two"), std::nullopt);
    ASSERT_EQ(save("three"), std::nullopt);
    std::string first = git("rev-parse HEAD~2");
    first.pop_back();
    fs::remove(git_dir() + "/" + object_path(first));
    auto [notes, err] = getMessages(m);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->text.starts_with("getMessages: unable to iterate over commits: ")) << err->text;
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].Message, "three");
    EXPECT_EQ(notes[1].Message, "two");
}

TEST_F(Journal, ReadingFailuresAtTheStart) {
    auto [none, open_err] = getMessages(m);
    ASSERT_TRUE(open_err);
    EXPECT_TRUE(open_err->text.starts_with("getMessages: unable to open repo: ")) << open_err->text;
    EXPECT_TRUE(none.empty());

    sh("git init -q -b master '" + m.gitDir + "'");  // a branch without commits
    auto [empty, log_err] = getMessages(m);
    ASSERT_TRUE(log_err);
    EXPECT_TRUE(log_err->text.starts_with("getMessages: unable to read git log: ")) << log_err->text;
    EXPECT_TRUE(empty.empty());
}

TEST_F(Journal, PackedHistoryIsReadAndExtended) {
    ASSERT_EQ(save("one"), std::nullopt);
    ASSERT_EQ(save("two"), std::nullopt);
    git("gc -q --prune=now");  // objects into a pack, refs into packed-refs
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
        std::string author_time;
        std::string date;
    } cases[] = {
        {"1700000000 +0000", "2023-11-14"},
        {"1700000000 +0200", "2023-11-15"},  // past midnight east of UTC
        {"1700000000 -2300", "2023-11-13"},
        {"1700000000 +01", "2023-11-14"},     // malformed offset: UTC
        {"1700000000", "2023-11-14"},         // no offset: UTC
        {"soon +0100", "0001-01-01"},         // unreadable time
        {"", "0001-01-01"},
    };
    std::string parent;
    for (const auto& c : cases) {
        std::string body = "tree " + std::string(kEmptyTree) + "\n" +
                           (parent.empty() ? "" : "parent " + parent + "\n") +
                           "author x <x@y> " + c.author_time + "\ncommitter x <x@y> 1 +0000\n\n" +
                           c.date;
        write_file(home.path() / "obj", body);
        sh("git -C '" + m.gitDir + "' hash-object -w -t tree --stdin </dev/null >/dev/null");
        parent = sh("git -C '" + m.gitDir + "' hash-object --literally -w -t commit '" +
                    (home.path() / "obj").string() + "'");
        parent.pop_back();
    }
    git("update-ref refs/heads/master " + parent);
    auto [notes, err] = getMessages(m);
    ASSERT_EQ(err, std::nullopt);
    ASSERT_EQ(notes.size(), std::size(cases));
    for (size_t i = 0; i < notes.size(); ++i) {
        const Case& c = cases[std::size(cases) - 1 - i];
        EXPECT_EQ(notes[i].Date, c.date) << c.author_time;
        EXPECT_EQ(notes[i].Message, c.date);
    }
}

}  // namespace
