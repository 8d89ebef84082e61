// Packing the journal's loose objects, and rolling up small packs.
//
// The pack is written here, every object whole (no deltas: a note's commit is
// small, and whole objects keep both writing and reading cheap), and handed to
// libgit2's indexer, which checks every object and writes the index.
#include "journal_pack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <git2.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "gitrepo.h"
#include "journal_record.h"
#include "posix/posix.h"

namespace fs = std::filesystem;

namespace journal_pack {

namespace {

using namespace gitrepo;
using Indexer = Owned<git_indexer, git_indexer_free>;
using Digest = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;

struct OidLess {
    bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_cmp(&a, &b) < 0; }
};

bool is_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The names in `dir`, without "." and ".."; empty when it cannot be read.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return names;
    while (dirent* e = ::readdir(d.get())) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
}

// Loose objects, a directory of them at a time: objects/xx/ and 38 more hex
// digits.
struct LooseDir {
    std::string name;
    std::vector<std::string> files;
};

// The loose objects, at most `most` of them: whole directories, in order,
// and part of the last.
std::vector<LooseDir> loose_objects(const fs::path& objects, size_t most) {
    std::vector<LooseDir> dirs;
    size_t count = 0;
    for (const std::string& dir : names_in(objects)) {
        if (dir.size() != 2 || !is_hex(dir)) continue;
        LooseDir d{dir, {}};
        for (std::string& rest : names_in(objects / dir)) {
            if (count == most) break;
            if (rest.size() != GIT_OID_HEXSZ - 2 || !is_hex(rest)) continue;
            d.files.push_back(std::move(rest));
            ++count;
        }
        if (!d.files.empty()) dirs.push_back(std::move(d));
        if (count == most) break;
    }
    return dirs;
}

// One object as it goes into the pack.
struct Object {
    git_oid id;
    git_object_t type;
    std::string data;
};

// A loose object's file, inflated: "<type> <size>\0" and the body. Read by
// its name in the directory `dir` is open on, which spares the kernel the
// whole path for each of thousands of files. The cause of a failure.
std::optional<std::string> read_loose(int dir, const std::string& name, Object& out, z_stream& z,
                                      std::string& raw) {
    posix::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) return std::strerror(errno);
    std::string packed(size_t(st.st_size), '\0');
    size_t got = 0;
    while (got < packed.size()) {
        const ssize_t n = ::read(fd.get(), packed.data() + got, packed.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? std::strerror(errno) : "cut short";
        got += size_t(n);
    }
    const std::string damaged = "not a loose object that can be read";
    if (inflateReset(&z) != Z_OK) return damaged;
    z.next_in = reinterpret_cast<Bytef*>(packed.data());
    z.avail_in = uInt(packed.size());
    raw.resize(std::max<size_t>(4 * packed.size(), 256));
    size_t done = 0;
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(raw.data() + done);
        z.avail_out = uInt(raw.size() - done);
        const int r = inflate(&z, Z_NO_FLUSH);
        done = raw.size() - z.avail_out;
        if (r == Z_STREAM_END) break;
        if (r != Z_OK && r != Z_BUF_ERROR) return damaged;
        if (z.avail_out != 0 && z.avail_in == 0) return damaged;
        raw.resize(raw.size() * 2);
    }
    std::string_view all(raw.data(), done);
    const size_t space = all.find(' ');
    const size_t nul = all.find('\0');
    if (space == std::string_view::npos || nul == std::string_view::npos || nul < space)
        return damaged;
    out.type = git_object_string2type(std::string(all.substr(0, space)).c_str());
    size_t size = 0;
    const auto [end, ec] = std::from_chars(all.data() + space + 1, all.data() + nul, size);
    if (out.type == GIT_OBJECT_INVALID || ec != std::errc() || end != all.data() + nul ||
        all.size() - nul - 1 != size)
        return damaged;
    out.data.assign(all.substr(nul + 1));
    return std::nullopt;
}

struct Pack {
    fs::path idx;  // objects/pack/pack-<hash>.idx
    size_t count = 0;
    fs::path pack() const { return fs::path(idx).replace_extension(".pack"); }
};

std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// The packs git would read: an index with its pack beside it, and no .keep.
std::vector<Pack> packs_in(const fs::path& dir) {
    std::vector<Pack> packs;
    for (const std::string& name : names_in(dir)) {
        Pack pack{dir / name};
        if (!name.starts_with("pack-") || pack.idx.extension() != ".idx") continue;
        std::error_code ec;
        if (fs::exists(fs::path(pack.idx).replace_extension(".keep"), ec)) continue;
        if (auto mapped = MappedPack::open(pack.idx)) {
            pack.count = mapped->count();
            packs.push_back(std::move(pack));
        }
    }
    return packs;
}

// The objects a pack's index lists.
std::expected<std::vector<git_oid>, std::string> objects_of(const Pack& pack) {
    auto mapped = MappedPack::open(pack.idx);
    if (!mapped) return std::unexpected(pack.idx.string() + ": not a pack index");
    std::vector<git_oid> ids(mapped->count());
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = mapped->id(i);
    return ids;
}

// The packs to take into the new one: smallest first, each one that is
// smaller than twice what the new pack holds so far. Settled packs stay.
std::vector<Pack> roll_up(std::vector<Pack> packs, size_t loose, const Policy& policy) {
    std::sort(packs.begin(), packs.end(),
              [](const Pack& a, const Pack& b) { return a.count < b.count; });
    size_t held = loose;
    size_t taken = 0;
    while (taken < packs.size() && packs[taken].count < policy.settled &&
           packs[taken].count < 2 * held)
        held += packs[taken++].count;
    packs.resize(taken);
    return packs;
}

// A pack's bytes as they are made: into libgit2's indexer, and into the
// SHA-1 that ends the pack.
class PackWriter {
  public:
    static std::expected<std::unique_ptr<PackWriter>, std::string> start(const fs::path& dir,
                                                                         git_odb* odb,
                                                                         size_t count) {
        auto w = std::unique_ptr<PackWriter>(new PackWriter);
        git_indexer_options opts = GIT_INDEXER_OPTIONS_INIT;
        git_indexer* raw = nullptr;
        if (git_indexer_new(&raw, dir.c_str(), 0444, odb, &opts) != 0)
            return std::unexpected(git_cause());
        w->indexer_.reset(raw);
        w->digest_.reset(EVP_MD_CTX_new());
        if (!w->digest_ || EVP_DigestInit_ex(w->digest_.get(), EVP_sha1(), nullptr) != 1)
            return std::unexpected("unable to start SHA-1");
        for (int i : {kPacked, kStored}) {
            if (deflateInit(&w->z_[i], i == kStored ? Z_NO_COMPRESSION : Z_BEST_SPEED) != Z_OK)
                return std::unexpected("unable to start deflate");
            w->z_ok_[i] = true;
        }
        w->out_ = pack_header(std::uint32_t(count));
        return w;
    }
    ~PackWriter() {
        for (int i : {kPacked, kStored})
            if (z_ok_[i]) deflateEnd(&z_[i]);
    }

    std::optional<std::string> add(git_object_t type, const void* data, size_t size) {
        out_ += entry_header(type, size);

        // A note's commit, a few hundred bytes, gains little from
        // compression, and stored as it is it reads back at the speed of a
        // copy: every note is read for every page.
        z_stream& z = z_[type == GIT_OBJECT_COMMIT ? kStored : kPacked];
        if (deflateReset(&z) != Z_OK) return "deflate failed";
        const size_t at = out_.size();
        out_.resize(at + deflateBound(&z, uLong(size)));
        z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
        z.avail_in = uInt(size);
        z.next_out = reinterpret_cast<Bytef*>(out_.data() + at);
        z.avail_out = uInt(out_.size() - at);
        if (deflate(&z, Z_FINISH) != Z_STREAM_END) return "deflate failed";
        out_.resize(out_.size() - z.avail_out);
        return out_.size() >= kChunk ? flush() : std::nullopt;
    }

    // Ends the pack; the name (its hash) of what the indexer wrote, which
    // must hold `count` objects.
    std::expected<std::string, std::string> finish(size_t count) {
        if (auto e = flush()) return std::unexpected(*e);
        unsigned char sum[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(digest_.get(), sum, &len) != 1 || len != GIT_OID_RAWSZ)
            return std::unexpected("unable to finish SHA-1");
        if (git_indexer_append(indexer_.get(), sum, len, &stats_) != 0 ||
            git_indexer_commit(indexer_.get(), &stats_) != 0)
            return std::unexpected(git_cause());
        if (stats_.indexed_objects != count)
            return std::unexpected("the pack holds " + std::to_string(stats_.indexed_objects) +
                                   " objects, not " + std::to_string(count));
        return std::string(git_indexer_name(indexer_.get()));
    }

  private:
    static constexpr size_t kChunk = 1 << 20;
    PackWriter() = default;

    std::optional<std::string> flush() {
        if (EVP_DigestUpdate(digest_.get(), out_.data(), out_.size()) != 1) return "SHA-1 failed";
        if (git_indexer_append(indexer_.get(), out_.data(), out_.size(), &stats_) != 0)
            return git_cause();
        out_.clear();
        return std::nullopt;
    }

    Indexer indexer_;
    Digest digest_;
    static constexpr int kPacked = 0, kStored = 1;
    z_stream z_[2]{};
    bool z_ok_[2]{};
    git_indexer_progress stats_{};
    std::string out_;
};

// The parents a commit object names.
std::vector<git_oid> parents_of(std::string_view data) {
    std::vector<git_oid> parents;
    for (size_t pos = 0; pos < data.size() && data[pos] != '\n';) {
        size_t eol = std::min(data.find('\n', pos), data.size());
        std::string_view line = data.substr(pos, eol - pos);
        git_oid id;
        if (line.starts_with("parent ") && line.size() == 7 + GIT_OID_HEXSZ &&
            git_oid_fromstrn(&id, line.data() + 7, GIT_OID_HEXSZ) == 0)
            parents.push_back(id);
        pos = eol + 1;
    }
    return parents;
}

// The objects in the order the journal is read: commits as the log walks
// them (newest first, depth-first along first parents) from each commit that
// no other one here names as parent, then everything else. Read in that
// order, a pack is read front to back.
std::vector<const Object*> in_walk_order(const std::vector<Object>& objects) {
    std::map<git_oid, std::pair<const Object*, std::vector<git_oid>>, OidLess> commits;
    std::vector<const Object*> order, rest;
    for (const Object& obj : objects) {
        if (obj.type == GIT_OBJECT_COMMIT)
            commits.emplace(obj.id, std::pair(&obj, parents_of(obj.data)));
        else
            rest.push_back(&obj);
    }
    std::set<git_oid, OidLess> named;
    for (const auto& [id, commit] : commits)
        named.insert(commit.second.begin(), commit.second.end());
    std::set<git_oid, OidLess> done;
    for (const auto& [head, unused] : commits) {
        if (named.contains(head)) continue;
        std::vector<git_oid> stack{head};
        while (!stack.empty()) {
            git_oid id = stack.back();
            stack.pop_back();
            auto it = commits.find(id);
            if (it == commits.end() || !done.insert(id).second) continue;
            order.push_back(it->second.first);
            const auto& parents = it->second.second;
            stack.insert(stack.end(), parents.rbegin(), parents.rend());
        }
    }
    // Commits on a cycle of parents (only a broken repository has one).
    for (const auto& [id, commit] : commits)
        if (!done.contains(id)) order.push_back(commit.first);
    order.insert(order.end(), rest.begin(), rest.end());
    return order;
}

std::optional<std::string> sync_file(const fs::path& path) {
    posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) return errno_cause(path, errno);
    return std::nullopt;
}

// What git may keep beside a pack's index and the pack itself.
constexpr const char* kCompanions[] = {".bitmap", ".rev", ".mtimes", ".promisor"};

// Removes a pack that is taken into another: the index first, so that no
// reader finds the pack without it, then the pack and every companion.
void remove_pack(const fs::path& idx) {
    ::unlink(idx.c_str());
    ::unlink(fs::path(idx).replace_extension(".pack").c_str());
    for (const char* ext : kCompanions) ::unlink(fs::path(idx).replace_extension(ext).c_str());
}

// Older than any packing still at work could be: a journal's packing takes
// well under a second, a fetch or git's own repack of a journal minutes.
constexpr auto kAbandonedAfter = std::chrono::hours(1);

// Removes what recordings, packings and fetches cut short leave behind for
// good: a pack (or a companion of one) without its index, libgit2's
// temporary packs (pack_git2_*, with their locks), its temporary loose
// objects (tmp_object_git2_*) and a recording's (objects/xx/tmp_obj_*); each
// only once it is older than any of them at work could be. A pack with a .keep is left alone.
void remove_abandoned(const fs::path& objects) {
    const auto now = fs::file_time_type::clock::now();
    auto remove_if_old = [&](const fs::path& path) {
        std::error_code ec;
        const auto written = fs::last_write_time(path, ec);
        if (!ec && now - written > kAbandonedAfter) ::unlink(path.c_str());
    };
    for (const std::string& name : names_in(objects)) {
        if (name.starts_with("tmp_object_git2_")) remove_if_old(objects / name);
        // A recording's object written aside in its directory.
        if (name.size() == 2 && is_hex(name))
            for (const std::string& file : names_in(objects / name))
                if (file.starts_with("tmp_obj_")) remove_if_old(objects / name / file);
    }
    const fs::path pack_dir = objects / "pack";
    for (const std::string& name : names_in(pack_dir)) {
        const fs::path path = pack_dir / name;
        std::error_code ec;
        const bool temporary = name.starts_with("pack_git2_");
        const bool companion = name.starts_with("pack-") && path.extension() != ".idx" &&
                               path.extension() != ".keep" &&
                               !fs::exists(fs::path(path).replace_extension(".idx"), ec) &&
                               !fs::exists(fs::path(path).replace_extension(".keep"), ec);
        if (temporary || companion) remove_if_old(path);
    }
}

std::optional<std::string> pack_locked(const fs::path& git_dir, const Policy& policy) {
    const fs::path objects = git_dir / "objects";
    const fs::path pack_dir = objects / "pack";
    remove_abandoned(objects);
    std::vector<LooseDir> loose =
        loose_objects(objects, policy.everything ? SIZE_MAX : policy.most_loose);
    size_t loose_count = 0;
    for (const LooseDir& d : loose) loose_count += d.files.size();
    if (loose.empty() && !policy.everything) return std::nullopt;
    // A multi-pack index names its packs: with one, the packs stay as they are.
    std::error_code ec;
    std::vector<Pack> taken;
    if (!fs::exists(pack_dir / "multi-pack-index", ec))
        taken = policy.everything ? packs_in(pack_dir)
                                  : roll_up(packs_in(pack_dir), loose_count, policy);
    if (loose.empty() && taken.empty()) return std::nullopt;

    // Written aside first: what a run cut short leaves there is removed by
    // the next packing.
    const fs::path aside = git_dir / "fenwo-pack.tmp";
    fs::remove_all(aside, ec);
    if (!fs::create_directory(aside, ec)) return aside.string() + ": " + ec.message();

    // The loose objects are read here, the packed ones through libgit2. Those
    // read within the time allowed go into this pack, the rest into the next.
    std::vector<Object> read;
    read.reserve(loose_count);
    {
        z_stream z{};
        if (inflateInit(&z) != Z_OK) return "unable to start inflate";
        std::unique_ptr<z_stream, int (*)(z_stream*)> end_inflate(&z, inflateEnd);
        std::string raw;
        const auto until = std::chrono::steady_clock::now() + policy.reading;
        bool late = false;
        for (size_t i = 0; i < loose.size() && !late; ++i) {
            LooseDir& d = loose[i];
            const fs::path dir = objects / d.name;
            posix::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!fd) return errno_cause(dir, errno);
            for (size_t k = 0; k < d.files.size(); ++k) {
                if (!policy.everything && read.size() % 64 == 63 &&
                    std::chrono::steady_clock::now() > until) {
                    d.files.resize(k);
                    loose.resize(d.files.empty() ? i : i + 1);
                    late = true;
                    break;
                }
                Object& obj = read.emplace_back();
                if (git_oid_fromstr(&obj.id, (d.name + d.files[k]).c_str()) != 0)
                    return "invalid object name " + d.name + d.files[k];
                if (auto e = read_loose(fd.get(), d.files[k], obj, z, raw))
                    return (dir / d.files[k]).string() + ": " + *e;
            }
        }
        loose_count = read.size();
    }
    std::sort(read.begin(), read.end(),
              [](const Object& a, const Object& b) { return git_oid_cmp(&a.id, &b.id) < 0; });
    auto is_loose = [&](const git_oid& id) {
        auto at = std::lower_bound(
            read.begin(), read.begin() + std::ptrdiff_t(loose_count), id,
            [](const Object& o, const git_oid& i) { return git_oid_cmp(&o.id, &i) < 0; });
        return at != read.begin() + std::ptrdiff_t(loose_count) && git_oid_equal(&at->id, &id);
    };
    std::vector<git_oid> packed;
    for (const Pack& p : taken) {
        auto listed = objects_of(p);
        if (!listed) return listed.error();
        for (const git_oid& id : *listed)
            if (!is_loose(id)) packed.push_back(id);
    }
    std::sort(packed.begin(), packed.end(), OidLess());
    packed.erase(
        std::unique(packed.begin(), packed.end(),
                    [](const git_oid& a, const git_oid& b) { return git_oid_equal(&a, &b); }),
        packed.end());

    git_odb* odb_raw = nullptr;
    if (git_odb_open(&odb_raw, objects.c_str()) != 0) return git_cause();
    Odb odb(odb_raw);
    for (const git_oid& id : packed) {
        git_odb_object* raw = nullptr;
        if (git_odb_read(&raw, odb.get(), &id) != 0) return git_cause();
        OdbObject held(raw);
        read.push_back({id, git_odb_object_type(raw),
                        std::string(static_cast<const char*>(git_odb_object_data(raw)),
                                    git_odb_object_size(raw))});
    }
    auto writer = PackWriter::start(aside, odb.get(), read.size());
    if (!writer) return writer.error();
    for (const Object* obj : in_walk_order(read)) {
        if (auto e = (*writer)->add(obj->type, obj->data.data(), obj->data.size())) return e;
    }
    auto name = (*writer)->finish(read.size());
    if (!name) return name.error();
    writer->reset();

    // The pack, then its index: git reads a pack only once its index is there.
    const std::string base = "pack-" + *name;
    for (const char* ext : {".pack", ".idx"}) {
        const fs::path from = aside / (base + ext);
        const fs::path to = pack_dir / (base + ext);
        if (auto e = sync_file(from)) return e;
        if (::rename(from.c_str(), to.c_str()) != 0) return errno_cause(to, errno);
        if (auto e = sync_dir(pack_dir)) return e;
    }
    fs::remove_all(aside, ec);

    // Only now, with the pack on disk, are the copies it replaces removed.
    // The objects/xx directories stay, as recording will fill them again.
    for (const LooseDir& d : loose) {
        posix::UniqueFd fd(::open((objects / d.name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) continue;
        for (const std::string& file : d.files) ::unlinkat(fd.get(), file.c_str(), 0);
    }
    for (const Pack& p : taken)
        if (p.idx.stem() != base) remove_pack(p.idx);  // the same objects: the same pack
    return std::nullopt;
}

}  // namespace

MappedPack::Mapping::~Mapping() {
    if (p != MAP_FAILED) ::munmap(p, n);
}

bool MappedPack::Mapping::map(const fs::path& path) {
    posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_size <= 0) return false;
    n = size_t(st.st_size);
    p = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    return p != MAP_FAILED;
}

std::optional<MappedPack> MappedPack::open(const fs::path& idx, std::string* damage) {
    MappedPack p;
    if (!p.idx_.map(idx) || !p.pack_.map(fs::path(idx).replace_extension(".pack")))
        return std::nullopt;
    const auto* i = p.idx_.bytes();
    constexpr size_t kHeader = 8 + 256 * 4;  // magic, version, fan-out table
    if (p.idx_.n < kHeader + 2 * GIT_OID_RAWSZ || std::memcmp(i, "\377tOc", 4) != 0 ||
        be32(i + 4) != 2)
        return std::nullopt;
    auto damaged = [&](const char* why) -> std::optional<MappedPack> {
        if (damage) *damage = idx.string() + ": " + why;
        return std::nullopt;
    };
    // Checked as git checks an index before it trusts one: a fan-out that
    // never goes down, a size that fits the count exactly (ids, checksums and
    // offsets for each object, at most one large offset for each but the
    // first, the two hashes), the pack's own count, and the pack's hash.
    std::uint32_t previous = 0;
    for (size_t k = 0; k < 256; ++k) {
        const std::uint32_t n = be32(i + 8 + k * 4);
        if (n < previous) return damaged("the index's fan-out table goes down");
        previous = n;
    }
    p.count_ = previous;
    const size_t least = kHeader + p.count_ * (GIT_OID_RAWSZ + 8) + 2 * GIT_OID_RAWSZ;
    const size_t most = least + (p.count_ > 0 ? (p.count_ - 1) * 8 : 0);
    if (p.idx_.n < least || p.idx_.n > most)
        return damaged("the index's size does not fit the number of objects it claims");
    const auto* pack = p.pack_.bytes();
    if (p.pack_.n < 12 + GIT_OID_RAWSZ || std::memcmp(pack, "PACK", 4) != 0 ||
        (be32(pack + 4) != 2 && be32(pack + 4) != 3))
        return damaged("its pack is not a pack");
    if (be32(pack + 8) != p.count_)
        return damaged("the index and its pack hold different numbers of objects");
    if (std::memcmp(pack + p.pack_.n - GIT_OID_RAWSZ, i + p.idx_.n - 2 * GIT_OID_RAWSZ,
                    GIT_OID_RAWSZ) != 0)
        return damaged("the index is not its pack's");
    p.ids_ = i + kHeader;
    p.offsets_ = p.ids_ + p.count_ * (GIT_OID_RAWSZ + 4);
    p.large_ = p.offsets_ + p.count_ * 4;
    return p;
}

git_oid MappedPack::id(size_t i) const {
    git_oid id;
    git_oid_fromraw(&id, ids_ + i * GIT_OID_RAWSZ);
    return id;
}

std::optional<size_t> MappedPack::find(const git_oid& id) const {
    const auto* fanout = idx_.bytes() + 8;
    const unsigned first = id.id[0];
    size_t lo = first ? be32(fanout + (first - 1) * 4) : 0;
    size_t hi = std::min<size_t>(be32(fanout + first * 4), count_);
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        int c = std::memcmp(ids_ + mid * GIT_OID_RAWSZ, id.id, GIT_OID_RAWSZ);
        if (c == 0) return offset(mid);
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return std::nullopt;
}

std::optional<size_t> MappedPack::offset(size_t i) const {
    std::uint32_t off = be32(offsets_ + i * 4);
    if (!(off & 0x80000000u)) return off;
    const size_t k = off & 0x7fffffffu;
    if (large_ + (k + 1) * 8 > idx_.bytes() + idx_.n - 2 * GIT_OID_RAWSZ) return std::nullopt;
    return size_t(be32(large_ + k * 8)) << 32 | be32(large_ + k * 8 + 4);
}

bool MappedPack::inflate_commit(size_t at, z_stream& z, std::string& out) {
    next_ = 0;
    const size_t end = pack_.n - GIT_OID_RAWSZ;
    if (at >= end) return false;
    const auto* p = pack_.bytes();
    entry_ = at;
    unsigned char c = p[at++];
    if (((c >> 4) & 7) != GIT_OBJECT_COMMIT) return false;
    size_t size = c & 0x0f;
    for (int shift = 4; c & 0x80; shift += 7) {
        if (at >= end || shift > 56) return false;
        c = p[at++];
        size |= size_t(c & 0x7f) << shift;
    }
    if (size > end) return false;  // more than the pack could hold
    // Room to spare lets zlib take its fast path, which needs some.
    constexpr size_t kSlack = 512;
    out.resize(size + kSlack);
    if (inflateReset(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(p + at);
    z.avail_in = uInt(std::min<size_t>(end - at, UINT32_MAX));
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(size + kSlack);
    const bool whole = inflate(&z, Z_FINISH) == Z_STREAM_END && z.avail_out == kSlack;
    out.resize(size);
    if (!whole) return false;
    next_ = at + z.total_in;
    release_before(at);
    return true;
}

// Touched again, a page handed back is read from the file again.
void MappedPack::release_before(size_t at) {
    constexpr size_t kStep = 8 << 20;
    if (at < released_ + 2 * kStep) return;
    const size_t upto = (at - kStep) & ~(kStep - 1);
    if (upto > released_) {
        ::madvise(static_cast<char*>(pack_.p) + released_, upto - released_, MADV_DONTNEED);
        released_ = upto;
    }
}

std::string pack_header(std::uint32_t count) {
    std::string header("PACK\0\0\0\2", 8);
    for (int shift = 24; shift >= 0; shift -= 8) header += char((count >> shift) & 0xff);
    return header;
}

std::string entry_header(git_object_t type, std::size_t size) {
    std::string out;
    auto c = static_cast<unsigned char>((type << 4) | (size & 0x0f));
    for (size >>= 4; size; size >>= 7) {
        out += char(c | 0x80);
        c = size & 0x7f;
    }
    out += char(c);
    return out;
}

std::size_t count_loose_objects(const fs::path& objects) {
    std::size_t count = 0;
    for (const LooseDir& d : loose_objects(objects, SIZE_MAX)) count += d.files.size();
    return count;
}

std::optional<std::string> pack(const fs::path& git_dir, const Policy& policy) {
    gitrepo::init_libgit2();
    // Held on the pack directory itself, so a run that dies lets go of it.
    const fs::path pack_dir = git_dir / "objects" / "pack";
    posix::UniqueFd dir(::open(pack_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return errno_cause(pack_dir, errno);
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? std::nullopt : std::optional(errno_cause(pack_dir, errno));
    return pack_locked(git_dir, policy);
}

std::optional<std::string> pack_if_due(const fs::path& git_dir, const git_oid& newest,
                                       const Policy& policy) {
    journal_record::ObjectId id;
    std::memcpy(id.data(), newest.id, id.size());
    if (!journal_record::packing_due(git_dir, id, policy.loose_limit)) return std::nullopt;
    return pack(git_dir, policy);
}

CommitReader::CommitReader(git_odb* odb)
    : sha1_md_(EVP_MD_fetch(nullptr, "SHA1", nullptr)), sha1_(EVP_MD_CTX_new()), odb_(odb) {}

CommitReader::CommitReader(git_odb* odb, const fs::path& objects) : CommitReader(odb) {
    inflate_ok_ = inflateInit(&z_) == Z_OK;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(objects / "pack", ec)) {
        if (e.path().extension() != ".idx") continue;
        std::string damage;
        if (auto pack = MappedPack::open(e.path(), &damage))
            packs_.push_back(std::move(*pack));
        else if (!damage.empty() && !damage_)
            damage_ = std::move(damage);
    }
}

CommitReader::~CommitReader() {
    if (inflate_ok_) inflateEnd(&z_);
}

size_t CommitReader::packed_objects() const {
    size_t n = 0;
    for (const MappedPack& p : packs_) n += p.count();
    return n;
}

std::expected<std::string_view, std::string> CommitReader::read(const git_oid& id) {
    // Every path checks the body against the id: a damaged pack or object
    // (a commit that names itself as its parent, say) ends the walk with an
    // error instead of leading it round in a circle.
    auto damaged = [&] {
        return std::unexpected("commit " + hex(id) +
                               " does not match its id: the journal is damaged");
    };
    stored_ = {};
    // The entry after the last commit is most likely its parent: taken when
    // its object id is the one asked for.
    if (inflate_ok_ && !packs_.empty() && packs_[last_].next() &&
        packs_[last_].inflate_commit(packs_[last_].next(), z_, data_) && is(id, data_)) {
        stored_ = packs_[last_].stored();
        return std::string_view(data_);
    }
    // Else the indexes say where it is.
    for (size_t n = 0; inflate_ok_ && n < packs_.size(); ++n) {
        const size_t i = (last_ + n) % packs_.size();
        auto at = packs_[i].find(id);
        if (!at) continue;
        last_ = i;
        if (packs_[i].inflate_commit(*at, z_, data_)) {
            if (!is(id, data_)) return damaged();
            stored_ = packs_[i].stored();
            return std::string_view(data_);
        }
        break;
    }
    git_odb_object* raw = nullptr;
    if (git_odb_read(&raw, odb_, &id) != 0) return std::unexpected(git_cause());
    object_.reset(raw);
    if (git_odb_object_type(raw) != GIT_OBJECT_COMMIT)
        return std::unexpected("object " + hex(id) + " is not a commit");
    const std::string_view body(static_cast<const char*>(git_odb_object_data(raw)),
                                git_odb_object_size(raw));
    if (!is(id, body)) return damaged();
    return body;
}

// An object's id is the SHA-1 of its type, its size and its body.
bool CommitReader::is(const git_oid& id, std::string_view body) {
    if (!sha1_md_ || !sha1_) {
        git_oid sum;
        return git_odb_hash(&sum, body.data(), body.size(), GIT_OBJECT_COMMIT) == 0 &&
               git_oid_equal(&sum, &id);
    }
    char header[32] = "commit ";
    char* end = std::to_chars(header + 7, header + sizeof header - 1, body.size()).ptr;
    *end++ = '\0';
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    return EVP_DigestInit_ex(sha1_.get(), sha1_md_.get(), nullptr) == 1 &&
           EVP_DigestUpdate(sha1_.get(), header, size_t(end - header)) == 1 &&
           EVP_DigestUpdate(sha1_.get(), body.data(), body.size()) == 1 &&
           EVP_DigestFinal_ex(sha1_.get(), sum, &len) == 1 && len == GIT_OID_RAWSZ &&
           std::memcmp(sum, id.id, GIT_OID_RAWSZ) == 0;
}

}  // namespace journal_pack
