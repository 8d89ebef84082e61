// A remote's URL as git reads it: which transport it names and where that
// transport goes. Used by the push.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

enum class Transport { ssh, http, https, git, local };

struct RemoteUrl {
    Transport transport = Transport::local;
    // From the user information, percent-decoded; empty when there is none.
    std::string user;
    std::optional<std::string> password;
    // The host as written (brackets of an IPv6 address removed) and the port
    // (empty: none given); none for a local repository.
    std::string host;
    std::string port;
    // For ssh and local repositories: the repository path as the receiving
    // program gets it (a file:// URL's percent-decoded).
    std::string path;
    // What libgit2 is given to connect to: the URL without its user
    // information, so that no password can reach an error text.
    std::string address;
};

// Reads `url` by the git rules: a scheme before "://" names the transport
// (ssh, http, https, git, file; any other fails); without one, text with a
// ":" before its first "/" is the short SSH form [user@]host:[port:]path;
// anything else is a local path. The error never repeats the URL, which may
// hold a password.
std::expected<RemoteUrl, std::string> parse_remote_url(const std::string& url);

// `url` with the longest matching `insteadOf` prefix replaced by its base;
// `rules` holds (base, prefix) pairs in configuration order, and of equally
// long prefixes the first wins.
std::string rewrite_url(const std::string& url,
                        const std::vector<std::pair<std::string, std::string>>& rules);
