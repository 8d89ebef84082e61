// Fuzzes the key decoder: any bytes, split into reads where the input says,
// must decode without fault, hold back only a bounded tail, and give every
// key a name that is well-formed UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tui/keys.h"

namespace {

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = b < 0x80         ? 1
                        : (b >> 5) == 6  ? 2
                        : (b >> 4) == 14 ? 3
                        : (b >> 3) == 30 ? 4
                                         : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

void check(const std::vector<tui::Key>& keys) {
    for (const auto& k : keys) {
        if (k.type == tui::Key::Type::Runes && k.runes.empty()) std::abort();
        if (!valid_utf8(k.name())) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte says how long each read is (1..16 bytes).
    if (size == 0) return 0;
    std::size_t chunk = (data[0] & 15) + 1;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    tui::KeyDecoder d;
    while (!rest.empty()) {
        auto part = rest.substr(0, chunk);
        rest.remove_prefix(part.size());
        check(d.feed(part));
        if (d.pending() && (data[0] & 16)) check(d.flush());  // a pause between reads
    }
    check(d.flush());
    if (d.pending()) std::abort();
    return 0;
}
