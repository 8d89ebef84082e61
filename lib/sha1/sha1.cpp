// SHA-1 as FIPS 180-4 gives it.
#include "sha1/sha1.h"

#include <algorithm>
#include <cstring>

namespace sha1 {

namespace {

// `n` must stay within 1 to 31: at 0 or 32 one of the shifts would be by the full width, which is
// undefined.
std::uint32_t rotl(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

}  // namespace

void Hasher::block(const unsigned char* p) {
    std::uint32_t w[80];
    // Words are assembled big-endian by shifts, so the host's byte order and the alignment of `p`
    // don't matter.
    for (int i = 0; i < 16; ++i)
        w[i] = std::uint32_t(p[4 * i]) << 24 | std::uint32_t(p[4 * i + 1]) << 16 |
               std::uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (int i = 0; i < 80; ++i) {
        std::uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
}

// Between calls `buf_` holds the `used_` bytes (0 to 63) that don't yet fill a block; how the
// input is split into calls doesn't change the digest.
Hasher& Hasher::update(std::string_view data) {
    length_ += data.size();
    auto p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t n = data.size();
    if (used_) {
        const std::size_t take = std::min(n, sizeof buf_ - used_);
        std::memcpy(buf_ + used_, p, take);
        used_ += take;
        p += take;
        n -= take;
        // Still short of a block: returning here keeps the copy below from overwriting the
        // buffered bytes.
        if (used_ < sizeof buf_) return *this;
        block(buf_);
        used_ = 0;
    }
    for (; n >= 64; p += 64, n -= 64) block(p);
    std::memcpy(buf_, p, n);
    used_ = n;
    return *this;
}

// Pads in place and resets neither `h_` nor `length_`, so the hasher is spent afterwards.
Digest Hasher::finish() {
    const std::uint64_t bits = length_ * 8;
    buf_[used_++] = 0x80;
    // The length needs the last 8 bytes. With 55 bytes buffered the marker makes 56 and it fits;
    // with 56 it makes 57, so a second block is needed.
    if (used_ > 56) {
        std::memset(buf_ + used_, 0, sizeof buf_ - used_);
        block(buf_);
        used_ = 0;
    }
    std::memset(buf_ + used_, 0, 56 - used_);
    for (int i = 0; i < 8; ++i) buf_[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    block(buf_);
    Digest out;
    for (int i = 0; i < 20; ++i)
        out[i] = static_cast<unsigned char>(h_[i / 4] >> (24 - 8 * (i % 4)));
    return out;
}

}  // namespace sha1
