// The journal's remote origin as a push or a fetch reaches it: its settings
// from the journal's own config file, and what the SSH and HTTP transports
// need, all settled before anything is dialled.
#pragma once

#include <git2.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "gitnet/gitnet.h"
#include "gitrepo.h"
#include "remote_url.h"

struct PushSettings;

namespace origin {

// A failure to reach origin; remote-not-found is told apart, since the push
// counts it as success.
struct Failure {
    std::string text;
    bool remote_not_found = false;
};

template <class T = void>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> failure(std::string text) {
    return std::unexpected(Failure{std::move(text)});
}

// What is taken from origin's section of the journal's config: its first url
// (libgit2's own getter gives the last) after the longest matching insteadOf,
// and its fetch refspecs. origin exists when its section holds any setting.
struct Config {
    std::string url;
    std::vector<std::string> fetch;
};
Outcome<Config> read(git_repository* repo);

// The smart subtransport for the URL's transport into `definition`: for an
// ssh URL the one that goes to `target`, filled in with who to log in as,
// with which agent, checked against which known hosts, at which address;
// libgit2's own for HTTP(S) and the git daemon protocol. A local path is left
// without one (`definition.callback` null), for the caller to choose.
Outcome<> set_up_transport(const RemoteUrl& url, const PushSettings& settings,
                           gitnet::SshTarget& target,
                           git_smart_subtransport_definition& definition);

// An in-memory remote for the URL's address, without user information: its
// insteadOf rules are already applied and it has no fetch refspec of its own.
Outcome<gitrepo::Remote> anonymous_remote(git_repository* repo, const RemoteUrl& url);

// The "Authorization: Basic ..." header for an http(s) URL with a user, to
// go with every request; empty for any other URL.
std::string authorization(const RemoteUrl& url);

// Where that header may go: the URL's own host and port. libgit2 follows a
// redirect to the same host on another port even when told to follow none,
// so the sockets refuse to connect anywhere else. None without credentials.
std::optional<gitnet::Peer> credential_peer(const RemoteUrl& url);

// For libgit2's credentials callback, called when an http(s) server answers
// 401: the URL's credentials, if it has any, went with the request already,
// so there are none to give. Sets libgit2's error to what the 401 means for
// the URL, without its password (the server refused the URL's user and
// password, or asks for some, and where they go), and returns GIT_EAUTH.
int refuse_credentials(const RemoteUrl& url);

// libgit2's certificate check for an https URL (`valid`: the TLS library's
// verdict). mbedTLS matches the host against the certificate's DNS names
// alone: a certificate for an https://ADDRESS/ URL that lists ADDRESS as an
// IP address is accepted when that mismatch is the only fault found, as git
// accepts it. Everything else stays as the library decided.
int check_certificate(git_cert* cert, int valid, const char* host, void* payload);

}  // namespace origin
