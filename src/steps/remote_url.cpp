/*
 * Splits a remote URL into fields that own their text, and separately swaps a configured prefix of
 * a URL for its base. Parsing first looks for "://": without it the text becomes a short SSH form
 * or a local path, with it the scheme picks the transport and the remainder is cut into user
 * information, host, port and path. Both routes to a network transport end in the same check for
 * an empty host. No state is kept between calls, and parsing does not apply the rewrite rules
 * itself.
 */
#include "remote_url.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace {

// %XX sequences decoded; anything malformed stays as it is.
std::string percent_decode(std::string_view s) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        c = char(std::tolower(static_cast<unsigned char>(c)));
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Two characters must follow the '%', so a trailing "%4" is copied as it stands. "%2F"
        // gives 2 * 16 + 15 = 47, a '/'.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = digit(s[i + 1]), lo = digit(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += char(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// "user[:password]" into the URL's fields.
void set_user_info(RemoteUrl& u, std::string_view info) {
    // The split comes before the decoding, so an encoded colon (%3A) in the user name does not end
    // it. "user:" yields an empty password, "user" none at all.
    size_t colon = info.find(':');
    u.user = percent_decode(info.substr(0, colon));
    if (colon != std::string_view::npos) u.password = percent_decode(info.substr(colon + 1));
}

// "host", "host:port", "[v6]" or "[v6]:port".
void set_host_port(RemoteUrl& u, std::string_view hostport) {
    // An IPv6 address has colons of its own, so the brackets are matched before the search for a
    // port colon.
    if (hostport.starts_with('[')) {
        size_t close = hostport.find(']');
        if (close != std::string_view::npos) {
            u.host = hostport.substr(1, close - 1);
            std::string_view rest = hostport.substr(close + 1);
            if (rest.starts_with(':')) u.port = rest.substr(1);
            return;
        }
    }
    size_t colon = hostport.rfind(':');
    u.host = hostport.substr(0, colon);
    if (colon != std::string_view::npos) u.port = hostport.substr(colon + 1);
}

// False for empty text, which keeps the second colon of "host::repo" in the path instead of
// reading an empty port.
bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The short SSH form: [user@]host:[port:]path, host possibly in brackets.
RemoteUrl parse_short_form(std::string_view url) {
    RemoteUrl u;
    u.transport = Transport::ssh;
    u.address = std::string(url);
    std::string_view rest = url;
    size_t at = rest.find('@');
    size_t colon = rest.find(':');
    // An '@' after the first colon belongs to the path, as in "host:dir@2". The caller has made
    // sure there is a colon, and one is still left once the user part is cut off.
    if (at != std::string_view::npos && at < colon) {
        set_user_info(u, rest.substr(0, at));
        u.address = std::string(rest.substr(at + 1));
        rest.remove_prefix(at + 1);
    }
    if (rest.starts_with('[') && rest.find("]:") != std::string_view::npos) {
        size_t close = rest.find("]:");
        u.host = rest.substr(1, close - 1);
        rest.remove_prefix(close + 2);
    } else {
        colon = rest.find(':');
        u.host = rest.substr(0, colon);
        rest.remove_prefix(colon + 1);
    }
    size_t second = rest.find(':');
    // "host:2222:repo" gives port 2222 and path "repo"; "host:a:b" has no number there and keeps
    // "a:b" as its path.
    if (second != std::string_view::npos && all_digits(rest.substr(0, second))) {
        u.port = rest.substr(0, second);
        rest.remove_prefix(second + 1);
    }
    u.path = rest;
    return u;
}

std::expected<RemoteUrl, std::string> with_host(RemoteUrl u) {
    if (u.host.empty()) return std::unexpected("the remote URL names no host");
    return u;
}

}  // namespace

std::expected<RemoteUrl, std::string> parse_remote_url(const std::string& url) {
    size_t sep = url.find("://");
    if (sep == std::string::npos) {
        // "host:repo" is SSH, while "./a:b" has its slash first and stays local.
        size_t colon = url.find(':');
        size_t slash = url.find('/');
        if (colon != std::string::npos && (slash == std::string::npos || colon < slash))
            return with_host(parse_short_form(url));
        RemoteUrl u;
        u.address = url;
        u.path = url;
        return u;
    }
    std::string scheme = url.substr(0, sep);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    RemoteUrl u;
    if (scheme == "ssh")
        u.transport = Transport::ssh;
    else if (scheme == "http")
        u.transport = Transport::http;
    else if (scheme == "https")
        u.transport = Transport::https;
    else if (scheme == "git")
        u.transport = Transport::git;
    else if (scheme == "file")
        u.transport = Transport::local;
    else
        return std::unexpected("unsupported URL scheme \"" + scheme + "\"");
    if (u.transport == Transport::local) {
        u.address = url;
        u.path = percent_decode(std::string_view(url).substr(sep + 3));
        return u;
    }

    std::string_view rest = std::string_view(url).substr(sep + 3);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view tail = slash == std::string_view::npos ? "" : rest.substr(slash);
    // The last '@' ends the user information, so a password with a bare '@' in it stays whole and
    // out of the address built below.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        set_user_info(u, authority.substr(0, at));
        authority.remove_prefix(at + 1);
    }
    set_host_port(u, authority);
    u.address = url.substr(0, sep + 3) + std::string(authority) + std::string(tail);
    if (u.transport == Transport::ssh) {
        // ssh://host/~user/repo names a path under a home directory.
        u.path = tail.starts_with("/~") ? tail.substr(1) : tail;
    }
    return with_host(std::move(u));
}

std::string rewrite_url(const std::string& url,
                        const std::vector<std::pair<std::string, std::string>>& rules) {
    const std::pair<std::string, std::string>* best = nullptr;
    for (const auto& rule : rules)
        if (url.starts_with(rule.second) && (!best || rule.second.size() > best->second.size()))
            best = &rule;
    if (!best) return url;
    return best->first + url.substr(best->second.size());
}
