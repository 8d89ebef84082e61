// The SCP sender: one file into a directory through a remote "scp -t".
#include "scp/scp.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "quote/quote.h"
#include "utf8/utf8.h"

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

// A failure's message as shown: OpenSSH's scp keeps as much. Any longer line
// is read and dropped up to kLineMax, where the sink counts as broken.
constexpr std::size_t kMessageKept = 2048;
constexpr std::size_t kLineMax = 64 * 1024;

// Drops a character that the end of `text` cuts off.
void drop_cut_character(std::string& text) {
    std::size_t start = text.size();
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80)
        --start;
    if (start > 0) --start;
    if (start < text.size() && utf8::decode(std::string_view(text).substr(start)).length == 0)
        text.resize(start);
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
    // shows up in the steps after, explained by its message: a target that
    // is no directory, say). The failure text when none came within `limit`,
    // or when the message line has no end.
    std::optional<std::string> ready(Milliseconds limit) {
        auto n = fill(limit);
        if (!n) {
            if (n.error().kind == ssh::Failure::timeout)
                return "timeout starting remote scp server";
            return std::nullopt;
        }
        if (*n == 0) return std::nullopt;
        const char byte = take();
        answered_ = byte == 0 || byte == 1 || byte == 2;
        if (byte != 1 && byte != 2) return std::nullopt;
        auto line = message_line(kMessageKept);
        if (!line) return line.error().endless ? std::optional(line.error().text) : std::nullopt;
        std::string said = trim_message(*line);
        if (said.ends_with('\n')) said.pop_back();
        if (!said.empty()) refusal_ = std::move(said);
        return std::nullopt;
    }

    // Header, bytes, the closing zero byte, each step answered; nothing when
    // the sink took the file, else the failure text.
    // Failures name the file as `shown`.
    std::optional<std::string> send_file(std::string_view name, std::string_view shown,
                                         std::string_view contents, unsigned mode) {
        const std::string quoted = quote::text(shown);
        if (auto failed = send(header(mode, contents.size(), name), "error sending signal C: "))
            return failed;
        if (auto failed = status()) return failed;
        if (auto failed = send(contents, "error sending file " + quoted + ": ")) return failed;
        if (auto failed = send(std::string_view("\0", 1), "error finishing file " + quoted + ": "))
            return failed;
        return status();
    }

    // Whether the sink stopped answering within a time limit.
    bool stalled() const { return stalled_; }
    // Whether the first byte was a status byte: an SCP sink runs there.
    bool answered() const { return answered_; }

    // The file is in place: how the sink takes the end is of no matter.
    void finish() {
        if (!send("E\n", "")) status();
        stream_.send_eof();
    }

  private:
    struct LineFailure {
        std::string text;
        bool endless = false;  // no line feed within kLineMax
    };

    // One status byte; nothing when it is 0, else the failure text.
    std::optional<std::string> status() {
        auto n = fill(std::nullopt);
        if (!n)
            return ended(n.error()).value_or("error reading server response status: " +
                                             n.error().text);
        if (*n == 0) return ended().value_or("expecting read 1 byte, but got 0");
        const char byte = take();
        if (byte == 0) return std::nullopt;
        if (byte != 1 && byte != 2)
            return "unknown server response status " +
                   as_character(static_cast<unsigned char>(byte));
        auto line = message_line(kMessageKept);
        return line ? trim_message(*line) : line.error().text;
    }

    // The rest of a failure status's line, line feed included, of which the
    // first `keep` bytes are kept (and the line feed); or why it could not be
    // read. A line without an end within kLineMax ends the exchange.
    std::expected<std::string, LineFailure> message_line(std::size_t keep) {
        const std::string what = "error reading server response message: ";
        std::string line;
        for (std::size_t length = 0;;) {
            auto n = fill(std::nullopt);
            if (!n) return std::unexpected(LineFailure{what + n.error().text});
            if (*n == 0) return std::unexpected(LineFailure{what + "unexpected end of file"});
            const std::string_view part(buffer_.data() + at_, *n);
            const std::size_t feed = part.find('\n');
            const std::size_t used = feed == std::string_view::npos ? part.size() : feed + 1;
            if (line.size() < keep) line += part.substr(0, std::min(used, keep - line.size()));
            at_ += used;
            length += used;
            if (feed != std::string_view::npos) break;
            if (length > kLineMax)
                return std::unexpected(LineFailure{
                    what + "longer than " + std::to_string(kLineMax) + " bytes without a line feed",
                    true});
        }
        if (!line.ends_with('\n') && keep > 0) {
            drop_cut_character(line);
            line += '\n';
        }
        return line;
    }

    // Bytes read ahead and not yet taken, reading more when there are none:
    // how many there are, 0 at end of file.
    std::expected<std::size_t, ssh::Error> fill(std::optional<Milliseconds> limit) {
        if (at_ == end_) {
            auto n = stream_.read(buffer_, limit);
            if (!n) {
                stalled_ = stalled_ || n.error().kind == ssh::Failure::timeout;
                return n;
            }
            at_ = 0;
            end_ = *n;
        }
        return end_ - at_;
    }
    char take() { return buffer_[at_++]; }

    // Sends `bytes`; on failure `what` followed by the cause.
    std::optional<std::string> send(std::string_view bytes, const std::string& what) {
        auto err = stream_.write(bytes);
        if (!err) return std::nullopt;
        stalled_ = stalled_ || err->kind == ssh::Failure::timeout;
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
        if (refusal_) return "unexpected remote scp server failure: " + *refusal_;
        return "unexpected remote scp server failure: the remote command exited with status " +
               std::to_string(*code);
    }

    Stream& stream_;
    std::optional<std::string> refusal_;  // the ready status's message, if a failure
    bool stalled_ = false;                // a read or write met the time limit
    bool answered_ = false;               // the first byte was a status byte
    // The sink sends nothing unasked after a status line, so reading ahead
    // takes nothing that a later step would miss.
    std::array<char, 4096> buffer_;
    std::size_t at_ = 0, end_ = 0;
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
    std::string directory =
        clean(slash == std::string_view::npos ? "" : remote_path.substr(0, slash + 1));
    // Not to be taken for an option by the commands it is given to.
    if (directory.starts_with('-')) directory.insert(0, "./");
    return directory;
}

std::string sink_command(std::string_view directory) {
    return "scp -q -d -t " + quote::shell(directory);
}

std::string header(unsigned mode, std::size_t length, std::string_view name) {
    char head[32];
    std::snprintf(head, sizeof head, "C0%o %zu ", mode, length);
    return head + std::string(name) + "\n";
}

namespace {

// The last element of a remote path.
std::string_view file_name(std::string_view remote_path) {
    return remote_path.substr(remote_path.rfind('/') + 1);
}

std::string join(std::string_view directory, std::string_view name) {
    return std::string(directory) + (directory.ends_with('/') ? "" : "/") + std::string(name);
}

// Sends the file as copy() does, as `name` into `directory` (taken as it
// is), naming it `shown` in failures; `stalled` tells whether the host
// stopped answering, when nothing more is worth asking of it.
std::optional<Failure> send(Remote& remote, std::string_view directory, std::string_view name,
                            std::string_view shown, std::string_view contents, unsigned mode,
                            Limits limits, bool& stalled) {
    const std::string command = sink_command(directory);
    const auto started = Clock::now();
    auto stream = remote.exec(command);
    if (!stream) {
        if (stream.error().kind == ssh::Failure::channel)
            return Failure{"scp: error creating ssh session " + stream.error().text};
        return Failure{"scp: error executing command " + quote::text(command) +
                           " on remote: " + stream.error().text,
                       stream.error().kind == ssh::Failure::exec};
    }
    Exchange exchange(**stream);
    auto left = std::chrono::duration_cast<Milliseconds>(limits.start - (Clock::now() - started));
    auto failed = exchange.ready(std::max(left, Milliseconds(0)));
    if (!failed) failed = exchange.send_file(name, shown, contents, mode);
    stalled = exchange.stalled();
    if (failed) return Failure{"scp: " + *failed, !stalled && !exchange.answered()};
    exchange.finish();
    return std::nullopt;
}

struct Ran {
    bool refused = false;       // the server would not start it
    std::optional<int> status;  // none when it could not start, or gave none
    std::string output;
};

// Runs `command` with no input and waits for its end. Output beyond a line
// or two makes it count as failed.
Ran run(Remote& remote, const std::string& command) {
    Ran ran;
    auto stream = remote.exec(command);
    ran.refused = !stream && stream.error().kind == ssh::Failure::exec;
    if (!stream || (*stream)->send_eof()) return ran;
    std::array<char, 4096> buffer;
    while (ran.output.size() <= kLineMax) {
        auto n = (*stream)->read(buffer, std::nullopt);
        if (!n) return ran;
        if (*n == 0) {
            ran.status = (*stream)->exit_status();
            return ran;
        }
        ran.output.append(buffer.data(), *n);
    }
    return ran;
}

// The permission bits of a mode as "ls -l" shows it ("-rw-r--r--"): none
// for anything but a regular file.
std::optional<unsigned> parse_mode(std::string_view shown) {
    if (shown.size() != 10 || shown[0] != '-') return std::nullopt;
    unsigned mode = 0;
    for (int who = 0; who < 3; ++who) {
        const std::string_view rwx = shown.substr(1 + 3 * who, 3);
        const unsigned shift = unsigned(6 - 3 * who);
        if (rwx[0] == 'r') mode |= 4u << shift;
        if (rwx[1] == 'w') mode |= 2u << shift;
        const char x = rwx[2];
        if (x == 'x' || x == 's' || x == 't') mode |= 1u << shift;
        if (x == 's' || x == 'S' || x == 't' || x == 'T') mode |= 04000u >> who;
    }
    return mode;
}

// Where a page written to `page` lands, following symbolic links (which
// scp and SFTP write through), and the mode of the file there: asked of
// the host in one command. It runs under sh whatever the login shell, and
// fails where the host runs nothing but the sink, or lacks a command that
// replacing the page takes: then nothing. A host that gives no answer in
// time gets the page beside `page` and renamed over it, as if it were new.
struct Place {
    std::string path;
    std::optional<unsigned> mode;  // none for a new page
};
// One line: a C shell, too, passes it to sh.
constexpr std::string_view kLocate =
    "f=$1 n=0; "
    "for c in mv rm chmod ls; do command -v $c >/dev/null || exit 1; done; "
    "while [ -h \"$f\" ]; do "
    "[ $n -lt 40 ] || exit 1; "
    "l=$(readlink \"$f\") || exit 1; "
    "case $l in /*) f=$l;; *) f=${f%/*}/$l;; esac; "
    "n=$((n+1)); "
    "done; "
    "m=; "
    "if [ -e \"$f\" ]; then m=$(ls -ld \"$f\") || exit 1; m=${m%%[ +@.]*}; fi; "
    "printf '%s\\n%s' \"$m\" \"$f\"";

std::optional<Place> locate(Remote& remote, std::string_view page) {
    Ran ran = run(remote, "sh -c " + quote::shell(kLocate) + " sh " + quote::shell(page));
    if (!ran.refused && !ran.status) return Place{std::string(page), std::nullopt};
    const std::size_t feed = ran.output.find('\n');
    if (ran.status != 0 || feed == std::string::npos || feed + 1 == ran.output.size())
        return std::nullopt;
    Place place{ran.output.substr(feed + 1), std::nullopt};
    const std::string_view mode = std::string_view(ran.output).substr(0, feed);
    if (!mode.empty()) {
        place.mode = parse_mode(mode);
        // Not a file: what the sink makes of it is said best by the sink.
        if (!place.mode) return std::nullopt;
    }
    return place;
}

// The directory of a path that has one: "/" for a file at the root.
std::string parent(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

}  // namespace

std::optional<std::string> copy(Remote& remote, std::string_view remote_path,
                                std::string_view contents, unsigned mode, Limits limits) {
    bool stalled = false;
    const std::string_view name = file_name(remote_path);
    auto failed =
        send(remote, target_directory(remote_path), name, name, contents, mode, limits, stalled);
    return failed ? std::optional(failed->text) : std::nullopt;
}

std::optional<Failure> replace(Remote& remote, std::string_view remote_path,
                               std::string_view temporary_name, std::string_view contents,
                               unsigned mode, Limits limits) {
    const std::string_view name = file_name(remote_path);
    const std::string directory = target_directory(remote_path);
    bool stalled = false;
    auto direct = [&] {
        return send(remote, directory, name, name, contents, mode, limits, stalled);
    };
    auto place = locate(remote, join(directory, name));
    // A host that runs nothing but the sink: the file goes in directly.
    if (!place) return direct();
    // Beside the file that the link points to, which a rename replaces;
    // the path begins with the directory or a slash, never with "-".
    const std::string beside = parent(place->path);
    const std::string temporary = join(beside, temporary_name);
    const std::string remove = "rm -f " + quote::shell(temporary);
    if (auto failed = send(remote, beside, temporary_name, name, contents, mode, limits, stalled)) {
        if (!stalled) (void)run(remote, remove);
        return failed;
    }
    std::string rename = "mv -f " + quote::shell(temporary) + " " + quote::shell(place->path);
    if (place->mode) {
        char octal[16];
        std::snprintf(octal, sizeof octal, "%o", *place->mode);
        rename = "chmod " + std::string(octal) + " " + quote::shell(temporary) + " && " + rename;
    }
    if (run(remote, rename).status == 0) return std::nullopt;
    (void)run(remote, remove);
    return direct();
}

namespace {

// A failed SFTP request, naming the file.
std::string sftp_failure(const char* what, std::string_view path, const ssh::Error& e) {
    return std::string("sftp: cannot ") + what + " " + quote::text(path) + ": " + e.text;
}

// A server that has stopped answering, or whose answers make no sense, is
// asked nothing more.
bool past_asking(const ssh::Error& e) {
    return e.kind == ssh::Failure::timeout || e.kind == ssh::Failure::closed ||
           e.kind == ssh::Failure::io;
}

// As many links as a path may pass through (Linux's limit).
constexpr int kLinksMax = 40;

}  // namespace

std::optional<std::string> replace(ssh::Sftp& sftp, std::string_view remote_path,
                                   std::string_view temporary_name, std::string_view contents,
                                   unsigned mode) {
    std::string page = join(target_directory(remote_path), file_name(remote_path));
    std::optional<unsigned> kept;  // the old page's mode
    for (int links = 0;; ++links) {
        auto found = sftp.lstat(page);
        if (!found) {
            if (found.error().kind == ssh::Failure::not_found) break;
            return sftp_failure("look up", page, found.error());
        }
        if (!found->link) {
            if (found->regular) kept = found->permissions;
            break;
        }
        if (links == kLinksMax)
            return "sftp: cannot follow " + quote::text(page) + ": too many symbolic links";
        auto target = sftp.readlink(page);
        if (!target) return sftp_failure("read the link", page, target.error());
        page = target->starts_with('/') ? *target : join(parent(page), *target);
    }
    const std::string temporary = join(parent(page), temporary_name);
    // Nothing is left behind, unless the server is past asking.
    auto failed = [&](const char* what, std::string_view path, const ssh::Error& e) {
        if (!past_asking(e)) (void)sftp.remove(temporary);
        return sftp_failure(what, path, e);
    };
    if (auto e = sftp.create(temporary, contents, mode)) return failed("write", temporary, *e);
    if (kept)
        if (auto e = sftp.chmod(temporary, *kept)) return failed("set the mode of", temporary, *e);
    if (!sftp.renames_over())
        if (auto e = sftp.remove(page); e && e->kind != ssh::Failure::not_found)
            return failed("remove", page, *e);
    if (auto e = sftp.rename(temporary, page)) return failed("replace", page, *e);
    return std::nullopt;
}

bool remove_beside(Remote& remote, std::string_view remote_path,
                   std::span<const std::string> names) {
    const std::string directory = target_directory(remote_path);
    std::string command = "rm -f";
    for (const std::string& name : names) command += " " + quote::shell(join(directory, name));
    return run(remote, command).status == 0;
}

bool remove_beside(ssh::Sftp& sftp, std::string_view remote_path,
                   std::span<const std::string> names) {
    const std::string directory = target_directory(remote_path);
    return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
        auto e = sftp.remove(join(directory, name));
        return !e || e->kind == ssh::Failure::not_found;
    });
}

}  // namespace scp
