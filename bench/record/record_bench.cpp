// A recording run as the user has it, beside git commit doing the same in the
// same run: each a whole process on a pseudo-terminal, in a journal of 1,000
// notes kept packed (and so with a handful of loose objects), no origin.
//
//   bench_record [runs] [fenwo]     (default 21, median; the fenwo of this build)
//
// fenwo: the note is typed in one go once the first frame is there, and
// Enter pressed 250 ms later, well under what a person takes to type it (the
// steps module is loaded while they do); timed from Enter to the end of the process (the prompt's
// start-up is bench_startup's). The same with Enter pressed at once is shown
// too: there Enter also waits for the module's load. git: from the start of
// `git commit --allow-empty` to its end, with core.fsync=loose-object,reference
// and core.fsyncMethod=fsync, so both flush the new object and the branch.
// Not like for like: fenwo also flushes the directories it adds names to
// (git does not) and checks that the object reads back; git starts a process
// and reads its configuration, where fenwo's is running already.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "journal_maker.h"
#include "pty_session.h"

using benchpty::Clock;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_record: %s\n", what.c_str());
    std::exit(1);
}

void sh(const std::string& script) {
    if (std::system(script.c_str()) != 0) fail("failed: " + script);
}

// A person takes well over this to type a note.
constexpr auto kTyping = std::chrono::milliseconds(250);

double fenwo_run(const std::string& fenwo, const std::vector<std::string>& env, bool typed) {
    benchpty::Session s(fenwo, env);
    if (!s.read_until(0, [](std::string_view out) { return out.find("ctrl+c: quit") != out.npos; }))
        fail("no first frame");
    s.write_key("Drinking a tea...");
    if (typed) std::this_thread::sleep_for(kTyping);
    auto enter = Clock::now();
    s.write_key("\r");
    s.read_until(
        s.output.size(), [](std::string_view) { return false; }, std::chrono::seconds(10));
    int status = s.finish();
    double took = benchpty::ms(Clock::now() - enter);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || s.output.find("error:") != s.output.npos)
        fail("the run failed:\n" + benchpty::strip_escapes(s.output));
    return took;
}

double git_run(const std::string& git_wrapper, const std::vector<std::string>& env) {
    benchpty::Session s(git_wrapper, env);
    s.read_until(
        0, [](std::string_view) { return false; }, std::chrono::seconds(10));
    int status = s.finish();
    double took = benchpty::ms(Clock::now() - s.started);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("git commit failed:\n" + s.output);
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 21;
    const std::string fenwo = argc > 2 ? argv[2] : FENWO_BINARY;
    benchpty::Home home(NSS_WRAPPER_LIBRARY);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    benchjournal::make_journal(home.journal().parent_path(), 1000, benchjournal::Objects::journal);
    const auto copy = home.dir / "git-copy";
    sh("cp -r '" + home.journal().string() + "' '" + copy.string() + "'");

    // Session runs one program with no arguments: a script holds git's.
    const auto wrapper = home.dir / "git-commit.sh";
    {
        FILE* f = std::fopen(wrapper.c_str(), "w");
        std::fprintf(f,
                     "#!/bin/sh\nexec git -C '%s' -c core.fsync=loose-object,reference "
                     "-c core.fsyncMethod=fsync -c gc.auto=0 -c user.name=ann "
                     "-c user.email=ann@box commit -q --allow-empty -m 'Drinking a tea...'\n",
                     copy.c_str());
        std::fclose(f);
        sh("chmod +x '" + wrapper.string() + "'");
    }
    std::vector<std::string> env = home.env;
    env.push_back("GIT_CONFIG_NOSYSTEM=1");
    env.push_back("GIT_CONFIG_GLOBAL=/dev/null");

    std::vector<double> typed, at_once, theirs;
    for (int i = 0; i < runs; ++i) {
        typed.push_back(fenwo_run(fenwo, env, true));
        at_once.push_back(fenwo_run(fenwo, env, false));
        theirs.push_back(git_run(wrapper.string(), env));
    }
    const double a = benchpty::median(typed), b = benchpty::median(theirs);
    std::printf("recording one note, whole process on a pty (median of %d)\n", runs);
    std::printf("  fenwo, Enter to exit                         %7.1f ms\n", a);
    std::printf("  git commit --allow-empty, start to exit      %7.1f ms\n", b);
    std::printf("  ratio %.2fx\n", a / b);
    std::printf("  fenwo, Enter at the first frame to exit      %7.1f ms (%.2fx)\n",
                benchpty::median(at_once), benchpty::median(at_once) / b);
    std::printf(
        "  (fenwo: Enter %lld ms after the note is typed, as a person types, so its\n"
        "   steps module is loaded by then; on the line above Enter comes at once and\n"
        "   waits for that load. fenwo also flushes the directories it adds names\n"
        "   to and reads the object back. git: core.fsync=loose-object,reference,\n"
        "   core.fsyncMethod=fsync; it starts a process where fenwo's is running)\n",
        static_cast<long long>(kTyping.count()));
    return 0;
}
