// The program in a real terminal: a shell in a tmux window starts it, the
// tests type into it and read the window back.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "git_servers.h"
#include "sshd.h"
#include "support.h"
#include "tmux.h"

namespace fs = std::filesystem;

namespace {

const char* const kQuestion = "What are you up to tiksa?";
const char* const kHelp = "enter: submit | ctrl+c: quit";
const std::array<std::string, 6> kPlaceholders = {
    "Drinking a tea...",   "Reading a nice book...",      "Hacking on Tarnwick...",
    "Eating good food...", "Hanging out with friends...", "Dancing to the revolution...",
};

class Terminal : public testing::Test {
  protected:
    Terminal() {
        fs::create_directories(home());
        fs::create_directories(bin());
        fs::create_directories(root_.path() / "nss");
    }

    fs::path home() const { return root_.path() / "home"; }
    fs::path bin() const { return root_.path() / "bin"; }
    fs::path file(const std::string& name) const { return root_.path() / name; }

    // A command on the program's PATH, which holds nothing else.
    void fake_command(const std::string& name, const std::string& body) {
        testsupport::write_file(bin() / name, "#!/bin/sh\n" + body + "\n");
        ::chmod((bin() / name).c_str(), 0755);
    }

    // Types the command that runs the program into the shell and waits for
    // its first frame. The script keeps the terminal's settings from before
    // and after the run, the program's pid and its exit status.
    void start(const std::string& program = testsupport::fenwo_binary(),
               const std::vector<std::string>& args = {}) {
        auto env = testsupport::fake_user_env(root_.path() / "nss", "ann", home().string(), "box");
        env["PATH"] = bin().string();
        for (const auto& [k, v] : extra_env_) env[k] = v;
        std::string assignments;
        for (const auto& [k, v] : env) assignments += " " + k + "='" + v + "'";
        std::string arguments;
        for (const auto& a : args) arguments += " '" + a + "'";
        const std::string r = root_.str();
        testsupport::write_file(file("run.sh"), "stty -g > " + r +
                                                    "/stty.before\n"
                                                    "sh -c 'echo $$ > " +
                                                    r +
                                                    "/pid; exec \"$@\"' sh env -i TERM=\"$TERM\"" +
                                                    assignments + " '" + program + "'" + arguments +
                                                    "\n"
                                                    "echo $? > " +
                                                    r +
                                                    "/status.part\n"
                                                    "stty -g > " +
                                                    r +
                                                    "/stty.after\n"
                                                    "mv " +
                                                    r + "/status.part " + r + "/status\n");
        tmux_.literal("sh " + file("run.sh").string());
        tmux_.keys({"Enter"});
        ASSERT_TRUE(tmux_.wait_for_text(kHelp)) << tmux_.last;
    }

    // Waits for the run to end; its exit status, with the terminal's settings
    // checked to be as they were before.
    int finish() {
        bool ended = e2e::eventually([&] { return fs::exists(file("status")); });
        EXPECT_TRUE(ended) << "the run did not end:\n" << tmux_.screen();
        if (!ended) return -1;
        const std::string before = testsupport::read_file(file("stty.before"));
        EXPECT_NE(before, "") << "stty found no terminal";
        EXPECT_EQ(testsupport::read_file(file("stty.after")), before);
        return std::stoi(testsupport::read_file(file("status")));
    }

    // The window once the shell's prompt is back after the run.
    std::vector<std::string> final_screen(std::size_t prompt_line) {
        bool back = tmux_.wait_for([&](const std::string& s) {
            auto ls = e2e::lines(s);
            return ls.size() > prompt_line && ls[prompt_line].starts_with("$");
        });
        EXPECT_TRUE(back) << tmux_.last;
        return e2e::lines(tmux_.last);
    }

    std::string journal_log() {
        return testsupport::sh("git -C '" + (home() / ".fenwo").string() + "' log --format=%B");
    }

    testsupport::TempDir root_;
    // More variables for the program's environment (the SSH agent's socket).
    std::map<std::string, std::string> extra_env_;
    e2e::Tmux tmux_{80, 24, (root_.path() / "tmux").string()};
};

TEST_F(Terminal, FirstFrameTypingAndCtrlC) {
    start();
    ASSERT_TRUE(tmux_.wait_for(
        [](const std::string& s) { return s.find("\n> ") != std::string::npos; }, true));
    auto ls = e2e::lines(tmux_.last);
    ASSERT_GE(ls.size(), 4u);
    // The placeholder's first character in reverse video, the rest in grey 240.
    const std::string input = ls[2];
    const std::string head = "> \x1b[7m";
    ASSERT_TRUE(input.starts_with(head)) << testing::PrintToString(input);
    std::size_t reset = input.find("\x1b[0m", head.size());
    ASSERT_NE(reset, std::string::npos);
    std::string first = input.substr(head.size(), reset - head.size());
    std::string rest = input.substr(reset + 4);
    ASSERT_TRUE(rest.starts_with("\x1b[38;5;240m")) << testing::PrintToString(input);
    auto plain_lines = e2e::lines(tmux_.screen());
    ASSERT_GE(plain_lines.size(), 4u);
    EXPECT_EQ(plain_lines[1], kQuestion);
    EXPECT_EQ(plain_lines[3], kHelp);
    std::string plain = plain_lines[2];
    EXPECT_NE(std::find(kPlaceholders.begin(), kPlaceholders.end(), plain.substr(2)),
              kPlaceholders.end())
        << plain;
    EXPECT_EQ(first, plain.substr(2, 1));

    tmux_.literal("tea");
    ASSERT_TRUE(tmux_.wait_for(
        [](const std::string& s) { return s.find("\n> tea\x1b[7m \x1b[0m") != std::string::npos; },
        true))
        << testing::PrintToString(tmux_.last);
    EXPECT_EQ(tmux_.last.find("38;5;240"), std::string::npos) << "the placeholder is gone";
    tmux_.keys({"BSpace", "BSpace", "BSpace"});
    ASSERT_TRUE(tmux_.wait_for_text(plain)) << tmux_.last;

    tmux_.keys({"C-c"});
    EXPECT_EQ(finish(), 0);
    ls = final_screen(3);
    EXPECT_EQ(ls[1], kQuestion);
    EXPECT_EQ(ls[2], plain);
    EXPECT_EQ(ls[3], "$") << "the shell's prompt starts on the erased help line";
    EXPECT_FALSE(fs::exists(home() / ".fenwo"));
}

TEST_F(Terminal, EnterRecordsTheNoteAndTheRunEndsByItself) {
    start();
    // Wider than the window: cut on the screen, whole in the journal.
    const std::string note = "reading *" + std::string(90, 'x') + "* today";
    tmux_.literal(note);
    const std::string cut = "> reading *" + std::string(80 - 11, 'x');
    ASSERT_TRUE(tmux_.wait_for([&](const std::string& s) {
        auto ls = e2e::lines(s);
        return ls.size() > 3 && ls[2] == cut && ls[3] == kHelp;
    })) << tmux_.last;

    tmux_.keys({"Enter"});
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(journal_log(), note + "\n");
    auto ls = final_screen(3);
    EXPECT_EQ(ls[1], kQuestion);
    EXPECT_EQ(ls[2], cut);
}

TEST_F(Terminal, AltEnterAndAltCtrlCDoNothing) {
    start();
    tmux_.literal("tea");
    tmux_.keys({"M-Enter", "M-C-c"});
    tmux_.literal("!");
    ASSERT_TRUE(tmux_.wait_for_text("> tea!")) << tmux_.last;
    EXPECT_FALSE(fs::exists(file("status")));
    EXPECT_FALSE(fs::exists(home() / ".fenwo"));
    tmux_.keys({"C-c"});
    EXPECT_EQ(finish(), 0);
}

TEST_F(Terminal, PastedCarriageReturnRecordsTheTextSoFar) {
    start();
    // Pasted text arrives as typed keys: the line feed is dropped, the
    // carriage return is Enter.
    tmux_.literal("on\ne\rtwo");
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(journal_log(), "one\n");
}

TEST_F(Terminal, CtrlVInsertsTheCleanedClipboard) {
    fake_command("xclip", "printf 'from\\tthe\\nclipboard'");
    start();
    tmux_.literal("[");
    tmux_.keys({"C-v"});
    // The clipboard is read beside the loop: keys typed meanwhile come first.
    ASSERT_TRUE(tmux_.wait_for_text("> [from the clipboard")) << tmux_.last;
    tmux_.literal("]");
    ASSERT_TRUE(tmux_.wait_for_text("> [from the clipboard]")) << tmux_.last;
    tmux_.keys({"Enter"});
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(journal_log(), "[from the clipboard]\n");
}

TEST_F(Terminal, FailingClipboardShowsTheErrorScreen) {
    fake_command("xclip", "echo 'no display' >&2; exit 1");
    start();
    tmux_.keys({"C-v"});
    ASSERT_TRUE(tmux_.wait_for_text("error: clipboard: xclip exited with status 1\nctrl+c: quit"))
        << tmux_.last;
    EXPECT_EQ(tmux_.last.find("no display"), std::string::npos)
        << "its standard error is discarded";
    tmux_.keys({"C-c"});
    EXPECT_EQ(finish(), 0);
    auto ls = final_screen(2);
    EXPECT_EQ(ls[1], "error: clipboard: xclip exited with status 1");
    EXPECT_EQ(ls[2], "$");
    EXPECT_EQ(tmux_.last.find(kHelp), std::string::npos);
}

TEST_F(Terminal, FailedRecordingShowsTheErrorAndEnterRetries) {
    fs::create_directories(home() / ".fenwo");
    testsupport::write_file(home() / ".fenwo" / ".git", "gitdir: nowhere\n");
    start();
    tmux_.literal("tea");
    tmux_.keys({"Enter"});
    ASSERT_TRUE(tmux_.wait_for_text("error: saveMessage: ")) << tmux_.last;
    ASSERT_TRUE(tmux_.wait_for_text("ctrl+c: quit")) << tmux_.last;
    const std::string error_line = e2e::lines(tmux_.last)[1];

    fs::remove(home() / ".fenwo" / ".git");
    tmux_.keys({"Enter"});
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(journal_log(), "tea\n");
    auto ls = final_screen(2);
    EXPECT_EQ(ls[1], error_line) << "the old error stays to the end";
}

TEST_F(Terminal, TerminationSignalEndsTheRun) {
    start();
    tmux_.literal("tea");
    ASSERT_TRUE(tmux_.wait_for_text("> tea")) << tmux_.last;
    pid_t pid = std::stoi(testsupport::read_file(file("pid")));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(finish(), 0);
    auto ls = final_screen(3);
    EXPECT_EQ(ls[1], kQuestion);
    EXPECT_EQ(ls[2], "> tea");
    EXPECT_FALSE(fs::exists(home() / ".fenwo"));
}

// SIGQUIT would leave the terminal raw if the program did not put it back
// before the signal's own action ends it.
TEST_F(Terminal, QuitSignalEndsTheRunWithTheTerminalRestored) {
    start();
    pid_t pid = std::stoi(testsupport::read_file(file("pid")));
    ASSERT_EQ(::kill(pid, SIGQUIT), 0);
    EXPECT_EQ(finish(), 128 + SIGQUIT);
}

// Installed, the program finds the module of its steps under the library
// directory.
TEST_F(Terminal, InstalledProgramRecordsThroughItsModule) {
    const fs::path prefix = root_.path() / "prefix";
    testsupport::sh("cmake --install '" +
                    fs::path(testsupport::fenwo_binary()).parent_path().string() + "' --prefix '" +
                    prefix.string() + "' >/dev/null");
    start((prefix / "bin" / "fenwo").string());
    tmux_.literal("tea");
    tmux_.keys({"Enter"});
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(journal_log(), "tea\n");
}

// A run that only records needs the module's first half alone: without its
// second half beside it (libgit2 and the network) the note is recorded all
// the same, and a publishing run records, then says what is missing.
TEST_F(Terminal, RecordingNeedsOnlyTheModulesFirstHalf) {
    const fs::path built = fs::path(testsupport::fenwo_binary()).parent_path();
    const fs::path alone = root_.path() / "alone";
    fs::create_directories(alone);
    for (const char* f : {"fenwo", "fenwo-steps.so"}) fs::copy_file(built / f, alone / f);
    start((alone / "fenwo").string());
    tmux_.literal("tea");
    tmux_.keys({"Enter"});
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(journal_log(), "tea\n");

    fs::remove(file("status"));
    start((alone / "fenwo").string(), {"-p", "web:dir"});
    tmux_.literal("cake");
    tmux_.keys({"Enter"});
    // The screen cuts the line, the file's name with it, at its width.
    EXPECT_TRUE(tmux_.wait_for_text("error: getMessages: unable to load the program's steps: /"))
        << tmux_.last;
    tmux_.keys({"C-c"});
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(journal_log(), "cake\ntea\n");
}

// A recording that blocks while it holds the branch's lock (here its flush
// stalls) and gets a second interrupt ends abruptly. The program's signal
// handler removes the lock, which the module took: the next run records.
TEST_F(Terminal, SecondInterruptDuringABlockedRecordingLeavesNoLock) {
    const fs::path journal = home() / ".fenwo";
    testsupport::sh("git -c init.defaultBranch=master init -q '" + journal.string() + "'");
    const fs::path lock = journal / ".git" / "refs" / "heads" / "master.lock";
    extra_env_["LD_PRELOAD"] = NSS_WRAPPER_LIBRARY ":" STALL_FLUSH_LIBRARY;
    extra_env_["STALL_FLUSH_OF"] = lock.string();
    extra_env_["STALL_FLUSH_MARK"] = file("stalled").string();
    start();
    tmux_.literal("tea");
    tmux_.keys({"Enter"});
    ASSERT_TRUE(e2e::eventually([&] { return fs::exists(file("stalled")); })) << tmux_.screen();
    ASSERT_TRUE(fs::exists(lock));
    // The first interrupt waits for the step; the second ends the process.
    const pid_t pid = std::stoi(testsupport::read_file(file("pid")));
    EXPECT_TRUE(e2e::eventually([&] {
        ::kill(pid, SIGINT);
        return fs::exists(file("status"));
    }));
    EXPECT_EQ(finish(), 128 + SIGINT);
    EXPECT_FALSE(fs::exists(lock));

    extra_env_.clear();
    fs::remove(file("status"));
    start();
    tmux_.literal("coffee");
    tmux_.keys({"Enter"});
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(journal_log(), "coffee\n");
}

// A journal made beforehand with the git CLI, whose origin is `url`.
void journal_with_origin(const fs::path& journal, const std::string& url) {
    testsupport::sh("git -c init.defaultBranch=master init -q '" + journal.string() +
                    "' && git -C '" + journal.string() + "' config remote.origin.url '" + url +
                    "'");
}

TEST_F(Terminal, EnterPushesTheNoteToOriginAndTheRunEndsByItself) {
    const fs::path remote = file("remote.git");
    testsupport::sh("git init -q --bare '" + remote.string() + "'");
    journal_with_origin(home() / ".fenwo", remote.string());
    start();
    tmux_.literal("tea");
    tmux_.keys({"Enter"});
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(testsupport::sh("git -C '" + remote.string() + "' log --format=%B master"), "tea\n");
}

TEST_F(Terminal, FailedPushStaysOnTheErrorScreenUntilCtrlC) {
    journal_with_origin(home() / ".fenwo", file("missing.git").string());
    start();
    tmux_.literal("tea");
    tmux_.keys({"Enter"});
    ASSERT_TRUE(tmux_.wait_for_text("error: remotePush: unable to push changes: ")) << tmux_.last;
    ASSERT_TRUE(tmux_.wait_for_text("ctrl+c: quit")) << tmux_.last;
    const std::string error_line = e2e::lines(tmux_.last)[1];
    EXPECT_FALSE(fs::exists(file("status"))) << "the run goes on";
    EXPECT_EQ(journal_log(), "tea\n") << "the note stays recorded";
    tmux_.keys({"C-c"});
    EXPECT_EQ(finish(), 0);
    auto ls = final_screen(2);
    EXPECT_EQ(ls[1], error_line);
}

// -p against a real sshd: the user's SSH configuration, known hosts and agent
// come from the fake home and the environment. The server starts the real
// sink a second late, so that the publishing screen can be seen.
TEST_F(Terminal, PublishUploadsThePagePushesAndTheRunEndsByItself) {
    testsupport::SshAgent agent;
    testsupport::SshdOptions options;
    options.authorized_keys.push_back(agent.add_key("ed25519"));
    options.config.push_back("ForceCommand sleep 1; eval \"$SSH_ORIGINAL_COMMAND\"");
    testsupport::Sshd sshd(options);
    fs::create_directories(home() / ".ssh");
    testsupport::write_file(home() / ".ssh" / "config",
                            "Host 127.0.0.1\n  Port " + std::to_string(sshd.port()) + "\n  User " +
                                sshd.user() + "\n  IdentityFile ~/.ssh/id_web\n");
    testsupport::write_file(home() / ".ssh" / "known_hosts", sshd.known_hosts());
    const fs::path www = file("www");
    fs::create_directories(www);
    const fs::path remote = file("remote.git");
    testsupport::sh("git init -q --bare '" + remote.string() + "'");
    journal_with_origin(home() / ".fenwo", remote.string());
    testsupport::sh("git -C '" + (home() / ".fenwo").string() +
                    "' -c user.name=ann -c user.email=ann@box commit -q --allow-empty -m "
                    "'first *note*'");

    extra_env_ = {{"SSH_AUTH_SOCK", agent.socket()}};
    start(testsupport::fenwo_binary(), {"-p", "127.0.0.1:" + www.string()});
    tmux_.literal("second note");
    tmux_.keys({"Enter"});
    EXPECT_TRUE(tmux_.wait_for_text("Publishing changes...")) << tmux_.last;
    EXPECT_EQ(finish(), 0);

    const std::string page = testsupport::read_file(www / "index.html");
    const auto second = page.find("second note"), first = page.find("first <em>note</em>");
    ASSERT_NE(first, std::string::npos) << page;
    ASSERT_NE(second, std::string::npos) << page;
    EXPECT_LT(second, first) << "newest first";
    EXPECT_EQ(testsupport::sh("git -C '" + remote.string() + "' log --format=%s master"),
              "second note\nfirst *note*\n");
}

// A journal of `notes` notes of `size` bytes of Markdown each, made by git
// fast-import, so that reading it back and rendering its page take a while.
void large_journal(const fs::path& journal, int notes, int size) {
    testsupport::sh("git -c init.defaultBranch=master init -q '" + journal.string() + "'");
    std::string line =
        "*tea* and **cake** [a link](http://example.net/) `code` -- \"quoted\" "
        "1/2 done... ";
    std::string note;
    while (int(note.size()) < size) note += line;
    std::string stream;
    for (int i = 0; i < notes; ++i) {
        const std::string message = "note " + std::to_string(i) + " " + note;
        stream += "commit refs/heads/master\nauthor ann <ann@box> " +
                  std::to_string(1700000000 + i) + " +0000\ncommitter ann <ann@box> " +
                  std::to_string(1700000000 + i) + " +0000\ndata " +
                  std::to_string(message.size()) + "\n" + message + "\n";
    }
    testsupport::write_file(journal / "import", stream);
    testsupport::sh("cd '" + journal.string() +
                    "' && git fast-import --quiet < import && rm import");
}

class Leaving : public Terminal {
  protected:
    void SetUp() override {
        large_journal(home() / ".fenwo", 1500, 64 * 1024);
        fs::create_directories(home() / ".ssh");
        testsupport::write_file(home() / ".ssh" / "config",
                                "Host 127.0.0.1\n  Port " + std::to_string(host_.port()) + "\n");
        // A known_hosts file (of another host): without one the upload fails
        // before it dials, and would not wait on the host.
        testsupport::write_file(
            home() / ".ssh" / "known_hosts",
            "elsewhere.example ssh-ed25519 "
            "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n");
    }
    void start_publishing() {
        fs::remove(file("status"));
        start(testsupport::fenwo_binary(), {"-p", "127.0.0.1:www"});
        tmux_.literal("leaving");
        tmux_.keys({"Enter"});
        entered_ = std::chrono::steady_clock::now();
    }
    std::chrono::milliseconds since_enter() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - entered_);
    }

    // Takes the upload's connection and never says a word: the upload would
    // wait for it up to its inactivity limit.
    testsupport::LoopbackListener host_{16};
    std::chrono::steady_clock::time_point entered_;
};

TEST_F(Leaving, CtrlCWhileTheNotesAreReadAndRenderedLeavesAtOnce) {
    // How long reading and rendering take here: until the publishing screen,
    // which comes once the page is made. The upload then waits on the
    // silent host, and ctrl+c leaves it.
    start_publishing();
    ASSERT_TRUE(tmux_.wait_for_text("Publishing changes...", std::chrono::seconds(60)))
        << tmux_.last;
    const auto rendering = since_enter();
    tmux_.keys({"C-c"});
    EXPECT_EQ(finish(), 0);
    ASSERT_GT(rendering, std::chrono::milliseconds(400)) << "too small a journal to tell";

    // ctrl+c a quarter of the way in: the run ends well before the page would
    // have been made, and the publishing screen never comes.
    start_publishing();
    std::this_thread::sleep_for(rendering / 4);
    tmux_.keys({"C-c"});
    ASSERT_TRUE(
        e2e::eventually([&] { return fs::exists(file("status")); }, std::chrono::seconds(60)));
    const auto left = since_enter();
    EXPECT_LT(left, rendering * 3 / 4) << "rendering took " << rendering.count() << " ms";
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(tmux_.last.find("Publishing changes..."), std::string::npos) << tmux_.last;
    std::printf(
        "reading and rendering took %lld ms; ctrl+c after %lld ms ended the run at %lld ms\n",
        static_cast<long long>(rendering.count()), static_cast<long long>((rendering / 4).count()),
        static_cast<long long>(left.count()));
    EXPECT_EQ(testsupport::sh("git -C '" + (home() / ".fenwo").string() + "' log -2 --format=%s"),
              "leaving\nleaving\n")
        << "both notes stay recorded";
}

TEST_F(Leaving, ATerminalThatHangsUpEndsTheRunWhateverTheStep) {
    // While the page is made, and while the upload waits on the host.
    for (bool uploading : {false, true}) {
        SCOPED_TRACE(uploading ? "uploading" : "rendering");
        start_publishing();
        if (uploading)
            ASSERT_TRUE(tmux_.wait_for_text("Publishing changes...", std::chrono::seconds(60)));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const pid_t pid = std::stoi(testsupport::read_file(file("pid")));
        tmux_.hang_up();
        const auto hung_up = std::chrono::steady_clock::now();
        // Ended: gone, or a zombie that its new parent has yet to reap.
        auto ended = [&] {
            std::string stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
            const auto paren = stat.rfind(')');
            return paren == std::string::npos || stat.substr(paren + 2, 1) == "Z";
        };
        EXPECT_TRUE(e2e::eventually(ended, std::chrono::seconds(30)));
        EXPECT_LT(std::chrono::steady_clock::now() - hung_up, std::chrono::milliseconds(700));
    }
    EXPECT_EQ(testsupport::sh("git -C '" + (home() / ".fenwo").string() + "' log -2 --format=%s"),
              "leaving\nleaving\n");
}

// The program itself, with its module, logging in with the agent's key.
TEST_F(Terminal, EnterPushesOverSshAndTheRunEndsByItself) {
    testsupport::SshAgent agent;
    testsupport::SshdOptions options;
    options.authorized_keys = {agent.add_key("ed25519")};
    testsupport::Sshd sshd(options);
    testsupport::write_file(file("known_hosts"), sshd.known_hosts());
    // The fake user database answers name lookups from its own file; without
    // one it hands them to libc through a dlopen that sanitizer builds refuse.
    testsupport::write_file(file("hosts"), "127.0.0.1 localhost\n");
    extra_env_ = {{"SSH_AUTH_SOCK", agent.socket()},
                  {"SSH_KNOWN_HOSTS", file("known_hosts")},
                  {"NSS_WRAPPER_HOSTS", file("hosts")}};
    const fs::path remote = file("remote.git");
    testsupport::sh("git init -q --bare '" + remote.string() + "'");
    journal_with_origin(home() / ".fenwo", "ssh://" + sshd.user() + "@127.0.0.1:" +
                                               std::to_string(sshd.port()) + remote.string());
    start();
    tmux_.literal("tea");
    tmux_.keys({"Enter"});
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(testsupport::sh("git -C '" + remote.string() + "' log --format=%B master"), "tea\n");
}

// A push or an upload that waits on a server which takes the connection and
// never answers, and how the user ends the run meanwhile: ctrl+c (signal 0)
// or a first quit signal.
struct StalledStep {
    const char* name;
    enum Remote { git, http, ssh, upload } remote;
    int signal;
};

void PrintTo(const StalledStep& c, std::ostream* os) {
    *os << c.name;
}

class StalledStepTest : public Terminal, public testing::WithParamInterface<StalledStep> {};

// The step is abandoned at once: the run ends within a second with status
// 0, the note stays recorded, and the terminal is as a quit leaves it.
TEST_P(StalledStepTest, CtrlCOrAQuitSignalLeavesAtOnce) {
    const StalledStep& c = GetParam();
    testsupport::GitServer git_silent(testsupport::GitServer::Kind::silent, file("repos"));
    testsupport::SilentServer ssh_silent;
    // The handshake never ends: the agent is only reached, and the host key
    // listed is never compared.
    testsupport::SshAgent agent;
    const std::string ssh_port = std::to_string(ssh_silent.port());
    const std::string host_key = testsupport::make_key(root_.path(), "ed25519").public_line;
    testsupport::write_file(file("known_hosts"), "[127.0.0.1]:" + ssh_port + " " + host_key + "\n");
    testsupport::write_file(file("hosts"), "127.0.0.1 localhost\n");
    extra_env_ = {{"SSH_AUTH_SOCK", agent.socket()},
                  {"SSH_KNOWN_HOSTS", file("known_hosts")},
                  {"NSS_WRAPPER_HOSTS", file("hosts")}};
    std::vector<std::string> args;
    const std::string http_port = std::to_string(git_silent.port());
    switch (c.remote) {
        case StalledStep::git:
            journal_with_origin(home() / ".fenwo", git_silent.url("/r.git"));
            break;
        case StalledStep::http:
            journal_with_origin(home() / ".fenwo", "http://127.0.0.1:" + http_port + "/r.git");
            break;
        case StalledStep::ssh:
            journal_with_origin(home() / ".fenwo", "ssh://127.0.0.1:" + ssh_port + "/r.git");
            break;
        case StalledStep::upload:
            fs::create_directories(home() / ".ssh");
            testsupport::write_file(
                home() / ".ssh" / "config",
                "Host 127.0.0.1\n  Port " + ssh_port + "\n  IdentityFile ~/.ssh/id_web\n");
            fs::copy_file(file("known_hosts"), home() / ".ssh" / "known_hosts");
            args = {"-p", "127.0.0.1:www"};
            break;
    }
    const auto stalled = [&] {
        return c.remote == StalledStep::git || c.remote == StalledStep::http
                   ? !git_silent.requests().empty()
                   : ssh_silent.connections() > 0;
    };

    start(testsupport::fenwo_binary(), args);
    tmux_.literal("tea");
    tmux_.keys({"Enter"});
    ASSERT_TRUE(e2e::eventually(stalled)) << tmux_.screen();
    const auto left = std::chrono::steady_clock::now();
    if (c.signal == 0) {
        tmux_.keys({"C-c"});
    } else {
        ASSERT_EQ(::kill(std::stoi(testsupport::read_file(file("pid"))), c.signal), 0);
    }
    ASSERT_TRUE(e2e::eventually([&] { return fs::exists(file("status")); }))
        << "the run did not end:\n"
        << tmux_.screen();
    EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::milliseconds(1500));
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(journal_log(), "tea\n");
    EXPECT_TRUE(tmux_.cursor_shown());
    if (c.remote == StalledStep::upload) {
        // The publishing screen's one line is erased: the shell's prompt
        // takes its place.
        auto ls = final_screen(1);
        EXPECT_EQ(tmux_.last.find("Publishing"), std::string::npos) << tmux_.last;
    } else {
        auto ls = final_screen(3);
        EXPECT_EQ(ls[1], kQuestion);
        EXPECT_EQ(ls[2], "> tea");
        EXPECT_EQ(tmux_.last.find(kHelp), std::string::npos) << tmux_.last;
    }
}

const StalledStep kStalledSteps[] = {
    {"git_ctrl_c", StalledStep::git, 0},      {"http_ctrl_c", StalledStep::http, 0},
    {"ssh_ctrl_c", StalledStep::ssh, 0},      {"upload_ctrl_c", StalledStep::upload, 0},
    {"git_sigint", StalledStep::git, SIGINT}, {"http_sigterm", StalledStep::http, SIGTERM},
    {"ssh_sighup", StalledStep::ssh, SIGHUP}, {"upload_sigterm", StalledStep::upload, SIGTERM},
};
INSTANTIATE_TEST_SUITE_P(Network, StalledStepTest, testing::ValuesIn(kStalledSteps),
                         [](const testing::TestParamInfo<StalledStep>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
