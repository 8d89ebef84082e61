// Recording a note by hand: the journal's plain shape recognised, the commit
// object made and named (SHA-1), stored as a loose object, and the branch
// moved under git's lock.
#include "journal_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "gitrepo.h"
#include "posix/posix.h"
#include "sha1/sha1.h"

namespace fs = std::filesystem;

namespace journal_record {

namespace {

using gitrepo::errno_cause;
using gitrepo::LockFile;
using gitrepo::sync_dir;

constexpr std::string_view kEmptyTreeHex = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// Under the git directory: a branch's file as it was before the recording
// of commit <id> replaced it.
constexpr std::string_view kReplaced = "fenwo-replaced-";

std::string hex_of(const ObjectId& id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(40, '0');
    for (std::size_t i = 0; i < id.size(); ++i) {
        out[2 * i] = kDigits[id[i] >> 4];
        out[2 * i + 1] = kDigits[id[i] & 0xf];
    }
    return out;
}

std::optional<ObjectId> id_of(std::string_view hex) {
    if (hex.size() != 40) return std::nullopt;
    ObjectId id;
    for (std::size_t i = 0; i < 40; ++i) {
        const char c = hex[i];
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            return std::nullopt;
        if (i % 2 == 0)
            id[i / 2] = static_cast<unsigned char>(v << 4);
        else
            id[i / 2] |= static_cast<unsigned char>(v);
    }
    return id;
}

bool present(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// What the config says that matters here, when every line of it is of the
// plain kind: section headers, comments, and `key = value` with a value
// that needs no unquoting. Nothing for anything else (quotes, escapes,
// continued lines, inline comments), which libgit2 reads instead.
struct ConfigFacts {
    bool remote = false;   // a remote section
    bool unplain = false;  // includes, extensions or a work tree elsewhere
    std::optional<bool> bare;
    std::string format_version;
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::optional<bool> git_bool(std::string_view value, bool has_value) {
    if (!has_value) return true;
    const std::string v = lower(value);
    if (v == "true" || v == "yes" || v == "on" || v == "1") return true;
    if (v == "false" || v == "no" || v == "off" || v == "0" || v.empty()) return false;
    return std::nullopt;
}

std::optional<ConfigFacts> plain_config(std::string_view text) {
    ConfigFacts facts;
    std::string section;
    bool in_section = false;
    auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; };
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        std::string_view line = trim(text.substr(0, eol));
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.find_first_of("\"\\") != std::string_view::npos && line.front() != '[')
            return std::nullopt;
        if (line.front() == '[') {
            if (line.back() != ']') return std::nullopt;
            std::string_view inside = line.substr(1, line.size() - 2);
            const std::size_t space = inside.find(' ');
            std::string_view name = inside.substr(0, space);
            if (name.empty() || !std::all_of(name.begin(), name.end(),
                                             [&](char c) { return name_char(c) || c == '.'; }))
                return std::nullopt;
            if (space != std::string_view::npos) {
                std::string_view sub = inside.substr(space + 1);
                if (sub.size() < 2 || sub.front() != '"' || sub.back() != '"' ||
                    sub.substr(1, sub.size() - 2).find_first_of("\"\\") != std::string_view::npos)
                    return std::nullopt;
            }
            section = lower(name);
            in_section = true;
            const std::string head = section.substr(0, section.find('.'));
            if (head == "remote") facts.remote = true;
            if (head == "include" || head == "includeif" || head == "extensions")
                facts.unplain = true;
            continue;
        }
        if (!in_section) return std::nullopt;
        const std::size_t eq = line.find('=');
        std::string_view key = trim(line.substr(0, eq));
        if (key.empty() || !std::isalpha(static_cast<unsigned char>(key.front())) ||
            !std::all_of(key.begin(), key.end(), name_char))
            return std::nullopt;
        std::string_view value = eq == std::string_view::npos ? "" : trim(line.substr(eq + 1));
        if (value.find_first_of("#;") != std::string_view::npos) return std::nullopt;
        if (section != "core") continue;
        const std::string k = lower(key);
        if (k == "bare") {
            facts.bare = git_bool(value, eq != std::string_view::npos);
            if (!facts.bare) return std::nullopt;
        } else if (k == "repositoryformatversion") {
            facts.format_version = value;
        } else if (k == "worktree") {
            facts.unplain = true;
        }
    }
    return facts;
}

std::optional<ConfigFacts> read_config(const fs::path& git_dir) {
    auto text = read_small_file(git_dir / "config");
    if (!text || !*text) return std::nullopt;
    return plain_config(**text);
}

std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Whether the index holds no entries: a missing one, or git's own after a
// command that staged nothing (git commit --allow-empty, git status), whose
// tree is the empty tree too. One that holds entries, or that this does not
// read as intact, is libgit2's to read.
bool index_is_empty(const fs::path& git_dir) {
    auto index = read_small_file(git_dir / "index");
    if (!index) return false;
    if (!*index) return true;
    std::string_view data = **index;
    if (data.size() < 12 + 20 || !data.starts_with("DIRC")) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const std::uint32_t version = be32(p + 4);
    if (version < 2 || version > 4 || be32(p + 8) != 0) return false;
    const sha1::Digest sum = sha1::of(data.substr(0, data.size() - 20));
    return std::memcmp(sum.data(), data.data() + data.size() - 20, 20) == 0;
}

// Where the note goes: the branch HEAD names, or HEAD itself when detached.
struct Target {
    fs::path file;
};

// A branch name of the plain kind: refs/heads/ and components of letters,
// digits, '-', '_' and '.', none starting with a dot or ending in ".lock".
bool plain_branch(std::string_view name) {
    if (!name.starts_with("refs/heads/")) return false;
    std::string_view rest = name.substr(11);
    if (rest.empty()) return false;
    while (true) {
        const std::size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (part.empty() || part.front() == '.' || part.back() == '.' || part.ends_with(".lock") ||
            part.find("..") != std::string_view::npos ||
            !std::all_of(part.begin(), part.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ||
                       c == '.';
            }))
            return false;
        if (slash == std::string_view::npos) return true;
        rest.remove_prefix(slash + 1);
    }
}

std::optional<Target> plain_target(const fs::path& git_dir, std::string_view head) {
    if (!head.ends_with('\n')) return std::nullopt;
    head.remove_suffix(1);
    if (head.starts_with("ref: ")) {
        std::string_view name = head.substr(5);
        if (!plain_branch(name)) return std::nullopt;
        return Target{git_dir / name};
    }
    if (id_of(head)) return Target{git_dir / "HEAD"};
    return std::nullopt;
}

// What an object is, as far as recording needs to know.
enum class Kind { missing, commit, tree, other };

Kind loose_kind(const fs::path& file) {
    auto data = read_small_file(file);
    if (!data) return Kind::other;
    if (!*data) return Kind::missing;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return Kind::other;
    char head[16];
    z.next_in = reinterpret_cast<Bytef*>((*data)->data());
    z.avail_in = uInt((*data)->size());
    z.next_out = reinterpret_cast<Bytef*>(head);
    z.avail_out = sizeof head;
    const int r = inflate(&z, Z_SYNC_FLUSH);
    const std::size_t got = sizeof head - z.avail_out;
    inflateEnd(&z);
    if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return Kind::other;
    const std::string_view h(head, got);
    if (h.starts_with("commit ")) return Kind::commit;
    if (h.starts_with("tree ")) return Kind::tree;
    return Kind::other;
}

bool read_at(int fd, void* into, std::size_t size, off_t at) {
    return ::pread(fd, into, size, at) == ssize_t(size);
}

// The object's kind in the pack whose version 2 index is `idx`: found by a
// binary search of the index read in place, typed by its entry's first byte.
// A delta, or an index or pack this does not read, is `other`.
Kind packed_kind(const fs::path& idx, const ObjectId& id) {
    posix::UniqueFd fd(::open(idx.c_str(), O_RDONLY | O_CLOEXEC));
    unsigned char header[8 + 256 * 4];
    if (!fd || !read_at(fd.get(), header, sizeof header, 0)) return Kind::other;
    if (std::memcmp(header, "\377tOc", 4) != 0 || be32(header + 4) != 2) return Kind::other;
    const unsigned char* fanout = header + 8;
    const std::uint32_t count = be32(fanout + 255 * 4);
    std::uint32_t lo = id[0] ? be32(fanout + (id[0] - 1) * 4) : 0;
    std::uint32_t hi = be32(fanout + id[0] * 4);
    if (lo > hi || hi > count) return Kind::other;
    const off_t ids = sizeof header;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        unsigned char at[20];
        if (!read_at(fd.get(), at, sizeof at, ids + off_t(mid) * 20)) return Kind::other;
        const int c = std::memcmp(at, id.data(), 20);
        if (c < 0) {
            lo = mid + 1;
        } else if (c > 0) {
            hi = mid;
        } else {
            const off_t offsets = ids + off_t(count) * 24;
            unsigned char o[8];
            if (!read_at(fd.get(), o, 4, offsets + off_t(mid) * 4)) return Kind::other;
            std::uint64_t offset = be32(o);
            if (offset & 0x80000000u) {
                const off_t large = offsets + off_t(count) * 4 + off_t(offset & 0x7fffffffu) * 8;
                if (!read_at(fd.get(), o, 8, large)) return Kind::other;
                offset = std::uint64_t(be32(o)) << 32 | be32(o + 4);
            }
            posix::UniqueFd pack(
                ::open(fs::path(idx).replace_extension(".pack").c_str(), O_RDONLY | O_CLOEXEC));
            unsigned char type;
            if (!pack || !read_at(pack.get(), &type, 1, off_t(offset))) return Kind::other;
            switch ((type >> 4) & 7) {
                case 1:
                    return Kind::commit;
                case 2:
                    return Kind::tree;
                default:
                    return Kind::other;
            }
        }
    }
    return Kind::missing;
}

Kind kind_of(const fs::path& objects, const ObjectId& id) {
    const std::string hex = hex_of(id);
    const Kind loose = loose_kind(objects / hex.substr(0, 2) / hex.substr(2));
    if (loose != Kind::missing) return loose;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir((objects / "pack").c_str()), ::closedir);
    if (!dir) return errno == ENOENT ? Kind::missing : Kind::other;
    while (dirent* e = ::readdir(dir.get())) {
        const std::string_view name = e->d_name;
        if (!name.starts_with("pack-") || !name.ends_with(".idx")) continue;
        const Kind packed = packed_kind(objects / "pack" / std::string(name), id);
        if (packed != Kind::missing) return packed;
    }
    return Kind::missing;
}

// The object's directory, made when missing: whether it is new, so that
// objects/ needs a flush too.
std::expected<bool, std::string> make_object_dir(const fs::path& objects, const ObjectId& id) {
    const fs::path dir = objects / hex_of(id).substr(0, 2);
    if (::mkdir(dir.c_str(), 0777) == 0) return true;
    if (errno != EEXIST) return std::unexpected(errno_cause(dir, errno));
    return false;
}

// `raw` as a zlib stream of stored blocks. Git reads any zlib stream, and
// packs keep a note's commit stored too; deflate would first set up a quarter
// of a megabyte of tables, which takes longer than the flush of the object.
std::string stored_zlib(std::string_view raw) {
    constexpr std::size_t kBlock = 65535;
    std::string out("\x78\x01", 2);  // deflate with a 32 KiB window, no dictionary
    out.reserve(2 + raw.size() + 5 * (raw.size() / kBlock + 1) + 4);
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(kBlock, raw.size() - at);
        const bool last = at + n == raw.size();
        const unsigned char head[5] = {
            last, static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
            static_cast<unsigned char>(~n), static_cast<unsigned char>(~n >> 8)};
        out.append(reinterpret_cast<const char*>(head), sizeof head);
        out.append(raw.substr(at, n));
        at += n;
    } while (at < raw.size());
    const uLong sum =
        adler32_z(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(raw.data()), raw.size());
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(sum >> shift);
    return out;
}

// Stores an object as a loose file in its directory, which exists: written
// aside there, flushed, renamed into place, the directory flushed, then read
// back and compared.
std::optional<std::string> store_loose(const fs::path& objects, const ObjectId& id,
                                       std::string_view type, std::string_view body) {
    std::string raw(type);
    raw += ' ';
    raw += std::to_string(body.size());
    raw += '\0';
    raw += body;
    const std::string packed = stored_zlib(raw);

    const std::string hex = hex_of(id);
    const fs::path dir = objects / hex.substr(0, 2);
    const fs::path file = dir / hex.substr(2);
    std::string aside = (dir / "tmp_obj_XXXXXX").string();
    posix::UniqueFd fd(::mkostemp(aside.data(), O_CLOEXEC));
    if (!fd) return errno_cause(aside, errno);
    std::optional<posix::RemoveOnAbruptExit> on_abrupt_exit(std::in_place, aside.c_str());
    int err = posix::write_all(fd.get(), packed);
    if (!err && ::fchmod(fd.get(), 0444) != 0) err = errno;
    if (!err && ::fsync(fd.get()) != 0) err = errno;
    if (!err) err = fd.close();
    if (!err) {
        on_abrupt_exit.reset();
        if (::rename(aside.c_str(), file.c_str()) != 0) err = errno;
    }
    if (err) {
        ::unlink(aside.c_str());
        return errno_cause(file, err);
    }
    if (auto e = sync_dir(dir)) return e;
    auto stored = read_small_file(file);
    if (!stored) return stored.error();
    if (!*stored || **stored != packed) return "object " + hex + " was not stored intact";
    return std::nullopt;
}

// The signature text as libgit2 would write it, when it would write these
// name and e-mail unchanged: no angle brackets, nothing it trims at either
// end, not empty.
bool plain_identity(std::string_view s) {
    auto crud = [](unsigned char c) { return c <= 32 || std::strchr(".,:;<>\"\\'", c) != nullptr; };
    return !s.empty() && s.find_first_of("<>") == std::string_view::npos &&
           s.find('\0') == std::string_view::npos && !crud(s.front()) && !crud(s.back());
}

std::optional<std::string> signature(const model& m) {
    const std::string email = m.username + "@" + m.hostname;
    if (!plain_identity(m.username) || !plain_identity(email)) return std::nullopt;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (now < 0 || !localtime_r(&now, &local)) return std::nullopt;
    const long offset = local.tm_gmtoff / 60;
    const int minutes = int(std::labs(offset) % (100 * 60));
    char zone[8];
    std::snprintf(zone, sizeof zone, "%c%02d%02d", offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    return m.username + " <" + email + "> " + std::to_string(now) + " " + zone;
}

std::string replaced_name(const ObjectId& id) {
    return std::string(kReplaced) + hex_of(id);
}

Recording failed(std::string text) {
    return {Recording::Outcome::failed, std::move(text), {}};
}

Recording commit_failed(std::string cause) {
    return failed("saveMessage: unable to create commit: " + cause);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_small_file(const fs::path& path) {
    posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(errno_cause(path, errno));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_cause(path, errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(errno_cause(path, EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(path.string() + ": not a regular file");
    std::string content;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) content.append(buf, size_t(n));
    if (n < 0) return std::unexpected(errno_cause(path, errno));
    return content;
}

std::expected<bool, std::string> initialise(const fs::path& git_dir) {
    bool created = false;
    for (const char* sub : {"objects/info", "objects/pack", "refs/heads", "refs/tags"}) {
        std::error_code ec;
        created |= fs::create_directories(git_dir / sub, ec);
        if (ec) return std::unexpected((git_dir / sub).string() + ": " + ec.message());
    }
    // New directories are flushed into their parents, from the journal's own
    // directory down, before anything is written into them.
    if (created)
        for (fs::path dir : {git_dir.parent_path().parent_path(), git_dir.parent_path(), git_dir,
                             git_dir / "objects", git_dir / "refs"})
            if (auto e = sync_dir(dir)) return std::unexpected(*e);
    const fs::path head = git_dir / "HEAD";
    auto head_exists = [&]() -> std::expected<bool, std::string> {
        auto content = read_small_file(head);
        if (!content) return std::unexpected(content.error());
        return content->has_value();
    };
    // The config goes first: HEAD is what marks a repository as existing, so a
    // run cut short between the two leaves no repository without a config.
    const std::pair<const char*, std::string_view> files[] = {
        {"config", "[core]\n\tbare = false\n"}, {"HEAD", "ref: refs/heads/master\n"}};
    auto exists = head_exists();
    if (!exists || *exists) return exists;
    for (auto [name, content] : files) {
        LockFile lock(git_dir / name);
        if (auto e = lock.lock()) return std::unexpected(*e);
        // Another run may have created the journal while this one waited.
        exists = head_exists();
        if (!exists || *exists) return exists;
        if (auto e = lock.commit(content)) return std::unexpected(*e);
    }
    return false;
}

Recording record(const model& m) {
    const fs::path git_dir = fs::path(m.gitDir) / ".git";
    const Recording leave;
    if (auto r = initialise(git_dir); !r)
        return failed("saveMessage: unable to initialise repo: " + r.error());

    // The plain shape: a config libgit2 would read as this does, no staged
    // file to take a tree from, no linked work tree or alternate object store.
    auto config = read_config(git_dir);
    if (!config || config->unplain || config->bare.value_or(false) ||
        !(config->format_version.empty() || config->format_version == "0" ||
          config->format_version == "1"))
        return leave;
    if (!index_is_empty(git_dir)) return leave;
    for (const char* other : {"commondir", "objects/info/alternates"})
        if (present(git_dir / other)) return leave;
    auto head = read_small_file(git_dir / "HEAD");
    if (!head || !*head) return leave;
    auto target = plain_target(git_dir, **head);
    if (!target) return leave;
    auto author = signature(m);
    if (!author || m.message.find('\0') != std::string::npos) return leave;

    std::error_code ec;
    fs::create_directories(target->file.parent_path(), ec);
    if (ec) return commit_failed(target->file.parent_path().string() + ": " + ec.message());

    // Under the branch's lock no other run moves it: the tip read now stays
    // the tip, and a run that moved the branch while this one waited for the
    // lock has its note under this one, in one line of history.
    LockFile lock(target->file);
    if (auto e = lock.lock()) return commit_failed(*e);
    auto tip_text = read_small_file(target->file);
    if (!tip_text) return leave;
    std::optional<ObjectId> tip;
    const fs::path objects = git_dir / "objects";
    if (*tip_text) {
        std::string_view t = **tip_text;
        if (!t.ends_with('\n') || !(tip = id_of(t.substr(0, t.size() - 1)))) return leave;
        if (kind_of(objects, *tip) != Kind::commit) return leave;
    } else if (present(git_dir / "packed-refs")) {
        return leave;
    }
    const ObjectId empty_tree = *id_of(kEmptyTreeHex);
    const Kind tree = kind_of(objects, empty_tree);
    if (tree == Kind::other || tree == Kind::commit) return leave;

    std::string body = "tree " + std::string(kEmptyTreeHex) + "\n";
    if (tip) body += "parent " + hex_of(*tip) + "\n";
    body += "author " + *author + "\ncommitter " + *author + "\n\n" + m.message;
    const ObjectId id =
        sha1::Hasher().update("commit " + std::to_string(body.size()) + '\0').update(body).finish();

    // The empty tree is stored the first time it is needed.
    if (tree == Kind::missing) {
        auto new_dir = make_object_dir(objects, empty_tree);
        if (!new_dir) return commit_failed(new_dir.error());
        if (auto e = store_loose(objects, empty_tree, "tree", "")) return commit_failed(*e);
        if (*new_dir)
            if (auto e = sync_dir(objects)) return commit_failed(*e);
    }

    // The branch's new content is written to the lock and flushed on a
    // thread of its own, with objects/ when the object's directory is new,
    // while the object is stored and flushed here: only moving the branch
    // waits for both.
    auto new_dir = make_object_dir(objects, id);
    if (!new_dir) return commit_failed(new_dir.error());
    const std::string content = hex_of(id) + "\n";
    std::optional<std::string> written;
    auto write = [&] {
        written = lock.write(content);
        if (!written && *new_dir) written = sync_dir(objects);
    };
    std::jthread beside;
    try {
        beside = std::jthread(write);
    } catch (const std::system_error&) {
        write();
    }
    auto stored = store_loose(objects, id, "commit", body);
    if (beside.joinable()) beside.join();
    if (stored) return commit_failed(*stored);
    if (written) return commit_failed(*written);
    // The file the branch's rename replaces is kept under another name, which
    // the next run removes while its note is typed (prepare): freeing a file
    // waits on the disk as long as a flush does where the file system
    // discards freed blocks at once. Without that name it is freed here.
    if (*tip_text) (void)::link(target->file.c_str(), (git_dir / replaced_name(id)).c_str());
    if (auto e = lock.commit()) return commit_failed(*e);
    return {Recording::Outcome::recorded, {}, id};
}

bool packing_due(const fs::path& git_dir, const ObjectId& newest, std::size_t limit) {
    constexpr unsigned kSampleDirs = 4;
    std::size_t sample = 0;
    for (unsigned i = 0; i < kSampleDirs; ++i) {
        char dir[3];
        std::snprintf(dir, sizeof dir, "%02x", (newest[0] + i) % 256);
        std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir((git_dir / "objects" / dir).c_str()),
                                              ::closedir);
        if (!d) continue;
        while (dirent* e = ::readdir(d.get())) sample += std::strlen(e->d_name) == 38;
    }
    return sample * (256 / kSampleDirs) >= limit;
}

namespace {

// Whether packing was found due while the note was typed, for one journal.
struct PackingAhead {
    std::mutex mutex;
    std::string git_dir;
    bool due = false;
};
PackingAhead g_packing_ahead;

}  // namespace

void prepare(const std::string& gitDir) {
    // Read now, not by the recording's first localtime_r.
    ::tzset();
    const fs::path git_dir = fs::path(gitDir) / ".git";
    {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(git_dir.c_str()), ::closedir);
        if (!dir) return;
        while (dirent* e = ::readdir(dir.get()))
            if (std::string_view(e->d_name).starts_with(kReplaced))
                (void)::unlinkat(::dirfd(dir.get()), e->d_name, 0);
    }
    // The sample around the newest commit, which a recording adds one object
    // to: as good an estimate as the one after it.
    auto head = read_small_file(git_dir / "HEAD");
    if (!head || !*head) return;
    auto target = plain_target(git_dir, **head);
    if (!target) return;
    auto tip = read_small_file(target->file);
    if (!tip || !*tip || !(*tip)->ends_with('\n')) return;
    auto newest = id_of(std::string_view(**tip).substr(0, (*tip)->size() - 1));
    if (!newest) return;
    const bool due = packing_due(git_dir, *newest, kLooseLimit);
    std::lock_guard lock(g_packing_ahead.mutex);
    g_packing_ahead.git_dir = gitDir;
    g_packing_ahead.due = due;
}

bool packing_due_after(const std::string& gitDir, const ObjectId& newest) {
    {
        // Found ahead for one recording: a later one in the same run counts.
        std::lock_guard lock(g_packing_ahead.mutex);
        if (g_packing_ahead.git_dir == gitDir) {
            g_packing_ahead.git_dir.clear();
            return g_packing_ahead.due;
        }
    }
    return packing_due(fs::path(gitDir) / ".git", newest, kLooseLimit);
}

bool has_no_remote(const std::string& gitDir) {
    const fs::path git_dir = fs::path(gitDir) / ".git";
    auto text = read_small_file(git_dir / "config");
    if (!text) return false;
    // No config (no journal yet, say): nothing names a remote.
    if (!*text) return true;
    auto config = plain_config(**text);
    return config && !config->remote && !config->unplain;
}

}  // namespace journal_record
