/*
 * Gives tests a scratch directory, a way to run a program and collect what it prints, a fake user
 * database and a silent listener. Programs run through one path: fork, three pipes wired to the
 * child, a poll loop that pumps them until both outputs close, then the wait for the exit status.
 * The shell helper adds a status check to that. A failed pipe, fork or scratch directory throws,
 * while the listener records its failures with gtest.
 */
#include "support.h"

#include <cctype>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace testsupport {

TempDir::TempDir() {
    // mkdtemp overwrites the X's in place, so it needs this writable buffer, and path_ is set only
    // afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "fenwo-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

CStrings::CStrings(std::vector<std::string> items) : items_(std::move(items)) {
    // Pointers are taken once items_ has its final storage: a short string keeps its characters
    // inside the object, so growing or copying the vector would leave them dangling.
    for (auto& item : items_) pointers_.push_back(item.data());
    pointers_.push_back(nullptr);
}

CStrings CStrings::environment(const std::map<std::string, std::string>& env) {
    std::vector<std::string> items;
    for (const auto& [k, v] : env) items.push_back(k + "=" + v);
    return CStrings(std::move(items));
}

Result run(const std::vector<std::string>& argv,
           const std::optional<std::map<std::string, std::string>>& env, const std::string& input,
           const std::string& cwd) {
    int in[2], out[2], err[2];
    // dup2 clears close-on-exec on its copies, so the program gets 0, 1 and 2 but not the original
    // ends. Holding in[1] itself, it would never see its input end.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    // Both arrays are built before the fork, since a child of a threaded process must not
    // allocate: another thread may have held the heap's lock.
    CStrings envp = CStrings::environment(env ? *env : std::map<std::string, std::string>{});
    CStrings argp(argv);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        // Detach from the controlling terminal so programs see none.
        setsid();
        // Set before execvp, so argv[0] is looked up on the PATH in `env`, not the test's.
        if (env) environ = envp.get();
        execvp(argp.get()[0], argp.get());
        _exit(127);
    }
    // Reads see end of file only when no write end is left open, this process's copies included.
    close(in[0]);
    close(out[1]);
    close(err[1]);

    Result r;
    size_t written = 0;
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    // A program may exit without reading its input; the write then fails with EPIPE instead of
    // killing the test. The setting is process-wide and stays.
    signal(SIGPIPE, SIG_IGN);
    bool out_open = true, err_open = true;
    while (out_open || err_open || in[1] >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out_open) fds[n++] = {out[0], POLLIN, 0};
        if (err_open) fds[n++] = {err[0], POLLIN, 0};
        if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            // Hang-ups and errors count too: the read or write that follows reports them and
            // closes that stream.
            if (!fds[i].revents) continue;
            if (fds[i].fd == in[1]) {
                ssize_t w = write(in[1], input.data() + written, input.size() - written);
                if (w > 0) written += size_t(w);
                if (w < 0 || written == input.size()) {
                    close(in[1]);
                    in[1] = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t k = read(fds[i].fd, buf, sizeof buf);
            if (k <= 0) {
                close(fds[i].fd);
                (fds[i].fd == out[0] ? out_open : err_open) = false;
            } else {
                (fds[i].fd == out[0] ? r.out : r.err).append(buf, size_t(k));
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit code 3 gives 3; death by SIGKILL (9) gives 137. A failed chdir shows as 126 and a
    // failed exec as 127.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::string sh(const std::string& script) {
    Result r = run({"/bin/sh", "-c", script});
    EXPECT_EQ(r.status, 0) << script << "\n" << r.err;
    return r.out;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    // A file that can't be opened gives an empty string, just like an empty file.
    s << f.rdbuf();
    return s.str();
}

std::vector<std::filesystem::path> special_files(const std::filesystem::path& dir,
                                                 std::uintmax_t large_bytes) {
    namespace fs = std::filesystem;
    fs::path fifo = dir / "fifo", zero = dir / "zero", sub = dir / "directory",
             large = dir / "large";
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    fs::create_symlink("/dev/zero", zero);
    fs::create_directory(sub);
    write_file(large, "");
    fs::resize_file(large, large_bytes);
    return {fifo, zero, sub, large};
}

bool finishes_within(std::chrono::milliseconds limit, std::function<void()> fn) {
    // The thread may outlive this call, so it shares ownership of the promise. Whatever `fn`
    // captures by reference must outlive it as well, and an exception leaving `fn` ends the
    // process.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([done, fn = std::move(fn)] {
        fn();
        done->set_value();
    }).detach();
    return finished.wait_for(limit) == std::future_status::ready;
}

void write_file(const std::filesystem::path& p, const std::string& content) {
    std::ofstream f(p, std::ios::binary);
    f << content;
}

std::map<std::string, std::string> fake_user_env(const std::filesystem::path& dir,
                                                 const std::string& name, const std::string& home,
                                                 const std::string& hostname) {
    uid_t uid = getuid();
    gid_t gid = getgid();
    // The entry carries the real uid and gid, so looking up the current user finds it. With both
    // 1000: "ann:x:1000:1000:Test User:/h:/bin/sh".
    write_file(dir / "passwd", name + ":x:" + std::to_string(uid) + ":" + std::to_string(gid) +
                                   ":Test User:" + home + ":/bin/sh\n");
    write_file(dir / "group", "users:x:" + std::to_string(gid) + ":\n");
    std::map<std::string, std::string> env;
    env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    env["LD_PRELOAD"] = NSS_WRAPPER_LIBRARY;
    env["NSS_WRAPPER_PASSWD"] = (dir / "passwd").string();
    env["NSS_WRAPPER_GROUP"] = (dir / "group").string();
    env["NSS_WRAPPER_HOSTNAME"] = hostname;
    env["HOME"] = home;
    env["USER"] = name;
    env["TZ"] = "UTC";
    // A sanitizer build's runtime must come first among the loaded libraries;
    // the preloaded fake database comes before it, harmlessly.
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    // Its dlopen of the C library with RTLD_DEEPBIND (for a name lookup, the
    // upload's among them) would end a sanitizer build at once.
    env["NSS_WRAPPER_DISABLE_DEEPBIND"] = "1";
    return env;
}

std::string fenwo_binary() {
    return FENWO_BINARY;
}

std::string case_name(std::size_t index, std::string_view text) {
    std::string name = std::to_string(index);
    // Starting in a gap puts "_" after the index, and a run of other characters adds just one: 7
    // and "--a  b!" give "7_a_b". The index keeps names distinct when texts share their first 24
    // bytes.
    bool gap = true;
    for (char c : text.substr(0, 24)) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            if (gap) name += '_';
            name += c;
            gap = false;
        } else {
            gap = true;
        }
    }
    return name;
}

LoopbackListener::LoopbackListener(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and bind picks a free one; getsockname then reads it back in
    // network byte order.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace testsupport
