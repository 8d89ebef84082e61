// A recording run as the user has it, beside git commit doing the same in the
// same run: each a whole process on a pseudo-terminal, in journals of 1,000
// to 1,000,000 notes kept packed (and so with a handful of loose objects),
// no origin.
//
//   bench_record [runs] [notes ...]   (default 21, median; 1000 100000 1000000)
//
// FENWO in the environment names another fenwo than this build's.
//
// fenwo: the note is typed in one go once the first frame is there, and
// Enter pressed 250 ms later, well under what a person takes to type it;
// timed from Enter to the end of the process (the prompt's start-up is
// bench_startup's). The same with Enter pressed at once is shown too: there
// Enter also waits for the steps module's load. git: from the start of
// `git commit --allow-empty` to its end, with core.fsync=loose-object,reference
// and core.fsyncMethod=fsync, so both flush the new object and the branch.
// Not like for like: fenwo also flushes the directories it adds names to
// (git does not) and checks that the object reads back; git starts a process
// and reads its configuration, where fenwo's is running already.
#include <sys/wait.h>

#include <algorithm>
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

using benchpty::fail;
using benchpty::sh;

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

// One journal of `notes`, and the runs on it, interleaved so that a change
// in the machine's load hits both alike.
void bench(int notes, int runs, const std::string& fenwo) {
    benchpty::Home home(NSS_WRAPPER_LIBRARY);
    benchjournal::make_journal(home.journal().parent_path(), notes, benchjournal::Objects::journal);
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
        // As long idle before git's run as before the typed Enter: a disk
        // may take longer to flush after a pause.
        std::this_thread::sleep_for(kTyping);
        theirs.push_back(git_run(wrapper.string(), env));
    }
    const double a = benchpty::median(typed), b = benchpty::median(at_once),
                 g = benchpty::median(theirs);
    std::printf("%9d %12.2f %12.2f %12.2f %7.2fx %7.2fx\n", notes, a, b, g, a / g, b / g);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    std::vector<int> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {1000, 100000, 1000000};
    const char* other = std::getenv("FENWO");
    const std::string fenwo = other && *other ? other : FENWO_BINARY;
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);

    std::printf("recording one note, whole process on a pty, ms (median of %d)\n", runs);
    std::printf("%9s %12s %12s %12s %8s %8s\n", "notes", "fenwo", "at once", "git commit", "ratio",
                "at once");
    for (int notes : sizes) bench(notes, runs, fenwo);
    std::printf(
        "  fenwo: Enter %lld ms after the note is typed, as a person types, to the\n"
        "   end of the process; \"at once\": Enter at the first frame, so it also waits\n"
        "   for the steps module's load. git: git commit --allow-empty from its start,\n"
        "   %lld ms after the run before, as fenwo's Enter comes after that pause.\n"
        "  Flushes. fenwo: the object file, then its directory, while the branch's\n"
        "   new content (and objects/ when the object's directory is new) is flushed\n"
        "   beside them; then the branch's directory once it is renamed into place:\n"
        "   four or five, three one after another; it also reads the object back, and\n"
        "   keeps the branch file it replaces for the next run to remove (freeing it\n"
        "   waits on the disk where the file system discards freed blocks at once). git\n"
        "   (core.fsync=loose-object,reference, core.fsyncMethod=fsync): the object\n"
        "   file, then the branch's lock file: two, one after the other, and no\n"
        "   directory, so its renames may be lost to a power cut. git starts a process\n"
        "   and reads its configuration, where fenwo's is running already.\n",
        static_cast<long long>(kTyping.count()), static_cast<long long>(kTyping.count()));
    return 0;
}
