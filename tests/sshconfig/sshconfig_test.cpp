/*
 * Checks the SSH client configuration reader against small files: a test writes them under a
 * temporary directory, loads them in search order with Config::load and compares what get returns
 * for an alias and a keyword. The tests fix which sections apply, that the first value found wins,
 * where an Include is searched and where nesting stops. One table of line spellings feeds two
 * tests, one for this reader and one for the installed ssh program, so a difference between the
 * two shows up. The last test runs a separate lookup program, because it replaces the user
 * database of a whole process.
 */
#include "sshconfig/sshconfig.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using sshconfig::Config;
using testsupport::write_file;

// Configuration files in a temporary directory, which is also where relative
// Include patterns start.
class SshConfig : public ::testing::Test {
  protected:
    // gtest builds a new fixture object for each test, so no test sees the files of another.
    testsupport::TempDir dir;

    // `name` may contain directories, as in "conf.d/a.conf"; they are made first because opening a
    // file for writing does not create them.
    fs::path put(const std::string& name, const std::string& text) {
        fs::path p = dir.path() / name;
        fs::create_directories(p.parent_path());
        write_file(p, text);
        return p;
    }
    // The order of `names` is the search order, so a value in an earlier file beats one in a later
    // file. No home directory is given here, and a name need not exist.
    Config load(const std::vector<std::string>& names) {
        std::vector<Config::File> files;
        for (const auto& n : names) files.push_back({dir.path() / n, dir.path()});
        return Config::load(files);
    }
    // Writes the same file again on each call, so a loop over cases starts from only its own text.
    Config from(const std::string& text) {
        put("config", text);
        return load({"config"});
    }
};

// `patterns` is the rest of a Host line and may hold several patterns separated by spaces, or
// none.
struct PatternCase {
    const char* patterns;
    const char* alias;
    bool matches;
};

// Each row becomes a file with one section. User has no default, so a section that does not apply
// shows as an empty string.
TEST_F(SshConfig, HostPatterns) {
    // A negated pattern that matches rules the section out wherever it stands: for "* !web" and
    // web, the star matches but !web vetoes. Negation alone selects nothing, so "!web" does not
    // apply to mail. A star may stand for no characters, and a question mark for at most one:
    // "web?" takes web and web1 but not web12. Letter case counts, and a pattern has to cover the
    // whole alias.
    const PatternCase cases[] = {
        {"web*", "webhost", true},
        {"web*", "web", true},
        {"web*", "myweb", false},
        {"web?", "web", true},
        {"web?", "web1", true},
        {"web?", "web12", false},
        {"w?b", "wb", true},
        {"* !web", "web", false},
        {"* !web", "webhost", true},
        {"* !web", "mail", true},
        {"!web *", "web", false},
        {"Web", "web", false},
        {"web", "Web", false},
        {"web", "webhost", false},
        {"web", "myweb", false},
        {"mail web", "web", true},
        {"!web", "mail", false},
        {"!web !mail", "other", false},
        {"*.example.com", "www.example.com", true},
        {"*.example.com", "example.com", false},
        {"*.example.*", "a.example.org", true},
        {"*", "", true},
        {"", "web", false},
    };
    for (const auto& c : cases) {
        auto config = from(std::string("Host ") + c.patterns + "\n  User hit\n");
        EXPECT_EQ(config.get(c.alias, "User"), c.matches ? "hit" : "")
            << "Host " << c.patterns << " / alias " << c.alias;
    }
}

TEST_F(SshConfig, FirstValueWinsAcrossSectionsAndFiles) {
    put("user",
        "Port 2000\n"
        "Host web\n"
        "  Hostname web.example.com\n"
        "  Hostname ignored.example.com\n"
        "Host mail\n"
        "  Hostname mail.example.com\n"
        "Host *\n"
        "  Hostname fallback.example.com\n");
    // These sections match any alias, so only the load order keeps their Hostname and Port from
    // winning.
    put("system",
        "Host *\n"
        "  Hostname system.example.com\n"
        "  User shared\n"
        "  Port 3000\n");
    auto config = load({"user", "system"});
    // Lines before the first Host line come before every section.
    EXPECT_EQ(config.get("web", "Port"), "2000");
    // Four Hostname lines apply to web, two under Host web and one under each Host *. The topmost
    // wins.
    EXPECT_EQ(config.get("web", "Hostname"), "web.example.com");
    EXPECT_EQ(config.get("mail", "Hostname"), "mail.example.com");
    // Only the two Host * sections match this alias, and the user's file was loaded first.
    EXPECT_EQ(config.get("other", "Hostname"), "fallback.example.com");
    // A keyword the user's file lacks comes from the system's.
    EXPECT_EQ(config.get("web", "User"), "shared");
    // Keywords in any case.
    EXPECT_EQ(config.get("web", "HOSTNAME"), "web.example.com");
    EXPECT_EQ(config.get("web", "user"), "shared");
}

// The criteria of the Match line fit web, yet its lines are passed over until the next Host line.
// That is why User is "hosted" although "matched" stands above it.
TEST_F(SshConfig, MatchSectionIsNeverUsed) {
    auto config = from(
        "Match host web\n"
        "  User matched\n"
        "  Include other\n"
        "Host web\n"
        "  User hosted\n");
    put("other", "Port 1\n");
    EXPECT_EQ(config.get("web", "User"), "hosted");
    EXPECT_EQ(config.get("web", "Port"), "22");
}

// Included lines take the place of the Include line, so they beat the User and Hostname lines that
// follow it in the including file.
TEST_F(SshConfig, IncludeIsSearchedAtItsPlace) {
    // The Host line in here limits only the rest of a.conf. Its effect ends with the file, so
    // b.conf applies to web again.
    put("conf.d/a.conf",
        "User from-a\n"
        "Host nope\n"
        "  Hostname wrong\n");
    // No Host line precedes these, but they still belong to the section holding the Include: web
    // gets them and mail does not.
    put("conf.d/b.conf", "Port 2222\nHostname from-b\n");
    put("conf.d/ignored.txt", "Port 9\n");
    fs::create_directories(dir.path() / "conf.d/sub.conf");  // a directory: no lines
    // missing.conf names no file. It adds no lines and does not stop the load or spoil the other
    // pattern on the line.
    auto config = from(
        "Host web\n"
        "  Include conf.d/*.conf missing.conf\n"
        "  User after\n"
        "  Hostname after\n");
    EXPECT_EQ(config.get("web", "User"), "from-a");
    EXPECT_EQ(config.get("web", "Port"), "2222");
    // a.conf's own Host section does not match; b.conf comes next.
    EXPECT_EQ(config.get("web", "Hostname"), "from-b");
    // Not searched for an alias its section does not match.
    EXPECT_EQ(config.get("mail", "User"), "");
}

// The load runs under a time limit because a reader that waited on one of these files would hang
// the whole test run. A skipped file just adds no lines, and the search goes on behind it.
TEST_F(SshConfig, SpecialFilesAreSkippedWithoutWaiting) {
    auto special = testsupport::special_files(dir.path(), std::uintmax_t{64} << 20);
    std::string includes;
    for (const auto& p : special) includes += " " + p.filename().string();
    put("real", "Port 2222\n");
    put("config", "Host web\n  Include" + includes + " real\n  User after\n");
    // The user's file itself may be one of them too: the system's still counts.
    std::vector<Config::File> files{{special[0], dir.path()}, {dir.path() / "config", dir.path()}};
    // Declared outside the lambda, which fills it by reference, so that the checks can read it. On
    // a timeout the ASSERT ends the test before they do.
    Config config;
    ASSERT_TRUE(testsupport::finishes_within(std::chrono::seconds(5),
                                             [&] { config = Config::load(files); }));
    // "real" is the last name on the Include line, so 2222 instead of the default 22 shows that
    // the names before it did not end the search.
    EXPECT_EQ(config.get("web", "Port"), "2222");
    EXPECT_EQ(config.get("web", "User"), "after");
}

// The configuration file lies in `other` while the include directory is `dir`, so a pattern
// resolved beside the file would give different values.
TEST_F(SshConfig, IncludePatternsStartAtTheIncludeDirectory) {
    testsupport::TempDir other;
    // One pattern for each rule: near exists in both directories, far in neither, abs is an
    // absolute path and ~/tilde needs the home directory.
    write_file(other.path() / "config",
               "Include near far " + (other.path() / "abs").string() + " ~/tilde\n");
    write_file(other.path() / "near", "User beside-the-file\n");  // not where includes start
    write_file(other.path() / "abs", "Port 4000\n");
    put("near", "Hostname in-include-dir\n");
    put("home/tilde", "User from-home\n");
    // The third field is the home directory that replaces "~" in patterns.
    auto config = Config::load({{other.path() / "config", dir.path(), dir.path() / "home"}});
    EXPECT_EQ(config.get("web", "Hostname"), "in-include-dir");
    EXPECT_EQ(config.get("web", "Port"), "4000");
    // near comes before ~/tilde on the Include line, so if the copy beside the configuration file
    // had been read, its User would have won.
    EXPECT_EQ(config.get("web", "User"), "from-home");

    // Without a home directory "~" stays as it is and names nothing here.
    auto system = Config::load({{other.path() / "config", dir.path()}});
    EXPECT_EQ(system.get("web", "User"), "");
}

// level0 is loaded directly, so level1 to level5 are the five nested ones and Key5 is the last key
// found.
TEST_F(SshConfig, IncludesNestFiveLevels) {
    // level0 includes level1, which includes level2, and so on.
    for (int i = 0; i <= 6; ++i)
        put("level" + std::to_string(i),
            "Include level" + std::to_string(i + 1) + "\nKey" + std::to_string(i) + " found\n");
    auto config = load({"level0"});
    EXPECT_EQ(config.get("web", "Key5"), "found");
    // level6 does exist, so the empty answer comes from the depth limit. Going past the limit
    // drops the deeper file but keeps the lines of those above it.
    EXPECT_EQ(config.get("web", "Key6"), "");
}

// A circular Include must end, and the lines after it must still count.
TEST_F(SshConfig, IncludeLoopsEnd) {
    put("self", "Include self\nHostname self-included\n");
    // ping and pong include each other above their own Host sections. Looking up web passes over
    // Host mail in pong and still reaches Port 1 here.
    put("ping", "Include pong\nHost web\n  Port 1\n");
    put("pong", "Include ping\nHost mail\n  Port 2\n");
    // Every file includes every file, itself too.
    for (const char* name : {"all1", "all2", "all3", "all4"})
        put(name, std::string("Include all*\nHost ") + name + "\n  User " + name + "\n");
    // Depth alone is not the whole cost: four files that each include four could mean 4 + 16 + 64
    // + 256 + 1024 = 1364 inclusions within five levels.
    auto config = load({"self", "ping", "all1"});
    EXPECT_EQ(config.get("web", "Hostname"), "self-included");
    EXPECT_EQ(config.get("web", "Port"), "1");
    EXPECT_EQ(config.get("mail", "Port"), "2");
    EXPECT_EQ(config.get("all4", "User"), "all4");
    // No section matches this alias, so the lookup has to go through everything and still end
    // without a value.
    EXPECT_EQ(config.get("none", "User"), "");
}

// A Port that is not all digits gives an empty string. Neither the later Port 4444 nor the default
// 22 takes its place, unlike a User line without a value, which lets a later one through.
TEST_F(SshConfig, PortMustBeDecimal) {
    // The value comes back as written, so 0022 keeps its zeros. Quotes are removed before the
    // digits are checked: "2222" in quotes passes, while " 22" fails on its space. A second
    // argument is ignored.
    const std::pair<const char*, const char*> cases[] = {
        {"Port 2222", "2222"},      {"Port \"2222\"", "2222"}, {"Port 0022", "0022"},
        {"Port abc", ""},           {"Port 22x", ""},          {"Port -1", ""},
        {"Port +22", ""},           {"Port \" 22\"", ""},      {"Port 0x16", ""},
        {"Port 2222 3333", "2222"},
    };
    for (const auto& [line, want] : cases)
        EXPECT_EQ(from(std::string(line) + "\nPort 4444\n").get("web", "Port"), want) << line;
}

TEST_F(SshConfig, Defaults) {
    // Four ways to have no value for web: nothing loaded, a file that does not exist, a section
    // for another host, and a directory in place of a file.
    for (const auto& config : {Config{}, load({"does-not-exist"}), from("Host other\n  User x\n"),
                               Config::load({{dir.path(), dir.path()}})}) {
        EXPECT_EQ(config.get("web", "Port"), "22");
        EXPECT_EQ(config.get("web", "port"), "22");
        // The default keeps its "~"; expanding it is left to the caller.
        EXPECT_EQ(config.get("web", "IdentityFile"), "~/.ssh/identity");
        EXPECT_EQ(config.get("web", "User"), "");
        EXPECT_EQ(config.get("web", "Hostname"), "");
    }
}

// One line, then "User later": what the line gives for User. A line that
// gives no value lets the later one through. `openssh`: the OpenSSH client
// accepts the line (it refuses the others outright, where this reader goes
// on).
struct Spelling {
    const char* line;
    const char* user;
    bool openssh;
};
// One equals sign may separate keyword and value, with or without blanks; a second belongs to the
// value, so "User==bob" gives "=bob". A # starts a comment only at the start of a word, so bob#x
// stays whole. A backslash escapes a space or a quote but is kept before other letters, as in
// b\xob. An empty value or an unclosed quote counts as no value.
const Spelling kSpellings[] = {
    {"User bob", "bob", true},
    {"User=bob", "bob", true},
    {"User = bob", "bob", true},
    {"User =bob", "bob", true},
    {"User\t=\tbob", "bob", true},
    {"User==bob", "=bob", true},
    {"   \tUser bob", "bob", true},
    {"USER bob", "bob", true},
    {"\"User\" bob", "bob", true},
    {"User bob\r", "bob", true},
    {"User \"bob smith\"", "bob smith", true},
    {"User 'bob smith'", "bob smith", true},
    {"User b\"o b\"x", "bo bx", true},
    {"User \"a'b\"", "a'b", true},
    {"User b\\ ob", "b ob", true},
    {"User \"b\\\"ob\"", "b\"ob", true},
    {"User b\\xob", "b\\xob", true},
    {"User bob # a comment", "bob", true},
    {"User bob#x", "bob#x", true},
    {"User \"#bob\"", "#bob", true},
    {"# User bob", "later", true},
    {"#User bob", "later", true},
    {"", "later", true},
    {"User bob extra", "bob", false},
    {"User #bob", "later", false},
    {"User", "later", false},
    {"User \"\"", "later", false},
    {"User \"bob", "later", false},
};

TEST_F(SshConfig, Spellings) {
    for (const auto& s : kSpellings)
        EXPECT_EQ(from(std::string(s.line) + "\nUser later\n").get("web", "User"), s.user)
            << s.line;
}

// The OpenSSH client reads the same lines the same way.
TEST_F(SshConfig, SpellingsAsOpenSshReadsThem) {
    std::map<std::string, std::string> env{{"HOME", dir.str()}, {"PATH", "/usr/bin:/bin"}};
    for (const auto& s : kSpellings) {
        // ssh exits with an error on these lines, which would end the test at the status check.
        if (!s.openssh) continue;
        auto file = put("config", std::string(s.line) + "\nUser later\n");
        // -G makes ssh print the settings it would use for the host and exit without connecting.
        // -F makes it read this file in place of the usual ones.
        auto r = testsupport::run({"ssh", "-G", "-F", file.string(), "web"}, env);
        ASSERT_EQ(r.status, 0) << s.line << ": " << r.err;
        // The line break in front ties the match to the start of a line, so "user " inside another
        // setting is not taken.
        auto at = r.out.find("\nuser ");
        ASSERT_NE(at, std::string::npos) << r.out;
        auto end = r.out.find('\n', at + 1);
        // "\nuser " is six characters long. For "\nuser bob\n" found at 10, the closing line break
        // is at 19, and substr(16, 3) gives bob.
        EXPECT_EQ(r.out.substr(at + 6, end - at - 6), s.user) << s.line;
    }
}

// lookup() reads .ssh/config under the home directory that the user database
// gives, and $HOME only when the database has no entry for the user.
TEST(SshConfigLookup, UserFileFromTheUserDatabase) {
    // Three directories, so that the answer tells its source: the database itself, the home
    // directory it names, and the one in $HOME.
    testsupport::TempDir db, home, env_home;
    fs::create_directories(home.path() / ".ssh");
    fs::create_directories(env_home.path() / ".ssh");
    // The relative Include has to be found in .ssh, where the file extra is written.
    write_file(home.path() / ".ssh/config", "Host web\n  Include extra\n");
    write_file(home.path() / ".ssh/extra", "User from-database-home\n");
    write_file(env_home.path() / ".ssh/config", "Host web\n  User from-HOME\n");
    auto env = testsupport::fake_user_env(db.path(), "tiksa", home.str(), "box");
    // The two homes must differ, or the test could not tell which one was used.
    env["HOME"] = env_home.str();
    auto r = testsupport::run({SSHCONFIG_LOOKUP, "web", "user"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "from-database-home\n");

    // A database without the current user.
    write_file(db.path() / "passwd",
               "other:x:" + std::to_string(getuid() + 1) + ":0:Other:" + home.str() + ":/bin/sh\n");
    // Only the database has changed. Its one entry has another user's uid but still names `home`,
    // so taking an entry without comparing uids would give the wrong answer.
    r = testsupport::run({SSHCONFIG_LOOKUP, "web", "user"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "from-HOME\n");
}

}  // namespace
