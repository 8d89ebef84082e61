// The known_hosts reader: which lines a name matches, and the verdict on a key.
#include "knownhosts/knownhosts.h"

#include <gtest/gtest.h>

#include "support.h"

namespace knownhosts {
// Drives the known_hosts parser and its lookups with text built from four fixed public keys. A key
// field goes through key_of and parse_key to become a Key, file text goes through add_text or
// add_file into a List, and check or key_types then answers for a name. Lines pile up in a List,
// so a test that needs a clean start makes a new one. PrintTo stands in the verdict's own
// namespace so that GoogleTest finds it by argument-dependent lookup and shows a word when a
// comparison fails.
void PrintTo(Verdict v, std::ostream* os) {
    // Indexed by the verdict's integer value, so the words must stand in the order of Verdict's
    // enumerators, and a value past 3 would read beyond the array.
    const char* names[] = {"known", "revoked", "changed", "unknown"};
    *os << names[int(v)];
}
}  // namespace knownhosts

namespace {

using knownhosts::Key;
using knownhosts::List;
using knownhosts::Verdict;

// Public keys made with ssh-keygen, as they stand in a known_hosts line.
const std::string kA =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBsVAHDbFlM+pWrA0YGZUvvMxjaRAI43R3FJxgsoWEL0";
const std::string kB =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKx3HRFh8QBbTQTfVIBZoVKRXpz5w/eMs0c0kfgJz+D3";
// Of the same type as kA and kB: on a revoked line it would bring ssh-ed25519 to the front of
// key_types if such lines were counted.
const std::string kC =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICV4shS3wSi+J9GQ6fqZliE7ilkp+WLo8hzFZhh6mSi0";
const std::string kRsa =
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQCtHvO6bSvk5ECmnngvRXD2iGqU2fP5msVV4lVvsoaTJTGGrw+DtfOe/"
    "Yk8/n1RFQj+zGUkaWaXBRsrXHPRbwmCAwspchofYGyq/"
    "khFQTmSZQ59XrgJgkSxSlkHlglPIjjoOAHwSVbxUowy70gx9N06hIzuJyQj372nREsQ7XzdHw==";

// The key of a known_hosts key field ("type base64").
Key key_of(const std::string& field) {
    // The first blank parts the type from the base64. Without one, find gives npos and npos + 1
    // wraps to 0, so both arguments would be the whole field.
    std::size_t blank = field.find(' ');
    auto key = knownhosts::parse_key(field.substr(0, blank), field.substr(blank + 1));
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value; the empty Key below lets the caller go on after the failure is recorded.
    EXPECT_TRUE(key) << field;
    return key.value_or(Key{});
}

TEST(KnownHostsKey, TheBlobIsTheDecodedBase64WithTheTypeInside) {
    Key k = key_of(kA);
    EXPECT_EQ(k.type, "ssh-ed25519");
    // 4-byte length, "ssh-ed25519", 4-byte length, 32 bytes of key.
    ASSERT_EQ(k.blob.size(), 4 + 11 + 4 + 32u);
    // The length 15 must be given: the literal starts with zero bytes, and a string made from the
    // bare pointer would end at the first one. 0x0b is 11, the length of "ssh-ed25519", and 4 + 11
    // makes the 15.
    EXPECT_EQ(k.blob.substr(0, 15), std::string("\0\0\0\x0bssh-ed25519", 15));
    EXPECT_EQ(key_of(kRsa).type, "ssh-rsa");
    // 12 skips the 11 characters of "ssh-ed25519" and the blank, which leaves the bare base64.
    EXPECT_FALSE(knownhosts::parse_key("ssh-rsa", kA.substr(12)));  // the blob says ed25519
    EXPECT_FALSE(knownhosts::parse_key("ssh-ed25519", "AAAA!!!!"));
    // Six base64 characters carry at most four whole bytes, room for the length field but for
    // nothing of the type name after it.
    EXPECT_FALSE(knownhosts::parse_key("ssh-ed25519", "AAAAC3"));  // cut short
}

TEST(KnownHostsLookupName, PortTwentyTwoIsTheBareHost) {
    EXPECT_EQ(knownhosts::lookup_name("example.org", 22), "example.org");
    EXPECT_EQ(knownhosts::lookup_name("example.org", 2222), "[example.org]:2222");
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    EXPECT_EQ(knownhosts::lookup_name("::1", 822), "[::1]:822");
}

TEST(KnownHostsCheck, Table) {
    struct Case {
        const char* what;
        // Already in the form lookup_name gives, so a port other than 22 is written as
        // "[example.org]:2222"; check gets no port of its own.
        std::string name;
        std::string text;
        std::string key;
        Verdict want;
    };
    // Where several lines fit, their order does not decide: revoked comes before known, known
    // before changed, and unknown is left when no plain line lists the name. With just "@revoked
    // h" on kB, asking for kA gives unknown and not changed, because a marked line does not list
    // the name. A negated pattern voids its own line alone, so a later plain line for bad.example
    // still counts. The hashes were made from lower-case names, so "EXAMPLE.org" can match only if
    // it is lowered before hashing.
    const Case cases[] = {
        {"plain name", "example.org", "example.org " + kA + "\n", kA, Verdict::known},
        {"name compared without case", "Example.ORG", "EXAMPLE.org " + kA + " a comment\n", kA,
         Verdict::known},
        {"other key", "example.org", "example.org " + kA + "\n", kB, Verdict::changed},
        {"one of several keys", "example.org", "example.org " + kA + "\nexample.org " + kRsa + "\n",
         kRsa, Verdict::known},
        {"name not listed", "example.org", "example.com " + kA + "\n", kA, Verdict::unknown},
        {"empty file", "example.org", "", kA, Verdict::unknown},
        {"comments and blank lines", "h", "# h " + kB + "\n\n   \n\t# x\nh " + kA + "\n", kA,
         Verdict::known},
        {"CRLF line ends", "h", "h " + kA + "\r\n", kA, Verdict::known},
        {"no final line feed", "h", "# x\nh " + kA, kA, Verdict::known},

        {"comma list", "b.example", "a.example,b.example,c.example " + kA + "\n", kA,
         Verdict::known},
        {"star", "web1.example", "*.example " + kA + "\n", kA, Verdict::known},
        {"star matches no characters", "web.x", "web*.x " + kA + "\n", kA, Verdict::known},
        {"question mark is one character", "web1", "web? " + kA + "\n", kA, Verdict::known},
        {"question mark is not none", "web", "web? " + kA + "\n", kA, Verdict::unknown},
        {"question mark is not two", "web12", "web? " + kA + "\n", kA, Verdict::unknown},
        {"whole name must match", "web.example.org", "web.example " + kA + "\n", kA,
         Verdict::unknown},
        {"negation wins over a match", "bad.example", "*.example,!bad.example " + kA + "\n", kA,
         Verdict::unknown},
        {"negation only matches nothing", "good.example", "!bad.example " + kA + "\n", kA,
         Verdict::unknown},
        {"negation of another name", "good.example", "*.example,!bad.example " + kA + "\n", kA,
         Verdict::known},
        {"negated line does not count as listed", "bad.example",
         "*.example,!bad.example " + kB + "\nbad.example " + kA + "\n", kA, Verdict::known},

        {"bracketed port", "[example.org]:2222", "[example.org]:2222 " + kA + "\n", kA,
         Verdict::known},
        {"bare name does not cover another port", "[example.org]:2222", "example.org " + kA + "\n",
         kA, Verdict::unknown},
        {"bracketed port does not cover port 22", "example.org", "[example.org]:2222 " + kA + "\n",
         kA, Verdict::unknown},
        {"wildcard over the port", "[example.org]:2222", "[example.org]:* " + kA + "\n", kA,
         Verdict::known},

        // Made by ssh-keygen -H from "example.org" and "[example.org]:2222".
        {"hashed name", "example.org",
         "|1|aP1dqywPJbp6fNApky+hGKUpGA8=|rdX2FSUqXSX68TZ30tD4747GiSs= " + kA + "\n", kA,
         Verdict::known},
        {"hashed name, looked up in other case", "EXAMPLE.org",
         "|1|aP1dqywPJbp6fNApky+hGKUpGA8=|rdX2FSUqXSX68TZ30tD4747GiSs= " + kA + "\n", kA,
         Verdict::known},
        {"hashed bracketed port", "[example.org]:2222",
         "|1|CkGvhbwxaRCqybQ7T+YNwLUijWw=|zuL5WHR9UWbMLh+awnkGvyRC1qo= " + kB + "\n", kB,
         Verdict::known},
        {"hashed name, other key", "example.org",
         "|1|aP1dqywPJbp6fNApky+hGKUpGA8=|rdX2FSUqXSX68TZ30tD4747GiSs= " + kA + "\n", kB,
         Verdict::changed},
        {"hashed name of another host", "example.com",
         "|1|aP1dqywPJbp6fNApky+hGKUpGA8=|rdX2FSUqXSX68TZ30tD4747GiSs= " + kA + "\n", kA,
         Verdict::unknown},

        {"revoked", "h", "@revoked h " + kA + "\n", kA, Verdict::revoked},
        {"revoked beats a plain line before it", "h", "h " + kA + "\n@revoked * " + kA + "\n", kA,
         Verdict::revoked},
        {"revoked beats a plain line after it", "h", "@revoked h " + kA + "\nh " + kA + "\n", kA,
         Verdict::revoked},
        {"revoked for another host only", "h", "@revoked other " + kA + "\nh " + kA + "\n", kA,
         Verdict::known},
        {"revoked other key leaves the plain line", "h", "@revoked h " + kB + "\nh " + kA + "\n",
         kA, Verdict::known},
        {"revoked line alone does not list the name", "h", "@revoked h " + kB + "\n", kA,
         Verdict::unknown},
        {"cert-authority is not a host key", "h", "@cert-authority h " + kA + "\n", kA,
         Verdict::unknown},
        {"cert-authority beside another key", "h", "@cert-authority h " + kA + "\nh " + kB + "\n",
         kA, Verdict::changed},

        {"malformed lines are skipped one by one", "h",
         "h ssh-ed25519\n"           // no key
         "h ssh-ed25519 AAAA!!!!\n"  // not base64
         "h ssh-rsa " +
             kA.substr(12) +
             "\n"  // type differs from the blob's
             "@unknown-marker h " +
             kB +
             "\n"                      // no such marker
             "h 2048 65537 1234567\n"  // SSH1 form
             "h\n"                     // host alone
             "|1|xx|yy " +
             kB +
             "\n"  // hash that is no HMAC
             "h " +
             kA + "\n",
         kA, Verdict::known},
    };
    for (const Case& c : cases) {
        // A fresh List for each row, or the lines of earlier rows would still count.
        List l;
        l.add_text(c.text);
        EXPECT_EQ(l.check(c.name, key_of(c.key)), c.want) << c.what;
    }
}

// The three lines ahead of the RSA one hold ed25519 keys but are for another host, revoked or a
// certificate authority. If one of them counted for h, ssh-ed25519 would come first. Two later
// plain lines for h are both ed25519, and the type is still listed once.
TEST(KnownHostsKeyTypes, PlainLinesForTheNameFirstSeenFirst) {
    List l;
    l.add_text("other " + kA + "\n@revoked h " + kC + "\n@cert-authority h " + kB + "\nh " + kRsa +
               "\n*," + "!x " + kA + "\nh " + kB + "\n");
    EXPECT_EQ(l.key_types("h"), (std::vector<std::string>{"ssh-rsa", "ssh-ed25519"}));
    // The star would match x, but "!x" on the same line takes it out again, and no other line
    // names it.
    EXPECT_EQ(l.key_types("x"), std::vector<std::string>{});
}

TEST(KnownHostsFiles, LinesOfSeveralFilesCountTogetherAndMissingFilesAddNothing) {
    testsupport::TempDir dir;
    testsupport::write_file(dir.path() / "one", "h " + kB + "\n");
    // The first line has no key and must not keep the second from being read.
    testsupport::write_file(dir.path() / "two", "garbage\nh " + kA + "\n");
    List l;
    EXPECT_FALSE(l.add_file(dir.path() / "missing"));
    // On Linux a directory can be opened for reading and fails only at the read, so a successful
    // open is not enough to report success.
    EXPECT_FALSE(l.add_file(dir.path()));  // a directory
    EXPECT_EQ(l.entries().size(), 0u);
    EXPECT_TRUE(l.add_file(dir.path() / "one"));
    // So far h is listed with kB alone; the second file then adds kA beside it, and one matching
    // line is enough to turn changed into known.
    EXPECT_EQ(l.check("h", key_of(kA)), Verdict::changed);
    EXPECT_TRUE(l.add_file(dir.path() / "two"));
    EXPECT_EQ(l.check("h", key_of(kA)), Verdict::known);
    // One entry from each file: the garbage line leaves none behind.
    EXPECT_EQ(l.entries().size(), 2u);
}

TEST(KnownHostsFiles, SpecialFilesCountAsMissingAndNeverBlock) {
    testsupport::TempDir dir;
    for (const auto& path : testsupport::special_files(dir.path(), std::uintmax_t{64} << 20)) {
        SCOPED_TRACE(path.filename().string());
        List l;
        // Starts as true so that the check below fails unless add_file really returned false.
        bool added = true;
        // ASSERT ends the test on a timeout, since there is then no result to look at.
        ASSERT_TRUE(testsupport::finishes_within(std::chrono::seconds(5),
                                                 [&] { added = l.add_file(path); }));
        EXPECT_FALSE(added);
        EXPECT_EQ(l.entries().size(), 0u);
    }
}

}  // namespace
