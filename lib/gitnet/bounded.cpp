// A smart subtransport that wraps another and bounds the ref advertisement
// that comes through it. libgit2 keeps every advertised reference in memory
// and reads for as long as the remote sends: without a bound, a remote whose
// advertisement never ends takes all the memory there is. It also gathers
// what libgit2 writes: it writes a pack an object (a few dozen bytes) at a
// time, which over HTTP is a chunk and three system calls each.
//
// Made by a Link, it also keeps what the push's own exchange needs: the
// start of the advertisement (the remote's capabilities), and itself, to be
// asked for the exchange's stream.
#include <git2.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "gitnet/gitnet.h"
#include "gitnet/receive_pack.h"

namespace gitnet {

namespace {

// Counts the pkt-lines of an advertisement as they stream past, up to the
// flush that ends it.
class Counter {
  public:
    // Whether the count ends at the first flush: on a stateful connection the
    // rest of the exchange follows the advertisement on the same stream.
    explicit Counter(bool ends_at_flush) : ends_at_flush_(ends_at_flush) {}

    // Takes the next bytes read; the failure's text once a bound is passed.
    std::optional<std::string> feed(const char* data, size_t size) {
        for (size_t i = 0; i < size && !done_;) {
            if (skip_ > 0) {
                size_t take = std::min(skip_, size - i);
                skip_ -= take;
                i += take;
                bytes_ += take;
            } else {
                length_ = length_ * 16 + hex_digit(data[i++]);
                ++bytes_;
                if (++have_ == 4) end_of_length();
            }
            if (bytes_ > kMaxAdvertisedBytes)
                return "the remote's reference advertisement is larger than " +
                       std::to_string(kMaxAdvertisedBytes >> 20) + " MiB";
            if (lines_ > kMaxAdvertisedRefs)
                return "the remote advertises more than " + std::to_string(kMaxAdvertisedRefs) +
                       " references";
        }
        return std::nullopt;
    }

  private:
    static size_t hex_digit(char c) {
        if (c >= '0' && c <= '9') return size_t(c - '0');
        if (c >= 'a' && c <= 'f') return size_t(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return size_t(c - 'A' + 10);
        return kNotHex;
    }
    void end_of_length() {
        if (length_ >= kNotHex) {
            done_ = true;  // not pkt-lines: libgit2 reports that itself
        } else if (length_ == 0) {
            done_ = ends_at_flush_;
        } else if (length_ >= 4) {
            ++lines_;
            skip_ = length_ - 4;
        }
        length_ = 0;
        have_ = 0;
    }

    // Larger than any four hex digits can sum to.
    static constexpr size_t kNotHex = 1 << 20;
    bool ends_at_flush_;
    bool done_ = false;
    size_t bytes_ = 0;
    size_t lines_ = 0;
    size_t length_ = 0;
    int have_ = 0;
    size_t skip_ = 0;
};

struct Sub;

// Writes are passed on once this much has gathered, or before a read.
constexpr size_t kGathered = 64 * 1024;

struct Stream {
    git_smart_subtransport_stream parent;  // first, so that libgit2's pointer leads back here
    git_smart_subtransport_stream* inner;
    Sub* owner;
    std::optional<Counter> counter;  // while the advertisement comes
    std::string gathered;            // written, not yet passed on
};
static_assert(std::is_standard_layout_v<Stream>);

// Enough of an advertisement to hold its first line, where the capabilities
// are: a pkt-line is at most 65,520 bytes, and over HTTP a service line and
// a flush come first.
constexpr size_t kAdvertisedKept = 66 * 1024;

struct Sub {
    git_smart_subtransport parent;  // first, as above
    git_smart_subtransport* inner;
    bool rpc;
    Stream* current = nullptr;  // the stream handed out last, while it lives
    Link* link = nullptr;       // that made it, if one did
    std::string url;            // as libgit2 gave it first
    std::string advertised;     // the start of the last advertisement read
};
static_assert(std::is_standard_layout_v<Sub>);

Stream* of(git_smart_subtransport_stream* s) {
    return reinterpret_cast<Stream*>(s);
}
Sub* of(git_smart_subtransport* t) {
    return reinterpret_cast<Sub*>(t);
}

int pass_on(Stream* s) {
    if (s->gathered.empty()) return 0;
    int r = s->inner->write(s->inner, s->gathered.data(), s->gathered.size());
    s->gathered.clear();
    return r;
}

int stream_read(git_smart_subtransport_stream* gs, char* buffer, size_t size, size_t* bytes_read) {
    Stream* s = of(gs);
    // The remote answers only what it has been sent.
    if (int r = pass_on(s); r < 0) return r;
    int r = s->inner->read(s->inner, buffer, size, bytes_read);
    if (r < 0 || !s->counter) return r;
    std::string& kept = s->owner->advertised;
    if (s->owner->link && kept.size() < kAdvertisedKept)
        kept.append(buffer, std::min(*bytes_read, kAdvertisedKept - kept.size()));
    if (auto exceeded = s->counter->feed(buffer, *bytes_read)) {
        git_error_set_str(GIT_ERROR_NET, exceeded->c_str());
        return -1;
    }
    return r;
}

int stream_write(git_smart_subtransport_stream* gs, const char* buffer, size_t len) {
    Stream* s = of(gs);
    if (s->gathered.size() + len > kGathered)
        if (int r = pass_on(s); r < 0) return r;
    if (len >= kGathered) return s->inner->write(s->inner, buffer, len);
    s->gathered.append(buffer, len);
    return 0;
}

void stream_free(git_smart_subtransport_stream* gs) {
    Stream* s = of(gs);
    if (s->owner->current == s) s->owner->current = nullptr;
    s->inner->free(s->inner);
    delete s;
}

int action(git_smart_subtransport_stream** out, git_smart_subtransport* t, const char* url,
           git_smart_service_t service) {
    Sub* sub = of(t);
    if (sub->url.empty() && url) sub->url = url;
    git_smart_subtransport_stream* inner = nullptr;
    if (int r = sub->inner->action(&inner, sub->inner, url, service); r < 0) return r;
    // A stateful subtransport hands out its one stream again for the exchange.
    if (sub->current && sub->current->inner == inner) {
        *out = &sub->current->parent;
        return 0;
    }
    auto* s = new Stream{};
    s->parent.subtransport = t;
    s->parent.read = stream_read;
    s->parent.write = stream_write;
    s->parent.free = stream_free;
    s->inner = inner;
    s->owner = sub;
    if (service == GIT_SERVICE_RECEIVEPACK_LS || service == GIT_SERVICE_UPLOADPACK_LS) {
        s->counter.emplace(!sub->rpc);
        sub->advertised.clear();
    }
    sub->current = s;
    *out = &s->parent;
    return 0;
}

int close(git_smart_subtransport* t) {
    Sub* sub = of(t);
    return sub->inner->close(sub->inner);
}

void free_sub(git_smart_subtransport* t) {
    Sub* sub = of(t);
    if (sub->link && sub->link->connection == sub) sub->link->connection = nullptr;
    sub->inner->free(sub->inner);
    delete sub;
}

Sub* make_sub(git_smart_subtransport** out, git_transport* owner,
              const git_smart_subtransport_definition* def, int* failed) {
    git_smart_subtransport* inner = nullptr;
    if ((*failed = def->callback(&inner, owner, def->param)) < 0) return nullptr;
    auto* sub = new Sub{};
    sub->parent.action = action;
    sub->parent.close = close;
    sub->parent.free = free_sub;
    sub->inner = inner;
    sub->rpc = def->rpc != 0;
    *out = &sub->parent;
    return sub;
}

int make(git_smart_subtransport** out, git_transport* owner, void* param) {
    int failed = 0;
    make_sub(out, owner, static_cast<const git_smart_subtransport_definition*>(param), &failed);
    return failed;
}

int make_linked(git_smart_subtransport** out, git_transport* owner, void* param) {
    Link* link = static_cast<Link*>(param);
    int failed = 0;
    if (Sub* sub = make_sub(out, owner, link->inner(), &failed)) {
        sub->link = link;
        link->connection = sub;
    }
    return failed;
}

}  // namespace

git_smart_subtransport_definition bounded(const git_smart_subtransport_definition* inner) {
    return {make, inner->rpc, const_cast<git_smart_subtransport_definition*>(inner)};
}

git_smart_subtransport_definition Link::definition() {
    return {make_linked, inner_->rpc, this};
}

std::expected<PushReport, std::string> Link::push(const std::vector<Command>& commands,
                                                  const PackWriter& pack) {
    Sub* sub = static_cast<Sub*>(connection);
    if (!sub) return std::unexpected("the push is not connected");
    Stream* before = sub->current;
    git_smart_subtransport_stream* stream = nullptr;
    if (action(&stream, &sub->parent, sub->url.c_str(), GIT_SERVICE_RECEIVEPACK) < 0)
        return std::unexpected(last_error());
    // A stateful connection goes on on the stream of the advertisement,
    // which libgit2 frees; over HTTP the exchange is a request of its own.
    std::unique_ptr<git_smart_subtransport_stream, void (*)(git_smart_subtransport_stream*)> own(
        before && stream == &before->parent ? nullptr : stream, stream_free);
    return exchange(*stream, sub->advertised, commands, pack);
}

}  // namespace gitnet
