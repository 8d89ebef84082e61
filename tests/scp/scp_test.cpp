// The SCP sender against a scripted sink: the bytes it sends, the command
// line, the status bytes and every failure text; the target split.
#include "scp/scp.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using scp::Milliseconds;

// What the sink answers and how its streams fail; what the sender did.
struct Script {
    std::string replies = {};  // read byte by byte; afterwards end of file, or `read_failure`
    std::optional<ssh::Failure> read_failure = {};
    // Compared with the number of writes recorded so far: 0 fails the first write, and -1 matches
    // no count and lets every write through. A failed write is not recorded, so the count stays
    // put and later writes fail too.
    int failing_write = -1;  // the index of the write() call that fails
    // Without a value the sink's exit status is unknown, and the failure text cannot name one.
    std::optional<int> exit_status = {};
    // Looked at just for commands that begin with "scp "; an `mv` or `rm` still starts.
    std::optional<ssh::Failure> exec_failure = {};

    // Commands other than the sink's write nothing and end with this status;
    // but the look-up of where the file goes ("sh -c ...") writes `located`
    // and ends with `locate_status`.
    std::optional<int> others_status = 0;
    std::string located = {};
    std::optional<int> locate_status = 0;

    // A later scp command overwrites it, while `commands` keeps both.
    std::string command = {};                // the sink's
    std::vector<std::string> commands = {};  // all, in order
    std::vector<std::string> writes = {};
    // One entry for each read() call, including those made after the replies ran out.
    std::vector<std::optional<Milliseconds>> read_limits = {};
    bool eof = false;

    // Joins the pieces, so a check on the bytes does not depend on how the sender splits them.
    // `failing_write` does depend on it.
    std::string written() const {
        std::string all;
        for (const auto& w : writes) all += w;
        return all;
    }
};

// Plays the sink's side of one command; the replies do not depend on what is written. The script
// is held by reference and must outlive the stream. The read position belongs to the stream, so a
// second scp command under the same script reads the replies from the start again, but adds its
// writes to those of the first.
class ScriptedStream : public scp::Stream {
  public:
    explicit ScriptedStream(Script& s) : s_(s) {}
    std::optional<ssh::Error> write(std::string_view bytes) override {
        // The cast keeps the comparison signed, so that -1 stays -1.
        if (int(s_.writes.size()) == s_.failing_write)
            return ssh::Error{ssh::Failure::closed, "the channel is closed"};
        s_.writes.emplace_back(bytes);
        return std::nullopt;
    }
    std::expected<std::size_t, ssh::Error> read(std::span<char> buffer,
                                                std::optional<Milliseconds> limit) override {
        s_.read_limits.push_back(limit);
        // One byte per call whatever the size of the buffer, which must not be empty. Status lines
        // therefore reach the sender in the smallest pieces.
        if (at_ < s_.replies.size()) {
            buffer[0] = s_.replies[at_++];
            return 1;
        }
        // Reached again on each further read, so the failure or the end of file persists.
        if (s_.read_failure) return std::unexpected(ssh::Error{*s_.read_failure, "no answer"});
        return 0;
    }
    std::optional<ssh::Error> send_eof() override {
        s_.eof = true;
        return std::nullopt;
    }
    std::optional<int> exit_status() override { return s_.exit_status; }

  private:
    Script& s_;
    std::size_t at_ = 0;
};

// A command that writes `output` and ends at once.
class EndedStream : public scp::Stream {
  public:
    EndedStream(std::optional<int> status, std::string output = "")
        : status_(status), output_(std::move(output)) {}
    std::optional<ssh::Error> write(std::string_view) override { return std::nullopt; }
    std::expected<std::size_t, ssh::Error> read(std::span<char> buffer,
                                                std::optional<Milliseconds>) override {
        const std::size_t n = output_.copy(buffer.data(), buffer.size());
        output_.erase(0, n);
        return n;
    }
    std::optional<ssh::Error> send_eof() override { return std::nullopt; }
    std::optional<int> exit_status() override { return status_; }

  private:
    std::optional<int> status_;
    std::string output_;
};

class ScriptedRemote : public scp::Remote {
  public:
    explicit ScriptedRemote(Script& s) : s_(s) {}
    std::expected<std::unique_ptr<scp::Stream>, ssh::Error> exec(
        std::string_view command) override {
        s_.commands.emplace_back(command);
        if (command.starts_with("sh -c "))
            return std::make_unique<EndedStream>(s_.locate_status, s_.located);
        if (!command.starts_with("scp ")) return std::make_unique<EndedStream>(s_.others_status);
        s_.command = command;
        if (s_.exec_failure) return std::unexpected(ssh::Error{*s_.exec_failure, "refused"});
        return std::make_unique<ScriptedStream>(s_);
    }

  private:
    Script& s_;
};

// Runs one copy with mode 0644 against a new remote. The result is the failure text, or no value
// on success; what was sent is left in the script.
std::optional<std::string> copy(Script& s, const std::string& remote_path,
                                const std::string& contents) {
    ScriptedRemote remote(s);
    return scp::copy(remote, remote_path, contents, 0644);
}

TEST(Scp, APageGoesOutAsHeaderBytesZeroByteAndEnd) {
    const std::string page(812, 'x');
    EXPECT_EQ(scp::header(0644, page.size(), "index.html"), "C0644 812 index.html\n");

    // Four zero bytes are the sink's answers to a whole copy: ready, header taken, page taken, end
    // taken.
    Script s{.replies = std::string(4, '\0')};
    EXPECT_EQ(copy(s, "www/index.html", page), std::nullopt);
    EXPECT_EQ(s.command, "scp -q -d -t 'www'");
    // The header announces 812 bytes, so the sink knows where the page stops. The zero byte after
    // it says that the sender read its file without error.
    EXPECT_EQ(s.written(), "C0644 812 index.html\n" + page + std::string(1, '\0') + "E\n");
    EXPECT_TRUE(s.eof);
    // The first status byte within what is left of the start limit, the
    // others without a limit of their own.
    ASSERT_EQ(s.read_limits.size(), 4u);
    ASSERT_TRUE(s.read_limits[0]);
    // The upper bound is the limit itself. The lower one leaves room for the time already spent
    // starting the command, yet still fails if the limit were much shorter.
    EXPECT_GT(*s.read_limits[0], 5s);
    EXPECT_LE(*s.read_limits[0], 10s);
    for (std::size_t i = 1; i < s.read_limits.size(); ++i) EXPECT_FALSE(s.read_limits[i]);
}

TEST(Scp, TheDirectoryIsCleanedAndQuotedForTheRemoteShell) {
    // Single quotes stop the remote shell from expanding `~`, `;` or `$(c)`. A directory that
    // starts with a dash after cleaning gets `./` in front, so scp does not read it as an option:
    // "-r/../-x" cleans to "-x" and becomes "./-x". "/-www" needs no such prefix.
    struct Case {
        std::string directory, command;
    } cases[] = {
        {"www", "scp -q -d -t 'www'"},
        {"", "scp -q -d -t '/'"},
        {"www/", "scp -q -d -t 'www'"},
        {"~/www", "scp -q -d -t '~/www'"},
        {"/srv//www/./old/../new", "scp -q -d -t '/srv/www/new'"},
        {"a b;$(c)", "scp -q -d -t 'a b;$(c)'"},
        {"it's", "scp -q -d -t 'it'\\''s'"},
        {"-www", "scp -q -d -t './-www'"},
        {"-r/../-x", "scp -q -d -t './-x'"},
        {"/-www", "scp -q -d -t '/-www'"},
    };
    for (const auto& c : cases) {
        Script s{.replies = std::string(4, '\0')};
        // An empty directory makes the path "/index.html", which is why that case expects "/".
        EXPECT_EQ(copy(s, c.directory + "/index.html", "page"), std::nullopt) << c.directory;
        EXPECT_EQ(s.command, c.command) << c.directory;
    }
}

TEST(Scp, CleaningIsLexical) {
    // Each `..` takes away the name before it without a look at the file system. In "a/../../b"
    // the first `..` removes "a" and the second has nothing left to remove, so it stays: "../b".
    // At the root it is dropped instead, and a path with nothing left becomes ".".
    struct Case {
        std::string path, clean;
    } cases[] = {
        {"", "."},
        {".", "."},
        {"./", "."},
        {"/", "/"},
        {"//", "/"},
        {"a//b", "a/b"},
        {"a/./b", "a/b"},
        {"a/b/", "a/b"},
        {"a/../b", "b"},
        {"a/..", "."},
        {"/..", "/"},
        {"/../a/..", "/"},
        {"../a", "../a"},
        {"../../a", "../../a"},
        {"a/../../b", "../b"},
        {"~/www", "~/www"},
    };
    for (const auto& c : cases) EXPECT_EQ(scp::clean(c.path), c.clean) << '"' << c.path << '"';
    // The directory is cleaned as well, so the doubled slash in "www//index.html" leaves no trace.
    EXPECT_EQ(scp::target_directory("/index.html"), "/");
    EXPECT_EQ(scp::target_directory("www//index.html"), "www");
    EXPECT_EQ(scp::target_directory("index.html"), ".");
}

// Every answer to the header: nothing of the page is sent after a failure.
TEST(Scp, StatusBytes) {
    // The limit of 2 KiB counts the prefix: "scp: " is 5 bytes, so 2043 of the 3000 letters fit
    // into 2048. With 2042 letters the count is 2047, and the next byte would be half of a
    // two-byte character, so it is left out. The prefix is recognised only at the very start of
    // the line; blanks after it are dropped, those at the end kept.
    struct Case {
        std::string name, answer;
        std::optional<ssh::Failure> read_failure = {};
        std::optional<std::string> failure;
    } cases[] = {
        {"ok", std::string(3, '\0'), {}, std::nullopt},
        {"warning",
         "\1scp: www: No such file or directory\n",
         {},
         "scp: www: No such file or directory\n"},
        {"fatal", std::string("\2scp:   disk full  \n"), {}, "scp: disk full  \n"},
        {"without scp:", "\1  quota exceeded\n", {}, "scp: quota exceeded\n"},
        {"scp: not first", "\1 scp: odd\n", {}, "scp: scp: odd\n"},
        {"unknown", "X", {}, "scp: unknown server response status X"},
        {"unknown high byte", "\xe9", {}, "scp: unknown server response status \xc3\xa9"},
        {"end of file", "", {}, "scp: expecting read 1 byte, but got 0"},
        {"read fails", "", ssh::Failure::timeout,
         "scp: error reading server response status: no answer"},
        {"message cut short",
         "\1scp: half",
         {},
         "scp: error reading server response message: unexpected end of file"},
        {"message read fails", "\1scp: half", ssh::Failure::io,
         "scp: error reading server response message: no answer"},
        // The first 2 KiB of a long line are kept, never half a character.
        {"long message",
         "\1scp: " + std::string(3000, 'm') + "\n",
         {},
         "scp: " + std::string(2043, 'm') + "\n"},
        {"long message cut in a character",
         "\1scp: " + std::string(2042, 'm') + "\xc3\xa9\n",
         {},
         "scp: " + std::string(2042, 'm') + "\n"},
        {"line without end",
         "\1" + std::string(70000, 'm'),
         {},
         "scp: error reading server response message: longer than 65536 bytes without a line "
         "feed"},
    };
    for (const auto& c : cases) {
        // The leading zero byte is the ready status, so `answer` is what the sink says to the
        // header. Once it is used up, the next read gives end of file or `read_failure`.
        Script s{.replies = std::string(1, '\0') + c.answer, .read_failure = c.read_failure};
        EXPECT_EQ(copy(s, "www/index.html", "page"), c.failure) << c.name;
        if (c.failure) {
            // Just the header went out; its 4 is the length of "page".
            EXPECT_EQ(s.written(), "C0644 4 index.html\n") << c.name;
            EXPECT_FALSE(s.eof) << c.name;
        }
    }
}

TEST(Scp, TheFirstStatusByteOnlySaysTheSinkIsReady) {
    // A failure status and its line are dropped.
    Script warned{.replies = std::string("\1scp: hello\n") + std::string(3, '\0')};
    // Both the status byte and its line have to be consumed. Otherwise the letters of the line
    // would be taken for the answers to the header and the page.
    EXPECT_EQ(copy(warned, "www/index.html", "page"), std::nullopt);
    // 60000 bytes stay under the 65536 allowed for one line, so this warning is skipped as well,
    // whereas the 70000 further down are not.
    Script long_warning{.replies = "\2" + std::string(60000, 'w') + "\n" + std::string(3, '\0')};
    EXPECT_EQ(copy(long_warning, "www/index.html", "page"), std::nullopt);
    // ... but a line without end is no sink.
    Script endless{.replies = "\1" + std::string(70000, 'w')};
    EXPECT_EQ(copy(endless, "www/index.html", "page"),
              "scp: error reading server response message: longer than 65536 bytes without a "
              "line feed");
    EXPECT_EQ(endless.written(), "");

    // No reply at all: the very first read times out, which has a text of its own because the sink
    // never became ready.
    Script silent{.read_failure = ssh::Failure::timeout};
    EXPECT_EQ(copy(silent, "www/index.html", "page"), "scp: timeout starting remote scp server");
    EXPECT_EQ(silent.written(), "");

    // A sink that is gone shows up when the header cannot be sent.
    Script gone{.failing_write = 0, .exit_status = 127};
    // The first read gives end of file, which is let pass, and then the header's write fails. An
    // exit status other than 0 explains more than the write error, so it is what gets reported.
    EXPECT_EQ(copy(gone, "www/index.html", "page"),
              "scp: unexpected remote scp server failure: the remote command exited with "
              "status 127");
    Script gone_ok{.failing_write = 0, .exit_status = 0};
    // Status 0 explains nothing, so the write error is reported. The C is the first letter of the
    // header.
    EXPECT_EQ(copy(gone_ok, "www/index.html", "page"),
              "scp: error sending signal C: the channel is closed");
    // ... or when it answers the header with end of file.
    Script ended{.exit_status = 1};
    // Here the header's write succeeds and the read after it finds the end. Without an exit status
    // the same course gives "expecting read 1 byte, but got 0".
    EXPECT_EQ(copy(ended, "www/index.html", "page"),
              "scp: unexpected remote scp server failure: the remote command exited with "
              "status 1");
}

TEST(Scp, FailedWritesAndTheIgnoredEnd) {
    // The sender makes four writes, which `failing_write` counts from 0: the header, the page, the
    // zero byte and the "E" line. Splitting or merging them changes what the indices below mean.
    const std::string ok(4, '\0');
    Script page{.replies = ok, .failing_write = 1};
    EXPECT_EQ(copy(page, "www/index.html", "page"),
              "scp: error sending file \"index.html\": the channel is closed");
    Script zero{.replies = ok, .failing_write = 2};
    EXPECT_EQ(copy(zero, "www/index.html", "page"),
              "scp: error finishing file \"index.html\": the channel is closed");
    // The refused zero byte is not among the recorded writes, and no "E" line follows it.
    EXPECT_EQ(zero.written(), "C0644 4 index.html\npage");

    Script end{.replies = ok, .failing_write = 3};
    // By now the sink has acknowledged the page, so trouble with the end line, or with its answer
    // below, no longer makes the copy fail.
    EXPECT_EQ(copy(end, "www/index.html", "page"), std::nullopt);
    Script unanswered{.replies = std::string(3, '\0'), .read_failure = ssh::Failure::timeout};
    EXPECT_EQ(copy(unanswered, "www/index.html", "page"), std::nullopt);
    EXPECT_TRUE(unanswered.eof);
}

TEST(Scp, CommandThatCannotStart) {
    // The kind of the error chooses between the two texts; "refused" comes from ScriptedRemote.
    Script channel{.exec_failure = ssh::Failure::channel};
    EXPECT_EQ(copy(channel, "www/index.html", "page"), "scp: error creating ssh session refused");
    Script exec{.exec_failure = ssh::Failure::exec};
    EXPECT_EQ(copy(exec, "www/index.html", "page"),
              "scp: error executing command \"scp -q -d -t 'www'\" on remote: refused");
}

std::optional<scp::Failure> replace(Script& s, const std::string& remote_path) {
    ScriptedRemote remote(s);
    return scp::replace(remote, remote_path, ".index.html.t", "page", 0644);
}

// The file goes in under a temporary name beside the file it replaces (the
// host says where a link leads, and the old file's mode), and is renamed
// over it; a host that will not rename, or runs nothing but the sink, gets
// it directly.
TEST(Scp, ReplacingGoesThroughATemporaryFile) {
    const std::string ok(4, '\0');
    const std::string sink = "scp -q -d -t 'it'\\''s'";
    const std::string temporary = "'it'\\''s/.index.html.t'";
    const std::string mv = "mv -f " + temporary + " 'it'\\''s/index.html'";
    const std::string rm = "rm -f " + temporary;
    struct Case {
        std::string name, located;
        std::optional<int> locate_status, others_status;
        std::vector<std::string> commands;  // after the look-up
        bool direct;                        // the file was sent under its own name
    } cases[] = {
        {"new page", "\nit's/index.html", 0, 0, {sink, mv}, false},
        {"old page's mode",
         "-rw-r--r--\nit's/index.html",
         0,
         0,
         {sink, "chmod 644 " + temporary + " && " + mv},
         false},
        {"odd mode",
         "-rwsr-S--T\nit's/index.html",
         0,
         0,
         {sink, "chmod 7740 " + temporary + " && " + mv},
         false},
        {"a link elsewhere",
         "-rw-------\n/srv/pages/home.html",
         0,
         0,
         {"scp -q -d -t '/srv/pages'",
          "chmod 600 '/srv/pages/.index.html.t' && mv -f '/srv/pages/.index.html.t' "
          "'/srv/pages/home.html'"},
         false},
        {"no mv", "\nit's/index.html", 0, 127, {sink, mv, rm, sink}, true},
        {"mv refused", "\nit's/index.html", 0, std::nullopt, {sink, mv, rm, sink}, true},
        {"nothing but scp", "", 1, 0, {sink}, true},
        // Of a host that says nothing in time, nothing is known.
        {"no answer", "", std::nullopt, 0, {sink, mv}, false},
        {"not a file", "drwxr-xr-x\nit's/index.html", 0, 0, {sink}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s{.replies = ok + ok,
                 .others_status = c.others_status,
                 .located = c.located,
                 .locate_status = c.locate_status};
        EXPECT_EQ(replace(s, "it's/index.html"), std::nullopt);
        ASSERT_FALSE(s.commands.empty());
        EXPECT_TRUE(s.commands[0].starts_with("sh -c '")) << s.commands[0];
        EXPECT_TRUE(s.commands[0].ends_with("' sh 'it'\\''s/index.html'")) << s.commands[0];
        EXPECT_EQ(std::vector(s.commands.begin() + 1, s.commands.end()), c.commands);
        const std::string sent = "\npage" + std::string(1, '\0') + "E\n";
        const std::string direct = "C0644 4 index.html" + sent;
        if (c.direct && c.commands.size() == 1)
            EXPECT_EQ(s.written(), direct);
        else
            EXPECT_EQ(s.written(), "C0644 4 .index.html.t" + sent + (c.direct ? direct : ""));
    }
    Script root{.replies = ok, .located = "\n/index.html"};
    EXPECT_EQ(replace(root, "/index.html"), std::nullopt);
    EXPECT_EQ(root.commands.back(), "mv -f '/.index.html.t' '/index.html'");

    // A failed copy names the page, and takes the temporary file away.
    Script refused{.replies = std::string(1, '\0') + "\1scp: disk full\n",
                   .located = "\nwww/index.html"};
    auto failed = replace(refused, "www/index.html");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text, "scp: disk full\n");
    EXPECT_FALSE(failed->no_sink);
    EXPECT_EQ(std::vector(refused.commands.begin() + 1, refused.commands.end()),
              (std::vector<std::string>{"scp -q -d -t 'www'", "rm -f 'www/.index.html.t'"}));
    Script page{.replies = ok, .failing_write = 1, .located = "\nwww/index.html"};
    failed = replace(page, "www/index.html");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text, "scp: error sending file \"index.html\": the channel is closed");
    EXPECT_EQ(page.commands.back(), "rm -f 'www/.index.html.t'");
    // A host that stopped answering is asked nothing more.
    Script stalled{.replies = std::string(1, '\0'),
                   .read_failure = ssh::Failure::timeout,
                   .located = "\nwww/index.html"};
    failed = replace(stalled, "www/index.html");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text, "scp: error reading server response status: no answer");
    EXPECT_FALSE(failed->no_sink);
    EXPECT_EQ(stalled.commands.back(), "scp -q -d -t 'www'");
}

// What tells that no SCP sink runs on the host, so that another way may be
// tried; a sink that answers, even with a refusal, or goes silent, is one.
TEST(Scp, AHostWithoutASinkIsToldApart) {
    struct Case {
        std::string name;
        Script script;
        bool no_sink;
    } cases[] = {
        {"command refused", {.exec_failure = ssh::Failure::exec}, true},
        {"no channel", {.exec_failure = ssh::Failure::channel}, false},
        {"ended at once", {.exit_status = 127}, true},
        {"sftp only",
         {.replies = "This service allows sftp connections only.\n", .exit_status = 1},
         true},
        {"refusing sink",
         {.replies = "\1scp: www: No such file or directory\n", .exit_status = 1},
         false},
        {"silent sink", {.read_failure = ssh::Failure::timeout}, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.script.locate_status = 1;
        auto failed = replace(c.script, "www/index.html");
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->no_sink, c.no_sink) << failed->text;
    }
}

}  // namespace
