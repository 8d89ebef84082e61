// knownhosts: a reader of OpenSSH known_hosts files that decides whether a
// server's host key is trusted for a name.
//
// A line is: an optional marker (@revoked or @cert-authority), a host field,
// a key type, the key in base64 and an optional comment. The host field is
// either a comma list of patterns ("*" any run of characters, "?" exactly one,
// a leading "!" negates; names compared without regard to case) or one hashed
// name "|1|salt|hash" (base64 of the salt and of HMAC-SHA1(salt, name)). A
// list matches when one of its plain patterns matches and none of its negated
// ones does. Blank lines and lines starting with "#" are comments. A line
// that cannot be read is skipped on its own; the rest of the file still
// counts.
//
// @cert-authority lines name keys that sign host certificates: they are never
// taken as a host's own key, nor as a sign that the host is listed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace knownhosts {

// A public key: its type name ("ssh-ed25519", "ssh-rsa",
// "ecdsa-sha2-nistp256", ...) and its blob, the raw bytes in SSH wire format
// (what the base64 field of a known_hosts line decodes to).
struct Key {
    std::string type;
    std::string blob;
};

// The key of a known_hosts line's type and base64 fields; nothing when the
// base64 does not decode or names another type inside.
std::optional<Key> parse_key(std::string_view type, std::string_view base64);

enum class Verdict {
    known,    // a plain line for the name holds exactly this key
    revoked,  // an @revoked line for the name holds this key: refused whatever else matches
    changed,  // plain lines for the name exist, none with this key
    unknown,  // no plain line for the name
};

// The name a host is listed under: the host itself on port 22, else
// "[host]:port".
std::string lookup_name(std::string_view host, int port);

// The readable lines of some known_hosts files, in order.
class List {
  public:
    // Adds the lines of one file's contents.
    void add_text(std::string_view text);
    // Adds the lines of a file; false, adding nothing, when it cannot be read
    // (missing, say).
    bool add_file(const std::filesystem::path& path);

    Verdict check(std::string_view name, const Key& key) const;

    // The key types of the plain lines listed for `name`, first seen first,
    // each once: a client offers these host-key types first, so that a server
    // with several host keys shows the one that is listed.
    std::vector<std::string> key_types(std::string_view name) const;

    // One readable line.
    struct Entry {
        enum class Marker { none, revoked, cert_authority };
        Marker marker = Marker::none;
        std::string hosts;  // the host field as written
        Key key;
    };
    const std::vector<Entry>& entries() const { return entries_; }

  private:
    std::vector<Entry> entries_;
};

}  // namespace knownhosts
