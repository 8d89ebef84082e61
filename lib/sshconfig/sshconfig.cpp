// Reading OpenSSH client configuration files into sections, and the per-host
// search over them.
#include "sshconfig/sshconfig.h"

#include <glob.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>

#include "posix/posix.h"
#include "sshconfig/syntax.h"

namespace sshconfig {

namespace {

// One line that can give a value, or an Include line with the files it names.
struct Line {
    std::string keyword = {};  // lower case
    std::string value = {};
    bool include = false;
    std::vector<std::size_t> files = {};  // indices into Tree::files
};

struct Section {
    std::vector<std::string> plain;
    std::vector<std::string> negated;
    std::vector<Line> lines;

    bool matches(std::string_view alias) const {
        for (const auto& p : negated)
            if (pattern_matches(p, alias)) return false;
        for (const auto& p : plain)
            if (pattern_matches(p, alias)) return true;
        return false;
    }
};

struct ParsedFile {
    // The lines before the first Host line come first, as a section that
    // matches every alias.
    std::vector<Section> sections;
};

// A configuration file is a few kilobytes; anything past this is no
// configuration a user wrote.
constexpr std::size_t kMaxFileBytes = 4 << 20;

// The whole file; empty when it is no regular file, is too large or cannot
// be read (a FIFO or /dev/zero is skipped, never waited on or read).
std::string read_file(const std::filesystem::path& path) {
    return posix::read_regular_file(path.c_str(), kMaxFileBytes).value_or(std::string());
}

std::vector<std::string> expand(const std::string& pattern) {
    glob_t g{};
    std::vector<std::string> paths;
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
        paths.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
    ::globfree(&g);
    return paths;
}

// The files an Include line names, each once, in expansion order.
std::vector<std::string> include_paths(const std::vector<std::string>& patterns,
                                       const Config::File& root) {
    std::vector<std::string> paths;
    for (const auto& arg : patterns) {
        std::filesystem::path pattern = arg;
        if (!root.home.empty() && arg.starts_with("~/"))
            pattern = root.home / arg.substr(2);
        else if (pattern.is_relative())
            pattern = root.include_dir / pattern;
        for (auto& p : expand(pattern.string()))
            if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
    }
    return paths;
}

// Reads `root` and, breadth first, every file it includes: each file once per
// root, first reached at its least depth, so includes are expanded only where
// they can still be searched.
void load_root(const Config::File& root, std::vector<ParsedFile>& files,
               std::vector<std::size_t>& roots) {
    std::map<std::string, std::size_t> index;
    struct Pending {
        std::size_t file;
        std::filesystem::path path;
        int depth;
    };
    std::vector<Pending> queue;
    auto file_for = [&](const std::string& path, int depth) {
        auto [it, added] = index.try_emplace(path, files.size());
        if (added) {
            files.emplace_back();
            queue.push_back({it->second, path, depth});
        }
        return it->second;
    };
    roots.push_back(file_for(root.path.string(), 0));

    for (std::size_t next = 0; next < queue.size(); ++next) {
        Pending job = queue[next];
        std::vector<Section> sections(1);
        sections[0].plain = {"*"};
        bool dead = false;  // a section no alias can match: its lines are dropped
        std::string text = read_file(job.path);
        std::string_view rest = text;
        while (!rest.empty()) {
            auto end = rest.find('\n');
            auto line = rest.substr(0, end);
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            auto d = split_line(line);
            if (!d) continue;
            if (d->keyword == "host" || d->keyword == "match") {
                Section s;
                if (d->keyword == "host")
                    for (auto& arg : d->args) {
                        if (arg.starts_with('!'))
                            s.negated.push_back(arg.substr(1));
                        else if (!arg.empty())
                            s.plain.push_back(std::move(arg));
                    }
                dead = s.plain.empty();
                sections.push_back(std::move(s));
            } else if (dead) {
                continue;
            } else if (d->keyword == "include") {
                Line l{.include = true};
                if (job.depth < kMaxIncludeDepth)
                    for (const auto& p : include_paths(d->args, root))
                        l.files.push_back(file_for(p, job.depth + 1));
                sections.back().lines.push_back(std::move(l));
            } else if (!d->args.empty() && !d->args[0].empty()) {
                sections.back().lines.push_back(
                    {.keyword = d->keyword, .value = std::move(d->args[0])});
            }
        }
        files[job.file].sections = std::move(sections);
    }
}

// Searches file `f`, reached through `depth` includes, for the first value of
// `keyword`. `fruitless[f]` is the least depth at which `f` was searched in
// vain: a search from there or deeper reaches no more lines, so it is not
// repeated (a file included from many places costs one search).
const std::string* search(const std::vector<ParsedFile>& files, std::size_t f, int depth,
                          std::string_view alias, std::string_view keyword,
                          std::vector<int>& fruitless) {
    if (fruitless[f] <= depth) return nullptr;
    for (const auto& section : files[f].sections) {
        if (section.lines.empty() || !section.matches(alias)) continue;
        for (const auto& line : section.lines) {
            if (!line.include) {
                if (line.keyword == keyword) return &line.value;
                continue;
            }
            if (depth == kMaxIncludeDepth) continue;
            for (auto g : line.files)
                if (auto v = search(files, g, depth + 1, alias, keyword, fruitless)) return v;
        }
    }
    fruitless[f] = depth;
    return nullptr;
}

bool is_decimal(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The current user's home directory from the user database; $HOME only when
// that gives none.
std::filesystem::path home_directory() {
    if (auto entry = posix::current_user(); entry && !entry->home.empty()) return entry->home;
    const char* home = std::getenv("HOME");
    return home != nullptr ? home : "";
}

}  // namespace

struct Config::Tree {
    std::vector<ParsedFile> files;
    std::vector<std::size_t> roots;  // the files given to load, in order
};

Config Config::load(const std::vector<File>& files) {
    auto tree = std::make_shared<Tree>();
    for (const auto& f : files) load_root(f, tree->files, tree->roots);
    Config c;
    c.tree_ = std::move(tree);
    return c;
}

std::string Config::get(const std::string& alias, const std::string& keyword) const {
    std::string key = lower(keyword);
    const std::string* value = nullptr;
    if (tree_) {
        std::vector<int> fruitless(tree_->files.size(), INT_MAX);
        for (auto root : tree_->roots)
            if ((value = search(tree_->files, root, 0, alias, key, fruitless))) break;
    }
    if (key == "port") return value == nullptr ? "22" : is_decimal(*value) ? *value : "";
    if (value != nullptr) return *value;
    return key == "identityfile" ? "~/.ssh/identity" : "";
}

std::string lookup(const std::string& alias, const std::string& keyword) {
    static const Config config = [] {
        std::vector<Config::File> files;
        auto home = home_directory();
        if (!home.empty()) files.push_back({home / ".ssh" / "config", home / ".ssh", home});
        files.push_back({"/etc/ssh/ssh_config", "/etc/ssh"});
        return Config::load(files);
    }();
    return config.get(alias, keyword);
}

}  // namespace sshconfig
