// SHA-1, for naming git objects: a digest of a few hundred bytes, where a
// cryptographic library would cost more to load than the digest takes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sha1 {

using Digest = std::array<unsigned char, 20>;

class Hasher {
  public:
    Hasher& update(std::string_view data);
    Digest finish();

  private:
    void block(const unsigned char* p);

    std::uint32_t h_[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    unsigned char buf_[64] = {};
    std::size_t used_ = 0;
    std::uint64_t length_ = 0;
};

inline Digest of(std::string_view data) {
    return Hasher().update(data).finish();
}

}  // namespace sha1
