// Publishing a journal of many notes to sshd on 127.0.0.1, beside the same
// work done with the standard tools in the same run: git commit records the
// note, git log lists the notes, cmark-gfm renders them, OpenSSH's scp
// uploads the page (with the SCP protocol, -O, into the same "scp -t" sink)
// and git push sends the new note to the same bare repository over the same
// sshd. Both sides use the curve25519-sha256 key exchange: libssh, which
// fenwo uses, has no sntrup761x25519 and picks curve25519-sha256 first;
// OpenSSH is pinned to it (its default costs about 150 ms more per
// connection).
//
// The whole figure is fenwo -p in a pseudo-terminal, from Enter to the end of
// the run (record, read back, render, upload, push), with its peak memory;
// the peer's peak is that of its largest process. The pieces are the steps
// called in this process on the same journal (the upload with its
// connection). What is not like for like is printed with the figures.
//
//   bench_publish [notes...]     (default 1000 10000 100000)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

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

using benchpty::fail;
using benchpty::sh;

constexpr int kRuns = 7;

std::string sh_out(const std::string& script) {
    FILE* p = popen(script.c_str(), "r");
    if (!p) fail("failed: " + script);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    if (pclose(p) != 0) fail("failed: " + script);
    return out;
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

struct Figure {
    double ms;
    double peak_mb;
};

// Runs a shell script: its time and the peak memory of its largest process.
Figure timed_sh(const std::string& script) {
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    rusage use{};
    wait4(pid, &status, 0, &use);
    double ms = benchpty::ms(Clock::now() - t0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("failed: " + script);
    return {ms, double(use.ru_maxrss) / 1024};
}

Figure median_of(std::vector<Figure> v) {
    std::sort(v.begin(), v.end(), [](const Figure& a, const Figure& b) { return a.ms < b.ms; });
    return v[v.size() / 2];
}

void publish(int notes) {
    benchpty::Home home(NSS_WRAPPER_LIBRARY);
    const fs::path user_home = home.dir / "home";
    const fs::path www = home.dir / "www";
    fs::create_directories(www);
    benchpty::in_child([&] {
        benchjournal::make_journal(home.journal().parent_path(), notes,
                                   benchjournal::Objects::journal);
        return std::string();
    });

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
                                        agent.socket() +
                                        "\n  BatchMode yes\n"
                                        "  KexAlgorithms curve25519-sha256\n");
    testsupport::write_file(known_hosts, sshd.known_hosts());
    std::vector<std::string> env = home.env;
    env.push_back("SSH_AUTH_SOCK=" + agent.socket());
    env.push_back("SSH_KNOWN_HOSTS=" + known_hosts.string());
    ::setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);

    // origin: a bare repository on the same sshd, holding the history so far,
    // for fenwo and (in a copy of the journal) for the standard tools.
    const fs::path remote = home.dir / "remote.git";
    const fs::path copy = home.dir / "copy";
    const std::string ssh_command = "ssh -F '" + config.string() + "'";
    sh("git init -q --bare '" + remote.string() + "'");
    sh("git -C '" + home.journal().string() + "' push -q '" + remote.string() + "' master");
    sh("git -C '" + home.journal().string() + "' remote add origin 'ssh://" + sshd.user() +
       "@127.0.0.1:" + std::to_string(sshd.port()) + remote.string() + "'");
    sh("cp -r '" + home.journal().string() + "' '" + copy.string() + "'");

    std::printf(
        "publishing %d notes to sshd on 127.0.0.1, pushing to origin there (median of %d)\n", notes,
        kRuns);

    // The pieces, called in a child of this process.
    double read_ms = 0, render_ms = 0, upload_ms = 0, text_mb = 0, page_mb = 0;
    const std::string figures = benchpty::in_child([&] {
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
        double read = median_ms([&] {
            auto [list, err] = getMessages(m);
            if (err) fail(err->text);
            m.gitMessages = std::move(list);
        });
        std::string html;
        double render = median_ms([&] {
            auto page = generateHtml(m);
            if (!page) fail(page.error().text);
            html = std::move(*page);
        });
        double upload = median_ms([&] {
            PageReader reader(html);
            if (auto err = scpPublish(reader, m, settings)) fail(err->text);
        });
        if (testsupport::read_file(www / "index.html") != html) fail("the page arrived changed");
        double text = 0;
        for (const auto& note : m.gitMessages) text += double(note.Message.size());
        return std::to_string(read) + " " + std::to_string(render) + " " + std::to_string(upload) +
               " " + std::to_string(text / (1 << 20)) + " " +
               std::to_string(double(html.size()) / (1 << 20));
    });
    if (std::sscanf(figures.c_str(), "%lf %lf %lf %lf %lf", &read_ms, &render_ms, &upload_ms,
                    &text_mb, &page_mb) != 5)
        fail("no figures from the pieces");

    // The whole run: fenwo in a terminal, Enter to the end.
    std::vector<Figure> whole;
    for (int i = 0; i < kRuns; ++i) {
        benchpty::Session s(FENWO_BINARY, env, "-p=127.0.0.1:" + www.string());
        if (!s.read_until(
                0, [](std::string_view out) { return out.find("ctrl+c: quit") != out.npos; }))
            fail("no first frame");
        auto enter = Clock::now();
        s.write_key("publishing bench\r");
        s.read_until(
            s.output.size(), [](std::string_view) { return false; }, std::chrono::seconds(60));
        int status = s.finish();
        whole.push_back({benchpty::ms(Clock::now() - enter), double(s.peak_kb) / 1024});
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            s.output.find("error:") != std::string::npos)
            fail("the run failed:\n" + benchpty::strip_escapes(s.output));
    }
    if (testsupport::read_file(www / "index.html").find("publishing bench") == std::string::npos)
        fail("the run's page was not uploaded");
    if (sh_out("git -C '" + remote.string() + "' rev-parse master") !=
        sh_out("git -C '" + home.journal().string() + "' rev-parse master"))
        fail("the run's note was not pushed");

    // The standard tools on the copy, to the same sink and the same remote.
    const std::string dir = home.dir.string();
    const std::string git = "git -C '" + copy.string() + "' ";
    const std::string record = git +
                               "-c core.fsync=loose-object,reference -c core.fsyncMethod=fsync "
                               "-c gc.auto=0 -c user.name=ann -c user.email=ann@box "
                               "commit -q --allow-empty -m 'publishing bench'";
    const std::string list = git + "log --date=short --format='%ad%n%n%B' > '" + dir + "/notes.md'";
    const std::string render = "cmark-gfm --smart -e table -e strikethrough -e autolink '" + dir +
                               "/notes.md' > '" + dir + "/page.html'";
    const std::string upload = "scp -O -q -F '" + config.string() + "' '" + dir +
                               "/page.html' 127.0.0.1:'" + www.string() + "/index.html'";
    const std::string push = "GIT_SSH_COMMAND=\"" + ssh_command + "\" " + git + "push -q 'ssh://" +
                             sshd.user() + "@127.0.0.1:" + std::to_string(sshd.port()) +
                             remote.string() + "' master:master";
    // The copy's history is not the remote's: each push replaces it.
    const std::string force_push = push + " -f";
    std::vector<Figure> pieces[5], peer;
    for (int i = 0; i < kRuns; ++i) {
        pieces[0].push_back(timed_sh(record));
        pieces[1].push_back(timed_sh(list));
        pieces[2].push_back(timed_sh(render));
        pieces[3].push_back(timed_sh(upload));
        pieces[4].push_back(timed_sh(force_push));
        peer.push_back(timed_sh(record + " && " + list + " && " + render + " && " + upload +
                                " && " + force_push));
    }
    const Figure ours = median_of(whole), theirs = median_of(peer);

    std::printf("%-30s %9s   %-30s %9s\n", "fenwo", "ms", "standard tools", "ms");
    std::printf("%-30s %9s   %-30s %9.1f\n", "", "", "git commit", median_of(pieces[0]).ms);
    std::printf("%-30s %9.1f   %-30s %9.1f\n", "getMessages", read_ms, "git log",
                median_of(pieces[1]).ms);
    std::printf("%-30s %9.1f   %-30s %9.1f\n", "generateHtml", render_ms, "cmark-gfm",
                median_of(pieces[2]).ms);
    std::printf("%-30s %9.1f   %-30s %9.1f\n", "scpPublish", upload_ms, "scp -O",
                median_of(pieces[3]).ms);
    std::printf("%-30s %9s   %-30s %9.1f\n", "", "", "git push", median_of(pieces[4]).ms);
    std::printf("%-30s %9.1f   %-30s %9.1f\n", "fenwo -p, Enter to the end", ours.ms,
                "all five, one after another", theirs.ms);
    std::printf("%-30s %9.1f   %-30s %9.1f\n", "peak memory, MB", ours.peak_mb,
                "largest process, MB", theirs.peak_mb);
    std::printf("whole run / standard tools: %.2fx time, %.2fx memory\n", ours.ms / theirs.ms,
                ours.peak_mb / theirs.peak_mb);
    std::printf(
        "the notes' text %.1f MB, the page %.1f MB: peak / (twice the text + the page) %.2f\n\n",
        text_mb, page_mb, ours.peak_mb / (2 * text_mb + page_mb));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {1000, 10000, 100000};
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    std::printf(
        "Not like for like: fenwo makes its two SSH connections (the upload's and the push's) "
        "while it reads the notes and renders the page, renders on up to 4 threads, and uploads "
        "the page under a temporary name that it then renames, after one more command that asks "
        "the host where index.html leads and its mode; the standard tools run one after "
        "another, each on one thread, and scp writes index.html in place. cmark-gfm renders one "
        "document, fenwo each note on its own with more extensions; git commit does not flush "
        "directories. Both sides use the curve25519-sha256 key exchange.\n\n");
    for (int n : sizes) publish(n);
    return 0;
}
