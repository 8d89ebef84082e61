// The SSH peers of the tests: sshd, ssh-agent, known_hosts files, a silent server.
#include "sshd.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace testsupport {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts `argv` in the background with exactly `env`, its standard streams
// on /dev/null; returns its PID.
int spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    // Both arrays are built before the fork, so the child makes nothing but system calls until
    // execve: allocating there could deadlock if another thread, such as SilentServer's, held the
    // heap's lock.
    CStrings envp = CStrings::environment(env);
    CStrings argp(argv);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) throw std::runtime_error("open /dev/null failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // execve does not search PATH, so argv[0] must be a full path. A failed start shows up as an
    // early exit with status 127, which callers notice through exited(); _exit keeps the child
    // from flushing the parent's buffers or running its exit handlers.
    if (pid == 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execve(argp.get()[0], argp.get(), envp.get());
        ::_exit(127);
    }
    ::close(null);
    return pid;
}

// Ends the child and waits until it is gone, then sets the caller's variable to -1 so that a
// second call does nothing. The guard matters: kill with 0 or -1 would signal a whole process
// group or every process it may reach.
void stop(int& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

// Does not block: waitpid gives 0 while the child runs. A true result has also reaped the child,
// so the caller must forget the PID, which the system may give to another process.
bool exited(int pid) {
    int status;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

std::string base_env_path() {
    const char* path = std::getenv("PATH");
    return path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
}

std::string first_line(const std::string& text) {
    // Without a newline, find gives npos and the whole text is returned.
    return text.substr(0, text.find('\n'));
}

// "type base64" of a public key file's first line.
std::string key_fields(const fs::path& public_key) {
    std::istringstream in(read_file(public_key));
    std::string type, base64;
    in >> type >> base64;
    // Reading by whitespace drops the key's comment: "ssh-rsa AAAA me" becomes "ssh-rsa AAAA".
    return type + " " + base64;
}

}  // namespace

// Binds to port 0, which makes the kernel choose a free port, and reads the choice back with
// getsockname. Another process can take the port once it is released, so Sshd asks for a new one
// at each attempt.
int unused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot find a free port");
    ::close(fd);
    return ntohs(addr.sin_port);
}

KeyPair make_key(const fs::path& dir, const std::string& type) {
    // One counter serves all types, and threads may share it: the first calls give id_rsa_0, then
    // id_ed25519_1. A name thus never repeats within the process, and ssh-keygen does not meet an
    // existing file.
    static std::atomic<int> counter{0};
    fs::path file = dir / ("id_" + type + "_" + std::to_string(counter++));
    std::vector<std::string> argv{
        "ssh-keygen", "-q",         "-t", type,
        "-N",         "",           "-C", "fenwo-test-" + file.filename().string(),
        "-f",         file.string()};
    if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
    Result r = run(argv);
    if (r.status != 0) throw std::runtime_error("ssh-keygen failed: " + r.err);
    return {file, first_line(read_file(file.string() + ".pub"))};
}

// Writes what stays the same between attempts (host keys, authorized_keys, the fake user
// database), then leaves the port, the configuration and the process to start().
Sshd::Sshd(SshdOptions options) {
    home_ = dir() / "home";
    fs::create_directories(home_);
    const passwd* pw = ::getpwuid(::geteuid());
    user_ = pw ? pw->pw_name : (::geteuid() == 0 ? "root" : "user");

    for (const std::string& type : options.host_key_types) {
        fs::path key = dir() / ("host_" + type);
        std::vector<std::string> argv{"ssh-keygen", "-q", "-t", type, "-N",
                                      "",           "-C", "",   "-f", key.string()};
        if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
        Result r = run(argv);
        if (r.status != 0) throw std::runtime_error("ssh-keygen failed: " + r.err);
    }
    std::string keys;
    // Each line gets its newline here; authorize() relies on that when it appends another.
    for (const std::string& line : options.authorized_keys) keys += line + "\n";
    write_file(dir() / "authorized_keys", keys);

    // sshd learns the login user's home directory from this database, so
    // remote commands start in home_. As root it also needs its privilege
    // separation user.
    std::string uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());
    // The entry keeps the real user and group IDs, so sshd sees the test's files as the login
    // user's own; only the home directory and shell are set here. The "x" sends password lookups
    // to the shadow file.
    std::string passwd_lines =
        user_ + ":x:" + uid + ":" + gid + ":Test:" + home_.string() + ":/bin/sh\n";
    std::string group_lines = "users:x:" + gid + ":\n";
    if (::geteuid() == 0) {
        // The IDs come from the real database, since sshd will see the fake one instead. This call
        // may overwrite the record `pw` points to, which is harmless because user_ already holds a
        // copy of the name.
        const passwd* privsep = ::getpwnam("sshd");
        if (!privsep) throw std::runtime_error("sshd needs the user sshd, which does not exist");
        passwd_lines += "sshd:x:" + std::to_string(privsep->pw_uid) + ":" +
                        std::to_string(privsep->pw_gid) + "::/run/sshd:/usr/sbin/nologin\n";
        group_lines += "nogroup:x:" + std::to_string(privsep->pw_gid) + ":\n";
        // A fresh machine lacks it until the service has run once.
        if (::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST)
            throw std::runtime_error(std::string("cannot create /run/sshd: ") +
                                     std::strerror(errno));
    }
    write_file(dir() / "passwd", passwd_lines);
    write_file(dir() / "group", group_lines);
    // A "*" password: no password, yet not a locked account.
    write_file(dir() / "shadow", user_ + ":*:19000:0:99999:7:::\n");

    // Another process may grab the port between unused_port() and sshd's bind, so a failed start
    // is tried again with a new port, up to five times.
    for (int attempt = 0; attempt < 5; ++attempt)
        if (start(options)) return;
    throw std::runtime_error("sshd did not start:\n" + log());
}

// Makes one attempt on a fresh port: writes the configuration, spawns sshd and watches its log.
// Returns true once sshd listens; on false no child is left and pid_ is -1, so the constructor can
// call it again.
bool Sshd::start(const SshdOptions& options) {
    port_ = unused_port();
    std::string config;
    // sshd takes the first value of a keyword: the test's lines come first.
    for (const std::string& line : options.config) config += line + "\n";
    config += "Port " + std::to_string(port_) +
              "\n"
              "ListenAddress 127.0.0.1\n"
              "PidFile none\n"
              "AuthorizedKeysFile " +
              (dir() / "authorized_keys").string() +
              "\n"
              "UsePAM no\n"
              "StrictModes no\n"
              "PasswordAuthentication no\n"
              "KbdInteractiveAuthentication no\n"
              "PubkeyAuthentication yes\n"
              "PermitRootLogin prohibit-password\n"
              "LogLevel VERBOSE\n"
              "PrintMotd no\n"
              "PrintLastLog no\n"
              "UseDNS no\n";
    // sshd refuses a second Subsystem line for a name.
    if (std::none_of(options.config.begin(), options.config.end(),
                     [](const std::string& line) { return line.starts_with("Subsystem "); }))
        config += "Subsystem sftp internal-sftp\n";
    for (const std::string& type : options.host_key_types)
        config += "HostKey " + (dir() / ("host_" + type)).string() + "\n";
    write_file(dir() / "sshd_config", config);
    fs::path log_file = dir() / "log";
    // sshd appends to its log, so lines from a failed attempt would otherwise mix with those of
    // this one.
    fs::remove(log_file);

    // The preloaded library makes sshd's user, group and shadow lookups read the three files named
    // here instead of the system's.
    std::map<std::string, std::string> env{
        {"PATH", base_env_path()},
        {"LD_PRELOAD", NSS_WRAPPER_LIBRARY},
        {"NSS_WRAPPER_PASSWD", (dir() / "passwd").string()},
        {"NSS_WRAPPER_GROUP", (dir() / "group").string()},
        {"NSS_WRAPPER_SHADOW", (dir() / "shadow").string()},
    };
    // With -D sshd stays in the foreground; otherwise it would fork into the background and pid_
    // would name a process that has already ended.
    pid_ = spawn(
        {"/usr/sbin/sshd", "-D", "-f", (dir() / "sshd_config").string(), "-E", log_file.string()},
        env);
    // Listening is logged once the socket is bound: only then is the port ours.
    const std::string ready = "Server listening on 127.0.0.1 port " + std::to_string(port_);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (log().find(ready) != std::string::npos) return true;
        if (exited(pid_)) {
            // exited() has reaped the child, so the destructor must not signal this PID any more.
            pid_ = -1;
            return false;  // the port was taken meanwhile, say
        }
        std::this_thread::sleep_for(5ms);
    }
    // Still running but not listening after 10 seconds: it has to go before the next attempt
    // overwrites pid_.
    stop(pid_);
    return false;
}

Sshd::~Sshd() {
    stop(pid_);
}

std::string Sshd::log() const {
    return read_file(dir() / "log");
}

// Counts the occurrences in the whole log, not just new ones: to wait for a second login after one
// already logged, pass 2. `text` must not be empty, since the search moves on by its length.
bool Sshd::wait_for_log(const std::string& text, int times) const {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        std::string text_now = log();
        int seen = 0;
        for (auto at = text_now.find(text); at != std::string::npos;
             at = text_now.find(text, at + text.size()))
            ++seen;
        if (seen >= times) return true;
        // Checked after the count, so the log is read at least once however late the thread gets
        // to run.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

std::string Sshd::host_key(const std::string& type) const {
    return key_fields(dir() / ("host_" + type + ".pub"));
}

// Finds the keys by file name: host_rsa.pub counts, the private host_rsa does not. The order is
// the directory's, so callers must not expect that of host_key_types.
std::vector<std::string> Sshd::host_keys() const {
    std::vector<std::string> keys;
    for (const auto& entry : fs::directory_iterator(dir()))
        if (entry.path().filename().string().starts_with("host_") &&
            entry.path().extension() == ".pub")
            keys.push_back(key_fields(entry.path()));
    return keys;
}

// Rewrites the file with the new line at its end, so keys allowed earlier stay allowed.
void Sshd::authorize(const std::string& public_key_line) {
    write_file(dir() / "authorized_keys",
               read_file(dir() / "authorized_keys") + public_key_line + "\n");
}

// The bracketed form is how known_hosts names a host on a port other than 22.
std::string Sshd::known_hosts_name() const {
    return "[127.0.0.1]:" + std::to_string(port_);
}

std::string Sshd::known_hosts(const std::string& name, const std::string& type,
                              const std::string& marker) const {
    std::string lines;
    std::vector<std::string> keys = type.empty() ? host_keys() : std::vector{host_key(type)};
    // With name "example", type "rsa" and marker "@revoked" this gives the single line "@revoked
    // example ssh-rsa AAAA...".
    for (const std::string& key : keys)
        lines += (marker.empty() ? "" : marker + " ") + (name.empty() ? known_hosts_name() : name) +
                 " " + key + "\n";
    return lines;
}

ChrootDir::ChrootDir() {
    // path_ stays empty, so made() is false and the destructor removes nothing.
    if (::geteuid() != 0) return;
    std::string tmpl = "/run/fenwo-test-chroot-XXXXXX";
    // mkdtemp writes the chosen name over the X's in `tmpl` and makes the directory with mode
    // 0700; 0755 lets other users enter it while only the owner can write, as sshd demands of a
    // chroot.
    if (::mkdtemp(tmpl.data()) == nullptr || ::chmod(tmpl.c_str(), 0755) != 0)
        throw std::runtime_error("cannot make a directory under /run");
    path_ = tmpl;
}

ChrootDir::~ChrootDir() {
    // With an error code remove_all reports failure without throwing a filesystem error, which
    // would end the program from a destructor.
    std::error_code ec;
    if (made()) fs::remove_all(path_, ec);
}

void hash_known_hosts(const fs::path& file) {
    Result r = run({"ssh-keygen", "-q", "-H", "-f", file.string()});
    if (r.status != 0) throw std::runtime_error("ssh-keygen -H failed: " + r.err);
    // ssh-keygen -H leaves the unhashed original beside the file as ".old"; removing it leaves no
    // copy with plain names there.
    fs::remove(file.string() + ".old");
}

namespace {

// Whether something listens on the Unix-domain socket `path`. The agent's
// socket exists from its bind, a moment before it listens.
bool accepts(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit with its terminating zero, which the copy below includes: where sun_path
    // has 108 bytes, 107 characters pass and 108 are refused.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// Starts the agent in the foreground, so pid_ stays its PID, and returns once the socket accepts a
// connection, so ssh-add can be run at once.
SshAgent::SshAgent() {
    socket_ = (dir_.path() / "agent.sock").string();
    // The agent asks this program to confirm the use of a key added with -c;
    // it never answers, and goes when the agent does.
    const fs::path ask = dir_.path() / "askpass";
    // Signal 0 merely asks whether the process exists. The shell sets $PPID when it starts and
    // keeps it, so the loop notices the agent's end even though the script then has another
    // parent.
    write_file(ask, "#!/bin/sh\nwhile kill -0 $PPID 2>/dev/null; do sleep 0.2; done\nexit 1\n");
    fs::permissions(ask, fs::perms::owner_all);
    pid_ = spawn({"/usr/bin/ssh-agent", "-D", "-a", socket_}, {{"PATH", base_env_path()},
                                                               {"SSH_ASKPASS", ask.string()},
                                                               {"SSH_ASKPASS_REQUIRE", "force"},
                                                               {"DISPLAY", ":0"}});
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!accepts(socket_)) {
        if (exited(pid_) || std::chrono::steady_clock::now() > deadline) {
            pid_ = -1;
            throw std::runtime_error("ssh-agent did not start");
        }
        std::this_thread::sleep_for(5ms);
    }
}

SshAgent::~SshAgent() {
    stop(pid_);
}

std::string SshAgent::add_key(const std::string& type) {
    return add(type, false);
}

std::string SshAgent::add_key_never_confirmed(const std::string& type) {
    return add(type, true);
}

// Makes the key in the agent's own temporary directory and loads it with ssh-add, which finds this
// agent through SSH_AUTH_SOCK. With `confirm`, -c makes the agent run the askpass program at each
// use of the key.
std::string SshAgent::add(const std::string& type, bool confirm) {
    KeyPair key = make_key(dir_.path(), type);
    std::vector<std::string> argv{"ssh-add"};
    if (confirm) argv.push_back("-c");
    argv.push_back(key.private_key.string());
    Result r = run(argv, std::map<std::string, std::string>{{"PATH", base_env_path()},
                                                            {"SSH_AUTH_SOCK", socket_}});
    if (r.status != 0) throw std::runtime_error("ssh-add failed: " + r.err);
    return key.public_line;
}

SilentServer::SilentServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("silent server: cannot listen");
    port_ = ntohs(addr.sin_port);
    // Comes last, since the thread uses listener_. Clients may connect even before it runs: the
    // kernel queues them once listen has succeeded.
    serve();
}

// The path must not exist yet, or bind fails, and must fit sun_path with its terminating zero.
// port_ stays 0.
SilentServer::SilentServer(const std::filesystem::path& unix_socket) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = unix_socket.string();
    if (listener_ < 0 || path.size() >= sizeof addr.sun_path)
        throw std::runtime_error("silent server: cannot listen on " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0)
        throw std::runtime_error("silent server: cannot listen on " + path);
    serve();
}

// Starts the one thread that accepts connections. listener_ and stop_ are set before it starts and
// closed after it is joined, so they need no lock; connections_ is atomic because tests read it
// meanwhile.
void SilentServer::serve() {
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("silent server: no pipe");
    thread_ = std::thread([this] {
        std::vector<int> held;
        for (;;) {
            // Waits without a timeout for a client or the destructor's byte. The array is built
            // anew each round, so after an interrupted poll both revents are 0 and the loop just
            // polls again.
            pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
            // Looked at before the listener, so waiting clients cannot delay the stop.
            if (fds[1].revents) break;
            if (fds[0].revents) {
                int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    // Kept open until the thread ends: closing it would show the client an end of
                    // file instead of silence.
                    held.push_back(fd);
                    ++connections_;
                }
            }
        }
        for (int fd : held) ::close(fd);
    });
}

SilentServer::~SilentServer() {
    // One byte wakes the poll. The descriptors are closed after the join, since the thread may
    // still be using them and their numbers could be reused.
    if (::write(stop_[1], "x", 1) < 0) {
    }
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
}

// sshd puts the client's command into SSH_ORIGINAL_COMMAND when it forces another. The script logs
// it and then becomes a shell that runs it, so the client gets that command's output and exit
// status. The log's path stands in single quotes and must not contain one.
std::string record_commands(const fs::path& script, const fs::path& log) {
    write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$SSH_ORIGINAL_COMMAND\" >> '" + log.string() +
                           "'\nexec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n");
    fs::permissions(script, fs::perms::owner_all);
    return "ForceCommand " + script.string();
}

}  // namespace testsupport
