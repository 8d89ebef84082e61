// The smart subtransport for a repository on this machine: git-receive-pack
// runs as a child process, as git runs it, so that the repository's hooks and
// receive.* settings apply. The exchange goes over a socket pair that is the
// child's standard input and output (a socket, so that writing to a child
// that has gone is an error rather than SIGPIPE); its standard error comes
// through a pipe, read whenever the exchange waits.
#include <fcntl.h>
#include <git2.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "gitnet/gitnet.h"
#include "gitnet/receive_pack.h"
#include "gitnet/stateful.h"
#include "net/net.h"
#include "posix/posix.h"

extern char** environ;

namespace gitnet {

namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

// The end of the child's standard error that is kept for the reason it gives.
constexpr size_t kErrorTail = 4096;
// How long a child that has closed its output may take to finish what it
// says on standard error.
constexpr std::chrono::milliseconds kLastWords{2000};

// The variables by which git would take another repository than the one
// named (git's own list for a local remote's programs).
constexpr std::string_view kRepositoryVariables[] = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_CONFIG",
    "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT",
    "GIT_OBJECT_DIRECTORY",
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_GRAFT_FILE",
    "GIT_INDEX_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX",
    "GIT_SHALLOW_FILE",
    "GIT_COMMON_DIR",
};

bool is_repository_variable(std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    for (std::string_view v : kRepositoryVariables)
        if (name == v) return true;
    return false;
}

// Sets the error: -1.
int fail(const std::string& text) {
    return gitnet::fail(GIT_ERROR_NET, text);
}

// git-receive-pack running, and what it has said on standard error.
struct Child {
    pid_t pid = -1;
    posix::UniqueFd exchange;  // our end of the socket pair
    posix::UniqueFd errors;    // the read end of its standard error
    std::string said;          // the end of what it wrote there

    // Takes what the child has written to standard error.
    void take_errors() {
        char buf[4096];
        ssize_t n = ::read(errors.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) return;
        if (n <= 0) {
            errors.reset();
            return;
        }
        said.append(buf, size_t(n));
        if (said.size() > kErrorTail) said.erase(0, said.size() - kErrorTail);
    }

    // Waits until the exchange socket is ready for `events`, taking standard
    // error meanwhile: 0, or the poll's errno.
    int await(short events) {
        for (;;) {
            pollfd fds[2] = {{exchange.get(), events, 0}, {errors.get(), POLLIN, 0}};
            if (::poll(fds, errors ? 2 : 1, -1) < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (errors && fds[1].revents) take_errors();
            if (fds[0].revents) return 0;
        }
    }

    // The reason it gives for ending early: every line of its standard
    // error, read to its end (within a limit), or `otherwise`.
    std::string reason(const std::string& otherwise) {
        const auto until = net::Clock::now() + kLastWords;
        while (errors) {
            pollfd p{errors.get(), POLLIN, 0};
            if (net::ms_until(until) == 0 ||
                net::poll_until(std::span(&p, 1), until) == net::Polled::timeout)
                break;
            take_errors();
        }
        std::string line = joined_lines(said);
        return line.empty() ? otherwise : line;
    }

    // Its input ends, so it finishes; then it is reaped.
    ~Child() {
        exchange.reset();
        errors.reset();
        int status = 0;
        while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
};

// The settings git-receive-pack runs with, beside the environment's own
// (GIT_CONFIG_COUNT entries, which come after them): git's own flushing of
// the objects, the packs' indexes and the references it writes, which its
// defaults leave to the system. A remote on this machine (a backup disk) then
// survives a power cut once the push is done, as the journal does.
std::vector<std::string> flushing_settings() {
    std::size_t count = 0;
    if (const char* given = std::getenv("GIT_CONFIG_COUNT")) {
        std::string_view text = given;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
        if (ec != std::errc() || end != text.data() + text.size()) count = 0;
    }
    const std::pair<const char*, const char*> ours[] = {
        {"core.fsync", "objects,derived-metadata,reference"}, {"core.fsyncMethod", "fsync"}};
    std::vector<std::string> settings;
    for (const auto& [key, value] : ours) {
        const std::string n = std::to_string(count++);
        settings.push_back("GIT_CONFIG_KEY_" + n + "=" + key);
        settings.push_back("GIT_CONFIG_VALUE_" + n + "=" + value);
    }
    settings.push_back("GIT_CONFIG_COUNT=" + std::to_string(count));
    return settings;
}

std::unique_ptr<Child> spawn(const LocalTarget& target, std::string* error) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        *error = std::string("socketpair: ") + std::strerror(errno);
        return nullptr;
    }
    posix::UniqueFd ours(pair[0]), theirs(pair[1]);
#ifdef SO_NOSIGPIPE
    int on = 1;
    ::setsockopt(ours.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    auto errors = posix::make_pipe();
    if (!errors) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return nullptr;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, errors->write.get(), 2);
    // Default dispositions and no blocked signals, as from a shell.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (!is_repository_variable(*e) && !std::string_view(*e).starts_with("GIT_CONFIG_COUNT="))
            env.push_back(*e);
    std::vector<std::string> flushing = flushing_settings();
    for (std::string& setting : flushing) env.push_back(setting.data());
    env.push_back(nullptr);
    std::string name = "git-receive-pack", path = target.path;
    char* argv[] = {name.data(), path.data(), nullptr};

    pid_t pid = -1;
    int rc = posix_spawn(&pid, target.program.c_str(), &actions, &attr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        *error = "cannot run " + target.program + ": " + std::strerror(rc);
        return nullptr;
    }
    auto child = std::make_unique<Child>();
    child->pid = pid;
    child->exchange = std::move(ours);
    child->errors = std::move(errors->read);
    return child;
}

class ProcessConnection : public Connection {
  public:
    explicit ProcessConnection(const LocalTarget* target) : target_(target) {}

    int open(git_smart_service_t service) override {
        if (service != GIT_SERVICE_RECEIVEPACK_LS) return fail("a local remote is only pushed to");
        if (auto refused = refuse_option_path(target_->path)) return fail(*refused);
        std::string error;
        child_ = spawn(*target_, &error);
        return child_ ? 0 : fail(error);
    }

    int read(char* buffer, size_t size, size_t* bytes_read) override {
        if (!child_) return fail("git-receive-pack is not running");
        for (;;) {
            if (int e = child_->await(POLLIN))
                return fail("waiting for git-receive-pack: " + std::string(std::strerror(e)));
            ssize_t n = ::recv(child_->exchange.get(), buffer, size, MSG_DONTWAIT);
            if (n > 0) {
                *bytes_read = size_t(n);
                return 0;
            }
            if (n == 0) {
                // It ended early; what it said is the reason.
                std::string said = child_->reason("");
                return said.empty() ? 0 : fail(said);
            }
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
                return fail(child_->reason("reading from git-receive-pack: " +
                                           std::string(std::strerror(errno))));
        }
    }

    int write(const char* buffer, size_t len) override {
        if (!child_) return fail("git-receive-pack is not running");
        for (size_t done = 0; done < len;) {
            if (int e = child_->await(POLLOUT))
                return fail("waiting for git-receive-pack: " + std::string(std::strerror(e)));
            ssize_t n = ::send(child_->exchange.get(), buffer + done, len - done,
                               kSendFlags | MSG_DONTWAIT);
            if (n >= 0) {
                done += size_t(n);
            } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                return fail(child_->reason("writing to git-receive-pack: " +
                                           std::string(std::strerror(errno))));
            }
        }
        return 0;
    }

    void close() override { child_.reset(); }

  private:
    const LocalTarget* target_;
    std::unique_ptr<Child> child_;
};

int make(git_smart_subtransport** out, git_transport*, void* param) {
    *out = stateful_subtransport(
        std::make_unique<ProcessConnection>(static_cast<const LocalTarget*>(param)));
    return 0;
}

bool is_executable(const std::string& file) {
    struct stat st;
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(file.c_str(), X_OK) == 0;
}

// The directory `git --exec-path` prints, if git runs.
std::optional<std::string> git_exec_path() {
    auto pipe = posix::make_pipe();
    if (!pipe) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe->write.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string git = "git", flag = "--exec-path";
    char* argv[] = {git.data(), flag.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "git", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    pipe->write.reset();
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe->read.get(), buf, sizeof buf)) != 0;) {
        if (n > 0)
            out.append(buf, size_t(n));
        else if (errno != EINTR)
            break;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty()) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> find_receive_pack() {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    while (!dirs.empty()) {
        size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
        if (dir.empty()) continue;  // the current directory: not searched
        std::string file = std::string(dir) + "/git-receive-pack";
        if (is_executable(file)) return file;
    }
    if (auto dir = git_exec_path()) {
        std::string file = *dir + "/git-receive-pack";
        if (is_executable(file)) return file;
    }
    return std::nullopt;
}

git_smart_subtransport_definition local_subtransport(const LocalTarget* target) {
    return {make, 0, const_cast<LocalTarget*>(target)};
}

}  // namespace gitnet
