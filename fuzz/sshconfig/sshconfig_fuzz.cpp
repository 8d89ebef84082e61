// Fuzzes the configuration reader: the input, split at NUL bytes, becomes the
// files f0, f1, ... in a scratch directory, where relative Include patterns
// and "~" also point, so the files can include each other. f0 is read as the
// user's file. Every lookup must end, and its answer must keep the reader's
// promises. The run stays in its directory: every "/" but those of "~/" and
// "./" becomes "_", so no pattern is absolute or climbs out with "../" (an
// `Include /*/*` would read the machine's files, /proc/kmsg among them, and
// block).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "sshconfig/sshconfig.h"

namespace {

namespace fs = std::filesystem;

constexpr int kMaxFiles = 8;

// A fresh directory for one run, removed after it (libFuzzer ends the process
// without running exit handlers).
class Scratch {
  public:
    Scratch() {
        std::string tmpl = (fs::temp_directory_path() / "sshconfig-fuzz-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

std::string upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool decimal(const std::string& s) {
    return s.find_first_not_of("0123456789") == std::string::npos;
}

std::string confined(std::string_view input) {
    std::string out(input);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] != '/') continue;
        const char before = i > 0 ? out[i - 1] : '\0';
        const bool dot = before == '.' && (i < 2 || out[i - 2] != '.');
        if (before != '~' && !dot) out[i] = '_';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input = confined(std::string_view(reinterpret_cast<const char*>(data), size));
    std::string_view rest(input);
    Scratch scratch;
    const fs::path& dir = scratch.path();
    for (int i = 0; i < kMaxFiles; ++i) {
        auto end = rest.find('\0');
        std::ofstream(dir / ("f" + std::to_string(i)), std::ios::binary) << rest.substr(0, end);
        if (end == std::string_view::npos) break;  // the files after it are missing
        rest.remove_prefix(end + 1);
    }

    auto config = sshconfig::Config::load({{dir / "f0", dir, dir}});
    for (const char* alias : {"web", "webhost", "web1", "Web", "a.example.com", ""}) {
        for (std::string keyword :
             {"port", "user", "hostname", "identityfile", "include", "host"}) {
            std::string value = config.get(alias, keyword);
            if (value != config.get(alias, upper(keyword))) std::abort();
            if (keyword == "port" && !decimal(value)) std::abort();
            if (keyword == "identityfile" && value.empty()) std::abort();
            if ((keyword == "include" || keyword == "host") && !value.empty()) std::abort();
        }
    }
    return 0;
}
