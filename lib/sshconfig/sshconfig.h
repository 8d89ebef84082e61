// sshconfig: per-host lookups in OpenSSH client configuration files.
//
// A file is read the way the OpenSSH client splits its lines: a keyword
// (any case), then its arguments after blanks, an optional "=" or both
// ("Port 22", "Port=22", "Port = 22"); "#" starts a comment where a word
// would start; double or single quotes group an argument and are removed.
// A keyword's value is its first argument.
//
// Host sections are searched in file order and lines in order; the first
// line with the keyword in a section that matches the alias gives the value.
// Lines before the first Host line match every alias. A Host line's patterns:
// "*" matches any run of characters, "?" one character or none, a leading
// "!" negates, everything else matches itself (case matters), and a pattern
// matches the whole alias. A section matches when a plain pattern matches and
// no negated one does. A Match section matches no alias: its lines are never
// used.
//
// An Include line is searched at its place when its section matches: each
// argument is a glob(7) pattern ("~/" means the home directory in the user's
// file; other relative patterns start at the file's include directory), and
// every file it names is searched once, in expansion order. Includes nest
// at most kMaxIncludeDepth levels; deeper ones are ignored, so a file that
// includes itself ends there.
//
// Nothing here reports an error: a file that cannot be read, or a line that
// cannot be used, gives no values.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sshconfig {

inline constexpr int kMaxIncludeDepth = 5;

// The value of `keyword` for host alias `alias` from the user's file
// (.ssh/config under the current user's home directory from the user
// database, or under $HOME only when that lookup fails), then
// /etc/ssh/ssh_config; see Config::get. The files are read once per process,
// at the first call; safe to call from any thread.
std::string lookup(const std::string& alias, const std::string& keyword);

class Config {
  public:
    struct File {
        std::filesystem::path path;
        // Where relative Include patterns start (~/.ssh for the user's file,
        // /etc/ssh for the system's).
        std::filesystem::path include_dir;
        // What "~" in an Include pattern stands for; empty (the system's
        // file) leaves such patterns as they are.
        std::filesystem::path home = {};
    };

    // Reads and parses `files` and everything they include, once. A file
    // that does not exist or cannot be read counts as empty.
    static Config load(const std::vector<File>& files);

    // The first value of `keyword` (any case) for `alias` in the files in
    // order. None found: "22" for Port, "~/.ssh/identity" for IdentityFile,
    // empty for everything else. A Port value that is not an unsigned
    // decimal number gives empty text.
    std::string get(const std::string& alias, const std::string& keyword) const;

  private:
    struct Tree;
    std::shared_ptr<const Tree> tree_;
};

}  // namespace sshconfig
