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

using gitrepo::errno_cause;
using gitrepo::git_cause;
using gitrepo::hex;
using gitrepo::Owned;
using gitrepo::sync_dir;
using Odb = Owned<git_odb, git_odb_free>;
using OdbObject = Owned<git_odb_object, git_odb_object_free>;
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

// Every loose object: objects/xx/ and 38 more hex digits.
std::vector<git_oid> loose_objects(const fs::path& objects) {
    std::vector<git_oid> ids;
    for (const std::string& dir : names_in(objects)) {
        if (dir.size() != 2 || !is_hex(dir)) continue;
        for (const std::string& rest : names_in(objects / dir)) {
            if (rest.size() != GIT_OID_HEXSZ - 2 || !is_hex(rest)) continue;
            git_oid id;
            if (git_oid_fromstr(&id, (dir + rest).c_str()) == 0) ids.push_back(id);
        }
    }
    return ids;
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
        unsigned char header[12] = {'P', 'A', 'C', 'K', 0, 0, 0, 2};
        for (int i = 0; i < 4; ++i)
            header[8 + i] = static_cast<unsigned char>(count >> (24 - 8 * i));
        w->out_.append(reinterpret_cast<char*>(header), sizeof header);
        return w;
    }
    ~PackWriter() {
        for (int i : {kPacked, kStored})
            if (z_ok_[i]) deflateEnd(&z_[i]);
    }

    std::optional<std::string> add(git_object_t type, const void* data, size_t size) {
        unsigned char header[16];
        size_t n = 0;
        size_t rest = size >> 4;
        header[n++] = static_cast<unsigned char>((type << 4) | (size & 0x0f) | (rest ? 0x80 : 0));
        for (; rest; rest >>= 7)
            header[n++] = static_cast<unsigned char>((rest & 0x7f) | (rest >> 7 ? 0x80 : 0));
        out_.append(reinterpret_cast<char*>(header), n);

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
std::vector<git_oid> parents_of(git_odb_object* commit) {
    std::vector<git_oid> parents;
    std::string_view data(static_cast<const char*>(git_odb_object_data(commit)),
                          git_odb_object_size(commit));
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
std::vector<git_odb_object*> in_walk_order(const std::vector<OdbObject>& objects) {
    std::map<git_oid, std::pair<git_odb_object*, std::vector<git_oid>>, OidLess> commits;
    std::vector<git_odb_object*> order, rest;
    for (const OdbObject& obj : objects) {
        if (git_odb_object_type(obj.get()) == GIT_OBJECT_COMMIT)
            commits.emplace(*git_odb_object_id(obj.get()),
                            std::pair(obj.get(), parents_of(obj.get())));
        else
            rest.push_back(obj.get());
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

std::optional<std::string> pack_locked(const fs::path& git_dir, const Policy& policy) {
    const fs::path objects = git_dir / "objects";
    const fs::path pack_dir = objects / "pack";
    std::vector<git_oid> loose = loose_objects(objects);
    if (!policy.everything && loose.size() > policy.most_loose) loose.resize(policy.most_loose);
    if (loose.empty() && !policy.everything) return std::nullopt;
    // A multi-pack index names its packs: with one, the packs stay as they are.
    std::error_code ec;
    std::vector<Pack> taken;
    if (!fs::exists(pack_dir / "multi-pack-index", ec))
        taken = policy.everything ? packs_in(pack_dir)
                                  : roll_up(packs_in(pack_dir), loose.size(), policy);
    if (loose.empty() && taken.empty()) return std::nullopt;

    std::vector<git_oid> ids = loose;
    for (const Pack& p : taken) {
        auto listed = objects_of(p);
        if (!listed) return listed.error();
        ids.insert(ids.end(), listed->begin(), listed->end());
    }
    std::sort(ids.begin(), ids.end(), OidLess());
    ids.erase(std::unique(ids.begin(), ids.end(),
                          [](const git_oid& a, const git_oid& b) { return git_oid_equal(&a, &b); }),
              ids.end());

    // Written aside first: what a run cut short leaves there is removed by
    // the next packing.
    const fs::path aside = git_dir / "fenwo-pack.tmp";
    fs::remove_all(aside, ec);
    if (!fs::create_directory(aside, ec)) return aside.string() + ": " + ec.message();

    git_odb* odb_raw = nullptr;
    if (git_odb_open(&odb_raw, objects.c_str()) != 0) return git_cause();
    Odb odb(odb_raw);
    std::vector<OdbObject> read;
    read.reserve(ids.size());
    for (const git_oid& id : ids) {
        git_odb_object* raw = nullptr;
        if (git_odb_read(&raw, odb.get(), &id) != 0) return git_cause();
        read.emplace_back(raw);
    }
    auto writer = PackWriter::start(aside, odb.get(), read.size());
    if (!writer) return writer.error();
    for (git_odb_object* obj : in_walk_order(read)) {
        if (auto e = (*writer)->add(git_odb_object_type(obj), git_odb_object_data(obj),
                                    git_odb_object_size(obj)))
            return e;
    }
    auto name = (*writer)->finish(ids.size());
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
    for (const git_oid& id : loose) {
        std::string hex = gitrepo::hex(id);
        ::unlink((objects / hex.substr(0, 2) / hex.substr(2)).c_str());
    }
    for (const Pack& p : taken) {
        if (p.idx.stem() == base) continue;  // the same objects: the same pack
        ::unlink(p.idx.c_str());
        ::unlink(p.pack().c_str());
    }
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

std::optional<MappedPack> MappedPack::open(const fs::path& idx) {
    MappedPack p;
    if (!p.idx_.map(idx) || !p.pack_.map(fs::path(idx).replace_extension(".pack")))
        return std::nullopt;
    const auto* i = p.idx_.bytes();
    constexpr size_t kHeader = 8 + 256 * 4;  // magic, version, fan-out table
    if (p.idx_.n < kHeader || std::memcmp(i, "\377tOc", 4) != 0 || be32(i + 4) != 2 ||
        p.pack_.n < 32 || std::memcmp(p.pack_.bytes(), "PACK", 4) != 0)
        return std::nullopt;
    p.count_ = be32(i + 8 + 255 * 4);
    // Ids, checksums, offsets, then the two trailing hashes.
    if (p.idx_.n < kHeader + p.count_ * (GIT_OID_RAWSZ + 8) + 2 * GIT_OID_RAWSZ)
        return std::nullopt;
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
    for (const auto& e : fs::directory_iterator(objects / "pack", ec))
        if (e.path().extension() == ".idx")
            if (auto pack = MappedPack::open(e.path())) packs_.push_back(std::move(*pack));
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
    // The entry after the last commit is most likely its parent: taken when
    // its object id is the one asked for.
    if (inflate_ok_ && !packs_.empty() && packs_[last_].next() &&
        packs_[last_].inflate_commit(packs_[last_].next(), z_, data_) && is(id, data_))
        return std::string_view(data_);
    // Else the indexes say where it is.
    for (size_t n = 0; inflate_ok_ && n < packs_.size(); ++n) {
        const size_t i = (last_ + n) % packs_.size();
        auto at = packs_[i].find(id);
        if (!at) continue;
        last_ = i;
        if (packs_[i].inflate_commit(*at, z_, data_)) return std::string_view(data_);
        break;
    }
    git_odb_object* raw = nullptr;
    if (git_odb_read(&raw, odb_, &id) != 0) return std::unexpected(git_cause());
    object_.reset(raw);
    if (git_odb_object_type(raw) != GIT_OBJECT_COMMIT)
        return std::unexpected("object " + hex(id) + " is not a commit");
    return std::string_view(static_cast<const char*>(git_odb_object_data(raw)),
                            git_odb_object_size(raw));
}

// An object's id is the SHA-1 of its type, its size and its body.
bool CommitReader::is(const git_oid& id, std::string_view body) {
    if (!sha1_md_ || !sha1_) return false;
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
