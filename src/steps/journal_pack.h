// Keeping the journal packed, as git's own maintenance does: a recording
// leaves one loose object, and once there are enough of them they move into
// a pack with its index. Packs are rolled up geometrically: a new pack takes
// in every existing pack smaller than twice what it holds so far, so no run
// rewrites the whole journal, and packs past a size are left as they are.
//
// Crash-safe at every instant: the pack and its index are written aside,
// flushed, put in place (the pack first, then the index that makes git see
// it) and the directory flushed, and only then are the loose objects and the
// packs it took in removed. A run cut short leaves every object readable.
#pragma once

#include <git2.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <zlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gitrepo.h"
#include "journal_record.h"

namespace journal_pack {

struct Policy {
    // About this many loose objects start a packing. Counted, as git does,
    // from a sample: the directory of the newest object and the three after
    // it, times 64. Each loose object costs a packing a file to read and one
    // to remove, so the limit keeps a packing within about 0.1 s.
    std::size_t loose_limit = journal_record::kLooseLimit;
    // Packs that hold this many objects are not taken into a new one, which
    // bounds a packing's work at about twice that many objects.
    std::size_t settled = 8192;
    // At most this many loose objects go into one pack, and only as many as
    // are read within `reading`: reading is about a third of a packing's work
    // (removing the loose files afterwards the largest part), so a packing
    // stays within about two seconds. A journal recorded before it was kept
    // packed is packed whole the first time it is due when that fits, else a
    // part per recording.
    std::size_t most_loose = 200000;
    std::chrono::milliseconds reading{500};
    // Takes in every pack, settled or made by another tool, into one: a
    // journal made elsewhere comes into the form recording keeps it in.
    bool everything = false;
};

// Packs when the loose objects, estimated from the directory of `newest`,
// have reached the policy's limit. Another run packing the same journal at
// the same time makes this one skip. The failure's text, if any; nothing is
// lost by a failure.
std::optional<std::string> pack_if_due(const std::filesystem::path& git_dir, const git_oid& newest,
                                       const Policy& policy = {});

// Packs every loose object now, with the roll-up of smaller packs.
std::optional<std::string> pack(const std::filesystem::path& git_dir, const Policy& policy = {});

// How many loose objects there are under `objects`.
std::size_t count_loose_objects(const std::filesystem::path& objects);

// A pack's first twelve bytes, for a pack of `count` objects.
std::string pack_header(std::uint32_t count);

// An entry's header in a pack: its type and its size, seven bits at a time.
std::string entry_header(git_object_t type, std::size_t size);

// A pack and its index, mapped, as the journal's walk reads them: commits
// stored whole (how the journal packs them) are inflated straight from the
// mapping; anything else is left to libgit2. A pack written in walk order is
// read front to back, and what lies well behind is handed back to the
// kernel, so a long journal is not held in memory while it is read.
class MappedPack {
  public:
    // The pack beside `idx` (a version 2 index), or nothing. An index that
    // does not fit its pack (or itself) is damaged, which `damage`, when
    // given, says.
    static std::optional<MappedPack> open(const std::filesystem::path& idx,
                                          std::string* damage = nullptr);

    std::size_t count() const { return count_; }
    git_oid id(std::size_t i) const;
    // Where `id` starts in the pack, if the pack holds it.
    std::optional<std::size_t> find(const git_oid& id) const;
    // The object at `at` into `out` when it is a whole commit; false for any
    // other entry (a delta, say).
    bool inflate_commit(std::size_t at, z_stream& z, std::string& out);
    // The entry after the last one inflated, where the walk most likely
    // goes next; 0 when there is none.
    std::size_t next() const { return next_; }
    // The last entry inflated as it is stored (its header and its
    // compressed body), which another pack can take as it is.
    std::string_view stored() const {
        return {reinterpret_cast<const char*>(pack_.bytes()) + entry_, next_ - entry_};
    }

  private:
    struct Mapping {
        void* p = MAP_FAILED;
        std::size_t n = 0;
        Mapping() = default;
        Mapping(Mapping&& o) noexcept : p(std::exchange(o.p, MAP_FAILED)), n(o.n) {}
        ~Mapping();
        bool map(const std::filesystem::path& path);
        const unsigned char* bytes() const { return static_cast<const unsigned char*>(p); }
    };
    std::optional<std::size_t> offset(std::size_t i) const;
    void release_before(std::size_t at);

    Mapping idx_, pack_;
    std::size_t count_ = 0;
    std::size_t next_ = 0;
    std::size_t entry_ = 0;
    std::size_t released_ = 0;
    const unsigned char* ids_ = nullptr;
    const unsigned char* offsets_ = nullptr;
    const unsigned char* large_ = nullptr;
};

// Reads commit objects: from the journal's packs where they are stored whole,
// else (loose objects recorded since the last packing, deltas in packs made
// by other tools, fetched objects) through libgit2's object database.
class CommitReader {
  public:
    // Reads through libgit2 alone.
    explicit CommitReader(git_odb* odb);
    // Reads the packs under `objects` first.
    CommitReader(git_odb* odb, const std::filesystem::path& objects);
    ~CommitReader();
    CommitReader(const CommitReader&) = delete;
    CommitReader& operator=(const CommitReader&) = delete;

    // How many objects the packs hold (some may be in more than one).
    size_t packed_objects() const;

    // The first damaged index met, which libgit2 must not be left to read:
    // libgit2 1.5 reads past the end of an index whose fan-out table claims
    // more objects than a size can count.
    const std::optional<std::string>& damage() const { return damage_; }

    // The commit's body (headers, empty line, message), valid until the next read.
    std::expected<std::string_view, std::string> read(const git_oid& id);
    // The commit read last as a pack stores it, when it came whole from one
    // of the packs; empty otherwise. Valid while the reader lives.
    std::string_view stored() const { return stored_; }

  private:
    // Whether `body` is the commit `id`.
    bool is(const git_oid& id, std::string_view body);

    // Fetched once: an implicit fetch on every digest takes the provider
    // store's locks, which costs more than hashing a commit.
    gitrepo::Owned<EVP_MD, EVP_MD_free> sha1_md_;
    gitrepo::Owned<EVP_MD_CTX, EVP_MD_CTX_free> sha1_;
    git_odb* odb_;
    std::vector<MappedPack> packs_;
    std::optional<std::string> damage_;
    size_t last_ = 0;
    z_stream z_{};
    bool inflate_ok_ = false;
    std::string data_;
    std::string_view stored_;
    gitrepo::Owned<git_odb_object, git_odb_object_free> object_;
};

}  // namespace journal_pack
