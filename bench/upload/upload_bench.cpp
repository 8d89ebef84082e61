// The upload's transfer beside OpenSSH's `scp -O` on the same page, the same
// sshd on 127.0.0.1 and the same sink ("scp -t"). Each side connects afresh
// for every upload (both with the curve25519-sha256 key exchange and the
// agent's ed25519 key) and sends once the page and once an empty file; the
// transfer is the difference of the two medians, so what is left is the
// page's bytes alone. Ours is scpPublish called in this process, which also
// renames the file it wrote into place (the same for both files); scp is a
// process of its own that starts ssh. Runs of the two sides alternate.
//
//   bench_upload [megabytes...]     (default 1 11 110)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "scp_publish.h"
#include "sshd.h"
#include "support.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 11;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_upload: %s\n", what.c_str());
    std::exit(1);
}

double ms_of(const std::function<void()>& f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// About `bytes` of note-like HTML, as the status page holds.
std::string make_page(std::size_t bytes) {
    std::string page = "<html lang=\"en\">\n\t<body>\n\t\t<ul>\n";
    for (int i = 0; page.size() < bytes; ++i)
        page += "\t\t\t<li><small>2024-01-" + std::to_string(10 + i % 20) +
                "</small><p>Reading <em>the manual</em> of note " + std::to_string(i) +
                ", then <a href=\"https://example.net/\">a link</a>.</p></li>\n";
    return page + "\t\t</ul>\n\t</body>\n</html>\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {1, 11, 110};

    testsupport::TempDir root;
    testsupport::SshAgent agent;
    testsupport::SshdOptions options;
    options.authorized_keys.push_back(agent.add_key("ed25519"));
    testsupport::Sshd sshd(options);
    const fs::path known = root.path() / "known_hosts";
    const fs::path config = root.path() / "ssh_config";
    const fs::path www = root.path() / "www";
    fs::create_directories(www);
    testsupport::write_file(known, sshd.known_hosts());
    testsupport::write_file(config, "Host 127.0.0.1\n  Port " + std::to_string(sshd.port()) +
                                        "\n  User " + sshd.user() + "\n  UserKnownHostsFile " +
                                        known.string() +
                                        "\n  GlobalKnownHostsFile /dev/null\n"
                                        "  IdentityAgent " +
                                        agent.socket() +
                                        "\n  BatchMode yes\n"
                                        "  KexAlgorithms curve25519-sha256\n");

    // scpPublish as the program calls it: the port, user and agent of scp's
    // configuration above, the host key in the home's known_hosts.
    const fs::path home = root.path() / "home";
    fs::create_directories(home / ".ssh");
    testsupport::write_file(home / ".ssh" / "known_hosts", sshd.known_hosts());
    model m;
    m.username = sshd.user();
    m.homeDir = home.string();
    m.publish = "127.0.0.1:" + www.string();
    ::setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
    PublishSettings settings;
    settings.system_known_hosts = "/dev/null";
    settings.ssh_config = [&](const std::string&, const std::string& keyword) -> std::string {
        if (keyword == "Port") return std::to_string(sshd.port());
        if (keyword == "IdentityFile") return "~/.ssh/id_web";
        return "";
    };
    const std::string remote_path = (www / "index.html").string();
    auto ours = [&](const std::string& page) {
        PageReader reader(page);
        if (auto err = scpPublish(reader, m, settings)) die(err->text);
    };
    auto theirs = [&](const fs::path& file) {
        const std::string command = "scp -O -q -F '" + config.string() + "' '" + file.string() +
                                    "' 127.0.0.1:'" + remote_path + "'";
        if (std::system(command.c_str()) != 0) die("failed: " + command);
    };

    std::printf(
        "The upload's transfer into scp -t on sshd at 127.0.0.1: a page, less an empty file, each "
        "on a fresh connection (medians of %d; the machine may be shared). Not like for like: "
        "scp -O is a process that starts ssh and writes index.html in place; ours is scpPublish "
        "called in this process, which writes a temporary file and renames it.\n",
        kRuns);
    std::printf("%8s %14s %14s %14s %14s %8s\n", "page MB", "fenwo page ms", "fenwo empty ms",
                "scp page ms", "scp empty ms", "ratio");
    const fs::path empty_file = root.path() / "empty.html";
    testsupport::write_file(empty_file, "");
    for (int mb : sizes) {
        const std::string page = make_page(std::size_t(mb) << 20);
        const fs::path page_file = root.path() / "page.html";
        testsupport::write_file(page_file, page);
        std::vector<double> a, a0, b, b0;
        for (int i = 0; i < kRuns; ++i) {
            a.push_back(ms_of([&] { ours(page); }));
            if (fs::file_size(remote_path) != page.size()) die("the page arrived cut");
            b.push_back(ms_of([&] { theirs(page_file); }));
            a0.push_back(ms_of([&] { ours(""); }));
            b0.push_back(ms_of([&] { theirs(empty_file); }));
        }
        const double ours_ms = median(a) - median(a0), theirs_ms = median(b) - median(b0);
        std::printf(
            "%8.1f %14.1f %14.1f %14.1f %14.1f %7.2fx   transfer: fenwo %.1f ms, scp %.1f ms\n",
            double(page.size()) / (1 << 20), median(a), median(a0), median(b), median(b0),
            ours_ms / theirs_ms, ours_ms, theirs_ms);
    }
    return 0;
}
