// Packing the journal: loose objects move into packs that git reads as
// before, small packs roll up, and a run killed at any instant while packing
// loses no note and leaves the repository sound.
#include "journal_pack.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "journal.h"
#include "journal_fixture.h"
#include "posix/posix.h"
#include "support.h"

namespace fs = std::filesystem;
using testsupport::sh;

namespace {

class JournalPack : public ::testing::Test {
  protected:
    void SetUp() override { m = journaltest::ann_at_box(home); }
    void record(int from, int to) {
        for (int i = from; i < to; ++i) {
            m.message = "note " + std::to_string(i);
            ASSERT_EQ(saveMessage(m), std::nullopt);
        }
    }
    fs::path git_dir() const { return fs::path(m.gitDir) / ".git"; }
    std::string git(const std::string& args) { return sh("git -C '" + m.gitDir + "' " + args); }

    // Objects per pack, smallest first, and the number of loose objects.
    std::pair<std::vector<int>, int> layout() {
        std::vector<int> packs;
        for (const auto& e : fs::directory_iterator(git_dir() / "objects" / "pack"))
            if (e.path().extension() == ".idx")
                packs.push_back(
                    std::stoi(sh("git show-index < '" + e.path().string() + "' | wc -l")));
        std::sort(packs.begin(), packs.end());
        int loose = 0;
        for (const auto& e : fs::recursive_directory_iterator(git_dir() / "objects"))
            loose += e.is_regular_file() && e.path().parent_path().filename().string().size() == 2;
        return {packs, loose};
    }
    // The notes read back, oldest first, checked against git log's.
    std::vector<std::string> notes() {
        auto [list, err] = getMessages(m);
        EXPECT_EQ(err, std::nullopt) << err->text;
        std::vector<std::string> texts;
        for (auto it = list.rbegin(); it != list.rend(); ++it) texts.push_back(it->Message);
        std::string log;
        for (const auto& t : texts) log += t + "\n";
        EXPECT_EQ(git("log --reverse --format=%B%x00 | tr -d '\\n' | tr '\\0' '\\n'"), log);
        return texts;
    }
    std::vector<std::string> expected(int count) {
        std::vector<std::string> texts;
        for (int i = 0; i < count; ++i) texts.push_back("note " + std::to_string(i));
        return texts;
    }

    testsupport::TempDir home;
    model m;
};

TEST_F(JournalPack, LooseObjectsMoveIntoPacksThatRollUpGeometrically) {
    record(0, 40);
    ASSERT_EQ(journal_pack::pack(git_dir()), std::nullopt);
    // 40 commits and the empty tree, nothing loose, nothing left aside.
    EXPECT_EQ(layout(), (std::pair<std::vector<int>, int>{{41}, 0}));
    EXPECT_FALSE(fs::exists(git_dir() / "fenwo-pack.tmp"));
    EXPECT_EQ(notes(), expected(40));
    git("fsck --strict --no-dangling");

    // 10 new objects: the pack of 41 is more than twice that, and stays.
    record(40, 50);
    ASSERT_EQ(journal_pack::pack(git_dir()), std::nullopt);
    EXPECT_EQ(layout(), (std::pair<std::vector<int>, int>{{10, 41}, 0}));

    // 30 more take in the 10 (less than 60) and then the 41 (less than 80).
    record(50, 80);
    ASSERT_EQ(journal_pack::pack(git_dir()), std::nullopt);
    EXPECT_EQ(layout(), (std::pair<std::vector<int>, int>{{81}, 0}));
    EXPECT_EQ(notes(), expected(80));
    git("fsck --strict --no-dangling");

    // A settled pack is never taken in; nothing loose, nothing to do.
    record(80, 90);
    ASSERT_EQ(journal_pack::pack(git_dir(), {.settled = 81}), std::nullopt);
    EXPECT_EQ(layout(), (std::pair<std::vector<int>, int>{{10, 81}, 0}));
    ASSERT_EQ(journal_pack::pack(git_dir()), std::nullopt);
    EXPECT_EQ(layout(), (std::pair<std::vector<int>, int>{{10, 81}, 0}));

    // Many loose objects are packed a part at a time.
    record(90, 100);
    ASSERT_EQ(journal_pack::pack(git_dir(), {.most_loose = 4}), std::nullopt);
    EXPECT_EQ(layout(), (std::pair<std::vector<int>, int>{{4, 10, 81}, 6}));
    EXPECT_EQ(notes(), expected(100));

    // Recording goes on on top of the packs, and git's own gc agrees.
    record(100, 105);
    git("gc -q --prune=now");
    EXPECT_EQ(notes(), expected(105));
}

TEST_F(JournalPack, LooseObjectsReadLateWaitForTheNextPacking) {
    record(0, 200);
    // Every object loose, as in a journal recorded before the packing (a
    // recording may have packed some).
    for (const auto& e : fs::directory_iterator(git_dir() / "objects" / "pack"))
        if (e.path().extension() == ".pack")
            sh("mv '" + e.path().string() + "' '" + home.str() + "/p' && rm '" +
               fs::path(e.path()).replace_extension(".idx").string() + "' && git -C '" + m.gitDir +
               "' unpack-objects -q < '" + home.str() + "/p'");
    ASSERT_EQ(layout(), (std::pair<std::vector<int>, int>{{}, 201}));
    // With no time to read in, the first check (after 63 objects) stops it.
    ASSERT_EQ(journal_pack::pack(git_dir(), {.reading = std::chrono::milliseconds(0)}),
              std::nullopt);
    EXPECT_EQ(layout(), (std::pair<std::vector<int>, int>{{63}, 201 - 63}));
    EXPECT_EQ(notes(), expected(200));
    ASSERT_EQ(journal_pack::pack(git_dir()), std::nullopt);
    EXPECT_EQ(layout(), (std::pair<std::vector<int>, int>{{201}, 0}));
    git("fsck --strict --no-dangling");
}

TEST_F(JournalPack, DamagedLooseObjectStopsThePackingAndNothingIsRemoved) {
    record(0, 5);
    const fs::path damaged = git_dir() / "objects" / "ab" / std::string(38, 'c');
    const std::pair<std::string, std::string> files[] = {
        {"not zlib", "garbage"},
        {"cut short", testsupport::read_file(git_dir() / "objects" / "4b" /
                                             "825dc642cb6eb9a060e54bf8d69288fbee4904")
                          .substr(0, 5)},
    };
    for (const auto& [what, content] : files) {
        SCOPED_TRACE(what);
        fs::create_directories(damaged.parent_path());
        testsupport::write_file(damaged, content);
        const auto before = layout();
        auto failed = journal_pack::pack(git_dir());
        ASSERT_TRUE(failed);
        EXPECT_NE(failed->find(damaged.string()), std::string::npos) << *failed;
        EXPECT_EQ(layout(), before);
        EXPECT_EQ(notes(), expected(5));
    }
}

TEST_F(JournalPack, RecordingPacksOnceTheSampleReachesTheLimit) {
    record(0, 3);
    m.message = "last";
    ASSERT_EQ(saveMessage(m), std::nullopt);
    git_oid newest;
    ASSERT_EQ(git_oid_fromstr(&newest, git("rev-parse HEAD").substr(0, 40).c_str()), 0);
    // Its directory and the three after it hold at least it: an estimate of
    // 64 or more, 320 at most (five objects).
    ASSERT_EQ(journal_pack::pack_if_due(git_dir(), newest, {.loose_limit = 321}), std::nullopt);
    EXPECT_EQ(layout().second, 5);
    ASSERT_EQ(journal_pack::pack_if_due(git_dir(), newest, {.loose_limit = 64}), std::nullopt);
    EXPECT_EQ(layout(), (std::pair<std::vector<int>, int>{{5}, 0}));
}

// A child records note after note, packing after each, until it is killed at
// a random instant; it reports each note once saveMessage has returned. After
// every kill the journal must pass git fsck --strict and hold every reported
// note, and the next child goes on in the same journal.
TEST_F(JournalPack, PackingLeavesNoFileOfAPackItTookInNorAbandonedOnes) {
    record(0, 20);
    // A pack of git's with a bitmap and a reverse index, as newer git writes.
    git("-c pack.writeReverseIndex=true repack -q -a -d -b");
    std::vector<fs::path> gits;
    for (const auto& e : fs::directory_iterator(git_dir() / "objects" / "pack"))
        gits.push_back(e.path());
    auto has = [&](const char* ext) {
        return std::any_of(gits.begin(), gits.end(),
                           [&](const fs::path& p) { return p.extension() == ext; });
    };
    ASSERT_TRUE(has(".bitmap") && has(".rev")) << "this git wrote neither";
    // What runs cut short leave: packs without their index (a packing killed
    // between the two), companions of a pack gone, a fetch's temporary pack
    // and its lock; each either long abandoned or just written.
    const fs::path pack_dir = git_dir() / "objects" / "pack";
    const std::string orphan = "pack-" + std::string(40, '1');
    const std::string fresh = "pack-" + std::string(40, '2');
    const std::vector<std::string> old_litter = {orphan + ".pack", orphan + ".rev",
                                                 "pack_git2_a1b2c3", "pack_git2_a1b2c3.lock"};
    const std::vector<std::string> young_litter = {fresh + ".pack", "pack_git2_d4e5f6"};
    for (const auto& name : old_litter) {
        testsupport::write_file(pack_dir / name, "cut short");
        fs::last_write_time(pack_dir / name,
                            fs::file_time_type::clock::now() - std::chrono::hours(2));
    }
    for (const auto& name : young_litter) testsupport::write_file(pack_dir / name, "at work");
    // A recording killed while it wrote an object leaves its temporary:
    // libgit2's in objects/, the hand-written one's in objects/xx/.
    fs::create_directories(git_dir() / "objects" / "ab");
    const fs::path old_objects[] = {git_dir() / "objects" / "tmp_object_git2_a1b2c3",
                                    git_dir() / "objects" / "ab" / "tmp_obj_a1b2c3"};
    const fs::path young_objects[] = {git_dir() / "objects" / "tmp_object_git2_d4e5f6",
                                      git_dir() / "objects" / "ab" / "tmp_obj_d4e5f6"};
    for (const fs::path& old_object : old_objects) {
        testsupport::write_file(old_object, "cut short");
        fs::last_write_time(old_object, fs::file_time_type::clock::now() - std::chrono::hours(2));
    }
    for (const fs::path& young_object : young_objects)
        testsupport::write_file(young_object, "at work");

    record(20, 21);
    ASSERT_EQ(journal_pack::pack(git_dir(), {.everything = true}), std::nullopt);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(pack_dir)) left.insert(e.path().filename());
    for (const fs::path& p : gits) EXPECT_FALSE(left.contains(p.filename())) << p;
    for (const auto& name : old_litter) EXPECT_FALSE(left.contains(name)) << name;
    for (const auto& name : young_litter) EXPECT_TRUE(left.contains(name)) << name;
    EXPECT_EQ(left.size(), 2 + young_litter.size());  // the new pack and its index
    for (const fs::path& old_object : old_objects) EXPECT_FALSE(fs::exists(old_object));
    for (const fs::path& young_object : young_objects) EXPECT_TRUE(fs::exists(young_object));
    for (const auto& name : young_litter) fs::remove(pack_dir / name);
    for (const fs::path& young_object : young_objects) fs::remove(young_object);
    git("fsck --strict --no-dangling");
    EXPECT_EQ(notes(), expected(21));
}

TEST_F(JournalPack, KilledAtAnyInstantWhilePackingLosesNothing) {
    std::mt19937 random(std::random_device{}());
    int recorded = 0;
    int cut_while_packing = 0;  // rounds that left a pack half written
    // Forty rounds at least, and more (a busy machine records slowly) until a
    // kill has fallen while a pack was written and a pack has been completed.
    auto seen_both = [&] { return cut_while_packing > 0 && !layout().first.empty(); };
    int round = 0;
    for (; round < 40 || (round < 400 && !seen_both()); ++round) {
        auto pipe = posix::make_pipe();
        ASSERT_TRUE(pipe);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            pipe->read.reset();
            for (int i = recorded;; ++i) {
                m.message = "note " + std::to_string(i);
                if (saveMessage(m)) _exit(1);
                char done = 1;
                if (write(pipe->write.get(), &done, 1) != 1) _exit(1);
                if (journal_pack::pack(git_dir())) _exit(1);
            }
        }
        pipe->write.reset();
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution(0, 80000)(random)));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child failed on its own, round " << round;
        char buf[4096];
        ssize_t n;
        while ((n = read(pipe->read.get(), buf, sizeof buf)) > 0) recorded += int(n);
        cut_while_packing += fs::exists(git_dir() / "fenwo-pack.tmp");
        // A kill while a file was locked (the branch; at first, HEAD and the
        // config) leaves its lock, which the next recording takes over.
        // Before the first note reaches the branch there is nothing to read.
        if (!fs::exists(git_dir() / "refs" / "heads" / "master")) {
            ASSERT_EQ(recorded, 0) << "round " << round;
            continue;
        }

        git("fsck --strict --no-dangling");
        std::vector<std::string> got = notes();
        // A note whose report the kill cut off may be there too.
        ASSERT_GE(got.size(), size_t(recorded)) << "round " << round;
        recorded = int(got.size());
        ASSERT_EQ(got, expected(recorded)) << "round " << round;
    }
    EXPECT_GT(cut_while_packing, 0) << "no kill fell while a pack was written";
    EXPECT_GT(layout().first.size(), 0u) << "no pack was ever completed";
    std::printf("%d notes, %d of %d kills while a pack was written\n", recorded, cut_while_packing,
                round);
}

}  // namespace
