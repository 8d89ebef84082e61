// Reading a remote's URL: which transport, and where it goes.
#include "remote_url.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    std::string url;
    Transport transport;
    std::string user, host, port, path, address;
    std::optional<std::string> password = std::nullopt;
};

TEST(RemoteUrl, TransportAndPlaceByTheGitRules) {
    const Case cases[] = {
        {"/srv/journal.git", Transport::local, "", "", "", "/srv/journal.git", "/srv/journal.git"},
        {"journal.git", Transport::local, "", "", "", "journal.git", "journal.git"},
        {"./in:side", Transport::local, "", "", "", "./in:side", "./in:side"},
        {"file:///srv/my%20journal.git", Transport::local, "", "", "", "/srv/my journal.git",
         "file:///srv/my%20journal.git"},
        {"ssh://ann@host:2222/srv/j.git", Transport::ssh, "ann", "host", "2222", "/srv/j.git",
         "ssh://host:2222/srv/j.git"},
        {"ssh://host/~ann/j.git", Transport::ssh, "", "host", "", "~ann/j.git",
         "ssh://host/~ann/j.git"},
        {"SSH://ann:pw@[::1]:22/j", Transport::ssh, "ann", "::1", "22", "/j", "SSH://[::1]:22/j",
         "pw"},
        {"ann@host:j.git", Transport::ssh, "ann", "host", "", "j.git", "host:j.git"},
        {"host:2222:srv/j.git", Transport::ssh, "", "host", "2222", "srv/j.git",
         "host:2222:srv/j.git"},
        {"host:/abs/it's.git", Transport::ssh, "", "host", "", "/abs/it's.git",
         "host:/abs/it's.git"},
        {"[::1]:j.git", Transport::ssh, "", "::1", "", "j.git", "[::1]:j.git"},
        {"http://u:p%40ss@127.0.0.1:8080/r.git", Transport::http, "u", "127.0.0.1", "8080", "",
         "http://127.0.0.1:8080/r.git", "p@ss"},
        {"http://user@h/r", Transport::http, "user", "h", "", "", "http://h/r"},
        {"HTTPS://h/r.git?x=1", Transport::https, "", "h", "", "", "HTTPS://h/r.git?x=1"},
        {"git://u:pw@host:9418/r.git", Transport::git, "u", "host", "9418", "",
         "git://host:9418/r.git", "pw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto u = parse_remote_url(c.url);
        ASSERT_TRUE(u) << u.error();
        EXPECT_EQ(u->transport, c.transport);
        EXPECT_EQ(u->user, c.user);
        EXPECT_EQ(u->password, c.password);
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->path, c.path);
        EXPECT_EQ(u->address, c.address);
    }
}

TEST(RemoteUrl, UnsupportedSchemesAndMissingHostsFailWithoutRepeatingTheUrl) {
    const std::pair<std::string, std::string> cases[] = {
        {"ftp://u:secret@host/x", "unsupported URL scheme \"ftp\""},
        {"git+ssh://host/x", "unsupported URL scheme \"git+ssh\""},
        {"ssh:///srv/x", "the remote URL names no host"},
        {"https://u:secret@/x", "the remote URL names no host"},
        {":srv/x", "the remote URL names no host"},
    };
    for (const auto& [url, text] : cases) {
        auto u = parse_remote_url(url);
        ASSERT_FALSE(u) << url;
        EXPECT_EQ(u.error(), text);
    }
}

TEST(RemoteUrl, LongestInsteadOfPrefixWinsAndTheFirstOfEqualOnes) {
    const std::vector<std::pair<std::string, std::string>> rules = {
        {"ssh://short/", "gh:"},
        {"ssh://long/", "gh:ann/"},
        {"ssh://later/", "gh:ann/"},
    };
    EXPECT_EQ(rewrite_url("gh:ann/j.git", rules), "ssh://long/j.git");
    EXPECT_EQ(rewrite_url("gh:bob/j.git", rules), "ssh://short/bob/j.git");
    EXPECT_EQ(rewrite_url("other:j.git", rules), "other:j.git");
    EXPECT_EQ(rewrite_url("gh:", {}), "gh:");
}

}  // namespace
