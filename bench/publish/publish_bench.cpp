// Publishing a journal of many notes to sshd on 127.0.0.1, beside the same
// work done with the standard tools in the same run: git log lists the notes,
// cmark-gfm renders them, OpenSSH's scp uploads the page (with the SCP
// protocol, -O, into the same "scp -t" sink).
//
// The whole figure is fenwo -p in a pseudo-terminal, from Enter to the end of
// the run, which follows the upload at once (the journal has no origin). The
// pieces are the steps called in this process on the same journal.
//
//   bench_publish [notes]     (default 10000)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "journal.h"
#include "journal_maker.h"
#include "page.h"
#include "pty_session.h"
#include "scp_publish.h"
#include "sshconfig/sshconfig.h"
#include "sshd.h"
#include "support.h"

namespace fs = std::filesystem;
using benchpty::Clock;

namespace {

constexpr int kRuns = 7;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

void sh(const std::string& script) {
    if (std::system(script.c_str()) != 0) fail("failed: " + script);
}

double median_ms(const std::function<void()>& f) {
    std::vector<double> t;
    for (int i = 0; i < kRuns; ++i) {
        auto t0 = Clock::now();
        f();
        t.push_back(benchpty::ms(Clock::now() - t0));
    }
    return benchpty::median(t);
}

}  // namespace

int main(int argc, char** argv) {
    const int notes = argc > 1 ? std::atoi(argv[1]) : 10000;
    benchpty::Home home(NSS_WRAPPER_LIBRARY);
    const fs::path user_home = home.dir / "home";
    const fs::path www = home.dir / "www";
    fs::create_directories(www);
    benchjournal::make_journal(user_home, notes, benchjournal::Objects::loose);

    testsupport::SshAgent agent;
    testsupport::SshdOptions options;
    options.authorized_keys.push_back(agent.add_key("ed25519"));
    testsupport::Sshd sshd(options);
    fs::create_directories(user_home / ".ssh");
    const fs::path config = user_home / ".ssh" / "config";
    const fs::path known_hosts = user_home / ".ssh" / "known_hosts";
    testsupport::write_file(config, "Host 127.0.0.1\n  Port " + std::to_string(sshd.port()) +
                                        "\n  User " + sshd.user() +
                                        "\n  IdentityFile ~/.ssh/id_web\n"
                                        "  UserKnownHostsFile " +
                                        known_hosts.string() +
                                        "\n  GlobalKnownHostsFile /dev/null\n"
                                        "  IdentityAgent " +
                                        agent.socket() + "\n  BatchMode yes\n");
    testsupport::write_file(known_hosts, sshd.known_hosts());
    std::vector<std::string> env = home.env;
    env.push_back("SSH_AUTH_SOCK=" + agent.socket());
    ::setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);

    std::printf("publishing %d notes to sshd on 127.0.0.1 (median of %d)\n\n", notes, kRuns);

    // The pieces, in this process.
    model m;
    m.username = "ann";
    m.homeDir = user_home.string();
    m.gitDir = home.journal().string();
    m.publish = "127.0.0.1:" + www.string();
    auto loaded = sshconfig::Config::load({{config, config.parent_path(), user_home}});
    PublishSettings settings;
    settings.ssh_config = [&](const std::string& a, const std::string& k) {
        return loaded.get(a, k);
    };
    double read_ms = median_ms([&] {
        auto [list, err] = getMessages(m);
        if (err) fail(err->text);
        m.gitMessages = std::move(list);
    });
    std::string html;
    double render_ms = median_ms([&] {
        auto page = generateHtml(m);
        if (!page) fail(page.error().text);
        html = std::move(*page);
    });
    double upload_ms = median_ms([&] {
        PageReader reader(html);
        if (auto err = scpPublish(reader, m, settings)) fail(err->text);
    });
    if (testsupport::read_file(www / "index.html") != html) fail("the page arrived changed");
    // The whole run: fenwo in a terminal, Enter to the end; without -p it
    // records and ends, which is the part before the publishing stage.
    auto run = [&](const std::string& arg) {
        benchpty::Session s(FENWO_BINARY, env, arg);
        if (!s.read_until(
                0, [](std::string_view out) { return out.find("ctrl+c: quit") != out.npos; }))
            fail("no first frame");
        auto enter = Clock::now();
        s.write_key("publishing bench\r");
        s.read_until(
            s.output.size(), [](std::string_view) { return false; }, std::chrono::seconds(30));
        double took = benchpty::ms(Clock::now() - enter);
        int status = s.finish();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            s.output.find("error:") != std::string::npos)
            fail("the run failed:\n" + benchpty::strip_escapes(s.output));
        return took;
    };
    std::vector<double> whole, recording;
    for (int i = 0; i < kRuns; ++i) {
        whole.push_back(run("-p=127.0.0.1:" + www.string()));
        recording.push_back(run(""));
    }
    if (testsupport::read_file(www / "index.html").find("publishing bench") == std::string::npos)
        fail("the run's page was not uploaded");

    // The peers on the same journal and to the same sink.
    const std::string dir = home.dir.string();
    const std::string list = "git -C '" + home.journal().string() +
                             "' log --date=short --format='%ad%n%n%B' > '" + dir + "/notes.md'";
    const std::string render = "cmark-gfm --smart -e table -e strikethrough -e autolink '" + dir +
                               "/notes.md' > '" + dir + "/page.html'";
    const std::string upload = "scp -O -q -F '" + config.string() + "' '" + dir +
                               "/page.html' 127.0.0.1:'" + www.string() + "/index.html'";
    double git_ms = median_ms([&] { sh(list); });
    double cmark_ms = median_ms([&] { sh(render); });
    double scp_ms = median_ms([&] { sh(upload); });
    double peer_ms = median_ms([&] { sh(list + " && " + render + " && " + upload); });

    std::printf("%-28s %10s   %-28s %10s\n", "fenwo", "ms", "standard tools", "ms");
    std::printf("%-28s %10.1f   %-28s %10.1f\n", "getMessages", read_ms, "git log", git_ms);
    std::printf("%-28s %10.1f   %-28s %10.1f\n", "generateHtml", render_ms, "cmark-gfm", cmark_ms);
    std::printf("%-28s %10.1f   %-28s %10.1f\n", "scpPublish", upload_ms, "scp -O", scp_ms);
    std::printf("%-28s %10.1f\n", "fenwo, recording only", benchpty::median(recording));
    std::printf("%-28s %10.1f   %-28s %10.1f\n", "fenwo -p, Enter to the end",
                benchpty::median(whole), "all three, one after another", peer_ms);
    std::printf("\npage %zu bytes; whole run / standard tools: %.2fx\n", html.size(),
                benchpty::median(whole) / peer_ms);
    return 0;
}
