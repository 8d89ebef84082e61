// The known_hosts reader: parsing lines, matching host fields, the verdict.
#include "knownhosts/knownhosts.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "posix/posix.h"

namespace knownhosts {

namespace {

// Far beyond any real list of hosts; a file past it is not read at all.
constexpr std::size_t kMaxFileBytes = 32 << 20;

using Entry = List::Entry;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Changes ASCII letters only, so the result does not depend on the locale and other bytes stay as
// they are.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Splits off the next field of blanks-separated text.
std::string_view next_field(std::string_view& rest) {
    // At the end of the text both loops stop at once and the field is empty, which is how
    // parse_line notices a missing field.
    std::size_t start = 0;
    while (start < rest.size() && is_blank(rest[start])) ++start;
    std::size_t end = start;
    while (end < rest.size() && !is_blank(rest[end])) ++end;
    std::string_view field = rest.substr(start, end - start);
    rest.remove_prefix(end);
    return field;
}

// Each character adds six bits, and a byte comes out as soon as eight are waiting. Bits left at
// the end are dropped: "QUI=" holds 18 bits, which give "AB" and two spare ones. Padding is
// stripped first, so it may be absent.
std::optional<std::string> base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // A single character beyond the groups of four carries six bits, too few for a byte; two or
    // three give one or two bytes.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int v = value(c);
        if (v < 0) return std::nullopt;
        bits = (bits << 6) | std::uint32_t(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(char((bits >> count) & 0xff));
        }
    }
    return out;
}

// The first string of an SSH wire-format key blob: its type name.
std::optional<std::string_view> blob_type(std::string_view blob) {
    if (blob.size() < 4) return std::nullopt;
    std::uint32_t n = 0;
    // The length is four bytes, highest first: 0 0 0 11 stands before "ssh-ed25519".
    for (int i = 0; i < 4; ++i) n = (n << 8) | std::uint8_t(blob[std::size_t(i)]);
    // Compared by subtraction, which cannot wrap because the size is at least 4 here.
    if (n > blob.size() - 4) return std::nullopt;
    return blob.substr(4, n);
}

// Each next_field call eats into `rest`, so the order of the calls is the order of the fields;
// what follows the key is ignored. Comments, unknown markers and unreadable keys all give nothing,
// and add_text then drops that one line.
std::optional<Entry> parse_line(std::string_view line) {
    // Files with "\r\n" line ends keep the "\r", as add_text splits at "\n" only.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view rest = line;
    std::string_view field = next_field(rest);
    if (field.empty() || field.front() == '#') return std::nullopt;
    Entry e;
    if (field.front() == '@') {
        if (field == "@revoked")
            e.marker = Entry::Marker::revoked;
        else if (field == "@cert-authority")
            e.marker = Entry::Marker::cert_authority;
        else
            return std::nullopt;
        field = next_field(rest);
    }
    // The line held a marker and nothing else.
    if (field.empty()) return std::nullopt;
    e.hosts = std::string(field);
    std::string_view type = next_field(rest);
    auto key = parse_key(type, next_field(rest));
    if (!key) return std::nullopt;
    e.key = std::move(*key);
    return e;
}

// OpenSSH's wildcard match: "*" any run, "?" exactly one character; the
// whole name must match. Both sides are already in lower case.
bool wildcard_match(std::string_view name, std::string_view pattern) {
    std::size_t n = 0, p = 0;
    // `star` is the last "*" seen and `resume` the place in the name where its run ends. On a
    // mismatch the run grows by one character and matching starts again behind the star: for "a*c"
    // and "abcc" the run becomes "b", then "bc", and the last "c" matches.
    std::size_t star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::string lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// "|1|salt|hash": the name's HMAC-SHA1 keyed by the salt.
bool hashed_match(std::string_view name, std::string_view field) {
    constexpr std::string_view kMagic = "|1|";
    if (!field.starts_with(kMagic)) return false;
    field.remove_prefix(kMagic.size());
    std::size_t bar = field.find('|');
    if (bar == std::string_view::npos) return false;
    auto salt = base64_decode(field.substr(0, bar));
    auto hash = base64_decode(field.substr(bar + 1));
    // An HMAC-SHA1 is 20 bytes long, so a hash of another length cannot match. A further "|" in
    // the field has already failed to decode.
    if (!salt || !hash || hash->size() != 20) return false;
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int mac_len = 0;
    if (!HMAC(EVP_sha1(), salt->data(), int(salt->size()),
              reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac.data(),
              &mac_len))
        return false;
    return mac_len == hash->size() &&
           std::equal(hash->begin(), hash->end(), mac.begin(),
                      [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
}

// `name` is in lower case.
bool hosts_match(std::string_view name, std::string_view hosts) {
    // A hashed field holds one name, so it is not split at commas.
    if (hosts.starts_with('|')) return hashed_match(name, hosts);
    bool matched = false;
    // A match of a negated pattern settles the answer at once, while a plain match is only noted
    // because a later pattern may still exclude the name: "*.example.com,!old.example.com" does
    // not match "old.example.com".
    while (!hosts.empty()) {
        std::size_t comma = hosts.find(',');
        std::string_view pattern = hosts.substr(0, comma);
        hosts.remove_prefix(comma == std::string_view::npos ? hosts.size() : comma + 1);
        bool negated = pattern.starts_with('!');
        if (negated) pattern.remove_prefix(1);
        if (pattern.empty() || !wildcard_match(name, lowered(pattern))) continue;
        if (negated) return false;
        matched = true;
    }
    return matched;
}

}  // namespace

std::optional<Key> parse_key(std::string_view type, std::string_view base64) {
    if (type.empty() || base64.empty()) return std::nullopt;
    auto blob = base64_decode(base64);
    if (!blob) return std::nullopt;
    // A key whose blob names another type than its line is not one OpenSSH
    // would read either.
    auto inner = blob_type(*blob);
    if (!inner || *inner != type) return std::nullopt;
    return Key{std::string(type), std::move(*blob)};
}

std::string lookup_name(std::string_view host, int port) {
    if (port == 22) return std::string(host);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

// The last line counts even without a line feed.
void List::add_text(std::string_view text) {
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (auto e = parse_line(line)) entries_.push_back(std::move(*e));
    }
}

bool List::add_file(const std::filesystem::path& path) {
    // Only a regular file within the limit is read; a FIFO, a device or a
    // runaway file counts as no file at all.
    auto text = posix::read_regular_file(path.c_str(), kMaxFileBytes);
    if (!text) return false;
    add_text(*text);
    return true;
}

// A known key is only noted and returned after the loop, because an @revoked line further down
// overrules it. Revoked lines do not set `listed`, so a name that has only such lines, for other
// keys, is unknown and not changed.
Verdict List::check(std::string_view name, const Key& key) const {
    std::string lname = lowered(name);
    bool listed = false, known = false;
    for (const Entry& e : entries_) {
        if (e.marker == Entry::Marker::cert_authority || !hosts_match(lname, e.hosts)) continue;
        bool same = e.key.type == key.type && e.key.blob == key.blob;
        if (e.marker == Entry::Marker::revoked) {
            if (same) return Verdict::revoked;
            continue;
        }
        listed = true;
        known = known || same;
    }
    if (known) return Verdict::known;
    return listed ? Verdict::changed : Verdict::unknown;
}

std::vector<std::string> List::key_types(std::string_view name) const {
    std::string lname = lowered(name);
    std::vector<std::string> types;
    for (const Entry& e : entries_) {
        // Revoked and authority keys are left out, since neither can serve as the host's own key.
        if (e.marker != Entry::Marker::none || !hosts_match(lname, e.hosts)) continue;
        if (std::find(types.begin(), types.end(), e.key.type) == types.end())
            types.push_back(e.key.type);
    }
    return types;
}

}  // namespace knownhosts
