// Recording by hand: which journals it takes, that what it writes is the
// commit libgit2 would write, and that every other journal is handed to the
// libgit2 path with nothing written.
#include "journal_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "journal.h"
#include "journal_fixture.h"
#include "journal_pack.h"
#include "support.h"

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::sh;
using testsupport::write_file;
using Outcome = journal_record::Recording::Outcome;

namespace {

// Brings a journal into a chosen state, hands it to journal_record, and compares what is then on
// disk with what the git CLI reports. The fixture holds one model and one temporary home per test;
// the case tables run their setup functions against that same fixture, so their loops delete the
// journal directory before a case starts. Notes that merely build up history go through
// saveMessage, while the two tables about recording call record() directly. A refusal is checked
// by comparing a snapshot of the git directory from before and after, then giving the same journal
// to saveMessage.
constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// The members are public because the setup lambdas reach them through a Record&, and a derived
// test class has no access to protected members through a reference to its base.
class Record : public ::testing::Test {
  public:
    void SetUp() override { m = journaltest::ann_at_box(home); }
    std::string git(const std::string& args) { return sh("git -C '" + m.gitDir + "' " + args); }
    fs::path git_dir() const { return fs::path(m.gitDir) / ".git"; }
    // A failed assertion here returns from note() alone, so the calling test carries on. The text
    // also stays in m.message, which is why tests set the message again before calling record().
    void note(const std::string& text) {
        m.message = text;
        ASSERT_EQ(saveMessage(m), std::nullopt);
    }

    // Every file under the git directory with its content.
    std::map<std::string, std::string> files() const {
        // Keys are paths relative to the git directory, so two snapshots compare equal when names
        // and bytes agree. Directories are not listed: an added empty one would go unnoticed.
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(git_dir()))
            if (e.is_regular_file())
                out[fs::relative(e.path(), git_dir()).string()] = read_file(e.path());
        return out;
    }

    testsupport::TempDir home;
    model m;
};

// Command output and reference files end in a newline, which would otherwise get into paths and
// comparisons. An empty string comes back empty.
std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

TEST_F(Record, PlainJournalsGetTheCommitLibgit2WouldWrite) {
    struct Case {
        const char* what;
        std::function<void(Record&)> before;
        const char* head_file;  // what moves, under the git directory
    };
    const Case cases[] = {
        {"no journal yet", [](Record&) {}, "refs/heads/master"},
        {"made by git init",
         [](Record& t) { sh("git -c init.defaultBranch=master init -q '" + t.m.gitDir + "'"); },
         "refs/heads/master"},
        {"a later note", [](Record& t) { t.note("first"); }, "refs/heads/master"},
        {"history and the empty tree only in a pack",
         [](Record& t) {
             // Packing after a note leaves a journal whose tip has to be found in a pack, and
             // makes the empty tree check at the end of the loop take its packed branch.
             t.note("first");
             ASSERT_EQ(journal_pack::pack(t.git_dir()), std::nullopt);
         },
         "refs/heads/master"},
        {"detached HEAD",
         [](Record& t) {
             // The output of rev-parse, newline included, is just what a detached HEAD file holds.
             // The new id is then expected in HEAD itself instead of a branch file.
             t.note("first");
             write_file(t.git_dir() / "HEAD", t.git("rev-parse HEAD"));
         },
         "HEAD"},
        {"an index that git left with nothing staged",
         [](Record& t) {
             // git commit writes an index even when nothing is staged; the assertion below makes
             // sure the case really has one.
             t.note("first");
             t.git("commit -q --allow-empty -m other");
             ASSERT_TRUE(fs::exists(t.git_dir() / "index"));
         },
         "refs/heads/master"},
        {"a branch in a directory, not yet made",
         [](Record& t) {
             // HEAD now names a branch that does not exist, in a directory that does not exist
             // either. The commit must have no parent, although master has a history.
             t.note("first");
             write_file(t.git_dir() / "HEAD", "ref: refs/heads/topic/one\n");
         },
         "refs/heads/topic/one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m.gitDir);
        c.before(*this);
        // With no commit or no repository, rev-parse prints nothing and fails; "|| true" turns
        // that into success. An empty tip then means that no parent line is expected.
        const std::string tip =
            trimmed(sh("git -C '" + m.gitDir + "' rev-parse -q --verify HEAD 2>/dev/null || true"));
        // Adding 2 to the pointer skips the hex digits "4b", which name the directory and are not
        // repeated in the file name.
        const fs::path empty_tree = git_dir() / "objects" / "4b" / (kEmptyTree + 2);
        // Taken before recording, since afterwards a tree that was there already could not be told
        // from one just written.
        const bool loose_tree = fs::exists(empty_tree);

        m.message = "tea\nand cake";
        const auto r = journal_record::record(m);
        ASSERT_EQ(r.outcome, Outcome::recorded) << r.failure;
        const std::string id = trimmed(read_file(git_dir() / c.head_file));
        ASSERT_EQ(id.size(), 40u);
        // The time cannot be known beforehand, so it is read back from the commit, in the raw form
        // the object itself uses. Using it for both lines also requires author and committer times
        // to agree.
        const std::string when = trimmed(git("show -s --date=raw --format=%ad " + id));
        // Compared byte for byte, so a missing parent line, a reordered header or a newline added
        // after the note would show.
        std::string expected = std::string("tree ") + kEmptyTree + "\n";
        if (!tip.empty()) expected += "parent " + tip + "\n";
        expected += "author ann <ann@box> " + when + "\ncommitter ann <ann@box> " + when +
                    "\n\ntea\nand cake";
        EXPECT_EQ(git("cat-file commit " + id), expected);
        // The empty tree is stored once: not again when a pack holds it.
        const bool packed = !fs::is_empty(git_dir() / "objects" / "pack");
        // With no pack the tree must be loose afterwards, whether it was before or not. With a
        // pack and no loose copy before, it must still have none.
        EXPECT_EQ(fs::exists(empty_tree), loose_tree || !packed);
        sh("git -C '" + m.gitDir + "' fsck --strict --no-dangling");
    }
}

// Objects are written in stored blocks of at most 65,535 bytes: notes whose
// object ends just before, at and just after a block's end, and across several.
TEST_F(Record, NotesOfAnySizeReadBackWhole) {
    // A root commit has no parent line and so is 48 bytes shorter (7 for "parent ", 40 for the id,
    // 1 for the newline). This note makes the measured one a child, like those that follow.
    note("first");
    // What a commit holds besides its note, the same for every later note of
    // this second and the next few hundred years: its length is found once.
    note("x");
    const std::size_t headers = git("cat-file commit HEAD").size() - 1;
    // One block holds 65,535 bytes, so 65,536 needs a second, 131,070 fills two exactly, 131,071
    // needs a third and 200,000 a fourth.
    for (const std::size_t object : {65534u, 65535u, 65536u, 131070u, 131071u, 200000u}) {
        SCOPED_TRACE(object);
        // "commit <body size>\0<body>"
        const std::size_t digits = std::to_string(object).size();
        // The 8 is "commit " plus the NUL. For 65,535 there are 5 digits, so the body is 65,522
        // bytes and the 13 bytes of header bring the object back to 65,535.
        const std::size_t body = object - 8 - digits;
        // The sum above counts the digits of the whole object, though the header holds the body's
        // size. Around a power of ten they differ: 100,005 would give a body of 99,991, one digit
        // fewer.
        ASSERT_EQ(std::to_string(body).size(), digits);
        std::string text(body - headers, 'a');
        // Index 0 is among these, so the note starts with a newline, which must be kept as well.
        for (std::size_t i = 0; i < text.size(); i += 61) text[i] = '\n';
        note(text);
        const std::string stored = git("cat-file commit HEAD");
        ASSERT_EQ(stored.size(), body);
        EXPECT_TRUE(stored.ends_with("\n\n" + text));
    }
    sh("git -C '" + m.gitDir + "' fsck --strict --no-dangling");
}

// Each recording keeps the branch's file it replaced under another name in
// the git directory, which is no reference; the next run's prepare removes
// them all.
TEST_F(Record, ReplacedBranchFilesAreKeptUntilTheNextRunPrepares) {
    std::vector<std::string> tips;
    for (const char* text : {"one", "two", "three"}) {
        note(text);
        tips.push_back(trimmed(git("rev-parse HEAD")));
    }
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(git_dir()))
        if (e.path().filename().string().starts_with("fenwo-replaced-"))
            kept.push_back(trimmed(read_file(e.path())));
    // Directory order is unspecified, so both lists are sorted before they are compared.
    std::sort(kept.begin(), kept.end());
    // The last tip is left out: it is still in the branch file. The first recording had no file to
    // replace, so three notes leave two kept files.
    std::vector<std::string> earlier(tips.begin(), tips.end() - 1);
    std::sort(earlier.begin(), earlier.end());
    EXPECT_EQ(kept, earlier);
    EXPECT_EQ(git("for-each-ref --format='%(refname)'"), "refs/heads/master\n");

    journal_record::prepare(m.gitDir);
    for (const auto& e : fs::directory_iterator(git_dir()))
        EXPECT_FALSE(e.path().filename().string().starts_with("fenwo-replaced-")) << e.path();
    // Recording still works after the clean-up, and the count of 4 shows that no earlier note was
    // lost.
    note("four");
    EXPECT_EQ(git("rev-list --count HEAD"), "4\n");
}

// Whether packing is due after a recording: as prepare found it for the
// journal while the note was typed, else counted when asked.
TEST_F(Record, PackingIsFoundDueAheadForThePreparedJournal) {
    note("first");
    const std::string hex = trimmed(git("rev-parse HEAD"));
    journal_record::ObjectId tip;
    // Two hex digits make one byte: "4b" becomes 75.
    for (std::size_t i = 0; i < tip.size(); ++i)
        tip[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    // Nine objects in the tip's directory: 576 estimated, past the limit.
    const fs::path dir = git_dir() / "objects" / hex.substr(0, 2);
    auto gather = [&](bool on) {
        // Eight files and the tip's own loose commit make the nine. The names have the 38
        // characters of a loose object's file name; the content is no git object, so the names
        // alone must count.
        for (int i = 0; i < 8; ++i) {
            const fs::path file = dir / std::string(38, char('0' + i));
            if (on)
                write_file(file, "x");
            else
                fs::remove(file);
        }
    };
    gather(true);
    // Nothing has been prepared yet, so the answer follows the files present at the call.
    EXPECT_TRUE(journal_record::packing_due_after(m.gitDir, tip));
    gather(false);
    EXPECT_FALSE(journal_record::packing_due_after(m.gitDir, tip));

    gather(true);
    journal_record::prepare(m.gitDir);
    // With the files gone again, a count would say no, so a yes can only come from what prepare
    // found.
    gather(false);
    EXPECT_TRUE(journal_record::packing_due_after(m.gitDir, tip));
    EXPECT_FALSE(journal_record::packing_due_after(m.gitDir, tip)) << "found ahead only once";
    // The same journal by another name is not the one prepared: counted.
    gather(true);
    journal_record::prepare(m.gitDir);
    gather(false);
    // The path leads to the same directory but is spelled differently. Had prepare's finding been
    // used, the answer would be true.
    EXPECT_FALSE(journal_record::packing_due_after(m.gitDir + "/../.fenwo", tip));
}

TEST_F(Record, OtherJournalsAreLeftToLibgit2WithNothingWritten) {
    struct Case {
        const char* what;
        std::function<void(Record&)> before;
        // False where saveMessage must fail too.
        bool recorded;  // by the libgit2 path afterwards
    };
    const Case cases[] = {
        {"files staged in the index",
         [](Record& t) {
             write_file(fs::path(t.m.gitDir) / "a.txt", "a\n");
             t.git("add a.txt");
         },
         true},
        {"an index that is damaged",
         [](Record& t) {
             // The length 12 is given because the literal contains NUL bytes and would otherwise
             // end at the first.
             write_file(t.git_dir() / "index",
                        std::string("DIRC\0\0\0\2\0\0\0\0", 12) + std::string(20, '\0'));
         },
         false},
        {"a quoted config value",
         [](Record& t) {
             std::string config = read_file(t.git_dir() / "config");
             write_file(t.git_dir() / "config", config + "[user]\n\tname = \"Ann B\"\n");
         },
         true},
        {"a config that includes another",
         [](Record& t) {
             std::string config = read_file(t.git_dir() / "config");
             write_file(t.git_dir() / "config", config + "[include]\n\tpath = more\n");
         },
         true},
        {"the branch in packed-refs", [](Record& t) { t.git("pack-refs --all"); }, true},
        {"a user name libgit2 trims", [](Record& t) { t.m.username = "ann."; }, true},
        {"a note with a NUL byte", [](Record& t) { t.m.message = std::string("a\0b", 3); }, true},
        {"a branch whose commit is missing",
         [](Record& t) {
             write_file(t.git_dir() / "refs/heads/master",
                        "1111111111111111111111111111111111111111\n");
         },
         false},
        {"a bare repository",
         [](Record& t) { write_file(t.git_dir() / "config", "[core]\n\tbare = true\n"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m.gitDir);
        // The model outlives a case, and one of them changes the user name.
        m.username = "ann";
        note("first");
        // Set before the case's setup, which may replace it, as the one with the NUL byte does.
        m.message = "second";
        c.before(*this);
        // Taken after the setup, so that a difference can come from record() alone.
        const auto before = files();
        const auto r = journal_record::record(m);
        EXPECT_EQ(r.outcome, Outcome::left_to_libgit2) << r.failure;
        EXPECT_EQ(files(), before);
        EXPECT_EQ(saveMessage(m) == std::nullopt, c.recorded);
        if (c.recorded) {
            // "first" and one more: the refused attempt added no commit of its own.
            EXPECT_EQ(git("rev-list --count HEAD"), "2\n");
        }
    }
}

TEST_F(Record, NoRemoteOnlyWhenTheConfigSurelyNamesNone) {
    struct Case {
        const char* config;  // null: no config file (nor a journal)
        bool no_remote;
    };
    // False means "cannot be sure", not "has a remote": a quoted value or a trailing comment is
    // enough for it, though neither names one. Section names ignore case and may use a dot, so
    // [Remote.origin] counts as a remote.
    const Case cases[] = {
        {"[core]\n\tbare = false\n", true},
        {"[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n"
         "\tlogallrefupdates = true\n# a comment\n[user]\n\tname = Ann\n",
         true},
        {"[core]\n\tbare = false\n[remote \"origin\"]\n\turl = /srv/journal.git\n", false},
        {"[core]\n\tbare = false\n[Remote.origin]\n\turl = /srv/journal.git\n", false},
        {"[core]\n\tbare = false\n[include]\n\tpath = other\n", false},
        {"[includeIf \"gitdir:~/\"]\n\tpath = other\n", false},
        {"[core]\n\tbare = \"false\"\n", false},
        {"[core]\n\tbare = false ; a comment\n", false},
        {"bare = false\n", false},
        {nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config ? c.config : "no config");
        fs::remove_all(m.gitDir);
        if (c.config) {
            fs::create_directories(git_dir());
            write_file(git_dir() / "config", c.config);
        }
        EXPECT_EQ(journal_record::has_no_remote(m.gitDir), c.no_remote);
    }
}

}  // namespace
