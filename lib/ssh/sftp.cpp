// The SFTP client: version 3 packets over a subsystem channel. libssh's own
// client needs a blocking session and has no way to send the
// posix-rename@openssh.com request, so the few requests we need are written
// here, over the channel that every other exchange uses.
#include <algorithm>
#include <array>
#include <cstdint>

#include "ssh/internal.h"

namespace ssh {

namespace {

enum Type : std::uint8_t {
    kInit = 1,
    kVersion = 2,
    kOpen = 3,
    kClose = 4,
    kWrite = 6,
    kLstat = 7,
    kSetstat = 9,
    kRemove = 13,
    kRename = 18,
    kReadlink = 19,
    kStatus = 101,
    kHandle = 102,
    kName = 104,
    kAttrs = 105,
    kExtended = 200,
};

constexpr std::uint32_t kStatusOk = 0, kStatusNoSuchFile = 2;
constexpr std::uint32_t kAttrSize = 0x1, kAttrUidGid = 0x2, kAttrPermissions = 0x4;
constexpr std::uint32_t kOpenWrite = 0x2, kOpenCreate = 0x8, kOpenExclusive = 0x20;
constexpr const char* kPosixRename = "posix-rename@openssh.com";

// Servers send at most 256 KiB in a packet (OpenSSH's limit); anything
// larger is no SFTP server.
constexpr std::size_t kPacketMax = 256 * 1024 + 1024;
// What every server takes in one write, and how many wait for an answer.
constexpr std::size_t kWriteChunk = 32 * 1024;
constexpr std::uint32_t kWritesAhead = 16;

// One packet on its way out: length, type, fields.
class Out {
  public:
    explicit Out(Type type) : bytes_(4, '\0') { u8(type); }
    Out& u8(std::uint8_t v) {
        bytes_ += char(v);
        return *this;
    }
    Out& u32(std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes_ += char((v >> shift) & 0xFF);
        return *this;
    }
    Out& u64(std::uint64_t v) {
        u32(std::uint32_t(v >> 32));
        return u32(std::uint32_t(v));
    }
    Out& str(std::string_view s) {
        u32(std::uint32_t(s.size()));
        bytes_ += s;
        return *this;
    }
    // The packet, its length filled in.
    const std::string& done() {
        const auto n = std::uint32_t(bytes_.size() - 4);
        for (int i = 0; i < 4; ++i) bytes_[std::size_t(i)] = char((n >> (24 - 8 * i)) & 0xFF);
        return bytes_;
    }

  private:
    std::string bytes_;
};

// The fields of a packet that came in; a field past its end makes it bad.
class In {
  public:
    explicit In(std::string_view body) : rest_(body) {}
    bool bad() const { return bad_; }
    std::uint32_t u32() {
        if (rest_.size() < 4) return fail();
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | static_cast<unsigned char>(rest_[std::size_t(i)]);
        rest_.remove_prefix(4);
        return v;
    }
    void skip(std::size_t n) {
        if (rest_.size() < n) fail();
        rest_.remove_prefix(std::min(n, rest_.size()));
    }
    std::string str() {
        const std::uint32_t n = u32();
        if (bad_ || rest_.size() < n) return fail(), std::string();
        std::string s(rest_.substr(0, n));
        rest_.remove_prefix(n);
        return s;
    }
    bool empty() const { return rest_.empty(); }

  private:
    std::uint32_t fail() {
        bad_ = true;
        rest_ = {};
        return 0;
    }
    std::string_view rest_;
    bool bad_ = false;
};

struct Packet {
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    std::string body;  // after the type and the id
};

Error bad_answer(const char* what) {
    return fail(Failure::io, std::string("the SFTP server's answer makes no sense: ") + what);
}

// The words for a status the server gave none for.
std::string status_words(std::uint32_t code) {
    static constexpr std::array<const char*, 9> kWords = {
        "Success",     "End of file",   "No such file",    "Permission denied",    "Failure",
        "Bad message", "No connection", "Connection lost", "Operation unsupported"};
    return code < kWords.size() ? kWords[code] : "status " + std::to_string(code);
}

}  // namespace

struct Sftp::State {
    Channel channel;
    std::uint32_t next_id = 0;
    bool renames_over = false;
    // Bytes of the server's output not yet made into packets.
    std::string in;

    explicit State(Channel c) : channel(std::move(c)) {}

    std::optional<Error> send(Out& out) { return channel.write(out.done()); }

    std::optional<Error> fill(std::size_t wanted, std::optional<Milliseconds> limit) {
        char buffer[16 * 1024];
        while (in.size() < wanted) {
            auto n = channel.read(buffer, limit);
            if (!n) return n.error();
            if (*n == 0) return fail(Failure::closed, "the SFTP server has ended");
            in.append(buffer, *n);
        }
        return std::nullopt;
    }

    // The next packet; the version's has no id.
    std::expected<Packet, Error> receive(std::optional<Milliseconds> limit = std::nullopt) {
        if (auto e = fill(5, limit)) return std::unexpected(*e);
        In head(std::string_view(in).substr(0, 4));
        const std::uint32_t length = head.u32();
        if (length == 0 || length > kPacketMax) return std::unexpected(bad_answer("its length"));
        if (auto e = fill(4 + std::size_t(length), limit)) return std::unexpected(*e);
        Packet p;
        p.type = static_cast<std::uint8_t>(in[4]);
        std::string_view body = std::string_view(in).substr(5, length - 1);
        if (p.type != kVersion) {
            In fields(body);
            p.id = fields.u32();
            if (fields.bad()) return std::unexpected(bad_answer("no request number"));
            body.remove_prefix(4);
        }
        p.body = std::string(body);
        in.erase(0, 4 + std::size_t(length));
        return p;
    }

    // The answer to request `id`, of type `want`. A failure status fails
    // it; a success status answers only a request that waits for a status.
    std::expected<Packet, Error> answer(std::uint32_t id, std::uint8_t want) {
        auto p = receive();
        if (!p) return p;
        if (p->id != id) return std::unexpected(bad_answer("an answer to another request"));
        if (p->type == kStatus) {
            if (auto e = status_error(*p)) return std::unexpected(*e);
            if (want == kStatus) return p;
            return std::unexpected(bad_answer("success without the answer asked for"));
        }
        if (p->type != want) return std::unexpected(bad_answer("an answer of another kind"));
        return p;
    }

    static std::optional<Error> status_error(const Packet& p) {
        In fields(p.body);
        const std::uint32_t code = fields.u32();
        std::string words = fields.str();
        if (fields.bad()) return bad_answer("a status without a code");
        if (code == kStatusOk) return std::nullopt;
        if (words.empty()) words = status_words(code);
        return fail(code == kStatusNoSuchFile ? Failure::not_found : Failure::refused,
                    std::move(words));
    }

    // Sends a request whose answer is a status; nothing when it is success.
    std::optional<Error> request(Out& out, std::uint32_t id) {
        if (auto e = send(out)) return e;
        auto p = answer(id, kStatus);
        return p ? std::nullopt : std::optional(p.error());
    }

    std::uint32_t id() { return next_id++; }

    // Sends a request of `type` about one path; its answer of type `want`.
    std::expected<Packet, Error> ask(Type type, const std::string& path, std::uint8_t want) {
        const std::uint32_t n = id();
        Out out(type);
        out.u32(n).str(path);
        if (auto e = send(out)) return std::unexpected(*e);
        return answer(n, want);
    }
};

Sftp::Sftp(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sftp::Sftp(Sftp&&) noexcept = default;
Sftp& Sftp::operator=(Sftp&&) noexcept = default;
Sftp::~Sftp() = default;

std::expected<Sftp, Error> Sftp::start(Session& session, Milliseconds limit) {
    auto channel = session.subsystem("sftp");
    if (!channel) return std::unexpected(channel.error());
    auto st = std::make_unique<State>(std::move(*channel));
    Out init(kInit);
    init.u32(3);
    if (auto e = st->send(init)) return std::unexpected(*e);
    auto version = st->receive(limit);
    if (!version) return std::unexpected(version.error());
    if (version->type != kVersion) return std::unexpected(bad_answer("no version"));
    In fields(version->body);
    (void)fields.u32();
    while (!fields.bad() && !fields.empty()) {
        const std::string name = fields.str();
        const std::string data = fields.str();
        if (name == kPosixRename && data == "1") st->renames_over = true;
    }
    if (fields.bad()) return std::unexpected(bad_answer("its version"));
    return Sftp(std::move(st));
}

std::expected<Sftp::Attributes, Error> Sftp::lstat(const std::string& path) {
    auto p = state_->ask(kLstat, path, kAttrs);
    if (!p) return std::unexpected(p.error());
    In fields(p->body);
    const std::uint32_t flags = fields.u32();
    if (flags & kAttrSize) fields.skip(8);
    if (flags & kAttrUidGid) fields.skip(8);
    Attributes a;
    if (flags & kAttrPermissions) {
        const std::uint32_t mode = fields.u32();
        a.link = (mode & 0170000) == 0120000;
        a.regular = (mode & 0170000) == 0100000;
        a.permissions = mode & 07777;
    }
    if (fields.bad()) return std::unexpected(bad_answer("a file's attributes"));
    return a;
}

std::expected<std::string, Error> Sftp::readlink(const std::string& path) {
    auto p = state_->ask(kReadlink, path, kName);
    if (!p) return std::unexpected(p.error());
    In fields(p->body);
    const std::uint32_t count = fields.u32();
    std::string target = fields.str();
    if (fields.bad() || count != 1 || target.empty())
        return std::unexpected(bad_answer("a link's target"));
    return target;
}

std::optional<Error> Sftp::create(const std::string& path, std::string_view contents,
                                  unsigned mode) {
    State& st = *state_;
    std::uint32_t id = st.id();
    Out open(kOpen);
    open.u32(id).str(path).u32(kOpenWrite | kOpenCreate | kOpenExclusive);
    open.u32(kAttrPermissions).u32(mode);
    if (auto e = st.send(open)) return e;
    auto p = st.answer(id, kHandle);
    if (!p) return p.error();
    In fields(p->body);
    const std::string handle = fields.str();
    if (fields.bad()) return bad_answer("a file handle");

    // The writes go a few ahead of their answers, which come in order.
    std::optional<Error> refused;
    std::uint64_t offset = 0;
    std::uint32_t first = st.next_id, waiting = 0;
    while (offset < contents.size() || waiting > 0) {
        if (!refused && offset < contents.size() && waiting < kWritesAhead) {
            const std::string_view chunk = contents.substr(offset, kWriteChunk);
            Out write(kWrite);
            write.u32(st.id()).str(handle).u64(offset).str(chunk);
            if (auto e = st.send(write)) return e;
            offset += chunk.size();
            ++waiting;
            continue;
        }
        if (waiting == 0) break;
        auto answered = st.answer(first++, kStatus);
        --waiting;
        if (answered) continue;
        // A refused write: the file is closed all the same, once the
        // answers still owed are in. Anything else ends the exchange.
        const Failure kind = answered.error().kind;
        if (kind != Failure::refused && kind != Failure::not_found) return answered.error();
        if (!refused) refused = answered.error();
    }
    id = st.id();
    Out close(kClose);
    close.u32(id).str(handle);
    auto closed = st.request(close, id);
    return refused ? refused : closed;
}

std::optional<Error> Sftp::chmod(const std::string& path, unsigned mode) {
    State& st = *state_;
    const std::uint32_t id = st.id();
    Out out(kSetstat);
    out.u32(id).str(path).u32(kAttrPermissions).u32(mode);
    return st.request(out, id);
}

bool Sftp::renames_over() const {
    return state_->renames_over;
}

std::optional<Error> Sftp::rename(const std::string& from, const std::string& to) {
    State& st = *state_;
    const std::uint32_t id = st.id();
    Out out(st.renames_over ? kExtended : kRename);
    out.u32(id);
    if (st.renames_over) out.str(kPosixRename);
    out.str(from).str(to);
    return st.request(out, id);
}

std::optional<Error> Sftp::remove(const std::string& path) {
    auto p = state_->ask(kRemove, path, kStatus);
    return p ? std::nullopt : std::optional(p.error());
}

}  // namespace ssh
