/*
 * Carries out the client's half of a receive-pack exchange over a stream that is already
 * connected. exchange() picks capabilities out of the kept advertisement, sends the commands, then
 * the pack, and only then reads the answer. The bytes read go through one pkt-line parser and,
 * when the side band is in use, the report inside it goes through a second. Text helpers here also
 * serve the subtransports: they refuse paths that look like options and turn remote output or
 * libgit2's last error into messages.
 */
#include "gitnet/receive_pack.h"

#include <git2.h>

#include <cstdio>

#include "gitnet/gitnet.h"

namespace gitnet {

// Nothing means the path may be used. Only the first character counts, so "./-x" passes where "-x"
// is refused.
std::optional<std::string> refuse_option_path(std::string_view path) {
    if (!path.starts_with('-')) return std::nullopt;
    return "refusing the repository path \"" + std::string(path) +
           "\": git-receive-pack would take it for an option";
}

// A separator goes in only before a character that is kept, so blank lines leave no trace:
// "a\r\n\nb" gives "a; b".
std::string joined_lines(std::string_view text, size_t limit) {
    std::string joined;
    bool line_start = true;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            line_start = true;
        } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
            if (line_start && !joined.empty()) joined += "; ";
            joined += c;
            line_start = false;
        }
        // Checked after the append, as a separator and its character add three bytes at once: with
        // a limit of 4, "ab\ncd" reaches "ab; c" and is cut to "ab; ".
        if (joined.size() >= limit) {
            joined.resize(limit);
            break;
        }
    }
    return joined;
}

std::string last_error() {
    const git_error* e = git_error_last();
    return e && e->message ? e->message : "the connection failed";
}

namespace {

// The most of an answer read: a report and what hooks say.
constexpr size_t kAnswerMost = size_t(16) << 20;
// The most of the remote's messages kept.
constexpr size_t kSaidMost = 4096;

// The length counts its own four digits: "ab" becomes "0006ab". The payload must leave the sum
// within four hex digits, as the buffer holds no fifth.
std::string pkt_line(std::string_view payload) {
    char length[5];
    std::snprintf(length, sizeof length, "%04zx", payload.size() + 4);
    return length + std::string(payload);
}

// The pkt-lines of what is added, as they come.
class Lines {
  public:
    // After `more` or `bad` the position has not moved, so a line cut off by the end of a read is
    // parsed again from its length once the rest is added.
    enum class Got { more, line, flush, bad };
    void add(std::string_view more) { data_.append(more); }
    // The next whole one: its payload for a line.
    Got next(std::string_view& payload) {
        if (data_.size() - at_ < 4) return Got::more;
        size_t length = 0;
        for (size_t i = 0; i < 4; ++i) {
            const char c = data_[at_ + i];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                     : -1;
            if (digit < 0) return Got::bad;
            length = length * 16 + size_t(digit);
        }
        if (length == 0) {
            at_ += 4;
            return Got::flush;
        }
        if (length < 4) return Got::bad;
        if (data_.size() - at_ < length) return Got::more;
        // The payload points into data_, so it holds only until the next add() or drop().
        payload = std::string_view(data_).substr(at_ + 4, length - 4);
        at_ += length;
        return Got::line;
    }
    // Lets go of what next() has given, before the next add().
    void drop() {
        data_.erase(0, at_);
        at_ = 0;
    }

  private:
    std::string data_;
    size_t at_ = 0;
};

// The capabilities after the first reference of an advertisement.
std::string capabilities_of(std::string_view advertised) {
    Lines lines;
    lines.add(advertised);
    std::string_view line;
    for (Lines::Got got; (got = lines.next(line)) != Lines::Got::more && got != Lines::Got::bad;) {
        // Over HTTP a service line and a flush precede the first reference; the first line after
        // them decides, and without a NUL there are no capabilities.
        if (got == Lines::Got::flush || line.starts_with("# service=")) continue;
        const size_t nul = line.find('\0');
        if (nul == std::string_view::npos) return "";
        std::string_view caps = line.substr(nul + 1);
        if (caps.ends_with('\n')) caps.remove_suffix(1);
        return std::string(caps);
    }
    return "";
}

// Compares whole words between spaces, so "side-band-64k" does not count as "side-band".
bool offers(std::string_view caps, std::string_view name) {
    for (size_t at = 0; at <= caps.size();) {
        size_t end = caps.find(' ', at);
        if (end == std::string_view::npos) end = caps.size();
        if (caps.substr(at, end - at) == name) return true;
        at = end + 1;
    }
    return false;
}

// Takes the report's lines in; false for a line that is not one.
bool take_report_line(std::string_view line, PushReport& report) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.starts_with("unpack ")) {
        report.unpack = line.substr(7);
    } else if (line.starts_with("ng ")) {
        line.remove_prefix(3);
        // "ng refs/heads/x hook declined" splits at the first space after the name, so the reason
        // keeps its own spaces.
        const size_t space = line.find(' ');
        if (space == std::string_view::npos) return false;
        report.refused.emplace_back(line.substr(0, space), line.substr(space + 1));
    } else if (!line.starts_with("ok ")) {
        return false;
    }
    return true;
}

}  // namespace

std::expected<PushReport, std::string> exchange(git_smart_subtransport_stream& stream,
                                                std::string_view advertised,
                                                const std::vector<Command>& commands,
                                                const PackWriter& pack) {
    const std::string caps = capabilities_of(advertised);
    const bool reported = offers(caps, "report-status");
    const bool banded = offers(caps, "side-band-64k");
    std::string asked;
    for (const char* cap : {"report-status", "side-band-64k", "quiet"})
        if (offers(caps, cap)) asked += (asked.empty() ? "" : " ") + std::string(cap);
    std::string request;
    for (const Command& c : commands) {
        std::string line = c.old_id + " " + c.new_id + " " + c.name;
        // Only the first command carries the capabilities, after a NUL; `request` is still empty
        // just then.
        if (request.empty() && !asked.empty()) line += '\0' + asked;
        request += pkt_line(line + "\n");
    }
    request += "0000";

    bool broken = false;
    // Once a write fails, `broken` stays set and later calls no longer touch the stream.
    auto write = [&](std::string_view data) {
        if (!broken && stream.write(&stream, data.data(), data.size()) < 0) broken = true;
        return !broken;
    };
    if (!write(request)) return std::unexpected(last_error());
    // When the connection broke, libgit2's error is the cause and the writer's text only its
    // consequence. The check below covers a writer that stops without reporting a failure.
    if (auto failed = pack(write)) return std::unexpected(broken ? last_error() : *failed);
    if (broken) return std::unexpected(last_error());

    // Read in any case: over HTTP, reading is what ends the request.
    PushReport report;
    // `answer` splits the stream itself, `band` the report carried in band 1, whose pkt-lines may
    // be cut anywhere between two outer ones.
    Lines answer, band;
    size_t total = 0;
    char buffer[16 * 1024];
    const std::string unreadable = "the remote's report cannot be read";
    // Each report line, from the side band or not; false for what is none.
    auto take = [&](Lines& lines) {
        std::string_view line;
        for (Lines::Got got; (got = lines.next(line)) != Lines::Got::more;) {
            if (got == Lines::Got::bad) return false;
            // A flush inside the band is passed over here; only one in the outer stream ends the
            // answer.
            if (got == Lines::Got::line && !take_report_line(line, report)) return false;
        }
        lines.drop();
        return true;
    };
    for (bool done = false; !done;) {
        size_t got = 0;
        // The bounded stream sends what it has gathered before it reads, so a failed write can
        // also surface here.
        if (stream.read(&stream, buffer, sizeof buffer, &got) < 0)
            return std::unexpected(last_error());
        if (got == 0) {
            // A remote that did not offer report-status may just close; the report then keeps its
            // default "ok" and no refusals.
            if (!reported) return report;
            return std::unexpected("the remote ended the push before its report");
        }
        if ((total += got) > kAnswerMost)
            return std::unexpected("the remote's answer is longer than " +
                                   std::to_string(kAnswerMost >> 20) + " MiB");
        answer.add({buffer, got});
        std::string_view line;
        for (Lines::Got next; !done && (next = answer.next(line)) != Lines::Got::more;) {
            // The answer ends with a flush: the report's own, or, with the
            // side band, the one after it.
            if (next == Lines::Got::bad) return std::unexpected(unreadable);
            if (next == Lines::Got::flush) {
                done = true;
            } else if (!banded) {
                if (!take_report_line(line, report)) return std::unexpected(unreadable);
            } else if (line.starts_with('\1')) {
                band.add(line.substr(1));
                if (!take(band)) return std::unexpected(unreadable);
            } else if (line.starts_with('\2')) {
                line.remove_prefix(1);
                // Keeps the start of the messages: with 4,090 bytes held, 6 more are taken and the
                // rest dropped.
                report.said.append(
                    line.substr(0, kSaidMost - std::min(kSaidMost, report.said.size())));
            } else if (line.starts_with('\3')) {
                return std::unexpected("remote: " + joined_lines(line.substr(1)));
            } else {
                return std::unexpected(unreadable);
            }
        }
        // Only after the inner loop, since `line` points into the answer's buffer.
        answer.drop();
    }
    return report;
}

}  // namespace gitnet
