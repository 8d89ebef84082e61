// The host-key check: the algorithms asked for, and the server's key looked
// up in the known_hosts files with lib/knownhosts (never libssh's own check).
#include <algorithm>
#include <string_view>

#include "ssh/internal.h"

namespace ssh {

// Before the handshake, turns the key types recorded for a host into the order of algorithms to
// offer; after it, judges the key the server showed. Session::connect calls the two around
// ssh_connect with the same list and name, and authenticates only once the check returns nothing.
std::string host_key_algorithms(const std::vector<std::string>& listed_types) {
    // An RSA key is listed as ssh-rsa but signs under other names, so ssh-rsa itself is not
    // offered. Row order ranks the types not listed.
    static constexpr std::pair<const char*, const char*> kByType[] = {
        {"ssh-ed25519", "ssh-ed25519"},
        {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521"},
        {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384"},
        {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
        {"ssh-rsa", "rsa-sha2-512,rsa-sha2-256"},
    };
    std::vector<std::string_view> order;
    // A type missing from the table adds nothing.
    for (const std::string& t : listed_types)
        for (const auto& [type, algorithms] : kByType)
            if (t == type) order.push_back(algorithms);
    // Unlisted types stay on offer, behind: for {"ssh-rsa"} the result starts
    // "rsa-sha2-512,rsa-sha2-256,ssh-ed25519".
    for (const auto& [type, algorithms] : kByType)
        if (std::find(order.begin(), order.end(), algorithms) == order.end())
            order.push_back(algorithms);
    std::string out;
    for (std::string_view a : order) {
        if (!out.empty()) out += ',';
        out += a;
    }
    return out;
}

std::optional<Error> check_host_key(ssh_session s, const knownhosts::List& hosts,
                                    const std::string& name) {
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(s, &raw) != SSH_OK)
        return fail(Failure::host_key, "the server showed no host key");
    // Owned from here, so each return below frees it.
    KeyPtr key(raw);
    char* encoded = nullptr;
    if (ssh_pki_export_pubkey_base64(key.get(), &encoded) != SSH_OK)
        return fail(Failure::host_key, "cannot read the server's host key");
    CharPtr base64(encoded);
    const char* type = ssh_key_type_to_char(ssh_key_type(key.get()));
    // A null type name becomes empty text, since a string must not be built from null.
    auto server_key = knownhosts::parse_key(type ? type : "", base64.get());
    if (!server_key) return fail(Failure::host_key, "cannot read the server's host key");
    switch (hosts.check(name, *server_key)) {
        case knownhosts::Verdict::known:
            return std::nullopt;
        case knownhosts::Verdict::revoked:
            return fail(Failure::host_key, "the host key of " + name + " is revoked");
        case knownhosts::Verdict::changed:
            return fail(Failure::host_key, "the host key of " + name + " (" + server_key->type +
                                               ") does not match the known_hosts files");
        case knownhosts::Verdict::unknown:
            break;
    }
    // Reached for any verdict not returned above, so only `known` lets the connect go on.
    return fail(Failure::host_key, name + " is not in the known_hosts files");
}

}  // namespace ssh
