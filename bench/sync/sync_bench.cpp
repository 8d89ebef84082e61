// fenwo-sync fetching from origins that send too much, and from one that
// sends a long legitimate history, beside git fetch from the same origin in
// the same run: the time and the peak memory of each whole process (its
// largest, for git fetch and the index-pack it starts), measured with wait4.
//
// The hostile origins are the tests' pack server, which sends a pack made by
// hand whatever is asked for: one note of 100 MB, 5 M tiny objects, a delta
// whose result is 1 GiB. The legitimate one is git daemon serving a journal
// of 300,000 notes into a journal that has none yet. Not like for like:
// git fetch takes every hostile pack as it is (it has no notion of a note),
// where fenwo-sync refuses it; fenwo-sync also checks and lists each note it
// takes, and runs without a terminal, as git fetch does here.
//
//   bench_sync [notes] [note_mb] [objects] [delta_mib]
//   (default 300000 100 5000000 1024)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "git_servers.h"
#include "journal_maker.h"
#include "pty_session.h"
#include "support.h"

namespace fs = std::filesystem;
using benchpty::Clock;

namespace {

using benchpty::fail;
using benchpty::sh;

constexpr int kRuns = 3;

struct Figure {
    double ms = 0;
    double peak_mb = 0;
    int status = 0;
};

// Runs `argv` with `env`, its output dropped: time, peak memory, exit status.
Figure timed(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> a, e;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        e.push_back(nullptr);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        execve(a[0], a.data(), e.data());
        _exit(127);
    }
    int status = 0;
    rusage use{};
    wait4(pid, &status, 0, &use);
    return {benchpty::ms(Clock::now() - t0), double(use.ru_maxrss) / 1024,
            WIFEXITED(status) ? WEXITSTATUS(status) : 128};
}

Figure median(std::vector<Figure> v) {
    std::sort(v.begin(), v.end(), [](const Figure& a, const Figure& b) { return a.ms < b.ms; });
    return v[v.size() / 2];
}

// What the download left under the journal's git directory beside its own
// packs: kept packs, and anything of a download aside.
std::size_t files_in(const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) n += e.is_regular_file();
    return n;
}

// One origin: fenwo-sync in a journal made by `make_journal` (run in a
// fresh home), then git fetch into a copy of it made before the first run.
void run_case(const std::string& label, const std::string& url, bool journal_has_notes) {
    benchpty::Home home(NSS_WRAPPER_LIBRARY);
    const fs::path journal = home.journal();
    if (journal_has_notes)
        benchjournal::make_journal(journal.parent_path(), 1, benchjournal::Objects::journal);
    else
        sh("git init -q '" + journal.string() + "'");
    sh("git -C '" + journal.string() + "' config remote.origin.url '" + url + "'");
    const fs::path pristine = home.dir / "pristine";
    sh("cp -a '" + journal.string() + "' '" + pristine.string() + "'");
    const std::size_t packs_before = files_in(journal / ".git" / "objects" / "pack");

    std::vector<Figure> ours, git;
    std::size_t left = 0;
    for (int i = 0; i < kRuns; ++i) {
        sh("rm -rf '" + journal.string() + "' && cp -a '" + pristine.string() + "' '" +
           journal.string() + "'");
        ours.push_back(timed({FENWO_SYNC_BINARY}, home.env));
        left = files_in(journal / ".git" / "objects" / "pack") - packs_before;
        for (const auto& e : fs::directory_iterator(journal / ".git"))
            left += e.path().filename().string().starts_with("fenwo-sync-");
        const fs::path copy = home.dir / "copy";
        sh("rm -rf '" + copy.string() + "' && cp -a '" + pristine.string() + "' '" + copy.string() +
           "'");
        git.push_back(timed({"/usr/bin/git", "-C", copy.string(), "fetch", "-q", url,
                             "refs/heads/master:refs/remotes/origin/master"},
                            home.env));
    }
    const Figure o = median(ours), g = median(git);
    std::printf(
        "%-34s fenwo-sync %8.0f ms %7.1f MB (%s, %zu files added)   git fetch %8.0f ms "
        "%7.1f MB (%s)   memory %.2fx\n",
        label.c_str(), o.ms, o.peak_mb, o.status == 0 ? "taken" : "refused", left, g.ms, g.peak_mb,
        g.status == 0 ? "taken" : "refused", o.peak_mb / g.peak_mb);
    std::fflush(stdout);
}

void hostile(const std::string& label, const std::string& kind, std::size_t size) {
    testsupport::TempDir served;
    testsupport::make_pack(kind, size, served.path());
    testsupport::GitServer server(testsupport::GitServer::Kind::pack, served.path());
    run_case(label, server.url("journal.git"), true);
}

}  // namespace

int main(int argc, char** argv) {
    const int notes = argc > 1 ? std::atoi(argv[1]) : 300'000;
    const std::size_t note_mb = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100;
    const std::size_t objects = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 5'000'000;
    const std::size_t delta_mib = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1024;
    std::printf(
        "fenwo-sync beside git fetch from the same origin (median of %d; peak memory of "
        "the largest process; files added: what fenwo-sync left in the journal's objects/pack or "
        "aside; git fetch takes every pack as it is)\n",
        kRuns);
    std::fflush(stdout);

    {
        testsupport::TempDir root;
        benchjournal::make_journal(root.path() / "made", notes, benchjournal::Objects::packed);
        sh("git clone -q --bare '" + (root.path() / "made" / ".fenwo").string() + "' '" +
           (root.path() / "journal.git").string() + "'");
        testsupport::GitServer daemon(testsupport::GitServer::Kind::daemon, root.path());
        run_case(std::to_string(notes) + " notes (git daemon)", daemon.url("journal.git"), false);
    }
    hostile("one note of " + std::to_string(note_mb) + " MB", "note", note_mb << 20);
    hostile(std::to_string(objects) + " tiny objects", "objects", objects);
    hostile("a delta to " + std::to_string(delta_mib) + " MiB", "delta", delta_mib << 20);
    return 0;
}
