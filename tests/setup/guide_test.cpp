// The README's guide to publishing, followed from nothing by a new user "ann"
// (a fake user database and home): install, SSH configuration, agent, host
// key, the directory on the host, a first note, origin, then a run with -p.
// The web host is a real sshd on 127.0.0.1, reached under a name that the
// fake hosts file resolves. And the other way to install: the Debian package,
// installed into a scratch root with a package database of its own, used,
// and removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sshd.h"
#include "support.h"
#include "tmux.h"

namespace fs = std::filesystem;

namespace {

const std::string kAlias = "web.example.net";

fs::path build_dir() {
    return fs::path(testsupport::fenwo_binary()).parent_path();
}

// The Debian package made from the build tree into `dir`, under the name
// Debian gives it; empty when that failed.
fs::path make_package(const fs::path& dir) {
    const testsupport::Result made = testsupport::run(
        {FENWO_CPACK, "--config", (build_dir() / "CPackConfig.cmake").string(), "-B", dir.string()},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(made.status, 0) << made.out << made.err;
    std::string arch = testsupport::sh("dpkg --print-architecture");
    arch.pop_back();
    const fs::path deb = dir / ("fenwo_" FENWO_VERSION "_" + arch + ".deb");
    EXPECT_TRUE(fs::is_regular_file(deb)) << made.out;
    return fs::is_regular_file(deb) ? deb : fs::path();
}

// The package names in a Depends or Recommends field, alternatives included.
std::set<std::string> package_names(const std::string& field) {
    std::set<std::string> names;
    std::string name;
    std::istringstream in(field);
    while (std::getline(in, name, ',')) {
        std::istringstream alternatives(name);
        std::string alternative;
        while (std::getline(alternatives, alternative, '|')) {
            std::istringstream words(alternative);
            std::string word;
            if (words >> word) names.insert(word);
        }
    }
    return names;
}

TEST(DebianPackage, LintianFindsNothingWrong) {
    testsupport::TempDir dir;
    const fs::path deb = make_package(dir.path());
    ASSERT_FALSE(deb.empty());
    const testsupport::Result r = testsupport::run(
        {"lintian", "--fail-on", "error,warning", deb.string()},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"HOME", dir.str()}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

class Guide : public testing::Test {
  protected:
    Guide() {
        fs::create_directories(home());
        fs::create_directories(root_.path() / "nss");
        env_ = testsupport::fake_user_env(root_.path() / "nss", "ann", home().string(), "box");
        testsupport::write_file(root_.path() / "hosts", "127.0.0.1 " + kAlias + "\n");
        env_["NSS_WRAPPER_HOSTS"] = (root_.path() / "hosts").string();
        env_["SSH_AUTH_SOCK"] = agent_.socket();
        env_["PATH"] = (home() / ".local" / "bin").string() + ":/usr/bin:/bin";
    }

    fs::path home() const { return root_.path() / "home"; }

    // A line of the guide, typed into a shell in the home directory; its
    // standard output.
    std::string type(const std::string& line) {
        const testsupport::Result r = testsupport::run({"/bin/sh", "-c", line}, env_, "", home());
        EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
        return r.out;
    }

    // `fenwo` with `args` started from a shell in the home directory, as the
    // user types it; the note typed and Enter pressed; the exit status once
    // the run has ended by itself.
    int fenwo_records(const std::string& args, const std::string& note) {
        const fs::path status = root_.path() / "status";
        fs::remove(status);
        std::string assignments;
        for (const auto& [k, v] : env_) assignments += " " + k + "='" + v + "'";
        testsupport::write_file(root_.path() / "run.sh",
                                "cd '" + home().string() + "' && env -i TERM=\"$TERM\"" +
                                    assignments + " fenwo " + args + "\necho $? > '" +
                                    status.string() + ".part' && mv '" + status.string() +
                                    ".part' '" + status.string() + "'\n");
        tmux_.literal("sh " + (root_.path() / "run.sh").string());
        tmux_.keys({"Enter"});
        EXPECT_TRUE(tmux_.wait_for_text("enter: submit | ctrl+c: quit")) << tmux_.last;
        tmux_.literal(note);
        tmux_.keys({"Enter"});
        if (!e2e::eventually([&] { return fs::exists(status); })) {
            ADD_FAILURE() << "the run did not end:\n" << tmux_.screen();
            return -1;
        }
        return std::stoi(testsupport::read_file(status));
    }

    testsupport::TempDir root_;
    testsupport::SshAgent agent_;
    std::map<std::string, std::string> env_;
    e2e::Tmux tmux_{80, 24, (root_.path() / "tmux").string()};
};

TEST_F(Guide, FromNothingToAPublishedPage) {
    testsupport::Sshd sshd;
    const std::string port = std::to_string(sshd.port());

    // Install.
    type("cmake --install '" + fs::path(testsupport::fenwo_binary()).parent_path().string() +
         "' --prefix ~/.local > /dev/null");
    EXPECT_EQ(type("command -v fenwo"), (home() / ".local" / "bin" / "fenwo").string() + "\n");

    // 1. The host's entry in the SSH configuration; no HostName.
    fs::create_directories(home() / ".ssh");
    testsupport::write_file(home() / ".ssh" / "config",
                            "Host " + kAlias + "\n    User " + sshd.user() + "\n    Port " + port +
                                "\n    IdentityFile ~/.ssh/id_ed25519\n");

    // 2. A key, in the agent; its public half on the host (where the guide
    // has ssh-copy-id, which logs in with a password this host does not take).
    type("ssh-keygen -q -t ed25519 -N '' -f ~/.ssh/id_ed25519");
    type("ssh-add ~/.ssh/id_ed25519 2> /dev/null");
    sshd.authorize(testsupport::read_file(home() / ".ssh" / "id_ed25519.pub"));

    // 3. The host key, its fingerprint compared with the host's own.
    type("ssh-keyscan -p " + port + " " + kAlias + " > web.keys 2> /dev/null");
    const std::string scanned = type("ssh-keygen -lf web.keys");
    testsupport::write_file(root_.path() / "host_key.pub", sshd.host_key("ed25519") + "\n");
    const std::string own =
        type("ssh-keygen -lf '" + (root_.path() / "host_key.pub").string() + "'");
    // "256 SHA256:… comment (ED25519)": the size and the hash.
    const std::string fingerprint = own.substr(0, own.find(' ', own.find(' ') + 1));
    EXPECT_NE(scanned.find(fingerprint + " [" + kAlias + "]:" + port), std::string::npos)
        << scanned << own;
    type("cat web.keys >> ~/.ssh/known_hosts && rm web.keys");
    EXPECT_TRUE(testsupport::read_file(home() / ".ssh" / "known_hosts")
                    .starts_with("[" + kAlias + "]:" + port + " "));

    // 4. The directory on the host, and there the repository origin will be.
    type("ssh " + kAlias + " mkdir -p public_html/fenwo");
    type("ssh " + kAlias + " git init -q --bare journal.git");

    // 5. A first note, then origin.
    EXPECT_EQ(fenwo_records("", "first *note*"), 0);
    type("git -C ~/.fenwo remote add origin ssh://" + sshd.user() + "@" + kAlias + ":" + port +
         (sshd.home() / "journal.git").string());

    // 6. Publish.
    EXPECT_EQ(fenwo_records("-p " + kAlias + ":public_html/fenwo", "second note"), 0);
    const std::string page =
        testsupport::read_file(sshd.home() / "public_html" / "fenwo" / "index.html");
    const auto second = page.find("second note"), first = page.find("first <em>note</em>");
    ASSERT_NE(first, std::string::npos) << page;
    ASSERT_NE(second, std::string::npos) << page;
    EXPECT_LT(second, first) << "newest first";
    EXPECT_EQ(testsupport::sh("git -C '" + (sshd.home() / "journal.git").string() +
                              "' log --format=%s master"),
              "second note\nfirst *note*\n");
}

// The package installed by dpkg into a scratch root with a package database of
// its own, which knows none of the dependencies: the system's own libraries
// and git stand in for them, and the Depends field is checked against the
// libraries the binaries need. The installed fenwo records a note, and once
// origin is set, pushes to it; dpkg -r leaves nothing of the package.
TEST_F(Guide, TheDebianPackageInstalledUsedAndRemoved) {
    const fs::path deb = make_package(root_.path() / "package");
    ASSERT_FALSE(deb.empty());
    const fs::path scratch = root_.path() / "scratch";
    const fs::path admin = scratch / "var" / "lib" / "dpkg";
    for (const char* d : {"info", "updates", "triggers"}) fs::create_directories(admin / d);
    testsupport::write_file(admin / "status", "");
    const std::map<std::string, std::string> dpkg_env = {
        {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"HOME", root_.str()}, {"LC_ALL", "C"}};
    auto dpkg = [&](std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"dpkg", "--root=" + scratch.string(),
                     "--log=" + (root_.path() / "dpkg.log").string(), "--force-not-root"});
        return testsupport::run(args, dpkg_env);
    };
    // Every path of the scratch root but its package database.
    auto listing = [&] {
        std::set<std::string> paths;
        for (auto it = fs::recursive_directory_iterator(scratch); it != fs::end(it); ++it) {
            if (it->path() == admin) it.disable_recursion_pending();
            paths.insert(fs::relative(it->path(), scratch).string());
        }
        return paths;
    };
    const std::string system_status = testsupport::run({"dpkg-query", "-W", "fenwo"}, dpkg_env).out;
    const std::set<std::string> before = listing();

    const testsupport::Result installed = dpkg({"--force-depends", "-i", deb.string()});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

    // The layout: the programs, the module, the compressed manual pages with
    // the project's version in their footer, the documents.
    std::vector<std::string> files = {
        "usr/lib/fenwo/fenwo-steps.so", "usr/bin/fenwo", "usr/share/doc/fenwo/README.md",
        "usr/share/doc/fenwo/copyright", "usr/share/doc/fenwo/changelog.gz"};
    for (const auto& tool : fs::directory_iterator(FENWO_SOURCE_DIR "/tools"))
        if (tool.is_directory()) files.push_back("usr/bin/" + tool.path().filename().string());
    for (const auto& page : fs::directory_iterator(FENWO_SOURCE_DIR "/man")) {
        if (page.path().extension() != ".1") continue;
        const fs::path packed = scratch / "usr/share/man/man1" / page.path().filename() += ".gz";
        files.push_back(fs::relative(packed, scratch).string());
        const std::string footer =
            testsupport::sh("gzip -dc '" + packed.string() + "' | mandoc -T utf8 | tail -n 1");
        EXPECT_TRUE(footer.starts_with("fenwo " FENWO_VERSION " ")) << packed << ": " << footer;
    }
    for (const auto& f : files) EXPECT_TRUE(fs::is_regular_file(scratch / f)) << f;

    // Its dependencies: what the program runs, and the package of every
    // library that one of its binaries needs.
    const std::set<std::string> depends =
        package_names(testsupport::sh("dpkg-deb -f '" + deb.string() + "' Depends"));
    for (const char* p : {"git", "ca-certificates"}) EXPECT_TRUE(depends.contains(p)) << p;
    EXPECT_EQ(package_names(testsupport::sh("dpkg-deb -f '" + deb.string() + "' Recommends")),
              std::set<std::string>{"openssh-client"});
    std::set<std::string> needed;
    for (const auto& entry : fs::recursive_directory_iterator(scratch / "usr")) {
        if (!entry.is_regular_file()) continue;
        char magic[4] = {};
        std::ifstream(entry.path(), std::ios::binary).read(magic, 4);
        if (std::string_view(magic, 4) !=
            "\x7f"
            "ELF")
            continue;
        std::istringstream libraries(
            testsupport::sh("readelf -d '" + entry.path().string() +
                            "' | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]$/\\1/p'"));
        for (std::string soname; std::getline(libraries, soname);) needed.insert(soname);
    }
    ASSERT_FALSE(needed.empty());
    for (const auto& soname : needed) {
        // "libc6:amd64, libc6:i386: /usr/lib/…/libc.so.6", one line for each file.
        std::istringstream owners(testsupport::sh("dpkg-query -S '*/" + soname + "'"));
        std::set<std::string> packages;
        for (std::string line; std::getline(owners, line);)
            for (const auto& p : package_names(line.substr(0, line.find(": "))))
                packages.insert(p.substr(0, p.find(':')));
        EXPECT_TRUE(
            std::ranges::any_of(packages, [&](const auto& p) { return depends.contains(p); }))
            << soname << " comes from none of the dependencies";
    }

    // The installed program, as a user runs it: a first note, then origin.
    env_["PATH"] = (scratch / "usr" / "bin").string() + ":/usr/bin:/bin";
    EXPECT_EQ(type("command -v fenwo"), (scratch / "usr" / "bin" / "fenwo").string() + "\n");
    EXPECT_EQ(fenwo_records("", "first *note*"), 0);
    const fs::path origin = root_.path() / "origin.git";
    type("git init -q --bare '" + origin.string() + "' && git -C ~/.fenwo remote add origin '" +
         origin.string() + "'");
    EXPECT_EQ(fenwo_records("", "second note"), 0);
    EXPECT_EQ(testsupport::sh("git -C '" + origin.string() + "' log --format=%s master"),
              "second note\nfirst *note*\n");

    const testsupport::Result removed = dpkg({"-r", "fenwo"});
    ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
    EXPECT_EQ(listing(), before);
    EXPECT_NE(
        testsupport::run({"dpkg-query", "--root=" + scratch.string(), "-W", "fenwo"}, dpkg_env)
            .status,
        0);
    for (const auto& entry : fs::directory_iterator(admin / "info"))
        EXPECT_FALSE(entry.path().filename().string().starts_with("fenwo")) << entry.path();
    // The system's own package database is as it was.
    EXPECT_EQ(testsupport::run({"dpkg-query", "-W", "fenwo"}, dpkg_env).out, system_status);
}

}  // namespace
