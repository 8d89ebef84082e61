// tui
// The key decoder: turns the bytes a terminal sends into key presses. Pure and
// stateful across reads, so a sequence split over two reads still decodes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/key.h"

namespace tui {

class KeyDecoder {
  public:
    // Decodes `bytes` after whatever was held back from earlier calls. Bytes
    // that may be the start of a longer sequence (an ESC, part of a CSI or of a
    // UTF-8 character) are held back for the next call.
    std::vector<Key> feed(std::string_view bytes);

    // Whether bytes are held back; the reader then waits a short time for more
    // and calls flush() when nothing came.
    bool pending() const { return !held_.empty(); }

    // Decodes the held bytes as they are: a lone ESC is "esc", ESC + char is
    // alt + char, a cut-off CSI is dropped, a cut-off UTF-8 character is U+FFFD.
    std::vector<Key> flush();

  private:
    std::string held_;
};

}  // namespace tui
