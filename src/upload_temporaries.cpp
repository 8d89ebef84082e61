// The names of the page's temporary files, and the note of those put on hosts.
#include "upload_temporaries.h"

#include <algorithm>
#include <fstream>
#include <random>

#include "gitrepo.h"

namespace fs = std::filesystem;

namespace upload_temporaries {

namespace {

constexpr std::string_view kPrefix = ".index.html.";
constexpr std::size_t kRandomDigits = 16;
// A host that never lets a temporary go (it runs no rm) keeps at most this
// many names noted for it.
constexpr std::size_t kMostPerTarget = 16;

}  // namespace

std::string temporary_name() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::random_device random;
    std::string name(kPrefix);
    for (int i = 0; i < 4; ++i)
        for (unsigned bits = random(), j = 0; j < 4; ++j, bits >>= 4) name += kHex[bits & 0xF];
    return name;
}

bool is_temporary_name(std::string_view name) {
    if (!name.starts_with(kPrefix) || name.size() != kPrefix.size() + kRandomDigits) return false;
    name.remove_prefix(kPrefix.size());
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Noted::Noted(fs::path file, std::string target)
    : file_(std::move(file)), target_(std::move(target)) {
    // A target the file's lines cannot hold is not noted.
    if (target_.find_first_of("\t\n") != std::string::npos) file_.clear();
}

std::vector<Noted::Entry> Noted::read() const {
    std::vector<Entry> entries;
    std::ifstream in(file_);
    for (std::string line; std::getline(in, line);) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos || !is_temporary_name(line.substr(0, tab))) continue;
        entries.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    return entries;
}

void Noted::write(const std::vector<Entry>& entries) const {
    std::string text;
    for (const Entry& e : entries) text += e.name + "\t" + e.target + "\n";
    // Under git's lock, as every file in the git directory is written. A
    // note that cannot be written only leaves a temporary for the user.
    (void)gitrepo::replace_file(file_, text);
}

void Noted::add(const std::string& name) {
    if (file_.empty()) return;
    auto entries = read();
    entries.push_back({name, target_});
    std::size_t ours = std::count_if(entries.begin(), entries.end(),
                                     [&](const Entry& e) { return e.target == target_; });
    for (auto it = entries.begin(); ours > kMostPerTarget && it != entries.end();) {
        if (it->target == target_) {
            it = entries.erase(it);
            --ours;
        } else {
            ++it;
        }
    }
    write(entries);
}

std::vector<std::string> Noted::others(const std::string& except) const {
    std::vector<std::string> names;
    if (file_.empty()) return names;
    for (const Entry& e : read())
        if (e.target == target_ && e.name != except) names.push_back(e.name);
    return names;
}

void Noted::forget(const std::vector<std::string>& names) {
    if (file_.empty() || names.empty()) return;
    auto entries = read();
    std::erase_if(entries, [&](const Entry& e) {
        return e.target == target_ && std::find(names.begin(), names.end(), e.name) != names.end();
    });
    if (entries.empty()) {
        std::error_code ec;
        fs::remove(file_, ec);
        return;
    }
    write(entries);
}

}  // namespace upload_temporaries
