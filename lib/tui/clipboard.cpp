// The clipboard: the first paste command found on PATH, run without a shell.
#include "tui/clipboard.h"

#include "tui/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Finds a paste command, runs it and captures what it prints. Candidates are tried in order
// against PATH, and the first one found is spawned with its standard output on a pipe, which is
// drained to the end before the process is reaped. A command that is found but fails ends the
// attempt; later candidates are not tried. Failures come back as a Result with an error and empty
// text.
extern char** environ;

namespace tui::clipboard {
namespace {

class SpawnAttr {
  public:
    SpawnAttr() { posix_spawnattr_init(&attr_); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
    // A copy would make two destructors destroy the same attributes.
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

  private:
    posix_spawnattr_t attr_;
};

class SpawnActions {
  public:
    // Pairing init with destroy in the destructor releases the actions on each early return in
    // run.
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

// The full path of `name` in PATH, or empty when no entry holds an
// executable file of that name.
std::string find_on_path(const std::string& name) {
    const char* env = std::getenv("PATH");
    std::string path = env ? env : "/usr/bin:/bin";
    std::size_t start = 0;
    // The "<=" admits an empty last entry: "/bin:" yields "/bin" and then "", which stands for the
    // current directory.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st;
        // Directories can pass the X_OK test too, so the regular file check is needed.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

std::string tried_names() {
    std::string names;
    for (const auto& cmd : commands()) {
        if (!names.empty()) names += ", ";
        names += cmd.front();
    }
    return names;
}

Result fail(std::string text) {
    return Result{{}, "clipboard: " + std::move(text)};
}

// argv must hold at least the command name; file is the resolved path that is actually executed.
Result run(const std::string& file, const std::vector<std::string>& argv) {
    const std::string& name = argv.front();
    auto pipe = posix::make_pipe();
    if (!pipe) return fail("unable to run " + name + ": " + std::strerror(errno));
    posix::UniqueFd& read_end = pipe->read;
    posix::UniqueFd& write_end = pipe->write;

    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), 1);
    posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);

    std::vector<char*> args;
    // posix_spawn wants mutable char pointers, so they point into a copy, which must not change
    // until the call returns.
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);

    // The loop ignores SIGPIPE; the command gets the default dispositions and
    // no blocked signals, as if started from a shell.
    SpawnAttr attr;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(attr.get(), &none);
    posix_spawnattr_setsigdefault(attr.get(), &defaults);
    // Without these flags the mask and the default signal set above would be ignored.
    posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, file.c_str(), actions.get(), attr.get(), args.data(), environ);
    // posix_spawn returns the error number itself, so rc is used instead of errno.
    if (rc != 0) return fail("unable to run " + name + ": " + std::strerror(rc));
    // The parent must drop its write end, or the read loop would never see end of file.
    write_end.reset();

    Result result;
    std::string read_error;
    char buf[8192];
    for (;;) {
        // Reading comes before waiting: a command with more output than the pipe holds would
        // block, and waitpid would never return.
        ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n > 0) {
            result.text.append(buf, std::size_t(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // Kept for later rather than returned at once, so that the child is still reaped.
            read_error = std::strerror(errno);
            break;
        }
    }
    // After a read error, closing this end makes further writes by the child fail instead of
    // blocking it while waitpid waits.
    read_end.reset();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail("unable to wait for " + name + ": " + std::strerror(errno));
    }
    // A bad exit is reported ahead of a read error, and in either case the text read so far is
    // discarded.
    if (WIFSIGNALED(status))
        return fail(name + " killed by signal " + std::to_string(WTERMSIG(status)));
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return fail(name + " exited with status " + std::to_string(WEXITSTATUS(status)));
    if (!read_error.empty()) return fail("unable to read from " + name + ": " + read_error);
    return result;
}

}  // namespace

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<std::vector<std::string>>& commands() {
#ifdef __APPLE__
    static const std::vector<std::vector<std::string>> kCommands{{"pbpaste"}};
#else
    static const std::vector<std::vector<std::string>> kCommands{
        {"wl-paste", "--no-newline"},
        {"xclip", "-selection", "clipboard", "-o"},
        {"xsel", "--clipboard", "--output"},
    };
#endif
    return kCommands;
}

Result read() {
    for (const auto& cmd : commands()) {
        std::string file = find_on_path(cmd.front());
        if (!file.empty()) return run(file, cmd);
    }
    return fail("no clipboard command found (tried " + tried_names() + ")");
}

}  // namespace tui::clipboard
