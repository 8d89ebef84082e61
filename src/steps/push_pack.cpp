#include "push_pack.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <deque>
#include <functional>

#include "gitrepo.h"
#include "journal_pack.h"

namespace push_pack {

namespace {

constexpr std::string_view kEmptyTree = "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\n";

// An object the packs do not hold whole, compressed here.
std::optional<std::string> compressed(git_object_t type, std::string_view body) {
    uLongf length = compressBound(uLong(body.size()));
    std::string out = journal_pack::entry_header(type, body.size());
    const size_t at = out.size();
    out.resize(at + length);
    if (compress(reinterpret_cast<Bytef*>(out.data() + at), &length,
                 reinterpret_cast<const Bytef*>(body.data()), uLong(body.size())) != Z_OK)
        return std::nullopt;
    out.resize(at + length);
    return out;
}

// The parents a commit's body names, if it is a note's: the empty tree
// first, then at most one parent.
std::optional<std::vector<git_oid>> note_parents(std::string_view body) {
    if (!body.starts_with(kEmptyTree)) return std::nullopt;
    body.remove_prefix(kEmptyTree.size());
    std::vector<git_oid> parents;
    constexpr std::string_view kParent = "parent ";
    while (body.starts_with(kParent)) {
        const std::string hex(body.substr(kParent.size(), GIT_OID_HEXSZ));
        git_oid id;
        if (hex.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&id, hex.data(), hex.size()) != 0 ||
            body.substr(kParent.size() + GIT_OID_HEXSZ, 1) != "\n")
            return std::nullopt;
        parents.push_back(id);
        body.remove_prefix(kParent.size() + GIT_OID_HEXSZ + 1);
    }
    if (parents.size() > 1) return std::nullopt;
    return parents;
}

}  // namespace

class Pack {
  public:
    Pack(git_odb* odb, const std::filesystem::path& objects) : reader(odb, objects) {}
    journal_pack::CommitReader reader;
    // Each entry as it goes out: a view into the journal's packs (valid
    // while the reader lives), or into `made`.
    std::vector<std::string_view> entries;
    std::deque<std::string> made;

    bool add_made(git_object_t type, std::string_view body) {
        auto entry = compressed(type, body);
        if (!entry) return false;
        entries.push_back(made.emplace_back(std::move(*entry)));
        return true;
    }
};

std::shared_ptr<Pack> collect(git_odb* odb, const std::filesystem::path& objects,
                              const std::vector<git_oid>& tips, const std::vector<git_oid>& held) {
    auto pack = std::make_shared<Pack>(odb, objects);
    if (pack->reader.damage()) return nullptr;
    const gitrepo::OidSet remote(held.begin(), held.end());
    gitrepo::OidSet taken;
    // The empty tree goes too, unless every line stops at a note the remote
    // holds, and so holds its tree.
    bool tree = false;
    for (git_oid id : tips) {
        while (!remote.contains(id) && taken.insert(id).second) {
            auto body = pack->reader.read(id);
            if (!body) return nullptr;
            auto parents = note_parents(*body);
            if (!parents) return nullptr;
            std::string_view stored = pack->reader.stored();
            if (!stored.empty())
                pack->entries.push_back(stored);
            else if (!pack->add_made(GIT_OBJECT_COMMIT, *body))
                return nullptr;
            if (parents->empty()) {
                tree = true;
                break;
            }
            id = parents->front();
        }
        if (remote.contains(id)) {
            auto body = pack->reader.read(id);
            tree = tree || !body || !body->starts_with(kEmptyTree);
        }
    }
    if (tree && !pack->add_made(GIT_OBJECT_TREE, "")) return nullptr;
    return pack;
}

namespace {

// Writes the pack through `write`, hashing what goes out, and stops at a
// write that fails (its caller knows why); the failure's text otherwise.
std::optional<std::string> write_pack(const Pack& pack,
                                      const std::function<bool(std::string_view)>& write) {
    gitrepo::Owned<EVP_MD_CTX, EVP_MD_CTX_free> sha1(EVP_MD_CTX_new());
    if (!sha1 || EVP_DigestInit_ex(sha1.get(), EVP_sha1(), nullptr) != 1)
        return "cannot hash the pack";
    bool hashed = true;
    auto out = [&](std::string_view data) {
        hashed = hashed && EVP_DigestUpdate(sha1.get(), data.data(), data.size()) == 1;
        return write(data);
    };
    if (!out(journal_pack::pack_header(std::uint32_t(pack.entries.size())))) return std::nullopt;
    // Entries that lie one after the other in a pack of the journal (the walk
    // goes the way its packs were written) go out in one write.
    std::string_view run;
    for (std::string_view e : pack.entries) {
        if (run.data() + run.size() == e.data()) {
            run = {run.data(), run.size() + e.size()};
            continue;
        }
        if (!run.empty() && !out(run)) return std::nullopt;
        run = e;
    }
    if (!run.empty() && !out(run)) return std::nullopt;
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!hashed || EVP_DigestFinal_ex(sha1.get(), sum, &length) != 1) return "cannot hash the pack";
    write({reinterpret_cast<const char*>(sum), length});
    return std::nullopt;
}

}  // namespace

gitnet::PackWriter writer(std::shared_ptr<Pack> pack) {
    return [pack](const std::function<bool(std::string_view)>& write) {
        return write_pack(*pack, write);
    };
}

}  // namespace push_pack
