// fenwo-sync in a real terminal (tmux), against a host that never answers:
// it says what it waits for, and ctrl+c leaves at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "git_servers.h"
#include "journal.h"
#include "support.h"
#include "tmux.h"

namespace fs = std::filesystem;

namespace {

TEST(SyncTerminal, SaysWhatItWaitsForAndCtrlCLeavesAtOnce) {
    testsupport::TempDir dir;
    const fs::path home = dir.path() / "home";
    model m;
    m.username = "ann";
    m.hostname = "box";
    m.gitDir = (home / ".fenwo").string();
    m.message = "mine";
    // Saving the note also creates the repository that the git config below needs.
    ASSERT_FALSE(saveMessage(m));
    testsupport::GitServer silent(testsupport::GitServer::Kind::silent, dir.path());
    testsupport::git(home / ".fenwo", "config remote.origin.url " + silent.url("journal.git"));

    auto env = testsupport::fake_user_env(dir.path(), "ann", home.string(), "box");
    std::string assignments;
    // Single quotes keep spaces in a value together; a value must not itself contain a single
    // quote.
    for (const auto& [k, v] : env) assignments += " " + k + "='" + v + "'";
    const fs::path status = dir.path() / "status";
    // Ctrl+c reaches the shell as well as the program. The trap keeps the shell alive to record
    // the status, and a trapped signal, unlike an ignored one, returns to its default in the
    // program it starts. The rename makes the status file appear only once its content is
    // complete.
    testsupport::write_file(dir.path() / "run.sh", "trap true INT\nenv -i TERM=\"$TERM\"" +
                                                       assignments + " " + FENWO_SYNC_BINARY +
                                                       "\necho $? > '" + status.string() +
                                                       ".part' && mv '" + status.string() +
                                                       ".part' '" + status.string() + "'\n");
    e2e::Tmux tmux(100, 24, (dir.path() / "tmux").string());
    tmux.literal("sh " + (dir.path() / "run.sh").string());
    tmux.keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for_text("fetching origin from 127.0.0.1 ...")) << tmux.last;
    // Timed from just before the key is sent, so the two seconds include the polling for the
    // status file.
    const auto pressed = std::chrono::steady_clock::now();
    tmux.keys({"C-c"});
    ASSERT_TRUE(e2e::eventually([&] { return fs::exists(status); })) << tmux.screen();
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(2));
    // 130 is 128 plus 2, the number of SIGINT.
    EXPECT_EQ(testsupport::read_file(status), "130\n");
    // Leaving early must not strand a git lock, which would block later writes to the journal.
    EXPECT_EQ(testsupport::sh("cd '" + m.gitDir + "/.git' && find . -name '*.lock'; true"), "");
    EXPECT_EQ(testsupport::git(home / ".fenwo", "log --format=%s"), "mine\n");
}

}  // namespace
