// Test support: temporary directories, running programs, the fake user database.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes away.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

  private:
    std::filesystem::path path_;
};

// A null-ended array of C strings over copies of `items`, for exec.
class CStrings {
  public:
    explicit CStrings(std::vector<std::string> items);
    CStrings(const CStrings&) = delete;
    CStrings& operator=(const CStrings&) = delete;
    // "KEY=value" for each entry of an environment.
    static CStrings environment(const std::map<std::string, std::string>& env);
    char** get() { return pointers_.data(); }

  private:
    std::vector<std::string> items_;
    std::vector<char*> pointers_;
};

struct Result {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up on PATH when it has no slash) with exactly the
// environment `env` (when given; otherwise the test's own), standard input
// fed from `input`, and both output streams captured.
Result run(const std::vector<std::string>& argv,
           const std::optional<std::map<std::string, std::string>>& env = std::nullopt,
           const std::string& input = "", const std::string& cwd = "");

// Runs `script` with /bin/sh -c; fails the current test when it exits non-zero.
std::string sh(const std::string& script);

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

// Files that a reader of the user's files must skip at once, neither waiting
// nor reading without end: a FIFO that nobody writes, a link to /dev/zero,
// a directory, and a sparse regular file of `large_bytes`. Made in `dir`.
std::vector<std::filesystem::path> special_files(const std::filesystem::path& dir,
                                                 std::uintmax_t large_bytes);

// Runs `fn` on a thread of its own and waits at most `limit` for it: false
// when it is still running then (it is left behind, so a reader blocked on a
// FIFO fails the test rather than hanging it).
bool finishes_within(std::chrono::milliseconds limit, std::function<void()> fn);

// An environment in which the program sees a fake user database: one user
// `name` with home directory `home` and the machine name `hostname`
// (libnss-wrapper). The files live in `dir`.
std::map<std::string, std::string> fake_user_env(const std::filesystem::path& dir,
                                                 const std::string& name, const std::string& home,
                                                 const std::string& hostname);

// A TCP listener on 127.0.0.1 at a port of the system's choice, holding up to
// `backlog` connections that nobody accepts: a host that takes a connection
// and never says a word (with a full queue, one whose connect hangs).
class LoopbackListener {
  public:
    explicit LoopbackListener(int backlog);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// The path of the built program.
std::string fenwo_binary();

// A readable name for a parameterised test's case: its place in the list and
// the letters and digits of `text` ("3_ctrl_w" for case 3, "ctrl+w").
std::string case_name(std::size_t index, std::string_view text);

}  // namespace testsupport
