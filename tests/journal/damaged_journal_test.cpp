// A damaged journal ends the reading with an error, never a walk without
// end: commits that do not match their ids, indexes that lie about their
// packs. Each read runs in a child with an alarm, so a hang fails the test.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <git2.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "journal.h"
#include "posix/posix.h"
#include "support.h"

namespace fs = std::filesystem;
using testsupport::sh;
using testsupport::write_file;

namespace {

std::string sha1(std::string_view data) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), sum, &len, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char*>(sum), len);
}

std::string to_hex(std::string_view raw) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) out += {kHex[c >> 4], kHex[c & 15]};
    return out;
}

std::string from_hex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

std::string deflated(std::string_view data) {
    uLongf size = compressBound(uLong(data.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(data.data()), uLong(data.size()), Z_BEST_SPEED);
    out.resize(size);
    return out;
}

std::string be32(std::uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A commit object's body whose parent is `parent` (hex).
std::string commit_body(const std::string& parent, const std::string& message) {
    return "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\nparent " + parent +
           "\nauthor ann <ann@box> 1700000000 +0000\ncommitter ann <ann@box> 1700000000 "
           "+0000\n\n" +
           message;
}

// A pack of `bodies` (commits) and an index that lists them under `ids`
// (raw), whatever they hash to; `fanout` may change the index's fan-out
// table before it is written.
void write_pack(const fs::path& pack_dir, const std::vector<std::string>& ids,
                const std::vector<std::string>& bodies,
                const std::function<void(std::vector<std::uint32_t>&)>& fanout_edit = {}) {
    std::string pack = "PACK" + be32(2) + be32(std::uint32_t(bodies.size()));
    std::vector<std::pair<std::string, std::uint32_t>> entries;  // id, offset
    for (size_t i = 0; i < bodies.size(); ++i) {
        entries.emplace_back(ids[i], std::uint32_t(pack.size()));
        size_t size = bodies[i].size();
        unsigned char c = static_cast<unsigned char>((1 << 4) | (size & 15));
        size >>= 4;
        if (size) c |= 0x80;
        pack += char(c);
        while (size) {
            c = size & 0x7f;
            size >>= 7;
            if (size) c |= 0x80;
            pack += char(c);
        }
        pack += deflated(bodies[i]);
    }
    const std::string pack_sum = sha1(pack);
    pack += pack_sum;
    std::sort(entries.begin(), entries.end());
    std::vector<std::uint32_t> fanout(256, 0);
    for (const auto& e : entries)
        for (unsigned b = static_cast<unsigned char>(e.first[0]); b < 256; ++b) ++fanout[b];
    if (fanout_edit) fanout_edit(fanout);
    std::string idx = "\377tOc" + be32(2);
    for (std::uint32_t n : fanout) idx += be32(n);
    for (const auto& e : entries) idx += e.first;
    for (size_t i = 0; i < entries.size(); ++i) idx += be32(0);
    for (const auto& e : entries) idx += be32(e.second);
    idx += pack_sum;
    idx += sha1(idx);
    const std::string name = "pack-" + to_hex(pack_sum);
    write_file(pack_dir / (name + ".pack"), pack);
    write_file(pack_dir / (name + ".idx"), idx);
}

class DamagedJournal : public ::testing::Test {
  protected:
    void SetUp() override {
        m.username = "ann";
        m.hostname = "box";
        m.gitDir = (home.path() / ".fenwo").string();
        m.message = "first";
        ASSERT_EQ(saveMessage(m), std::nullopt);
    }
    fs::path git_dir() const { return fs::path(m.gitDir) / ".git"; }
    void point_head_at(const std::string& hex) {
        write_file(git_dir() / "refs" / "heads" / "master", hex + "\n");
    }

    // getMessages in a child: its error's text, or how the child ended. The
    // alarm ends a walk without end; the limit on memory ends one that grows
    // (not under AddressSanitizer, which reserves far more address space).
    std::string read_in_child() {
        auto pipe = posix::make_pipe();
        if (!pipe) return "pipe failed";
        pid_t pid = fork();
        if (pid == 0) {
            alarm(10);
#if !defined(__SANITIZE_ADDRESS__)
            rlimit limit{size_t(2) << 30, size_t(2) << 30};
            setrlimit(RLIMIT_AS, &limit);
#endif
            pipe->read.reset();
            auto [notes, err] = getMessages(m);
            posix::write_all(pipe->write.get(), err ? err->text : "no error");
            _exit(0);
        }
        pipe->write.reset();
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(pipe->read.get(), buf, sizeof buf)) > 0) out.append(buf, size_t(n));
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFSIGNALED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
        return out;
    }

    testsupport::TempDir home;
    model m;
};

TEST_F(DamagedJournal, ACommitThatNamesItselfAsParentEndsTheWalkWithAnError) {
    // Stored loose, and packed under an index that lists it under that id.
    // A long message makes a walk round the circle grow fast.
    const std::string self = std::string(GIT_OID_HEXSZ - 1, '7') + "1";
    const std::string body = commit_body(self, std::string(1 << 20, 'x'));
    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "packed" : "loose");
        fs::remove_all(git_dir() / "objects" / "77");
        for (const auto& e : fs::directory_iterator(git_dir() / "objects" / "pack"))
            fs::remove(e.path());
        if (packed) {
            write_pack(git_dir() / "objects" / "pack", {from_hex(self)}, {body});
        } else {
            fs::create_directories(git_dir() / "objects" / "77");
            write_file(git_dir() / "objects" / "77" / self.substr(2),
                       deflated("commit " + std::to_string(body.size()) + '\0' + body));
        }
        point_head_at(self);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(read_in_child(), "getMessages: unable to read git log: commit " + self +
                                       " does not match its id: the journal is damaged");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
}

TEST_F(DamagedJournal, IndexesThatLieAboutTheirPacksAreNotTrusted) {
    // A sound commit, packed; its index then claims what the pack does not hold.
    const std::string body = commit_body(std::string(GIT_OID_HEXSZ, '0'), "packed");
    const std::string id = sha1("commit " + std::to_string(body.size()) + '\0' + body);
    const std::string too_small = "the index's size does not fit the number of objects it claims";
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint32_t>&)> edit;
        std::string why;
    } cases[] = {
        {"2^31 objects", [](auto& f) { f[255] = 0x80000000u; }, too_small},
        // libgit2 1.5 itself reads past the end of this one.
        {"every count past what a size can hold",
         [](auto& f) {
             for (auto& n : f) n = 0xffffffffu;
         },
         too_small},
        {"a fan-out that goes down", [](auto& f) { f[0] = 1000; },
         "the index's fan-out table goes down"},
        {"one object more than the pack", [](auto& f) { ++f[255]; }, too_small},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& e : fs::directory_iterator(git_dir() / "objects" / "pack"))
            fs::remove(e.path());
        write_pack(git_dir() / "objects" / "pack", {id}, {body}, c.edit);
        point_head_at(to_hex(id));
        const auto started = std::chrono::steady_clock::now();
        const std::string said = read_in_child();
        EXPECT_TRUE(said.starts_with("getMessages: unable to read git log: " + git_dir().string() +
                                     "/objects/pack/pack-"))
            << said;
        EXPECT_TRUE(said.ends_with(".idx: " + c.why)) << said;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
    // The same pack with its index as written is read.
    for (const auto& e : fs::directory_iterator(git_dir() / "objects" / "pack"))
        fs::remove(e.path());
    write_pack(git_dir() / "objects" / "pack", {id}, {body});
    // The commit is read; its parent (the null id) is not there.
    EXPECT_EQ(read_in_child(),
              "getMessages: unable to iterate over commits: "
              "odb: cannot read object: null OID cannot exist");
}

}  // namespace
