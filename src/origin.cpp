// Reading origin from the journal's config, the SSH and HTTP settings of a
// connection to it, and the in-memory remote that libgit2 connects with.
#include "origin.h"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

#include "gitrepo.h"
#include "posix/posix.h"
#include "push.h"
#include "sshconfig/sshconfig.h"

namespace fs = std::filesystem;

namespace origin {

namespace {

using gitrepo::git_cause;
using ConfigIterator = gitrepo::Owned<git_config_iterator, git_config_iterator_free>;

// The (name, value) of every setting whose name starts with `head` and ends
// with `tail`, in file order. (libgit2's regex iterator leaks the match data
// of every setting that does not match.)
Outcome<std::vector<std::pair<std::string, std::string>>> settings_matching(
    git_config* config, std::string_view head, std::string_view tail = "") {
    git_config_iterator* raw = nullptr;
    if (git_config_iterator_new(&raw, config) != 0) return failure(git_cause());
    ConfigIterator it(raw);
    std::vector<std::pair<std::string, std::string>> found;
    git_config_entry* entry = nullptr;
    // The entry belongs to the iterator and lasts only until the next step, so name and value are
    // copied into the result. A setting written without a value has a null one, which is kept as
    // an empty string.
    while (git_config_next(&entry, it.get()) == 0) {
        std::string_view name = entry->name;
        // The length test keeps head and tail from sharing characters: "url.insteadof" (13) starts
        // with "url." and ends with ".insteadof", but is shorter than 4 + 10 and is passed over.
        // read() relies on this when it cuts both off by length.
        if (name.size() >= head.size() + tail.size() && name.starts_with(head) &&
            name.ends_with(tail))
            found.emplace_back(name, entry->value ? entry->value : "");
    }
    return found;
}

using posix::env;

// Each three bytes become one 24-bit number, written as four digits of six bits, with '=' for a
// digit that has no input byte behind it. "a:" gives 0x613a00, so the digits 24, 19 and 40 and one
// '=': "YTo=". Empty input gives empty text.
std::string base64(std::string_view in) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        // Through unsigned char first: where char is signed, a byte from 0x80 up would extend its
        // sign over the higher bits and spoil the other digits.
        unsigned n = unsigned(static_cast<unsigned char>(in[i])) << 16;
        if (i + 1 < in.size()) n |= unsigned(static_cast<unsigned char>(in[i + 1])) << 8;
        if (i + 2 < in.size()) n |= unsigned(static_cast<unsigned char>(in[i + 2]));
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
        out += i + 1 < in.size() ? kDigits[(n >> 6) & 63] : '=';
        out += i + 2 < in.size() ? kDigits[n & 63] : '=';
    }
    return out;
}

// Who to log in as, with which agent, checked against which known hosts, at
// which address: all settled before anything is dialled.
Outcome<gitnet::SshTarget> ssh_target(const RemoteUrl& url, const PushSettings& settings) {
    gitnet::SshTarget target;
    ssh::Settings& s = target.settings;
    // The first name that is not empty wins: the URL's, then the user database's, then USER. A
    // database entry with an empty name still falls through to USER.
    if (!url.user.empty())
        s.user = url.user;
    else if (auto entry = posix::current_user())
        s.user = entry->name;
    if (s.user.empty()) s.user = env("USER");
    if (s.user.empty())
        return failure(
            "no user name for SSH: the URL has none and neither has the user database "
            "or USER");

    s.agent_auth = true;
    s.agent_socket = env("SSH_AUTH_SOCK");
    if (s.agent_socket.empty())
        return failure("SSH_AUTH_SOCK is not set: the SSH agent is needed to log in");

    std::vector<fs::path> candidates;
    // SSH_KNOWN_HOSTS, a colon-separated list, replaces the user's and the system's file rather
    // than adding to them, and HOME is then not needed.
    if (std::string list = env("SSH_KNOWN_HOSTS"); !list.empty()) {
        // A missing colon is clamped to the list's end, which makes the next start pass the size
        // and ends the loop. Empty parts are skipped: "a::b" gives "a" (0 to 1), nothing at 2,
        // then "b" (3 to 4).
        for (size_t start = 0; start <= list.size();) {
            size_t end = std::min(list.find(':', start), list.size());
            if (end > start) candidates.emplace_back(list.substr(start, end - start));
            start = end + 1;
        }
    } else {
        std::string home = env("HOME");
        if (home.empty()) return failure("HOME is not set: no known_hosts file to check the host");
        candidates.push_back(fs::path(home) / ".ssh" / "known_hosts");
        candidates.emplace_back(settings.system_known_hosts);
    }
    // With an error code exists() does not throw: a path that cannot be examined is left out like
    // a missing one.
    for (const fs::path& p : candidates) {
        std::error_code ec;
        if (fs::exists(p, ec)) s.known_hosts_files.push_back(p);
    }
    if (s.known_hosts_files.empty())
        return failure("no known_hosts file exists to check the host key of " + url.host);

    auto config = settings.ssh_config ? settings.ssh_config : sshconfig::lookup;
    // Host and port are taken as a pair: a Hostname found for the URL's host brings the port from
    // the same lookup, and otherwise both come from the URL. An empty port from either becomes 22.
    if (std::string hostname = config(url.host, "Hostname"); !hostname.empty()) {
        s.host = hostname;
        s.port = config(url.host, "Port");
    } else {
        s.host = url.host;
        s.port = url.port;
    }
    if (s.port.empty()) s.port = "22";
    s.dial_limit = settings.connect_limit;
    s.inactivity_limit = settings.idle_limit;
    s.agent_limit = settings.agent_limit;
    target.path = url.path;
    return target;
}

}  // namespace

Outcome<Config> read(git_repository* repo) {
    git_config* raw = nullptr;
    // Both queries below read one snapshot, so a config file changed in between cannot mix old and
    // new settings.
    if (git_repository_config_snapshot(&raw, repo) != 0) return failure(git_cause());
    gitrepo::Config config(raw);
    auto section = settings_matching(config.get(), "remote.origin.");
    if (!section) return std::unexpected(section.error());
    if (section->empty()) return std::unexpected(Failure{"remote not found", true});
    Config origin;
    bool has_url = false;
    for (const auto& [name, value] : *section) {
        // A flag, not a test for an empty url: an empty first url still counts as the first, so a
        // later one does not take its place and the read fails below.
        if (name == "remote.origin.url" && !has_url) {
            origin.url = value;
            has_url = true;
        } else if (name == "remote.origin.fetch") {
            origin.fetch.push_back(value);
        }
    }
    if (origin.url.empty()) return failure("remote origin has no url");

    // libgit2 gives section and variable names in lower case, so insteadOf is matched as
    // "insteadof"; the subsection between them keeps its case.
    auto rules = settings_matching(config.get(), "url.", ".insteadof");
    if (!rules) return std::unexpected(rules.error());
    for (auto& [name, prefix] : *rules) {
        // url.<base>.insteadof: the base is the subsection, as written.
        constexpr size_t kHead = std::string_view("url.").size();
        constexpr size_t kTail = std::string_view(".insteadof").size();
        name = name.substr(kHead, name.size() - kHead - kTail);
    }
    origin.url = rewrite_url(origin.url, *rules);
    return origin;
}

Outcome<> set_up_transport(const RemoteUrl& url, const PushSettings& settings,
                           gitnet::SshTarget& target,
                           git_smart_subtransport_definition& definition) {
    switch (url.transport) {
        case Transport::ssh: {
            auto made = ssh_target(url, settings);
            if (!made) return std::unexpected(made.error());
            // Moved into the caller's target before its address is taken, since `made` is gone
            // when this case ends.
            target = std::move(*made);
            definition = gitnet::ssh_subtransport(&target);
            break;
        }
        case Transport::http:
        case Transport::https:
            // The second field tells libgit2 whether the protocol is stateless: 1 for HTTP, where
            // each request stands alone, and 0 for the git protocol, which keeps one connection.
            definition = {git_smart_subtransport_http, 1, nullptr};
            break;
        case Transport::git:
            definition = {git_smart_subtransport_git, 0, nullptr};
            break;
        case Transport::local:
            definition = {};
            break;
    }
    return {};
}

Outcome<gitrepo::Remote> anonymous_remote(git_repository* repo, const RemoteUrl& url) {
    git_remote_create_options opts = GIT_REMOTE_CREATE_OPTIONS_INIT;
    opts.repository = repo;
    // read() has rewritten the URL already; letting libgit2 apply the insteadOf rules again could
    // rewrite the result a second time.
    opts.flags = GIT_REMOTE_CREATE_SKIP_INSTEADOF | GIT_REMOTE_CREATE_SKIP_DEFAULT_FETCHSPEC;
    git_remote* raw = nullptr;
    if (git_remote_create_with_opts(&raw, url.address.c_str(), &opts) != 0)
        return failure(git_cause());
    return gitrepo::Remote(raw);
}

std::string authorization(const RemoteUrl& url) {
    bool web = url.transport == Transport::http || url.transport == Transport::https;
    if (!web || url.user.empty()) return {};
    // The colon is written even without a password: user "a" alone is sent as "a:", which is
    // "YTo=".
    return "Authorization: Basic " + base64(url.user + ":" + url.password.value_or(""));
}

std::optional<gitnet::Peer> credential_peer(const RemoteUrl& url) {
    // Asking authorization() keeps the two in step: a peer is named exactly when there is a header
    // to send. Past this line the transport is http or https, so the default port is 443 or 80.
    if (authorization(url).empty()) return std::nullopt;
    if (!url.port.empty()) return gitnet::Peer{url.host, url.port};
    return gitnet::Peer{url.host, url.transport == Transport::https ? "443" : "80"};
}

int refuse_credentials(const RemoteUrl& url) {
    const std::string scheme = url.transport == Transport::https ? "https" : "http";
    const std::string text =
        url.user.empty() ? "authentication required by '" + url.address +
                               "': give a user and password in origin's URL (" + scheme +
                               "://USER:PASSWORD@host/path)"
                         : "authentication failed for '" + url.address +
                               "': the server refused the user and password in origin's URL";
    git_error_set_str(GIT_ERROR_HTTP, text.c_str());
    return GIT_EAUTH;
}

int check_certificate(git_cert* cert, int valid, const char* host, void*) {
    constexpr uint32_t kNameMismatch = 0x04;  // MBEDTLS_X509_BADCERT_CN_MISMATCH
    // GIT_PASSTHROUGH leaves the library's verdict standing, and only the 0 further down overrides
    // it. The type must be checked before the cast to git_cert_x509 below.
    if (valid || !cert || cert->cert_type != GIT_CERT_X509 || !host) return GIT_PASSTHROUGH;
    // Compared whole, not as a bit: a mismatch together with another fault, such as 0x04 | 0x01,
    // is not equal and stays refused.
    if (gitrepo::tls_verify_flags() != kNameMismatch) return GIT_PASSTHROUGH;
    unsigned char address[16];
    // Used only to tell whether the host is a literal address; the parsed bytes, up to 16 for
    // IPv6, are not read.
    if (::inet_pton(AF_INET, host, address) != 1 && ::inet_pton(AF_INET6, host, address) != 1)
        return GIT_PASSTHROUGH;
    const auto* x509 = reinterpret_cast<const git_cert_x509*>(cert);
    // d2i_X509 advances the pointer it is given, so it gets this local one and the certificate's
    // own stays put.
    const auto* der = static_cast<const unsigned char*>(x509->data);
    std::unique_ptr<X509, decltype(&X509_free)> parsed(
        d2i_X509(nullptr, &der, static_cast<long>(x509->len)), X509_free);
    // Compared with 1 because the check returns a negative number on an error, which must not
    // count as a match.
    if (parsed && X509_check_ip_asc(parsed.get(), host, 0) == 1) return 0;
    return GIT_PASSTHROUGH;
}

}  // namespace origin
