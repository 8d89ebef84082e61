// The SCP sender: one file into a directory through a remote "scp -t".
#include "scp.h"

#include <cstdio>
#include <vector>

#include "quote/quote.h"

namespace scp {

namespace {

using Clock = std::chrono::steady_clock;

// A failure status's message is the rest of its line, line feed included;
// without its own "scp:" and the blanks around it.
std::string trim_message(std::string_view line) {
    if (line.starts_with("scp:")) line.remove_prefix(4);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    return std::string(line);
}

// An unexpected status byte as the character it stands for (Latin-1 above
// 127), so that the text stays valid UTF-8.
std::string as_character(unsigned char byte) {
    if (byte < 0x80) return std::string(1, char(byte));
    return {char(0xC0 | (byte >> 6)), char(0x80 | (byte & 0x3F))};
}

class Exchange {
  public:
    explicit Exchange(Stream& stream) : stream_(stream) {}

    // The first status byte only says that the sink is ready: its value, and
    // a failure to read it, are of no matter (a sink that failed to start
    // shows up in the steps after). False when none came within `limit`.
    bool ready(Milliseconds limit) {
        char byte = 0;
        auto n = stream_.read({&byte, 1}, limit);
        if (!n) return n.error().kind != ssh::Failure::timeout;
        if (*n == 1 && (byte == 1 || byte == 2)) message();
        return true;
    }

    // Header, bytes, the closing zero byte, each step answered; nothing when
    // the sink took the file, else the failure text.
    std::optional<std::string> send_file(std::string_view name, std::string_view contents,
                                         unsigned mode) {
        const std::string quoted = quote::text(name);
        if (auto failed = send(header(mode, contents.size(), name), "error sending signal C: "))
            return failed;
        if (auto failed = status()) return failed;
        if (auto failed = send(contents, "error sending file " + quoted + ": ")) return failed;
        if (auto failed = send(std::string_view("\0", 1), "error finishing file " + quoted + ": "))
            return failed;
        return status();
    }

    // The file is in place: how the sink takes the end is of no matter.
    void finish() {
        if (!send("E\n", "")) status();
        stream_.send_eof();
    }

  private:
    // One status byte; nothing when it is 0, else the failure text.
    std::optional<std::string> status() {
        char byte = 0;
        auto n = stream_.read({&byte, 1}, std::nullopt);
        if (!n)
            return ended(n.error()).value_or("error reading server response status: " +
                                             n.error().text);
        if (*n != 1)
            return ended().value_or("expecting read 1 byte, but got " + std::to_string(*n));
        if (byte == 0) return std::nullopt;
        if (byte != 1 && byte != 2)
            return "unknown server response status " +
                   as_character(static_cast<unsigned char>(byte));
        return message();
    }

    // The message line of a failure status, trimmed, or why it could not be
    // read.
    std::string message() {
        std::string line;
        for (char c = 0; c != '\n';) {
            auto n = stream_.read({&c, 1}, std::nullopt);
            if (!n) return "error reading server response message: " + n.error().text;
            if (*n == 0) return "error reading server response message: unexpected end of file";
            line += c;
        }
        return trim_message(line);
    }

    // Sends `bytes`; on failure `what` followed by the cause.
    std::optional<std::string> send(std::string_view bytes, const std::string& what) {
        auto err = stream_.write(bytes);
        if (!err) return std::nullopt;
        return ended(*err).value_or(what + err->text);
    }

    // A remote command that has ended with a failure exit status explains a
    // closed stream better than the stream itself.
    std::optional<std::string> ended(const ssh::Error& err) {
        if (err.kind != ssh::Failure::closed) return std::nullopt;
        return ended();
    }
    std::optional<std::string> ended() {
        auto code = stream_.exit_status();
        if (!code || *code == 0) return std::nullopt;
        return "unexpected remote scp server failure: the remote command exited with status " +
               std::to_string(*code);
    }

    Stream& stream_;
};

}  // namespace

std::string clean(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t leading_dotdots = 0;  // of a relative path: kept, nothing to take
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t end = std::min(path.find('/', at), path.size());
        std::string_view part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.size() > leading_dotdots) {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
                ++leading_dotdots;
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

std::string target_directory(std::string_view remote_path) {
    std::size_t slash = remote_path.rfind('/');
    return clean(slash == std::string_view::npos ? "" : remote_path.substr(0, slash + 1));
}

std::string sink_command(std::string_view directory) {
    return "scp -q -t " + ssh::shell_quote(directory);
}

std::string header(unsigned mode, std::size_t length, std::string_view name) {
    char head[32];
    std::snprintf(head, sizeof head, "C0%o %zu ", mode, length);
    return head + std::string(name) + "\n";
}

std::optional<std::string> copy(Remote& remote, std::string_view remote_path,
                                std::string_view contents, unsigned mode, Limits limits) {
    const std::string command = sink_command(target_directory(remote_path));
    const auto started = Clock::now();
    auto stream = remote.exec(command);
    if (!stream) {
        if (stream.error().kind == ssh::Failure::channel)
            return "scp: error creating ssh session " + stream.error().text;
        return "scp: error executing command " + quote::text(command) +
               " on remote: " + stream.error().text;
    }
    Exchange exchange(**stream);
    auto left = std::chrono::duration_cast<Milliseconds>(limits.start - (Clock::now() - started));
    if (!exchange.ready(std::max(left, Milliseconds(0))))
        return "scp: timeout starting remote scp server";
    const std::string_view name = remote_path.substr(remote_path.rfind('/') + 1);
    if (auto failed = exchange.send_file(name, contents, mode)) return "scp: " + *failed;
    exchange.finish();
    return std::nullopt;
}

}  // namespace scp
